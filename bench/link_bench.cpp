// The center link's cost at the load it is built for, next to plain Beast's documented design in the
// same run, both against the same kind of loopback WSS sink (TLS 1.3, a throwaway CA made here). The
// load: a café of 500 client PCs whose snapshots, events and results the gateway forwards, plus the
// agent's own reports and task results, some 20 to 50 messages a second, in bursts (a boot storm, a
// task rolled out to every PC) of about 1,000 a second from some 20 threads for a few seconds.
//
// Each round runs two phases for each client, in random order: steady (50 messages a second) and
// burst (1,000 a second), both from 20 sender threads that each send on a fixed schedule, spread
// evenly. A phase reports the CPU the client spent, as a share of one core over the phase's wall
// time, and the time one Send took (p50, p99). The sinks run in a child process, so the process's CPU
// is the clients' alone; from it the phase takes away what the sender threads spent outside their
// sends (their own pacing), so the figure is the client's: its senders' time inside Send and its
// network thread. Each phase line also gives that CPU per message and the part of it spent on the
// senders' threads inside Send. After the rounds, the range of every figure over the rounds, and of
// the ratio of the link's CPU to plain's in the same round.
//
// The reference, "plain": Beast as its documentation shows it, without the link: one io_context
// thread owns the stream, a read is pending throughout (the link's read task keeps one too), and a
// send posts its text to that thread's queue, which one async_write at a time drains, and waits for
// its completion. It sends the same bytes the link writes for one message.
//
//   bench_link [--rounds N] [--steady-seconds S] [--burst-seconds S] [--threads N]

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/json.h"
#include "center_sink.h"
#include "link/link.h"
#include "loopback.h"

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kPayloadBytes = 2048;
constexpr int kLinkSink = 0, kPlainSink = 1, kSinks = 2;

// Plain Beast in its documented design (see the top of the file). Send may be called from any thread;
// the io_context thread alone touches the stream and the queue.
class PlainBeast {
 public:
  PlainBeast(const ov::bench::CenterPki& pki, int port) : sslCtx_(makeContext(pki)) {
    namespace ssl = boost::asio::ssl;
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port));
    ws_.next_layer().next_layer().connect(ep);
    ws_.next_layer().handshake(ssl::stream_base::client);
    ws_.handshake("127.0.0.1", "/ws/agent");
    ws_.text(true);
    ws_.write(boost::asio::buffer(std::string(R"({"type":"hello","nonce":""})")));
    boost::beast::flat_buffer ack;
    ws_.read(ack);
    boost::asio::post(ioc_, [this] { read(); });
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~PlainBeast() {
    boost::asio::post(ioc_, [this] {
      boost::system::error_code ignored;
      ws_.next_layer().next_layer().close(ignored);
    });
    work_.reset();
    thread_.join();
  }
  PlainBeast(const PlainBeast&) = delete;
  PlainBeast& operator=(const PlainBeast&) = delete;

  bool Send(std::string_view text) {
    auto job = std::make_shared<Job>();
    job->text.assign(text.data(), text.size());
    std::future<bool> done = job->done.get_future();
    boost::asio::post(ioc_, [this, job] {
      queue_.push_back(job);
      if (queue_.size() == 1) writeNext();
    });
    return done.wait_for(10s) == std::future_status::ready && done.get();
  }

 private:
  struct Job {
    std::string text;
    std::promise<bool> done;
  };

  // TLS 1.3 with the device certificate, the center checked against the CA; set before the stream is
  // made, which takes the credential from it.
  static boost::asio::ssl::context makeContext(const ov::bench::CenterPki& pki) {
    boost::asio::ssl::context c(boost::asio::ssl::context::tls_client);
    SSL_CTX* ctx = c.native_handle();
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), pki.ca.cert.get());
    c.set_verify_mode(boost::asio::ssl::verify_peer);
    SSL_CTX_use_certificate(ctx, pki.device.cert.get());
    SSL_CTX_add1_chain_cert(ctx, pki.ca.cert.get());
    SSL_CTX_use_PrivateKey(ctx, pki.device.key.Get());
    return c;
  }

  void writeNext() {
    ws_.async_write(boost::asio::buffer(queue_.front()->text), [this](boost::system::error_code ec, std::size_t) {
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      job->done.set_value(!ec);
      if (!queue_.empty()) writeNext();
    });
  }

  void read() {
    ws_.async_read(readBuf_, [this](boost::system::error_code ec, std::size_t) {
      readBuf_.consume(readBuf_.size());
      if (!ec) read();
    });
  }

  using Stream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(ioc_);
  boost::asio::ssl::context sslCtx_;
  Stream ws_{ioc_, sslCtx_};
  boost::beast::flat_buffer readBuf_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::thread thread_;
};

// The figures of one phase.
struct Phase {
  double cpuShare = 0;                         // of one core, 0..1
  double cpuPerMsgUs = 0, inSendPerMsgUs = 0;  // the client's CPU a message, and what of it the senders spent in Send
  double p50us = 0, p99us = 0;
  double rate = 0;  // messages a second sent
  long failed = 0;
};

struct Settings {
  int rounds = 3;
  int threads = 20;
  double steadySeconds = 10, burstSeconds = 5;
};

// rate messages a second for seconds from threads senders; each sender sends every threads / rate
// seconds, the senders' schedules offset by 1 / rate from each other.
Phase RunPhase(const std::function<bool()>& send, int threads, double rate, double seconds) {
  const auto interval =
      std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(threads / rate));
  const auto offset = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(1 / rate));
  const auto length = std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::vector<std::int64_t>> latencies(static_cast<std::size_t>(threads));
  std::vector<std::chrono::nanoseconds> pacing(static_cast<std::size_t>(threads)),
      sending(static_cast<std::size_t>(threads));
  std::vector<long> failures(static_cast<std::size_t>(threads));
  const SteadyClock::time_point start = SteadyClock::now() + 100ms;  // every sender has started by then
  const SteadyClock::time_point end = start + length;
  const std::chrono::microseconds cpuBefore = ov::bench::ProcessCpu();
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < threads; ++i) {
      senders.emplace_back([&, i] {
        const auto t = static_cast<std::size_t>(i);
        latencies[t].reserve(static_cast<std::size_t>(seconds * rate / threads) + 2);
        const std::chrono::nanoseconds cpuStart = ov::bench::ThreadCpu();
        std::chrono::nanoseconds inSend{0};
        for (SteadyClock::time_point at = start + offset * i; at < end; at += interval) {
          std::this_thread::sleep_until(at);
          const std::chrono::nanoseconds c0 = ov::bench::ThreadCpu();
          const SteadyClock::time_point w0 = SteadyClock::now();
          const bool ok = send();
          const SteadyClock::time_point w1 = SteadyClock::now();
          inSend += ov::bench::ThreadCpu() - c0;
          failures[t] += !ok;
          latencies[t].push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(w1 - w0).count());
        }
        pacing[t] = ov::bench::ThreadCpu() - cpuStart - inSend;
        sending[t] = inSend;
      });
    }
  }
  const std::chrono::microseconds cpu = ov::bench::ProcessCpu() - cpuBefore;
  const double wall = std::chrono::duration<double>(SteadyClock::now() - start).count();
  std::vector<std::int64_t> all;
  Phase p;
  std::chrono::nanoseconds paced{0}, sent{0};
  for (int i = 0; i < threads; ++i) {
    const auto t = static_cast<std::size_t>(i);
    all.insert(all.end(), latencies[t].begin(), latencies[t].end());
    paced += pacing[t];
    sent += sending[t];
    p.failed += failures[t];
  }
  std::sort(all.begin(), all.end());
  auto pct = [&](double q) {
    return all.empty() ? 0.0 : static_cast<double>(all[static_cast<std::size_t>(q * (all.size() - 1))]) / 1e3;
  };
  p.p50us = pct(0.50);
  p.p99us = pct(0.99);
  p.rate = static_cast<double>(all.size()) / seconds;
  const double clientCpu = std::max(0.0, std::chrono::duration<double>(cpu - paced).count());
  p.cpuShare = clientCpu / wall;
  if (!all.empty()) {
    p.cpuPerMsgUs = clientCpu * 1e6 / static_cast<double>(all.size());
    p.inSendPerMsgUs = std::chrono::duration<double, std::micro>(sent).count() / static_cast<double>(all.size());
  }
  return p;
}

struct Client {
  std::string name;
  std::function<bool()> send;
};

// One figure's range over the rounds.
struct Range {
  double lo = 0, hi = 0;
  bool any = false;
  void Add(double v) {
    lo = any ? std::min(lo, v) : v;
    hi = any ? std::max(hi, v) : v;
    any = true;
  }
};

struct Ranges {
  Range cpu, p50, p99;
  void Add(const Phase& p) {
    cpu.Add(p.cpuShare * 100);
    p50.Add(p.p50us);
    p99.Add(p.p99us);
  }
};

void PrintPhase(const char* phase, const std::string& client, const Phase& p) {
  std::printf(
      "  %-6s %-5s %5.2f %% of a core (%4.0f us a message, %3.0f us of it in Send), Send p50 %5.0f us, p99 %5.0f us,"
      " %4.0f msgs/s, %ld failed\n",
      phase, client.c_str(), p.cpuShare * 100, p.cpuPerMsgUs, p.inSendPerMsgUs, p.p50us, p.p99us, p.rate, p.failed);
}

Settings ParseSettings(int argc, char** argv) {
  Settings s;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string_view flag = argv[i];
    if (flag == "--rounds") s.rounds = std::max(1, std::atoi(argv[++i]));
    if (flag == "--threads") s.threads = std::max(1, std::atoi(argv[++i]));
    if (flag == "--steady-seconds") s.steadySeconds = std::max(1.0, std::atof(argv[++i]));
    if (flag == "--burst-seconds") s.burstSeconds = std::max(1.0, std::atof(argv[++i]));
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const Settings settings = ParseSettings(argc, argv);
  const ov::bench::CenterPki pki;
  ov::bench::CenterSinks sinks(pki, kSinks);  // before any thread starts

  const std::string payload(kPayloadBytes, 'x');
  ov::json::Object msg;
  msg["type"] = "bench";
  msg["data"] = payload;
  const std::string plainText = ov::json::Write(ov::json::Value(msg));  // what the link writes for one Send

  auto link = std::make_unique<ov::bench::SinkLink>(pki, sinks.Port(kLinkSink));
  auto plain = std::make_unique<PlainBeast>(pki, sinks.Port(kPlainSink));
  std::vector<Client> clients = {
      {"link",
       [&] {
         ov::json::Object fields;
         fields["data"] = payload;
         return static_cast<bool>(link->Client()->Send("bench", std::move(fields)));
       }},
      {"plain", [&] { return plain->Send(plainText); }},
  };
  for (const Client& c : clients) (void)RunPhase(c.send, settings.threads, 1000, 1);  // warm-up

  std::printf("bench_link: %d senders, steady 50 msgs/s for %.0f s, burst 1000 msgs/s for %.0f s, %zu-byte payload\n",
              settings.threads, settings.steadySeconds, settings.burstSeconds, kPayloadBytes);
  std::mt19937 order(std::random_device{}());
  struct PhaseKind {
    const char* name;
    double rate, seconds;
    Ranges ranges[2];  // link, plain
    Range ratio;       // link's CPU over plain's, per round
  } kinds[] = {{"steady", 50, settings.steadySeconds, {}, {}}, {"burst", 1000, settings.burstSeconds, {}, {}}};
  for (int round = 0; round < settings.rounds; ++round) {
    std::printf("round %d\n", round + 1);
    for (PhaseKind& kind : kinds) {
      std::vector<std::size_t> turn = {0, 1};
      std::shuffle(turn.begin(), turn.end(), order);
      Phase got[2];
      for (std::size_t i : turn) {
        got[i] = RunPhase(clients[i].send, settings.threads, kind.rate, kind.seconds);
        PrintPhase(kind.name, clients[i].name, got[i]);
        kind.ranges[i].Add(got[i]);
      }
      if (got[1].cpuShare > 0) kind.ratio.Add(got[0].cpuShare / got[1].cpuShare);
    }
  }
  std::printf("over %d rounds (link | plain):\n", settings.rounds);
  for (const PhaseKind& kind : kinds) {
    const Ranges* r = kind.ranges;
    std::printf(
        "  %-6s %.2f-%.2f %% of a core | %.2f-%.2f %% (link/plain %.2f-%.2fx);  Send p50 %.0f-%.0f us | %.0f-%.0f us;"
        "  p99 %.0f-%.0f us | %.0f-%.0f us\n",
        kind.name, r[0].cpu.lo, r[0].cpu.hi, r[1].cpu.lo, r[1].cpu.hi, kind.ratio.lo, kind.ratio.hi, r[0].p50.lo,
        r[0].p50.hi, r[1].p50.lo, r[1].p50.hi, r[0].p99.lo, r[0].p99.hi, r[1].p99.lo, r[1].p99.hi);
  }
  plain.reset();
  link->Stop();
  return 0;
}
