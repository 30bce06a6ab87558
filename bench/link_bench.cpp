// Send throughput and latency of the center link next to a plain TLS WebSocket client, measured in the
// same run against the same kind of loopback WSS sink (TLS 1.3, a throwaway CA made here). The sinks run
// in a child process, so the benchmark process's CPU time is the clients' alone; a sink answers hello
// with hello.ack and then reads in large chunks. Each case reports msgs/s, the p50/p99 latency of one
// send and the process's CPU time per message (user + system, over the timed run). Every case runs once
// per round (a repetition; 3 by default, in random order), and after the run each round's ratios
// link/plain per thread count are printed, then the range of each CPU figure and ratio over the rounds. A third case
// writes the same text through the link's connection type (netx::WsConn) alone, to tell the transport's share. The
// paced cases send one message every 200 µs from one thread: the CPU per message where the waits seldom end at once.
// The load the link is built for: a café of 500 client PCs whose snapshots (one per PC every 10 to 60
// s), events and results the gateway forwards, plus the agent's own reports and task results, some 20
// to 50 messages a second, in bursts (a boot storm, a task rolled out to every PC) about 1,000 a second
// for a few seconds from at most some 20 threads. The paced case (5,000 a second, one sender) is
// closest to it; the unpaced cases, where a sender sends again the moment it has its answer, are far
// above it and tell only what a burst costs at worst. The CPU per message of the paced case, next to
// plain Beast's, is the figure the write path is judged by.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "center_sink.h"
#include "link/link.h"
#include "netx/ws.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kPayloadBytes = 2048;
// The sinks of the child process, one per client kind.
constexpr int kLinkSink = 0, kPlainSink = 1, kWsSink = 2, kSinks = 3;

// Both connected clients and the WsConn, made once for the whole run.
class Env {
 public:
  static void Init(const ov::bench::CenterPki& pki, const ov::bench::CenterSinks& sinks) {
    instance_.reset(new Env(pki, sinks));
  }
  static Env& Get() { return *instance_; }

  ov::Result<void> LinkSend(std::string_view data) {
    ov::json::Object fields;
    fields["data"] = std::string(data);
    return link_->Client()->Send("bench", std::move(fields));
  }

  bool WsSend(std::string_view text) { return static_cast<bool>(ws_->WriteText(text, 10s)); }

  bool PlainSend(std::string_view text) {
    std::lock_guard lock(plainMu_);
    boost::system::error_code ec;
    plain_->text(true);
    plain_->write(boost::asio::buffer(text.data(), text.size()), ec);
    return !ec;
  }

  // The same bytes the link writes for LinkSend(payload).
  const std::string& PlainText() const { return plainText_; }
  const std::string& Payload() const { return payload_; }

  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  // Ends the link and closes the other clients.
  static void Shutdown() {
    Env& env = Get();
    env.link_->Stop();
    env.ws_->Close();
    boost::system::error_code ec;
    env.plain_->next_layer().next_layer().close(ec);
    instance_.reset();
  }

 private:
  Env(const ov::bench::CenterPki& pki, const ov::bench::CenterSinks& sinks)
      : ca_(pki.ca), leaf_(pki.leaf), device_(pki.device), payload_(kPayloadBytes, 'x') {
    ov::json::Object msg;
    msg["type"] = "bench";
    msg["data"] = payload_;
    plainText_ = ov::json::Write(ov::json::Value(msg));
    link_ = std::make_unique<ov::bench::SinkLink>(pki, sinks.Port(kLinkSink));
    StartPlain(sinks.Port(kPlainSink));
    StartWs(sinks.Port(kWsSink));
  }

  // The link's connection type on its own (no JSON, no link locks), to split the link's cost.
  void StartWs(int port) {
    ov::netx::WsDialOptions opts;
    opts.url = "wss://127.0.0.1:" + std::to_string(port) + "/ws/agent";
    opts.expectedPin = leaf_.Pin();
    opts.clientChain = {device_.cert, ca_.cert};
    opts.clientKey = device_.key;
    opts.userAgent = "ov-agent/bench";
    ov::Result<std::shared_ptr<ov::netx::WsConn>> conn = ov::netx::DialWebSocket(ov::Context(), opts);
    ov::testutil::Check(conn.has_value(), "DialWebSocket");
    ws_ = *conn;
    ov::testutil::Check(static_cast<bool>(ws_->WriteText(R"({"type":"hello","nonce":""})", 10s)), "ws hello");
    ov::testutil::Check(ws_->Read().has_value(), "ws hello.ack");
  }

  void StartPlain(int port) {
    namespace ssl = boost::asio::ssl;
    sslCtx_.set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    SSL_CTX_set_min_proto_version(sslCtx_.native_handle(), TLS1_3_VERSION);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(sslCtx_.native_handle()), ca_.cert.get());
    sslCtx_.set_verify_mode(ssl::verify_peer);
    SSL_CTX_use_certificate(sslCtx_.native_handle(), device_.cert.get());
    SSL_CTX_add1_chain_cert(sslCtx_.native_handle(), ca_.cert.get());
    SSL_CTX_use_PrivateKey(sslCtx_.native_handle(), device_.key.Get());
    plain_ = std::make_unique<Plain>(io_, sslCtx_);
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    plain_->next_layer().next_layer().connect(ep);
    plain_->next_layer().handshake(ssl::stream_base::client);
    plain_->handshake("127.0.0.1", "/ws/agent");
    plain_->write(boost::asio::buffer(std::string(R"({"type":"hello","nonce":""})")));
    boost::beast::flat_buffer ack;
    plain_->read(ack);
  }

  using Plain = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

  static inline std::unique_ptr<Env> instance_;

  ov::testutil::CertKey ca_, leaf_, device_;
  std::string payload_, plainText_;

  std::unique_ptr<ov::bench::SinkLink> link_;

  boost::asio::io_context io_;
  boost::asio::ssl::context sslCtx_{boost::asio::ssl::context::tls_client};
  std::unique_ptr<Plain> plain_;
  std::mutex plainMu_;
  std::shared_ptr<ov::netx::WsConn> ws_;
};

// What one case measured in its last (reported) run.
struct Figures {
  double rate = 0;       // msgs/s
  double cpuPerMsg = 0;  // µs of process CPU per message
};

// Latencies of every thread of one run; the first thread to start takes the CPU time, the last one to
// finish sets the percentiles, the rate and the CPU time per message.
class Collector {
 public:
  void Begin() {
    std::lock_guard lock(mu_);
    if (started_++ == 0) cpuStart_ = ov::bench::ProcessCpu();
  }

  void Add(benchmark::State& state, std::vector<std::int64_t> ns, SteadyClock::time_point start,
           SteadyClock::time_point end, const std::string& key) {
    std::lock_guard lock(mu_);
    all_.insert(all_.end(), ns.begin(), ns.end());
    if (done_ == 0 || start < start_) start_ = start;
    if (done_ == 0 || end > end_) end_ = end;
    if (++done_ < state.threads()) return;
    const std::chrono::microseconds cpu = ov::bench::ProcessCpu() - cpuStart_;
    std::sort(all_.begin(), all_.end());
    auto pct = [&](double p) {
      return all_.empty() ? 0.0 : static_cast<double>(all_[static_cast<std::size_t>(p * (all_.size() - 1))]) / 1e3;
    };
    state.counters["p50_us"] = pct(0.50);
    state.counters["p99_us"] = pct(0.99);
    const double secs = std::chrono::duration<double>(end_ - start_).count();
    Figures f;
    f.rate = secs > 0 ? static_cast<double>(all_.size()) / secs : 0;
    f.cpuPerMsg = all_.empty() ? 0 : static_cast<double>(cpu.count()) / static_cast<double>(all_.size());
    state.counters["msgs_per_s"] = f.rate;
    state.counters["cpu_us_per_msg"] = f.cpuPerMsg;
    runs_[key].push_back({state.iterations(), f});
    all_.clear();
    done_ = 0;
    started_ = 0;
  }
  // The reported runs of each case, one per round (repetition) in the order they ran. The library
  // finds the iteration count in trials of growing length within the first repetition and runs the
  // later ones with it: the runs of that largest count are the reported ones.
  std::map<std::string, std::vector<Figures>> Rounds() {
    std::lock_guard lock(mu_);
    std::map<std::string, std::vector<Figures>> out;
    for (const auto& [key, runs] : runs_) {
      benchmark::IterationCount reported = 0;
      for (const Run& r : runs) reported = std::max(reported, r.iterations);
      for (const Run& r : runs) {
        if (r.iterations == reported) out[key].push_back(r.figures);
      }
    }
    return out;
  }

  static Collector& Get() {
    static Collector c;
    return c;
  }

 private:
  std::mutex mu_;
  std::vector<std::int64_t> all_;
  int started_ = 0, done_ = 0;
  std::chrono::microseconds cpuStart_{0};
  SteadyClock::time_point start_, end_;
  struct Run {
    benchmark::IterationCount iterations;
    Figures figures;
  };
  std::map<std::string, std::vector<Run>> runs_;  // every run of each case, trials included
};

// Sends as fast as the sends return, or with pace, one send every pace (the pause is not part of the
// send's latency).
template <typename SendFn>
void RunSends(benchmark::State& state, const std::string& name, SendFn send,
              SteadyClock::duration pace = SteadyClock::duration::zero()) {
  std::vector<std::int64_t> ns;
  ns.reserve(1 << 16);
  Collector::Get().Begin();
  const auto start = SteadyClock::now();
  auto next = start;
  for (auto _ : state) {
    if (pace > SteadyClock::duration::zero()) {
      next += pace;
      std::this_thread::sleep_until(next);
    }
    const auto t0 = SteadyClock::now();
    if (!send()) {
      state.SkipWithError("send failed");
      break;
    }
    ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - t0).count());
  }
  const auto end = SteadyClock::now();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kPayloadBytes));
  Collector::Get().Add(state, std::move(ns), start, end, name + "/" + std::to_string(state.threads()));
}

void BM_LinkSend(benchmark::State& state) {
  Env& env = Env::Get();
  RunSends(state, "link", [&] { return static_cast<bool>(env.LinkSend(env.Payload())); });
}

void BM_PlainBeastSend(benchmark::State& state) {
  Env& env = Env::Get();
  RunSends(state, "plain", [&] { return env.PlainSend(env.PlainText()); });
}

void BM_WsConnWriteText(benchmark::State& state) {
  Env& env = Env::Get();
  RunSends(state, "wsconn", [&] { return env.WsSend(env.PlainText()); });
}

// One sender with a pause between its messages, as the forwarding of client PCs that post now and then:
// the CPU per message tells what the waits cost where the other side seldom comes at once.
constexpr auto kPace = 200us;

void BM_LinkSendPaced(benchmark::State& state) {
  Env& env = Env::Get();
  RunSends(
      state, "link-paced", [&] { return static_cast<bool>(env.LinkSend(env.Payload())); }, kPace);
}

void BM_PlainBeastSendPaced(benchmark::State& state) {
  Env& env = Env::Get();
  RunSends(
      state, "plain-paced", [&] { return env.PlainSend(env.PlainText()); }, kPace);
}

BENCHMARK(BM_PlainBeastSend)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_WsConnWriteText)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LinkSend)->Threads(1)->Threads(8)->Threads(64)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainBeastSendPaced)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LinkSendPaced)->UseRealTime()->MinTime(2.0);

// The link next to plain Beast: rates and CPU per message per sender count and paced, for one round.
void PrintRound(const std::map<std::string, std::vector<Figures>>& rounds, std::size_t round) {
  auto at = [&](const std::string& key) -> const Figures* {
    auto it = rounds.find(key);
    return it == rounds.end() || it->second.size() <= round ? nullptr : &it->second[round];
  };
  std::printf("round %zu\n", round + 1);
  for (int threads : {1, 8, 64}) {
    const std::string n = std::to_string(threads);
    const Figures *link = at("link/" + n), *plain = at("plain/" + n), *ws = at("wsconn/" + n);
    if (link == nullptr || plain == nullptr || link->rate <= 0) continue;
    std::printf(
        "threads=%-3d link %.0f msgs/s (%.1f us CPU/msg), plain %.0f msgs/s (%.1f us CPU/msg), plain/link %.2fx"
        " the rate, link/plain %.2fx the CPU/msg\n",
        threads, link->rate, link->cpuPerMsg, plain->rate, plain->cpuPerMsg, plain->rate / link->rate,
        link->cpuPerMsg / plain->cpuPerMsg);
    if (ws != nullptr)
      std::printf("            WsConn::WriteText alone %.0f msgs/s (%.1f us CPU/msg)\n", ws->rate, ws->cpuPerMsg);
  }
  const Figures *linkPaced = at("link-paced/1"), *plainPaced = at("plain-paced/1");
  if (linkPaced != nullptr && plainPaced != nullptr) {
    std::printf(
        "paced       one message every %lld us: link %.1f us CPU/msg, plain %.1f us CPU/msg, link/plain %.2fx\n",
        static_cast<long long>(kPace.count()), linkPaced->cpuPerMsg, plainPaced->cpuPerMsg,
        linkPaced->cpuPerMsg / plainPaced->cpuPerMsg);
  }
}

// Over the rounds: the range of the link's and plain Beast's CPU per message and of their ratio.
void PrintRanges(const std::map<std::string, std::vector<Figures>>& rounds) {
  const std::pair<std::string, std::string> cases[] = {
      {"link/1", "plain/1"}, {"link/8", "plain/8"}, {"link/64", "plain/64"}, {"link-paced/1", "plain-paced/1"}};
  for (const auto& [link, plain] : cases) {
    auto l = rounds.find(link), p = rounds.find(plain);
    if (l == rounds.end() || p == rounds.end()) continue;
    std::vector<double> ours, theirs, ratios;
    for (std::size_t i = 0; i < l->second.size() && i < p->second.size(); ++i) {
      ours.push_back(l->second[i].cpuPerMsg);
      theirs.push_back(p->second[i].cpuPerMsg);
      ratios.push_back(p->second[i].cpuPerMsg > 0 ? ours.back() / theirs.back() : 0);
    }
    if (ours.empty()) continue;
    auto [oursMin, oursMax] = std::minmax_element(ours.begin(), ours.end());
    auto [theirsMin, theirsMax] = std::minmax_element(theirs.begin(), theirs.end());
    auto [ratioMin, ratioMax] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("%zu rounds  %-13s %.1f-%.1f us CPU/msg, plain %.1f-%.1f us, link/plain %.2f-%.2fx\n", ours.size(),
                link.c_str(), *oursMin, *oursMax, *theirsMin, *theirsMax, *ratioMin, *ratioMax);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Three rounds by default, their cases run in random order: the link and its reference side by side
  // in every round, the machine's drift spread over both.
  std::vector<char*> args(argv, argv + argc);
  const auto given = [&](std::string_view flag) {
    return std::any_of(args.begin() + 1, args.end(),
                       [&](const char* a) { return std::string_view(a).starts_with(flag); });
  };
  std::string repetitions = "--benchmark_repetitions=3", interleave = "--benchmark_enable_random_interleaving=true";
  if (!given("--benchmark_repetitions")) args.push_back(repetitions.data());
  if (!given("--benchmark_enable_random_interleaving")) args.push_back(interleave.data());
  int count = static_cast<int>(args.size());
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  const ov::bench::CenterPki pki;
  ov::bench::CenterSinks sinks(pki, kSinks);  // before any thread starts
  Env::Init(pki, sinks);                      // connect every client before anything is timed
  benchmark::RunSpecifiedBenchmarks();
  const std::map<std::string, std::vector<Figures>> rounds = Collector::Get().Rounds();
  std::size_t roundCount = 0;
  for (const auto& [key, figures] : rounds) roundCount = std::max(roundCount, figures.size());
  for (std::size_t round = 0; round < roundCount; ++round) PrintRound(rounds, round);
  if (roundCount > 1) PrintRanges(rounds);
  Env::Shutdown();
  benchmark::Shutdown();
  return 0;
}
