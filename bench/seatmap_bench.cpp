// The seat map's data answer for a floor of 1,000 and of 5,000 PCs, each figure beside a reference
// measured in the same run, as the range over three rounds:
//   fresh     one PC posted a snapshot since the last answer: CPU time per answer on the asking
//             thread, next to one copy of the answer's bytes (what any build that writes them costs at
//             least); and how the time grows from 1,000 to 5,000 PCs;
//   repeated  nothing changed since the last answer: /seatmap/data over the gateway's socket from 16
//             keep-alive screens, the server's CPU time per answer (the process's less the load
//             threads'), next to the HTTP server alone sending the same shared bytes and to nginx
//             sending them from a file with sendfile (its process's CPU time per answer; when
//             /usr/sbin/nginx is there: scripts/bench installs it);
//   settings  every answer sees new settings with a new rev (1,000 PCs): they are read and the layout
//             is rewritten, next to the plain JSON writer over the same layout and one deep copy of the
//             raw settings (the cost a getter handing out copies would add to every answer).
//
// The load the seat map is built for: a café of 1,000 to 5,000 PCs, each posting a snapshot every 30 s
// (up to about 170 a second), a layout of about 200 bytes per PC drawn by the center's designer (one
// machine component each: 200 KB at 1,000 PCs), and a few to a few dozen screens asking every 15 s. Nearly every answer thus follows a
// snapshot and is built afresh, and screens that ask within the same second share one body.
// Usage: bench_seatmap [fresh|repeated|settings]... (all by default). Everything runs on 127.0.0.1.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "clientgw/gateway.h"
#include "clientgw/seatmap.h"
#include "httpd/httpd.h"
#include "logx/logx.h"

namespace {

using ov::json::Array;
using ov::json::Object;
using ov::json::Value;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRounds = 3;
constexpr int kScreens = 16;  // keep-alive connections of the repeated answers
constexpr int kLoaders = 4;   // threads that send them
constexpr double kLoadSeconds = 2;

// ---- The floor ------------------------------------------------------------------------------------

std::string host(int i) {
  const std::string n = std::to_string(i);
  return (i % 5 == 0 ? "包间" : "A") + std::string(n.size() < 4 ? 4 - n.size() : 0, '0') + n;
}

std::string playing(int i) { return i % 3 == 0 ? "" : "D:\\Games\\game" + std::to_string(i % 37) + ".exe"; }

// One machine component per PC (about 200 bytes each) and the stage's decoration.
Value makeLayout(int pcs) {
  Array components;
  components.reserve(static_cast<std::size_t>(pcs) + 3);
  for (int i = 0; i < pcs; ++i) {
    components.push_back(Object{{"type", "machine"},
                                {"hostname", host(i)},
                                {"x", 12.5 + (i % 40) * 46},
                                {"y", 30 + (i / 40) * 80},
                                {"w", 96},
                                {"h", 72},
                                {"rotate", i % 4 == 0 ? 90 : 0},
                                {"label", "zone " + std::to_string(i % 7)},
                                {"opacity", 0.85},
                                {"fontSize", 14},
                                {"textPos", "bottom"},
                                {"showPlaying", true},
                                {"machineStyle", Object{{"builtin", "card"}, {"radius", 8}}},
                                {"id", "c" + std::to_string(i)}});
  }
  components.push_back(Object{{"type", "icon"}, {"builtin", "smoke"}, {"x", 10}, {"y", 10}});
  components.push_back(Object{{"type", "clock"}, {"x", 1500}, {"y", 10}, {"dtStyle", "full"}});
  components.push_back(Object{{"type", "games"}, {"x", 1500}, {"y", 200}, {"topN", 10}});
  return Object{{"bg", Object{{"type", "builtin"}, {"builtin", "dark"}}},
                {"machineStyle", Object{{"w", 96}, {"h", 72}, {"radius", 8}, {"builtin", "card"},
                                        {"colors", Object{{"online", "#2ec27e"}, {"offline", "#5a6473"}}}}},
                {"components", std::move(components)}};
}

Value makeSettings(int pcs, std::int64_t rev) {
  Object dict;
  for (int g = 0; g < 30; ++g) dict["game" + std::to_string(g)] = "游戏" + std::to_string(g);
  return Object{{"rev", rev}, {"layout", makeLayout(pcs)}, {"gameDict", std::move(dict)}};
}

ov::clientgw::Snap snapOf(int i) {
  ov::clientgw::Snap s;
  s.mac = "MAC-" + std::to_string(i);
  s.hostname = host(i);
  s.ip = "10.0.0.1";
  s.clientVer = "1.0";
  s.playing = playing(i);
  return s;
}

// ---- Figures --------------------------------------------------------------------------------------

std::chrono::nanoseconds threadCpu() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::nanoseconds threadCpu(std::thread& t) {
  clockid_t id{};
  timespec ts{};
  if (::pthread_getcpuclockid(t.native_handle(), &id) != 0 || ::clock_gettime(id, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

std::chrono::nanoseconds processCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  const auto of = [](const timeval& tv) { return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec); };
  return of(ru.ru_utime) + of(ru.ru_stime);
}

// The time another process has run on a CPU, from the scheduler's own count (nanoseconds).
std::chrono::nanoseconds runTimeOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  long long ns = 0;
  in >> ns;
  return std::chrono::nanoseconds(ns);
}

double us(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The smallest and the largest of a figure's rounds.
struct Range {
  double lo = 0, hi = 0;
  void add(double v, bool first) {
    lo = first ? v : std::min(lo, v);
    hi = first ? v : std::max(hi, v);
  }
};

// ---- fresh ----------------------------------------------------------------------------------------

struct FreshFigures {
  double answerUs = 0, copyUs = 0;
  std::size_t bytes = 0;
};

// Answers after one snapshot each, timed apart from the snapshot; and a copy of each answer's bytes.
FreshFigures freshRound(ov::clientgw::Seatmap& map, int pcs, int answers) {
  std::chrono::nanoseconds answering{0}, copying{0};
  FreshFigures f;
  for (int i = 0; i < answers; ++i) {
    map.RecordSnap(snapOf((i * 7919) % pcs));
    const auto t0 = threadCpu();
    const ov::clientgw::Seatmap::Body body = map.DataBody();
    const auto t1 = threadCpu();
    const std::string copy(*body);
    const auto t2 = threadCpu();
    answering += t1 - t0;
    copying += t2 - t1;
    f.bytes = copy.size();
  }
  f.answerUs = us(answering) / answers;
  f.copyUs = us(copying) / answers;
  return f;
}

// A seat map with the floor's snapshots posted over 200 s: the first two fifths are off line.
struct FreshFloor {
  explicit FreshFloor(int n) : pcs(n) {
    auto settings = std::make_shared<const Value>(makeSettings(pcs, 1));
    ov::clientgw::SeatmapDeps deps;
    deps.clock = &clock;
    deps.settings = [settings] { return settings; };
    deps.metrics = [] { return Value(Object{{"interval", 30}}); };
    map = std::make_unique<ov::clientgw::Seatmap>(std::move(deps));
    for (int i = 0; i < pcs; ++i) {
      map->RecordSnap(snapOf(i));
      clock.Advance(std::chrono::milliseconds(200'000 / pcs));
    }
  }
  int pcs;
  ov::FakeClock clock;
  std::unique_ptr<ov::clientgw::Seatmap> map;
};

void benchFresh() {
  FreshFloor floors[] = {FreshFloor(1000), FreshFloor(5000)};
  const int answers[] = {2000, 400};
  for (int i = 0; i < 2; ++i) (void)freshRound(*floors[i].map, floors[i].pcs, answers[i]);  // warm-up
  Range growth, answerAt[2];
  for (int round = 0; round < kRounds; ++round) {
    double us[2] = {};
    for (int i = 0; i < 2; ++i) {
      const FreshFigures f = freshRound(*floors[i].map, floors[i].pcs, answers[i]);
      us[i] = f.answerUs;
      answerAt[i].add(f.answerUs, round == 0);
      std::printf("fresh    %d PCs, round %d: %6.1f us CPU per answer of %zu KB; a copy of its bytes %5.1f us (%.1fx)\n",
                  floors[i].pcs, round + 1, f.answerUs, f.bytes / 1024, f.copyUs, f.answerUs / f.copyUs);
    }
    growth.add(us[1] / us[0], round == 0);
  }
  std::printf("fresh    in %d rounds: %.0f-%.0f us at 1,000 PCs, %.0f-%.0f us at 5,000; 5,000 take %.2f-%.2fx the time of 1,000\n",
              kRounds, answerAt[0].lo, answerAt[0].hi, answerAt[1].lo, answerAt[1].hi, growth.lo, growth.hi);
}

// ---- repeated -------------------------------------------------------------------------------------

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) std::exit(2);
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Reads one 2xx answer with its Content-Length (none: no body) and keeps its body in *body when asked,
// else drops it; pending holds what was read past the headers. False when the connection ends or the
// status is not 2xx.
bool readAnswer(int fd, std::string& pending, std::string* body = nullptr) {
  static thread_local std::vector<char> buf(1 << 16);
  std::size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    pending.append(buf.data(), static_cast<std::size_t>(n));
  }
  if (pending.compare(0, 10, "HTTP/1.1 2") != 0) return false;
  std::size_t length = 0;
  const std::size_t cl = pending.find("Content-Length: ");
  if (cl != std::string::npos && cl < end) length = std::strtoull(pending.c_str() + cl + 16, nullptr, 10);
  pending.erase(0, end + 4);
  if (body) body->clear();
  for (;;) {
    const std::size_t take = std::min(length, pending.size());
    if (body) body->append(pending, 0, take);
    pending.erase(0, take);
    length -= take;
    if (length == 0) return true;
    const ssize_t n = ::recv(fd, buf.data(), std::min(buf.size(), length), 0);
    if (n <= 0) return false;
    pending.assign(buf.data(), static_cast<std::size_t>(n));
  }
}

std::shared_ptr<ov::clientgw::Running> startGateway(const std::string& dir, std::shared_ptr<const Value> settings) {
  ov::clientgw::Options o;
  o.Listen = "127.0.0.1:0";
  o.DataDir = dir;
  o.FileDir = dir + "/files";
  o.threads = 4;
  o.Seatmap = [settings] { return settings; };
  o.Metrics = [] { return Value(Object{{"interval", 30}}); };
  o.OnSnap = [](const ov::clientgw::Snap&) {};
  o.netsh = [](const std::vector<std::string>&) -> ov::Result<void> { return {}; };
  auto gw = ov::clientgw::Start(o);
  if (!gw) {
    std::fprintf(stderr, "gateway: %s\n", gw.error().Message().c_str());
    std::exit(1);
  }
  return *gw;
}

// Every PC's snapshot posted to the gateway, a hundred requests at a time on one connection.
void postFloor(int port, int pcs) {
  const int fd = connectTo(port);
  if (fd < 0) std::exit(3);
  std::string pending;
  for (int from = 0; from < pcs; from += 100) {
    std::string batch;
    const int to = std::min(pcs, from + 100);
    for (int i = from; i < to; ++i) {
      const ov::clientgw::Snap s = snapOf(i);
      const std::string body = ov::json::Write(Object{
          {"mac", s.mac}, {"hostname", s.hostname}, {"ip", s.ip}, {"client_ver", s.clientVer}, {"playing", s.playing}});
      batch += "POST /api/snap HTTP/1.1\r\nHost: gw\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    sendAll(fd, batch);
    for (int i = from; i < to; ++i) {
      if (!readAnswer(fd, pending)) std::exit(4);
    }
  }
  ::close(fd);
}

// One GET of the target; its body.
std::string fetch(int port, const std::string& target) {
  const int fd = connectTo(port);
  std::string pending, body;
  if (fd < 0) std::exit(3);
  sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: gw\r\n\r\n");
  if (!readAnswer(fd, pending, &body)) std::exit(5);
  ::close(fd);
  return body;
}

struct LoadFigures {
  double rate = 0;        // answers per second
  double serverUs = 0;    // server CPU per answer
};

// kScreens keep-alive connections asking for the target: each of the load threads sends one request
// on each of its connections, then reads every answer, round after round, for kLoadSeconds after a
// short warm-up. serverCpu() gives the server's CPU time so far; with inProcess, the load threads'
// own CPU time is taken off it.
LoadFigures load(int port, const std::string& target, const std::function<std::chrono::nanoseconds()>& serverCpu,
                 bool inProcess) {
  std::atomic<long> done{0};
  std::atomic<int> ready{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> loaders;
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: gw\r\n\r\n";
  for (int t = 0; t < kLoaders; ++t) {
    loaders.emplace_back([&] {
      std::vector<int> fds;
      for (int i = 0; i < kScreens / kLoaders; ++i) fds.push_back(connectTo(port));
      std::vector<std::string> pending(fds.size());
      ++ready;
      while (!stop.load()) {
        for (const int fd : fds) sendAll(fd, request);
        for (std::size_t i = 0; i < fds.size(); ++i) {
          if (!readAnswer(fds[i], pending[i])) std::exit(6);
        }
        done += static_cast<long>(fds.size());
      }
      for (const int fd : fds) ::close(fd);
    });
  }
  while (ready.load() < kLoaders) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto loadCpu = [&] {
    std::chrono::nanoseconds sum{0};
    for (std::thread& l : loaders) sum += threadCpu(l);
    return sum;
  };
  const long done0 = done.load();
  const auto load0 = loadCpu();
  const auto cpu0 = serverCpu();
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(kLoadSeconds));
  const long answered = done.load() - done0;
  const auto cpu = serverCpu() - cpu0 - (inProcess ? loadCpu() - load0 : std::chrono::nanoseconds(0));
  const double took = std::chrono::duration<double>(Steady::now() - t0).count();
  stop = true;
  for (auto& l : loaders) l.join();
  return LoadFigures{static_cast<double>(answered) / took, answered > 0 ? us(cpu) / static_cast<double>(answered) : 0};
}

int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// nginx with one worker in one process, serving root on a loopback port with sendfile; its pid once
// it accepts connections, 0 when it is not there or does not come up.
pid_t startNginx(const std::string& dir, const std::string& root, int port) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) return 0;
  const std::string conf = dir + "/nginx.conf";
  std::ofstream(conf) << "daemon off; master_process off; worker_processes 1; pid " << dir << "/nginx.pid;\n"
                      << "error_log " << dir << "/nginx-error.log;\n"
                      << "events { worker_connections 64; }\n"
                      << "http { access_log off; sendfile on; tcp_nopush on; keepalive_requests 1000000;\n"
                      << "  server { listen 127.0.0.1:" << port << "; root " << root << ";\n"
                      << "    location / { default_type \"application/json; charset=utf-8\"; } } }\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/usr/sbin/nginx", "nginx", "-c", conf.c_str(), "-p", dir.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  for (int tries = 0; tries < 500; ++tries) {
    const int fd = connectTo(port);
    if (fd >= 0) {
      ::close(fd);
      return pid;
    }
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  return 0;
}

// The HTTP server alone, on a pool of the gateway's size, sending body shared as the seat map does.
std::unique_ptr<ov::httpd::Server> startBare(std::shared_ptr<const std::string> body) {
  ov::httpd::Options o;
  o.listen = "127.0.0.1:0";
  o.threads = 4;
  auto server = ov::httpd::Listen(o, [body](const ov::httpd::ExchangePtr& ex) {
    ov::httpd::Response res{
        200, {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}}, {}, body};
    ex->Reply(std::move(res));
  });
  if (!server) {
    std::fprintf(stderr, "server: %s\n", server.error().Message().c_str());
    std::exit(1);
  }
  return std::move(*server);
}

void benchRepeated(const std::string& dir) {
  for (const int pcs : {1000, 5000}) {
    const std::string root = dir + "/www";
    fs::create_directories(root + "/seatmap");
    auto gw = startGateway(dir, std::make_shared<const Value>(makeSettings(pcs, 1)));
    postFloor(gw->Port(), pcs);
    const auto body = std::make_shared<const std::string>(fetch(gw->Port(), "/seatmap/data"));
    std::ofstream(root + "/seatmap/data", std::ios::binary) << *body;
    const std::unique_ptr<ov::httpd::Server> bare = startBare(body);
    const int port = freePort();
    const pid_t nginx = startNginx(dir, root, port);
    if (nginx == 0) std::printf("repeated no /usr/sbin/nginx for the reference\n");
    Range overNginx, overBare;
    for (int round = 0; round < kRounds; ++round) {
      const LoadFigures ours = load(gw->Port(), "/seatmap/data", processCpu, true);
      const LoadFigures server = load(bare->Port(), "/seatmap/data", processCpu, true);
      std::printf("repeated %d PCs, round %d: gateway %.0f answers/s, %.1f us CPU per answer of %zu KB; the server alone %.0f/s, %.1f us",
                  pcs, round + 1, ours.rate, ours.serverUs, body->size() / 1024, server.rate, server.serverUs);
      overBare.add(ours.serverUs / server.serverUs, round == 0);
      if (nginx != 0) {
        const LoadFigures theirs = load(port, "/seatmap/data", [nginx] { return runTimeOf(nginx); }, false);
        std::printf("; nginx %.0f/s, %.1f us (the gateway %.2fx)", theirs.rate, theirs.serverUs, ours.serverUs / theirs.serverUs);
        overNginx.add(ours.serverUs / theirs.serverUs, round == 0);
      }
      std::printf("\n");
    }
    std::printf("repeated %d PCs in %d rounds: the gateway's CPU per answer %.2f-%.2fx the server alone's", pcs, kRounds,
                overBare.lo, overBare.hi);
    if (nginx != 0) {
      std::printf(", %.2f-%.2fx nginx's", overNginx.lo, overNginx.hi);
      ::kill(nginx, SIGTERM);
      ::waitpid(nginx, nullptr, 0);
    }
    std::printf("\n");
    gw->Close();
  }
}

// ---- settings -------------------------------------------------------------------------------------

void benchSettings() {
  constexpr int kPcs = 1000, kAnswers = 60;
  ov::FakeClock clock;
  Value raw = makeSettings(kPcs, 1);
  auto settings = std::make_shared<const Value>(raw);
  ov::clientgw::SeatmapDeps deps;
  deps.clock = &clock;
  deps.settings = [&settings] { return settings; };
  deps.metrics = [] { return Value(Object{{"interval", 30}}); };
  ov::clientgw::Seatmap map(std::move(deps));
  for (int i = 0; i < kPcs; ++i) map.RecordSnap(snapOf(i));
  const Value& layout = raw.as_object()["layout"];
  const std::size_t layoutBytes = ov::json::Write(layout).size();
  std::int64_t rev = 1;
  for (int round = 0; round < kRounds; ++round) {
    std::chrono::nanoseconds answering{0}, writing{0}, copying{0};
    for (int i = 0; i < kAnswers; ++i) {
      raw.as_object()["rev"] = ++rev;
      settings = std::make_shared<const Value>(raw);
      auto t0 = threadCpu();
      (void)map.DataBody();
      auto t1 = threadCpu();
      const std::string text = ov::json::Write(layout);
      auto t2 = threadCpu();
      const Value copy = *settings;
      auto t3 = threadCpu();
      answering += t1 - t0;
      writing += t2 - t1;
      copying += t3 - t2;
    }
    std::printf("settings %d PCs, round %d: %.0f us CPU per answer with new settings; the plain writer over the %zu KB layout %.0f us, a copy of the settings %.0f us\n",
                kPcs, round + 1, us(answering) / kAnswers, layoutBytes / 1024, us(writing) / kAnswers, us(copying) / kAnswers);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> parts;
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] != '-') parts.emplace_back(argv[i]);  // flags meant for other runners are ignored
  }
  if (parts.empty()) parts = {"fresh", "repeated", "settings"};
  const std::string dir = (fs::temp_directory_path() / ("bench_seatmap_" + std::to_string(::getpid()))).string();
  fs::create_directories(dir + "/files");
  ::setenv("OV_AGENT_DATA_DIR", dir.c_str(), 1);
  ::setenv("OV_PLATFORM_DIR", (dir + "/platform").c_str(), 1);
  (void)ov::logx::Init(false);  // the log goes to the bench folder, not the screen
  for (const std::string& p : parts) {
    if (p == "fresh") benchFresh();
    if (p == "repeated") benchRepeated(dir);
    if (p == "settings") benchSettings();
  }
  fs::remove_all(dir);
  return 0;
}
