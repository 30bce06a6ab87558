// The seat map's data answer for a floor of 1,000 and of 5,000 PCs, each figure beside a reference
// measured in the same run, as the range over three rounds:
//   fresh     one PC posted a snapshot since the last answer: CPU time per answer on the asking
//             thread, next to one copy of the answer's bytes (what any build that writes them costs at
//             least); and how the time grows from 1,000 to 5,000 PCs;
//   repeated  nothing changed since the last answer: /seatmap/data over the gateway's socket from 16
//             keep-alive screens, the CPU time of the gateway's server threads per answer, next to
//             the HTTP server alone sending the same bytes from memory (its threads') and to nginx
//             sending them from a file with sendfile (its process's; when /usr/sbin/nginx is there:
//             scripts/bench installs it). The same screens ask all three in turns of a quarter second
//             within each round, so that the machine's other load falls on all alike; flat out (every
//             screen asks again at once) and paced (the screens ask one at a time, at a fixed rate
//             well below what any of them sends flat out, as screens on their own timers do); the
//             screens' own CPU time per answer is shown with each figure;
//   settings  every answer sees new settings with a new rev (1,000 PCs): they are read and the layout
//             is rewritten, next to the plain JSON writer over the same layout and one deep copy of the
//             raw settings (the cost a getter handing out copies would add to every answer).
//
// The load the seat map is built for: a café of 1,000 to 5,000 PCs, each posting a snapshot every 30 s
// (up to about 170 a second), a layout of about 200 bytes per PC drawn by the center's designer (one
// machine component each: 200 KB at 1,000 PCs), and a few to a few dozen screens asking every 15 s. Nearly every answer
// thus follows a snapshot and is built afresh, and screens that ask within the same second share one body. Usage:
// bench_seatmap [fresh|repeated|settings]... (all by default). Everything runs on 127.0.0.1.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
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
#include "base/process.h"
#include "clientgw/gateway.h"
#include "clientgw/seatmap.h"
#include "httpd/client.h"
#include "httpd/httpd.h"
#include "logx/logx.h"
#include "loopback.h"
#include "nginx.h"

namespace {

using ov::httpdtest::Answer;
using ov::httpdtest::RawClient;
using ov::json::Array;
using ov::json::Object;
using ov::json::Value;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kRounds = 3;
constexpr int kScreens = 16;        // keep-alive connections of the repeated answers
constexpr int kLoaders = 4;         // threads that send them
constexpr int kServerThreads = 4;   // the pool of the gateway's server, and of the server alone
constexpr double kLoadSeconds = 2;  // per target and round
// The paced load: the answers' bytes per second (about 2,000 answers a second at 1,000 PCs), well
// within what each server here sends flat out.
constexpr double kPacedBytesPerSecond = 512e6;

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
                {"machineStyle", Object{{"w", 96},
                                        {"h", 72},
                                        {"radius", 8},
                                        {"builtin", "card"},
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
    const auto t0 = ov::bench::ThreadCpu();
    const ov::clientgw::Seatmap::Body body = map.DataBody();
    const auto t1 = ov::bench::ThreadCpu();
    const std::string copy(*body);
    const auto t2 = ov::bench::ThreadCpu();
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
      std::printf(
          "fresh    %d PCs, round %d: %6.1f us CPU per answer of %zu KB; a copy of its bytes %5.1f us (%.1fx)\n",
          floors[i].pcs, round + 1, f.answerUs, f.bytes / 1024, f.copyUs, f.answerUs / f.copyUs);
    }
    growth.add(us[1] / us[0], round == 0);
  }
  std::printf(
      "fresh    in %d rounds: %.0f-%.0f us at 1,000 PCs, %.0f-%.0f us at 5,000; 5,000 take %.2f-%.2fx the time of "
      "1,000\n",
      kRounds, answerAt[0].lo, answerAt[0].hi, answerAt[1].lo, answerAt[1].hi, growth.lo, growth.hi);
}

// ---- repeated -------------------------------------------------------------------------------------

std::shared_ptr<ov::clientgw::Running> startGateway(const std::string& dir, std::shared_ptr<const Value> settings) {
  ov::clientgw::Options o;
  o.Listen = "127.0.0.1:0";
  o.DataDir = dir;
  o.FileDir = dir + "/files";
  o.threads = kServerThreads;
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

// A server under load: its port and its CPU time so far.
struct Target {
  const char* name;
  int port;
  std::function<std::chrono::nanoseconds()> cpu;
};

// The threads of this process whose name is name (a server's pool), found once it runs.
std::vector<fs::path> threadsNamed(const std::string& name) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (const fs::directory_entry& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    if (std::getline(in, comm) && comm == name) found.push_back(task.path());
  }
  return found;
}

// The CPU time of a server's pool of count threads named name; they name themselves once they run.
std::function<std::chrono::nanoseconds()> cpuOfThreads(const std::string& name, std::size_t count) {
  std::vector<fs::path> tasks;
  for (int tries = 0; (tasks = threadsNamed(name)).size() != count; ++tries) {
    if (tries == 500) {
      std::fprintf(stderr, "%zu threads named %s, not %zu\n", tasks.size(), name.c_str(), count);
      std::exit(7);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return [tasks] {
    std::chrono::nanoseconds sum{0};
    for (const fs::path& t : tasks) sum += runTimeOfTask(t);
    return sum;
  };
}

struct LoadFigures {
  long answers = 0;
  std::chrono::nanoseconds cpu{0}, wall{0};
  // The load threads' own, as a check: on loopback, the kernel's work of the receiving side falls now
  // to the server's threads, now to the screens'.
  std::chrono::nanoseconds screensCpu{0};
  double rate() const {
    return answers > 0 ? static_cast<double>(answers) / std::chrono::duration<double>(wall).count() : 0;
  }
  double serverUs() const { return answers > 0 ? us(cpu) / static_cast<double>(answers) : 0; }
  double screensUs() const { return answers > 0 ? us(screensCpu) / static_cast<double>(answers) : 0; }
};

// One round over all targets with the same screens: kScreens keep-alive connections to each target,
// spread over kLoaders threads, asking the target whose turn it is, flat out (rate 0) or rate answers a
// second in all. The round is cut into kSlices slices per target, the targets taking turns (each slice
// in another order), so that the machine's other load falls on all of them alike; a slice starts once
// every thread is on its target. A target's figure is the CPU its server took during its slices over
// the answers given in them.
std::vector<LoadFigures> loadRound(const std::vector<Target>& targets, const std::string& path, double rate) {
  constexpr int kSlices = 8;
  const auto slice = std::chrono::duration<double>(kLoadSeconds / kSlices);
  const std::size_t n = targets.size();
  std::atomic<int> phase{0};                   // the target asked for; -1 ends the round
  std::vector<std::atomic<int>> on(kLoaders);  // the target each thread is on; -1 before the start
  std::vector<std::atomic<long>> done(n);
  for (auto& o : on) o = -1;
  const std::string request = ov::httpdtest::Get(path);
  std::vector<std::thread> loaders;
  std::vector<std::atomic<pid_t>> tids(kLoaders);
  for (int t = 0; t < kLoaders; ++t) {
    loaders.emplace_back([&, t] {
      tids[static_cast<std::size_t>(t)] = ::gettid();
      std::vector<std::vector<std::unique_ptr<RawClient>>> screens(n);
      for (std::size_t k = 0; k < n; ++k) {
        for (int i = 0; i < kScreens / kLoaders; ++i)
          screens[k].push_back(std::make_unique<RawClient>(targets[k].port));
      }
      // Flat out (rate 0): the thread sends a request on each of its screens, then reads every answer,
      // over and over. Paced: its screens ask one after the other, kLoaders / rate apart, the threads
      // out of step with each other, as screens that ask on their own timers.
      const auto period =
          std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(rate > 0 ? kLoaders / rate : 0));
      auto next = Steady::now() + period * t / kLoaders;
      std::size_t turn = 0;
      for (int p; (p = phase.load()) >= 0;) {
        on[static_cast<std::size_t>(t)] = p;
        const std::vector<std::unique_ptr<RawClient>>& mine = screens[static_cast<std::size_t>(p)];
        if (rate > 0) {
          next = std::max(next + period, Steady::now() - period);
          std::this_thread::sleep_until(next);
          RawClient& c = *mine[turn++ % mine.size()];
          std::optional<Answer> a;
          if (!c.Send(request) || !(a = c.Read()) || a->status != 200) std::exit(6);
          ++done[static_cast<std::size_t>(p)];
          continue;
        }
        for (const auto& c : mine) {
          if (!c->Send(request)) std::exit(6);
        }
        for (const auto& c : mine) {
          const std::optional<Answer> a = c->Read();
          if (!a || a->status != 200) std::exit(6);
        }
        done[static_cast<std::size_t>(p)] += static_cast<long>(mine.size());
      }
    });
  }
  const auto screensCpu = [&] {
    std::chrono::nanoseconds sum{0};
    for (const std::atomic<pid_t>& tid : tids) sum += runTimeOfTask("/proc/self/task/" + std::to_string(tid.load()));
    return sum;
  };
  const auto switchTo = [&](int p) {
    phase = p;
    while (!std::all_of(on.begin(), on.end(), [p](const std::atomic<int>& o) { return o.load() == p; })) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  };
  for (std::size_t k = 0; k < n; ++k) {  // warm-up: every connection taken and used
    switchTo(static_cast<int>(k));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::vector<LoadFigures> figures(n);
  for (int s = 0; s < kSlices; ++s) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t k = (static_cast<std::size_t>(s) + i) % n;
      switchTo(static_cast<int>(k));
      const long done0 = done[k].load();
      const auto cpu0 = targets[k].cpu();
      const auto screens0 = screensCpu();
      const auto t0 = Steady::now();
      std::this_thread::sleep_for(slice);
      figures[k].cpu += targets[k].cpu() - cpu0;
      figures[k].screensCpu += screensCpu() - screens0;
      figures[k].answers += done[k].load() - done0;
      figures[k].wall += Steady::now() - t0;
    }
  }
  phase = -1;
  for (auto& l : loaders) l.join();
  return figures;
}

// The HTTP server alone, on a pool of the gateway's size, sending body shared as the seat map does.
std::unique_ptr<ov::httpd::Server> startBare(std::shared_ptr<const std::string> body) {
  ov::httpd::Options o;
  o.listen = "127.0.0.1:0";
  o.threads = kServerThreads;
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
    std::vector<Target> targets{{"gateway", gw->Port(), cpuOfThreads("gw.http", kServerThreads)},
                                {"the server alone", bare->Port(), cpuOfThreads("httpd", kServerThreads)}};
    const ov::bench::Nginx nginx(dir, root, "application/json; charset=utf-8");
    if (nginx.up()) {
      targets.push_back({"nginx", nginx.port(), [&nginx] { return runTimeOf(nginx.pid()); }});
    } else {
      std::printf("repeated no /usr/sbin/nginx for the reference\n");
    }
    const double pacedRate = kPacedBytesPerSecond / static_cast<double>(body->size());
    for (const bool paced : {false, true}) {
      const std::string mode = paced ? "paced at " + std::to_string(static_cast<int>(pacedRate)) + "/s" : "flat out";
      Range overNginx, overBare;
      for (int round = 0; round < kRounds; ++round) {
        const std::vector<LoadFigures> f = loadRound(targets, "/seatmap/data", paced ? pacedRate : 0);
        std::printf("repeated %d PCs, %s, round %d, answers of %zu KB:", pcs, mode.c_str(), round + 1,
                    body->size() / 1024);
        for (std::size_t k = 0; k < targets.size(); ++k) {
          std::printf("%s %s %.0f/s %.1f us (screens %.1f us)", k > 0 ? ";" : "", targets[k].name, f[k].rate(),
                      f[k].serverUs(), f[k].screensUs());
        }
        overBare.add(f[0].serverUs() / f[1].serverUs(), round == 0);
        if (nginx.up()) {
          std::printf(" (the gateway %.2fx)", f[0].serverUs() / f[2].serverUs());
          overNginx.add(f[0].serverUs() / f[2].serverUs(), round == 0);
        }
        std::printf("\n");
      }
      std::printf("repeated %d PCs, %s, in %d rounds: the gateway's CPU per answer %.2f-%.2fx the server alone's", pcs,
                  mode.c_str(), kRounds, overBare.lo, overBare.hi);
      if (nginx.up()) std::printf(", %.2f-%.2fx nginx's", overNginx.lo, overNginx.hi);
      std::printf("\n");
    }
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
      auto t0 = ov::bench::ThreadCpu();
      (void)map.DataBody();
      auto t1 = ov::bench::ThreadCpu();
      const std::string text = ov::json::Write(layout);
      auto t2 = ov::bench::ThreadCpu();
      const Value copy = *settings;
      auto t3 = ov::bench::ThreadCpu();
      answering += t1 - t0;
      writing += t2 - t1;
      copying += t3 - t2;
    }
    std::printf(
        "settings %d PCs, round %d: %.0f us CPU per answer with new settings; the plain writer over the %zu KB layout "
        "%.0f us, a copy of the settings %.0f us\n",
        kPcs, round + 1, us(answering) / kAnswers, layoutBytes / 1024, us(writing) / kAnswers, us(copying) / kAnswers);
  }
}

}  // namespace

int main(int argc, char** argv) {
  ov::proc::IgnoreBrokenPipe();  // as the agent does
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
