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
#include <netinet/in.h>
#include <signal.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "clientgw/gateway.h"
#include "clientgw/seatmap.h"
#include "httpd/client.h"
#include "httpd/httpd.h"
#include "logx/logx.h"
#include "nginx.h"

namespace {

using ov::json::Array;
using ov::json::Object;
using ov::json::Value;
using ov::httpdtest::Answer;
using ov::httpdtest::RawClient;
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

// The time a thread (a task of /proc) has run on a CPU, from the scheduler's own count.
std::chrono::nanoseconds runTimeOfTask(const fs::path& task) {
  std::ifstream in(task / "schedstat");
  long long ns = 0;
  return in >> ns ? std::chrono::nanoseconds(ns) : std::chrono::nanoseconds(0);
}

// The time all threads of a process have run on a CPU.
std::chrono::nanoseconds runTimeOf(pid_t pid) {
  std::chrono::nanoseconds sum{0};
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    sum += runTimeOfTask(task.path());
  }
  return sum;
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
  RawClient c(port);
  for (int from = 0; from < pcs; from += 100) {
    std::string batch;
    const int to = std::min(pcs, from + 100);
    for (int i = from; i < to; ++i) {
      const ov::clientgw::Snap s = snapOf(i);
      batch += ov::httpdtest::Request("POST", "/api/snap", {},
                                      ov::json::Write(Object{{"mac", s.mac},
                                                             {"hostname", s.hostname},
                                                             {"ip", s.ip},
                                                             {"client_ver", s.clientVer},
                                                             {"playing", s.playing}}));
    }
    if (!c.Send(batch)) std::exit(3);
    for (int i = from; i < to; ++i) {
      const std::optional<Answer> a = c.Read();
      if (!a || a->status != 204) std::exit(4);
    }
  }
}

// One GET of the target; its body.
std::string fetch(int port, const std::string& target) {
  RawClient c(port);
  std::optional<Answer> a;
  if (!c.Send(ov::httpdtest::Get(target)) || !(a = c.Read()) || a->status != 200) std::exit(5);
  return a->body;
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
  std::vector<std::atomic<pid_t>> tids(kLoaders);
  const std::string request = ov::httpdtest::Get(target);
  for (int t = 0; t < kLoaders; ++t) {
    loaders.emplace_back([&, t] {
      tids[static_cast<std::size_t>(t)] = ::gettid();
      std::vector<std::unique_ptr<RawClient>> screens;
      for (int i = 0; i < kScreens / kLoaders; ++i) screens.push_back(std::make_unique<RawClient>(port));
      ++ready;
      while (!stop.load()) {
        for (const auto& c : screens) {
          if (!c->Send(request)) std::exit(6);
        }
        for (const auto& c : screens) {
          const std::optional<Answer> a = c->Read();
          if (!a || a->status != 200) std::exit(6);
        }
        done += static_cast<long>(screens.size());
      }
    });
  }
  while (ready.load() < kLoaders) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto loadCpu = [&] {
    std::chrono::nanoseconds sum{0};
    for (const std::atomic<pid_t>& tid : tids) sum += runTimeOfTask("/proc/self/task/" + std::to_string(tid.load()));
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
    const ov::bench::Nginx nginx(dir, root, "application/json; charset=utf-8");
    if (!nginx.up()) std::printf("repeated no /usr/sbin/nginx for the reference\n");
    Range overNginx, overBare;
    for (int round = 0; round < kRounds; ++round) {
      const auto ownCpu = [] { return runTimeOf(::getpid()); };
      const LoadFigures ours = load(gw->Port(), "/seatmap/data", ownCpu, true);
      const LoadFigures server = load(bare->Port(), "/seatmap/data", ownCpu, true);
      std::printf("repeated %d PCs, round %d: gateway %.0f answers/s, %.1f us CPU per answer of %zu KB; the server alone %.0f/s, %.1f us",
                  pcs, round + 1, ours.rate, ours.serverUs, body->size() / 1024, server.rate, server.serverUs);
      overBare.add(ours.serverUs / server.serverUs, round == 0);
      if (nginx.up()) {
        const LoadFigures theirs = load(nginx.port(), "/seatmap/data", [&nginx] { return runTimeOf(nginx.pid()); }, false);
        std::printf("; nginx %.0f/s, %.1f us (the gateway %.2fx)", theirs.rate, theirs.serverUs, ours.serverUs / theirs.serverUs);
        overNginx.add(ours.serverUs / theirs.serverUs, round == 0);
      }
      std::printf("\n");
    }
    std::printf("repeated %d PCs in %d rounds: the gateway's CPU per answer %.2f-%.2fx the server alone's", pcs, kRounds,
                overBare.lo, overBare.hi);
    if (nginx.up()) std::printf(", %.2f-%.2fx nginx's", overNginx.lo, overNginx.hi);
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
