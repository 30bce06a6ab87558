// A loopback center for the benchmarks that send through the link: a throwaway PKI (TLS 1.3, a CA made
// here), WSS sinks from the tests that answer hello with hello.ack and then read and drop every
// message, served from a child process so that the benchmark process's CPU time is the sender's alone,
// and a link client connected to one of them. The process CPU time that the figures are made of comes
// with procstatus.h.
#pragma once

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "identity/identity.h"
#include "link/link.h"
#include "netx/ws_testserver.h"
#include "procstatus.h"

namespace ov::bench {

// The center's CA and leaf, and the device certificate.
struct CenterPki {
  testutil::CertKey ca = testutil::MakeCa("bench CA");
  testutil::CertKey leaf = testutil::MakeCert("localhost", &ca, false, "IP:127.0.0.1,DNS:localhost");
  testutil::CertKey device = testutil::MakeCert("bench-device", &ca, false, "");
};

// Answers the first message (hello) with hello.ack carrying its nonce, then reads and drops the rest.
inline void CenterSinkScript(testnet::WsPeer& peer) {
  std::optional<testnet::WsFrameMessage> hello = peer.ReadMessage();
  if (!hello) return;
  std::string nonce;
  if (Result<json::Value> v = json::Parse(hello->data); v && v->is_object()) {
    if (const json::Value* n = v->as_object().if_contains("nonce"); n != nullptr && n->is_string()) {
      nonce = std::string(n->as_string());
    }
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  peer.WriteText(R"({"type":"hello.ack","nonce":")" + nonce + R"(","server_time":)" + std::to_string(now) +
                 R"(,"policy":{"report_interval":3600}})");
  while (peer.ReadMessage()) {
  }
}

// count sinks in a child process, forked at construction: make it before any thread starts. The child
// serves until the parent closes its end of the control pipe (or dies).
class CenterSinks {
 public:
  CenterSinks(const CenterPki& pki, int count) : ports_(static_cast<std::size_t>(count)) {
    int ports[2], control[2];
    testutil::Check(::pipe(ports) == 0 && ::pipe(control) == 0, "pipe");
    child_ = ::fork();
    testutil::Check(child_ >= 0, "fork");
    if (child_ == 0) {
      ::close(ports[0]);
      ::close(control[1]);
      serve(pki, count, ports[1], control[0]);
    }
    ::close(ports[1]);
    ::close(control[0]);
    control_ = control[1];
    const auto bytes = static_cast<ssize_t>(ports_.size() * sizeof(int));
    testutil::Check(::read(ports[0], ports_.data(), static_cast<std::size_t>(bytes)) == bytes, "sink ports");
    ::close(ports[0]);
  }
  ~CenterSinks() {
    ::close(control_);
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
  CenterSinks(const CenterSinks&) = delete;
  CenterSinks& operator=(const CenterSinks&) = delete;

  int Port(int i) const { return ports_[static_cast<std::size_t>(i)]; }

 private:
  [[noreturn]] static void serve(const CenterPki& pki, int count, int portsOut, int control) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    std::vector<std::unique_ptr<testnet::WsServer>> servers;
    std::vector<int> ports;
    for (int i = 0; i < count; ++i) {
      servers.push_back(std::make_unique<testnet::WsServer>(pki.leaf, pki.ca, pki.ca, CenterSinkScript));
      ports.push_back(servers.back()->Port());
    }
    const auto bytes = static_cast<ssize_t>(ports.size() * sizeof(int));
    if (::write(portsOut, ports.data(), static_cast<std::size_t>(bytes)) != bytes) std::_Exit(1);
    char byte;
    while (::read(control, &byte, 1) > 0) {
    }
    std::_Exit(0);  // no joins: the sinks' threads end with the process
  }

  pid_t child_ = -1;
  int control_ = -1;
  std::vector<int> ports_;
};

// A link client of the device identity, running against the sink at port; connected once a send goes
// through. Stop ends its Run.
class SinkLink {
 public:
  SinkLink(const CenterPki& pki, int port) {
    identity::Identity id;
    id.record.agentUid = "bench-agent";
    id.record.fingerprint = std::string(64, 'a');
    id.record.serial = "1";
    id.record.endpoint = "https://127.0.0.1:" + std::to_string(port);
    id.record.wsUrl = "wss://127.0.0.1:" + std::to_string(port) + "/ws/agent";
    id.record.serverPin = pki.leaf.Pin();
    id.record.certPem = pki.device.Pem();
    id.key = pki.device.key;
    id.certChain = {pki.device.cert, pki.ca.cert};
    client_ = link::Client::New(std::move(id));
    run_ = std::jthread([this] { (void)client_->Run(Context(stop_.get_token())); });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto warmUp = [this] { return static_cast<bool>(client_->Send("bench", json::Object{{"data", "warm-up"}})); };
    while (!warmUp() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    testutil::Check(warmUp(), "link did not connect");
  }
  ~SinkLink() { Stop(); }
  SinkLink(const SinkLink&) = delete;
  SinkLink& operator=(const SinkLink&) = delete;

  const std::shared_ptr<link::Client>& Client() const { return client_; }
  void Stop() {
    stop_.request_stop();
    if (run_.joinable()) run_.join();
  }

 private:
  std::stop_source stop_;
  std::shared_ptr<link::Client> client_;
  std::jthread run_;
};

}  // namespace ov::bench
