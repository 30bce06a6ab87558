// Memory given back after a flood: the agent's resident size, threads and CPU time before a burst of
// client-PC posts, at its peak, and 1 s, 5 s and 10 s after it, with the agent's memory settings and
// without.
//
// Load model (a café of 500 client PCs):
//   flood  100 PCs post a 1 MB snapshot at once (a full snapshot each: a process list of about 7,000
//          entries, some 40,000 small JSON members besides the body), as when the center asks every PC
//          for one; the gateway's sink forwards each through the gateway bridge and the link;
//   storm  9,000 connections open at once from the 500 PCs, each posts a small snapshot and closes (a
//          boot storm of PCs that reconnect).
// The target: 10 s after a flood the agent's RSS is back within 20 MiB of its idle figure before it,
// and its threads are back to their idle number. The first storm leaves a step of about 10 MiB that
// later ones do not add to, most of it the records Asio keeps, for reuse, of every socket it has
// served at once: made on the server's accepting thread, they lie together (made on the serving
// threads, each held a page of their heaps, and the step was 30 MiB). Giving memory back holds each
// heap's lock in turn: a PC's /api/cfg asked every 10 ms, on a fresh connection, shows what that costs
// the serving (the longest answer in the second before the load and in the 10 s after it).
//
// Agents run side by side, each a child process of its own: the real gateway (the agent's pool and
// executor sizes) whose snapshot sink forwards through the gateway bridge and a link client to a
// loopback center that reads and drops (a child of the agent, so that its memory is not counted).
// "settings" starts as vexoser does, with memory::Apply() first; "plain" keeps glibc's defaults, as the
// agent did before; the others apply one part of the settings each, to show what that part brings.
// Every load event goes to each agent in turn, and each is measured from this process through /proc;
// each agent also tells how many snapshots its sink sent on, so that a figure bought by dropping posts
// shows.
// The CPU time is mostly the kernel's paging, so the run first measures what a page costs here.
// Usage: bench_flood_rss [rounds] (default 2; a round is a flood, a storm and a flood). Everything runs
// on 127.0.0.1.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/memory.h"
#include "base/process.h"
#include "bridges/bridges.h"
#include "center_sink.h"
#include "clientgw/gateway.h"
#include "logx/logx.h"
#include "loopback.h"
#include "procstatus.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kFloodPcs = 100;
constexpr std::size_t kFloodBody = 1'000'000;
constexpr int kStormConnections = 9000;
constexpr int kStormLoaders = 10;
constexpr int kCafePcs = 500;  // the storm's connections come from this many MAC addresses

// The agents, by the memory settings they apply at start (none: glibc's defaults).
struct Variant {
  const char* name;
  std::optional<ov::memory::Settings> settings;
};
const Variant kVariants[] = {
    {"settings", ov::memory::kAgent},
    {"plain", std::nullopt},
    {"threshold only", ov::memory::Settings{.giveBack = false}},
    {"give-back only", ov::memory::Settings{.mmapThreshold = 0}},
};

// ---- the agent (a child process) -------------------------------------------------------------

// The agent of a variant: serves until its standard input ends, having written the gateway's port on
// its standard output; for each byte read there, it writes the number of snapshots its sink has sent on
// so far.
[[noreturn]] void agentMain(const Variant& variant) {
  if (variant.settings && !ov::memory::Apply(*variant.settings)) {
    std::fprintf(stderr, "%s: the allocator refused a setting\n", variant.name);
    std::_Exit(1);
  }
  ov::proc::RaiseDescriptorLimit();
  const ov::bench::CenterPki pki;
  const ov::bench::CenterSinks center(pki, 1);  // forked before any thread starts
  const std::string dir = (fs::temp_directory_path() / ("bench_flood_" + std::to_string(::getpid()))).string();
  fs::create_directories(dir);
  ::setenv("OV_AGENT_DATA_DIR", dir.c_str(), 1);
  ::setenv("OV_PLATFORM_DIR", (dir + "/platform").c_str(), 1);
  (void)ov::logx::Init(false);
  ov::bench::SinkLink link(pki, center.Port(0));
  ov::bridges::ClgwBridge bridge(ov::Clock::Real());
  bridge.Attach([client = link.Client()](const std::string& kind, ov::json::Object fields) {
    return client->Send(kind, std::move(fields));
  });
  ov::clientgw::Options o;
  o.Listen = "127.0.0.1:0";
  o.DataDir = dir;
  o.FileDir = dir + "/files";
  std::atomic<long> sent{0};
  o.OnSnap = [&bridge, &sent](const ov::clientgw::Snap& s) {
    bridge.Snap(s);
    ++sent;
  };
  o.netsh = [](const std::vector<std::string>&) -> ov::Result<void> { return {}; };
  auto gw = ov::clientgw::Start(o);
  if (!gw) {
    std::fprintf(stderr, "gateway: %s\n", gw.error().Message().c_str());
    std::_Exit(1);
  }
  std::printf("%d\n", (*gw)->Port());
  std::fflush(stdout);
  char byte;
  while (::read(0, &byte, 1) > 0) {
    std::printf("%ld\n", sent.load());
    std::fflush(stdout);
  }
  fs::remove_all(dir);
  std::_Exit(0);  // no joins: the gateway's and the link's threads end with the process
}

// ---- the load --------------------------------------------------------------------------------

// A snapshot of about bodyBytes: a process list in its payload.
std::string snapRequest(int pc, std::size_t bodyBytes) {
  std::string procs;
  for (int i = 0; procs.size() + 200 < bodyBytes; ++i) {
    if (i > 0) procs += ',';
    procs += R"({"name":"game)" + std::to_string(i) + R"(.exe","pid":)" + std::to_string(1000 + i) + R"(,"mem":)" +
             std::to_string(40960 + i * 7) + R"(,"cpu":0.5,"path":"D:\\Games\\title)" + std::to_string(i % 90) +
             R"(\\bin\\game)" + std::to_string(i) + R"(.exe"})";
  }
  const int mac = pc % kCafePcs;
  const std::string body = R"({"mac":"AA:BB:CC:00:)" + std::to_string(mac / 256) + ":" + std::to_string(mac % 256) +
                           R"(","hostname":"PC)" + std::to_string(pc) +
                           R"(","ip":"10.0.0.9","client_ver":"1.0","full":true,"payload":{"procs":[)" + procs + "]}}";
  return "POST /api/snap HTTP/1.1\r\nHost: gw\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each loader opens its connections, all wait until every loader has; then each sends on all of its
// connections, reads every answer and closes them.
void load(int port, int loaders, const std::vector<std::string>& requests) {
  std::atomic<int> connected{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < loaders; ++t) {
    threads.emplace_back([&, t] {
      std::vector<int> fds;
      for (std::size_t i = static_cast<std::size_t>(t); i < requests.size(); i += static_cast<std::size_t>(loaders)) {
        fds.push_back(ov::bench::ConnectLoopback(port));
      }
      ++connected;
      while (connected.load() < loaders) std::this_thread::yield();
      std::size_t next = static_cast<std::size_t>(t);
      for (const int fd : fds) {
        ov::bench::SendAll(fd, requests[next]);
        next += static_cast<std::size_t>(loaders);
      }
      std::string buf;
      for (const int fd : fds) {
        buf.clear();
        if (!ov::bench::ReadAnswer(fd, buf)) std::exit(4);
        ::close(fd);
      }
    });
  }
  for (std::thread& t : threads) t.join();
}

// ---- the measurements ------------------------------------------------------------------------

struct Agent {
  const char* name = "";
  pid_t pid = -1;
  int port = 0;
  int control = -1;  // its standard input: closed to end it
  int answers = -1;  // its standard output
};

// A line the agent wrote on its standard output, without its line feed.
std::string readLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// The snapshots the agent's sink has sent on so far.
long sentOn(const Agent& a) {
  if (::write(a.control, "?", 1) != 1) std::exit(1);
  return std::atol(readLine(a.answers).c_str());
}

Agent spawnAgent(const std::string& self, std::size_t variant) {
  // Close-on-exec: an agent started later must not hold the standard input of an earlier one open.
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::close(in[1]);
    ::close(out[0]);
    const std::string index = std::to_string(variant);
    ::execl(self.c_str(), self.c_str(), "--agent", index.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  Agent a{kVariants[variant].name, pid, std::atoi(readLine(out[0]).c_str()), in[1], out[0]};
  if (a.port <= 0) {
    std::fprintf(stderr, "agent %s did not start\n", a.name);
    std::exit(1);
  }
  return a;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The CPU time (user and system) a process has used so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));  // the fields after the name, from the 3rd
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::strtod(field.c_str(), nullptr);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// What this machine's kernel takes to fault a 4 KiB page in, and to drop memory in 64 KiB pieces (one
// madvise call each, as malloc_trim hands back a free block), in µs: the work of giving memory back
// and of taking it again. Measured over 64 MiB.
std::pair<double, double> pagingMicros() {
  constexpr std::size_t kBytes = 64u << 20, kPage = 4096, kPiece = 64u << 10;
  void* map = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return {0, 0};
  auto* bytes = static_cast<char*>(map);
  const auto t0 = SteadyClock::now();
  for (std::size_t i = 0; i < kBytes; i += kPage) static_cast<volatile char*>(bytes)[i] = 1;
  const auto t1 = SteadyClock::now();
  for (std::size_t i = 0; i < kBytes; i += kPiece) (void)::madvise(bytes + i, kPiece, MADV_DONTNEED);
  const auto t2 = SteadyClock::now();
  ::munmap(map, kBytes);
  return {std::chrono::duration<double, std::micro>(t1 - t0).count() / (kBytes / kPage),
          std::chrono::duration<double, std::micro>(t2 - t1).count() / (kBytes / kPiece)};
}

// The longest of a series of answers.
struct Worst {
  double ms = 0;  // the answer's time
  double at = 0;  // when it was asked, in s from the series' start
};

// The longest answer of /api/cfg, asked on a fresh connection every 10 ms until the time given, as a
// PC that fetches its configuration meanwhile: what the agent's giving back costs the serving.
Worst worstCfg(int port, SteadyClock::time_point until) {
  const std::string request = "GET /api/cfg?mac=AA:BB:CC:DD:EE:FF HTTP/1.1\r\nHost: gw\r\n\r\n";
  Worst worst;
  std::string buf;
  const auto start = SteadyClock::now();
  for (auto next = start; next < until; next += std::chrono::milliseconds(10)) {
    std::this_thread::sleep_until(next);
    const auto t0 = SteadyClock::now();
    const int fd = ov::bench::ConnectLoopback(port);
    ov::bench::SendAll(fd, request);
    buf.clear();
    if (!ov::bench::ReadAnswer(fd, buf)) std::exit(4);
    ::close(fd);
    const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
    if (ms > worst.ms) worst = {ms, std::chrono::duration<double>(t0 - start).count()};
  }
  return worst;
}

// What one load event did to one agent.
struct Figures {
  long idle = 0, peak = 0, after1 = 0, after5 = 0, after10 = 0;  // KiB
  long idleThreads = 0, peakThreads = 0, threads10 = 0;
  long sent = 0;            // snapshots the sink sent on, of those posted
  double cpu = 0;           // seconds, from the load's start to 10 s after it
  Worst cfgIdle, cfgAfter;  // the longest /api/cfg in the second before the load, in the 10 s after
};

Figures measure(const Agent& a, int loaders, const std::vector<std::string>& requests) {
  Figures f;
  f.cfgIdle = worstCfg(a.port, SteadyClock::now() + std::chrono::seconds(1));
  f.idle = ov::bench::statusKiB("VmRSS", a.pid);
  f.idleThreads = ov::bench::statusKiB("Threads", a.pid);
  (void)ov::bench::resetPeak(a.pid);
  const long sent0 = sentOn(a);
  const double cpu0 = cpuSeconds(a.pid);
  std::atomic<bool> loading{true};
  std::atomic<long> peakThreads{f.idleThreads};
  std::thread watch([&] {
    while (loading.load()) {
      peakThreads = std::max(peakThreads.load(), ov::bench::statusKiB("Threads", a.pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  load(a.port, loaders, requests);
  const auto end = SteadyClock::now();
  loading = false;
  watch.join();
  std::thread probe([&f, &a, end] { f.cfgAfter = worstCfg(a.port, end + std::chrono::seconds(10)); });
  f.peakThreads = peakThreads.load();
  std::this_thread::sleep_until(end + std::chrono::seconds(1));
  f.after1 = ov::bench::statusKiB("VmRSS", a.pid);
  std::this_thread::sleep_until(end + std::chrono::seconds(5));
  f.after5 = ov::bench::statusKiB("VmRSS", a.pid);
  std::this_thread::sleep_until(end + std::chrono::seconds(10));
  f.after10 = ov::bench::statusKiB("VmRSS", a.pid);
  f.threads10 = ov::bench::statusKiB("Threads", a.pid);
  f.peak = ov::bench::statusKiB("VmHWM", a.pid);
  f.cpu = cpuSeconds(a.pid) - cpu0;
  probe.join();
  f.sent = sentOn(a) - sent0;
  return f;
}

void print(const char* event, const Agent& a, const Figures& f, std::size_t posted) {
  std::printf(
      "%-5s %-14s RSS idle %5.1f, peak %5.1f, +1s %5.1f, +5s %5.1f, +10s %5.1f MiB; threads %ld, %ld,"
      " +10s %ld; CPU %.2f s; /api/cfg at most %.1f ms before, %.1f ms after (at +%.1fs); sent on %ld of %zu\n",
      event, a.name, mib(f.idle), mib(f.peak), mib(f.after1), mib(f.after5), mib(f.after10), f.idleThreads,
      f.peakThreads, f.threads10, f.cpu, f.cfgIdle.ms, f.cfgAfter.ms, f.cfgAfter.at, f.sent, posted);
  std::fflush(stdout);
}

// The range of one figure over the events.
struct Range {
  double low = 1e18, high = -1e18;
  void Add(double v) {
    low = std::min(low, v);
    high = std::max(high, v);
  }
};

// What the events of one kind did to one agent, over the rounds.
struct Summary {
  // MiB, MiB above the idle figures, count, s, ms
  Range peak, overBefore, overFirst, threads10, cpu, cfgIdle, cfgAfter;
  void Add(const Figures& f, long firstIdle) {
    peak.Add(mib(f.peak));
    overBefore.Add(mib(f.after10 - f.idle));
    overFirst.Add(mib(f.after10 - firstIdle));
    threads10.Add(static_cast<double>(f.threads10));
    cpu.Add(f.cpu);
    cfgIdle.Add(f.cfgIdle.ms);
    cfgAfter.Add(f.cfgAfter.ms);
  }
  void Print(const char* kind, const char* agent, long firstIdle) const {
    std::printf(
        "%-6s %-14s idle %4.1f MiB; peak %5.1f-%5.1f MiB; 10 s after: %5.1f-%5.1f MiB above the idle figure"
        " before, %5.1f-%5.1f above the first; %.0f-%.0f threads; CPU %.2f-%.2f s; /api/cfg at most"
        " %.1f-%.1f ms before, %.1f-%.1f ms after\n",
        kind, agent, mib(firstIdle), peak.low, peak.high, overBefore.low, overBefore.high, overFirst.low,
        overFirst.high, threads10.low, threads10.high, cpu.low, cpu.high, cfgIdle.low, cfgIdle.high, cfgAfter.low,
        cfgAfter.high);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ov::proc::IgnoreBrokenPipe();  // the agent's own setting, in the agent processes and this one
  constexpr std::size_t kAgents = std::size(kVariants);
  if (argc > 2 && std::strcmp(argv[1], "--agent") == 0) {
    agentMain(kVariants[std::min<std::size_t>(std::strtoul(argv[2], nullptr, 10), kAgents - 1)]);
  }
  ov::proc::RaiseDescriptorLimit();
  const int rounds = argc > 1 && argv[1][0] != '-' ? std::max(1, std::atoi(argv[1])) : 2;
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  std::vector<Agent> agents;
  for (std::size_t i = 0; i < kAgents; ++i) agents.push_back(spawnAgent(self, i));
  std::vector<std::string> flood, storm;
  for (int pc = 0; pc < kFloodPcs; ++pc) flood.push_back(snapRequest(pc, kFloodBody));
  for (int pc = 0; pc < kStormConnections; ++pc) storm.push_back(snapRequest(pc, 0));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the agents settle after their start

  std::vector<long> firstIdle;
  for (const Agent& a : agents) firstIdle.push_back(ov::bench::statusKiB("VmRSS", a.pid));
  std::vector<std::array<Summary, 2>> summaries(kAgents);  // per agent: floods, storms
  std::printf(
      "load model: flood = %d PCs post a %zu-byte snapshot at once; storm = %d connections at once from %d"
      " PCs, a small snapshot each\n",
      kFloodPcs, flood.front().size(), kStormConnections, kCafePcs);
  const auto [faultIn, drop] = pagingMicros();
  std::printf("this machine faults a 4 KiB page in in %.1f us and drops 64 KiB in %.1f us\n", faultIn, drop);
  for (int round = 1; round <= rounds; ++round) {
    for (const int kind : {0, 1, 0}) {
      for (std::size_t i = 0; i < kAgents; ++i) {
        const Figures f = kind == 0 ? measure(agents[i], kFloodPcs, flood) : measure(agents[i], kStormLoaders, storm);
        print(kind == 0 ? "flood" : "storm", agents[i], f, kind == 0 ? flood.size() : storm.size());
        summaries[i][kind].Add(f, firstIdle[i]);
      }
    }
  }
  for (const int kind : {0, 1}) {
    for (std::size_t i = 0; i < kAgents; ++i) {
      summaries[i][kind].Print(kind == 0 ? "floods" : "storms", agents[i].name, firstIdle[i]);
    }
  }
  for (Agent& a : agents) {
    ::close(a.control);
    ::close(a.answers);
    ::waitpid(a.pid, nullptr, 0);
  }
  return 0;
}
