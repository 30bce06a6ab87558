// The client gateway under load, each figure beside a baseline measured in the same run:
//   polls  1,000 parked long polls: the extra resident memory and the thread count, then the time from
//          PushCmd to the answer on the polling socket (p50, p99) while they stay parked;
//   snap   /api/snap requests per second from 500 keep-alive client PCs with no-op sinks, next to a
//          minimal Beast server on the same pool size that answers 204 to everything, with the server's
//          CPU time per request (the process's, less the load threads');
//   snapfwd the same with 1 KB snapshots whose sink forwards them through the gateway bridge and the
//          link to a loopback center that reads (in a child process), beside the minimal server and
//          the gateway with a no-op sink; snap and snapfwd count only the answers of status 200 or
//          204, and tell how many others came;
//   file   /api/file MB/s for a 1 GiB file, next to nginx serving the same file with sendfile (when
//          /usr/sbin/nginx is there: scripts/bench installs it);
//   pack   a pack of 4,000 files (200 MiB) built into its archive and sent (the first request after
//          the pack was laid down): MB/s of the files' bytes and the peak resident memory meanwhile
//          (bench_pack_rollout measures the roll-out of a pack to many PCs).
// Usage: bench_gateway [polls|snap|snapfwd|file|pack]... (all by default). Everything runs on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "bridges/bridges.h"
#include "center_sink.h"
#include "clientgw/gateway.h"
#include "logx/logx.h"
#include "loopback.h"
#include "loopback_gateway.h"
#include "nginx.h"
#include "procstatus.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
constexpr int kPool = 4;

long rssKiB() { return ov::bench::statusKiB("VmRSS"); }
long peakKiB() { return ov::bench::statusKiB("VmHWM"); }

std::shared_ptr<ov::clientgw::Running> startGateway(const std::string& dataDir, const std::string& fileDir,
                                                    std::function<void(const ov::clientgw::Snap&)> onSnap = {}) {
  return ov::bench::StartLoopbackGateway(dataDir, fileDir, kPool, std::move(onSnap));
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void benchPolls(const std::string& dir) {
  constexpr int kPolls = 1000;
  constexpr int kSamples = 300;
  auto gw = startGateway(dir, dir + "/files");
  // One poll first, so that the server's own first-use allocations are not counted as the polls'.
  {
    const int warm = ov::bench::ConnectLoopback(gw->Port());
    ov::bench::SendAll(warm, "GET /api/cmd/wait?mac=WARM&wait=30 HTTP/1.1\r\nHost: gw\r\n\r\n");
    while (gw->ParkedPolls() < 1) std::this_thread::yield();
    gw->PushCmd("WARM", 1, "reboot", "", "", "", {});
    std::string buf;
    ov::bench::ReadAnswer(warm, buf);
    ::close(warm);
  }
  const long before = rssKiB();
  std::vector<int> fds;
  for (int i = 0; i < kPolls; ++i) {
    fds.push_back(ov::bench::ConnectLoopback(gw->Port()));
    ov::bench::SendAll(fds.back(),
                       "GET /api/cmd/wait?mac=PC" + std::to_string(i) + "&wait=30 HTTP/1.1\r\nHost: gw\r\n\r\n");
  }
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (gw->ParkedPolls() < kPolls && Clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const long after = rssKiB();
  const long threads = ov::bench::statusKiB("Threads");  // a count, read as the memory figures are
  std::printf("polls  parked %zu of %d long polls: extra RSS %.1f MiB, threads %ld (server pool %d, plus this one)\n",
              gw->ParkedPolls(), kPolls, static_cast<double>(after - before) / 1024.0, threads, kPool);

  std::vector<double> micros;
  std::string buf;
  for (int i = 0; i < kSamples; ++i) {
    buf.clear();
    const auto t0 = Clock::now();
    gw->PushCmd("PC" + std::to_string(i), 100 + i, "reboot", "", "", "", {});
    if (!ov::bench::ReadAnswer(fds[static_cast<std::size_t>(i)], buf)) std::exit(3);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::printf("polls  PushCmd to answer with %d parked: p50 %.0f us, p99 %.0f us (%d samples)\n", kPolls - kSamples,
              percentile(micros, 0.5), percentile(micros, 0.99), kSamples);
  for (const int fd : fds) ::close(fd);
  gw->Close();
}

// A minimal Beast server: 204 to every request, keep-alive, on a pool of the same size.
class Minimal {
 public:
  Minimal() : acceptor_(io_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    accept();
    for (int i = 0; i < kPool; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Minimal() {
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  struct Session : std::enable_shared_from_this<Session> {
    explicit Session(boost::asio::ip::tcp::socket s) : stream(std::move(s)) {}
    boost::beast::tcp_stream stream;
    boost::beast::flat_buffer buf;
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::http::response<boost::beast::http::empty_body> res;
    void read() {
      req = {};
      boost::beast::http::async_read(stream, buf, req, [self = shared_from_this()](auto ec, std::size_t) {
        if (ec) return;
        self->res = {boost::beast::http::status::no_content, 11};
        self->res.keep_alive(self->req.keep_alive());
        boost::beast::http::async_write(self->stream, self->res, [self](auto wec, std::size_t) {
          if (!wec) self->read();
        });
      });
    }
  };
  void accept() {
    acceptor_.async_accept(boost::asio::make_strand(io_), [this](auto ec, boost::asio::ip::tcp::socket s) {
      if (!ec) std::make_shared<Session>(std::move(s))->read();
      accept();
    });
  }
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// What one run of snapshot posts measured.
struct SnapFigures {
  double rate = 0;              // requests per second answered 200 or 204
  long others = 0;              // answers of any other status, left out of the figures
  double cpuPerReq = 0;         // µs of the server's CPU per request
  double processCpuPerReq = 0;  // µs of the whole process's, the load threads' included
};

// The snapshot of one PC as a request; with bodyBytes, a filler in its payload brings the body to that
// size.
std::string snapRequest(int loader, std::size_t pc, std::size_t bodyBytes) {
  std::string body = R"({"mac":"AA:BB:CC:00:)" + std::to_string(loader) + ":" + std::to_string(pc) +
                     R"(","hostname":"PC","ip":"10.0.0.9","client_ver":"1.0","quns":1,"payload":{"cpu":7)";
  constexpr std::string_view kFill = R"(,"fill":"")", kEnd = "}}";
  if (body.size() + kFill.size() + kEnd.size() < bodyBytes) {
    body += R"(,"fill":")" + std::string(bodyBytes - body.size() - kFill.size() - kEnd.size(), 'f') + "\"";
  }
  body += kEnd;
  return "POST /api/snap HTTP/1.1\r\nHost: gw\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Posts snapshots from `clients` keep-alive connections: each of 4 load threads sends one request on
// each of its connections, then reads every answer, round after round. Measured over `seconds` after
// a short warm-up: answers per second, and per answer the process's CPU time less the load threads'
// own (getrusage minus their thread CPU clocks), which is the server's share. Only answers of status
// 200 or 204 count: a refusal (a full lane, an error) is no snapshot taken; they are counted apart.
SnapFigures postSnaps(int port, int clients, double seconds, std::size_t bodyBytes) {
  constexpr int kLoaders = 4;
  std::atomic<long> done{0}, others{0};
  std::atomic<int> connected{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> loaders;
  for (int t = 0; t < kLoaders; ++t) {
    loaders.emplace_back([&, t] {
      std::vector<int> fds;
      std::vector<std::string> bufs, reqs;
      for (int i = t; i < clients; i += kLoaders) {
        reqs.push_back(snapRequest(t, fds.size(), bodyBytes));
        fds.push_back(ov::bench::ConnectLoopback(port));
        bufs.emplace_back();
      }
      ++connected;
      while (!stop.load()) {
        for (std::size_t i = 0; i < fds.size(); ++i) ov::bench::SendAll(fds[i], reqs[i]);
        long ok = 0, other = 0;
        for (std::size_t i = 0; i < fds.size(); ++i) {
          const int status = ov::bench::ReadAnswer(fds[i], bufs[i]);
          if (status == 0) std::exit(4);
          ++(status == 200 || status == 204 ? ok : other);
        }
        done += ok;
        others += other;
      }
      for (const int fd : fds) ::close(fd);
    });
  }
  while (connected.load() < kLoaders) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto loadCpu = [&] {
    std::chrono::nanoseconds sum{0};
    for (std::thread& l : loaders) sum += ov::bench::ThreadCpu(l);
    return sum;
  };
  const long done0 = done.load(), others0 = others.load();
  const std::chrono::nanoseconds load0 = loadCpu();
  const std::chrono::microseconds cpu0 = ov::bench::ProcessCpu();
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const long answered = done.load() - done0;
  const long refused = others.load() - others0;
  const std::chrono::nanoseconds load = loadCpu() - load0;
  const std::chrono::microseconds cpu = ov::bench::ProcessCpu() - cpu0;
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  stop = true;
  for (auto& l : loaders) l.join();
  SnapFigures f;
  f.rate = static_cast<double>(answered) / took;
  f.others = refused;
  const double serverUs = std::chrono::duration<double, std::micro>(cpu - load).count();
  f.cpuPerReq = answered > 0 ? serverUs / static_cast<double>(answered) : 0;
  f.processCpuPerReq = answered > 0 ? static_cast<double>(cpu.count()) / static_cast<double>(answered) : 0;
  return f;
}

void printSnap(const char* what, const SnapFigures& f, const SnapFigures& base) {
  std::printf(
      "snap     %-36s %7.0f req/s (%.2fx), %6.1f us CPU/req (%.2fx; with the load threads %.1f us, %.2fx);"
      " %ld answers not 200/204\n",
      what, f.rate, f.rate / base.rate, f.cpuPerReq, f.cpuPerReq / base.cpuPerReq, f.processCpuPerReq,
      f.processCpuPerReq / base.processCpuPerReq, f.others);
}

void benchSnap(const std::string& dir) {
  Minimal minimal;
  const SnapFigures base = postSnaps(minimal.port(), 500, 3, 0);
  auto gw = startGateway(dir, dir + "/files");
  const SnapFigures ours = postSnaps(gw->Port(), 500, 3, 0);
  gw->Close();
  std::printf(
      "snap   /api/snap from 500 PCs; minimal Beast 204 server %.0f req/s, %.1f us CPU/req (with the load threads %.1f "
      "us)\n",
      base.rate, base.cpuPerReq, base.processCpuPerReq);
  printSnap("gateway, no-op sinks", ours, base);
}

// 1 KB snapshots from 500 PCs whose sink forwards each as report.client_snap, through the agent's
// gateway bridge and a link client, to a loopback center that reads; beside the minimal server and the
// gateway with a no-op sink, measured in turn in each of a few rounds (the machine's load drifts), with
// the range of the ratios over the rounds.
void benchSnapForward(const std::string& dir, const ov::bench::CenterPki& pki, int centerPort) {
  constexpr std::size_t kBody = 1024;
  constexpr int kPcs = 500, kRounds = 3;
  constexpr double kSeconds = 2;
  Minimal minimal;
  auto quietGw = startGateway(dir, dir + "/files");
  ov::bench::SinkLink link(pki, centerPort);
  ov::bridges::ClgwBridge bridge(ov::Clock::Real());
  bridge.Attach([client = link.Client()](const std::string& kind, ov::json::Object fields) {
    return client->Send(kind, std::move(fields));
  });
  // The sink's time per snapshot on the threads that run it: what forwarding adds to each answer's wait.
  std::atomic<std::int64_t> sinkNs{0}, sunk{0};
  auto forwardingGw = startGateway(dir, dir + "/files", [&](const ov::clientgw::Snap& s) {
    const auto t0 = Clock::now();
    bridge.Snap(s);
    sinkNs += std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0).count();
    ++sunk;
  });
  std::vector<double> rates, cpus;
  long others = 0;
  for (int round = 1; round <= kRounds; ++round) {
    const SnapFigures base = postSnaps(minimal.port(), kPcs, kSeconds, kBody);
    const SnapFigures quiet = postSnaps(quietGw->Port(), kPcs, kSeconds, kBody);
    sinkNs = 0;
    sunk = 0;
    const SnapFigures forwarded = postSnaps(forwardingGw->Port(), kPcs, kSeconds, kBody);
    std::printf(
        "snapfwd /api/snap of 1 KB from %d PCs, round %d; minimal Beast 204 server %.0f req/s, %.1f us CPU/req"
        " (with the load threads %.1f us)\n",
        kPcs, round, base.rate, base.cpuPerReq, base.processCpuPerReq);
    printSnap("gateway, no-op sink", quiet, base);
    printSnap("gateway, forwarded to the center", forwarded, base);
    std::printf("snap       the forwarding sink took %.1f us per snapshot\n",
                sunk.load() > 0 ? static_cast<double>(sinkNs.load()) / 1e3 / static_cast<double>(sunk.load()) : 0.0);
    rates.push_back(forwarded.rate / base.rate);
    cpus.push_back(forwarded.cpuPerReq / base.cpuPerReq);
    others += forwarded.others + quiet.others + base.others;
  }
  forwardingGw->Close();
  quietGw->Close();
  std::sort(rates.begin(), rates.end());
  std::sort(cpus.begin(), cpus.end());
  std::printf(
      "snapfwd forwarded over minimal in %d rounds: %.2f-%.2fx the requests per second, %.2f-%.2fx the CPU per "
      "request (200 and 204 answers only; %ld others)\n",
      kRounds, rates.front(), rates.back(), cpus.front(), cpus.back(), others);
}

// MB/s of one download of the target, the body read and dropped.
double download(int port, const std::string& target, std::uint64_t size) {
  const int fd = ov::bench::ConnectLoopback(port);
  const auto t0 = Clock::now();
  ov::bench::SendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: gw\r\nConnection: close\r\n\r\n");
  std::vector<char> buf(1 << 20);
  std::uint64_t got = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  if (got < size) {
    std::fprintf(stderr, "short download of %s: %llu bytes\n", target.c_str(), static_cast<unsigned long long>(got));
    std::exit(5);
  }
  return static_cast<double>(size) / 1e6 / took;
}

void benchFile(const std::string& dir) {
  const std::string sha(64, 'c');
  const std::uint64_t size = 1ull << 30;
  fs::create_directories(dir + "/files");
  {
    std::ofstream out(dir + "/files/" + sha, std::ios::binary);
    std::vector<char> block(1 << 20);
    std::mt19937_64 rng(7);
    for (auto& c : block) c = static_cast<char>(rng());
    for (std::uint64_t i = 0; i < size / block.size(); ++i)
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  auto gw = startGateway(dir, dir + "/files");
  (void)download(gw->Port(), "/api/file/" + sha, size);  // warm the page cache
  double ours = 0;
  for (int i = 0; i < 3; ++i) ours = std::max(ours, download(gw->Port(), "/api/file/" + sha, size));
  double theirs = 0;
  if (const ov::bench::Nginx nginx(dir, dir + "/files", "application/octet-stream"); nginx.up()) {
    for (int i = 0; i < 3; ++i) theirs = std::max(theirs, download(nginx.port(), "/" + sha, size));
  }
  if (theirs > 0) {
    std::printf("file   /api/file of 1 GiB: %.0f MB/s; nginx sendfile %.0f MB/s (%.2fx), best of 3 each\n", ours,
                theirs, ours / theirs);
  } else {
    std::printf("file   /api/file of 1 GiB: %.0f MB/s (no /usr/sbin/nginx for the baseline)\n", ours);
  }
  gw->Close();
  fs::remove(dir + "/files/" + sha);
}

void benchPack(const std::string& dir) {
  const std::string sha(64, 'd');
  const std::string pack = dir + "/files/" + sha;
  constexpr int kFiles = 4000;
  constexpr std::size_t kEach = 200u * 1024 * 1024 / kFiles;
  fs::create_directories(pack);
  std::mt19937_64 rng(11);
  std::vector<char> data(kEach);
  for (int i = 0; i < kFiles; ++i) {
    // Half of each file random, half text: a mix of what deflates and what does not.
    for (std::size_t j = 0; j < kEach / 2; ++j) data[j] = static_cast<char>(rng());
    for (std::size_t j = kEach / 2; j < kEach; ++j) data[j] = "client program data "[j % 20];
    const std::string sub = pack + "/d" + std::to_string(i % 40);
    fs::create_directories(sub);
    std::ofstream(sub + "/f" + std::to_string(i) + ".bin", std::ios::binary)
        .write(data.data(), static_cast<std::streamsize>(data.size()));
  }
  std::ofstream(pack + "/.ok") << "complete";  // the cache's completion manifest: a pack is served whole only
  auto gw = startGateway(dir, dir + "/files");
  (void)ov::bench::resetPeak();
  const long base = peakKiB();
  const auto t0 = Clock::now();
  (void)download(gw->Port(), "/api/file/" + sha, 0);
  const double took = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "pack   4,000 files (200 MiB) built and sent as zip: %.0f MB/s of file bytes; peak RSS +%.1f MiB meanwhile\n",
      static_cast<double>(kFiles * kEach) / 1e6 / took, static_cast<double>(peakKiB() - base) / 1024.0);
  gw->Close();
  fs::remove_all(pack);
}

}  // namespace

int main(int argc, char** argv) {
  ov::proc::IgnoreBrokenPipe();  // as the agent does
  std::vector<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') parts.emplace_back(argv[i]);  // flags meant for other runners are ignored
  }
  if (parts.empty()) parts = {"polls", "snap", "snapfwd", "file", "pack"};
  // The center of snapfwd, forked before any thread starts.
  std::optional<ov::bench::CenterPki> pki;
  std::optional<ov::bench::CenterSinks> center;
  if (std::find(parts.begin(), parts.end(), "snapfwd") != parts.end()) {
    pki.emplace();
    center.emplace(*pki, 1);
  }
  const std::string dir = (fs::temp_directory_path() / ("bench_gateway_" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  ::setenv("OV_AGENT_DATA_DIR", dir.c_str(), 1);
  ::setenv("OV_PLATFORM_DIR", (dir + "/platform").c_str(), 1);
  (void)ov::logx::Init(false);  // the log goes to the bench folder, not the screen
  for (const std::string& p : parts) {
    if (p == "polls") benchPolls(dir);
    if (p == "snap") benchSnap(dir);
    if (p == "snapfwd") benchSnapForward(dir, *pki, center->Port(0));
    if (p == "file") benchFile(dir);
    if (p == "pack") benchPack(dir);
  }
  fs::remove_all(dir);
  return 0;
}
