// The detection's scans, each next to a baseline measured in the same run:
//   DetectorPass50Rules   one file and process pass with 50 rules over this machine's processes,
//                         next to ProcessSnapshot, the platform's /proc listing alone;
//   RemoteWatchScan       one remote-access scan over 500 processes and 10,000 TCP rows of a fixture,
//                         next to GroupRowsByPid, the plain grouping of the same rows;
//   RemoteWatchRealProc   the platform's process list and TCP table on this machine, the owners looked
//                         up among the named processes (/0) and among every process (/1);
//   DisklessMatch         the diskless match over 2,000 candidates, next to LowerAndSearch, the
//                         lower-casing and keyword search of the same texts alone.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <unordered_map>

#include "base/gotext.h"
#include "detector/detector.h"
#include "diskless/diskless.h"
#include "platform/process.h"
#include "platform/tcptable.h"
#include "procstatus.h"
#include "remotewatch/remotewatch.h"

namespace {

using namespace ov;

using ov::bench::statusKiB;

void DetectorPass50Rules(benchmark::State& state) {
  detector::Watcher w;
  std::size_t events = 0;
  w.OnEvent = [&](const std::vector<detector::Event>& e) -> Result<void> {
    events += e.size();
    return {};
  };
  detector::PolicyCfg cfg;
  cfg.rev = "bench";
  for (int i = 1; i <= 50; ++i) {
    detector::Rule r;
    r.id = i;
    r.name = "r" + std::to_string(i);
    if (i % 2 == 0) {
      r.type = "proc";
      r.targets = {"game" + std::to_string(i) + ".exe", i == 2 ? "bash" : "tool.exe"};
    } else {
      r.type = "file";
      r.targets = {i == 1 ? "C:\\etc\\hostname" : "C:\\games\\missing" + std::to_string(i)};
    }
    cfg.rules.push_back(r);
  }
  (void)w.SetRules(cfg);
  (void)ov::bench::resetPeak();  // where the kernel refuses, the peak is the process's whole peak
  const long before = statusKiB("VmRSS");
  for (auto _ : state) w.ScanOnce();
  state.counters["events"] = static_cast<double>(events);
  state.counters["peak_kib"] = static_cast<double>(statusKiB("VmHWM") - before);  // above the size before
}
BENCHMARK(DetectorPass50Rules)->Unit(benchmark::kMillisecond);

void ProcessSnapshot(benchmark::State& state) {
  for (auto _ : state) {
    auto list = platform::process::Snapshot();
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(ProcessSnapshot)->Unit(benchmark::kMillisecond);

struct RemoteFixture {
  std::vector<platform::process::Entry> procs;
  std::vector<platform::tcptable::Row> rows;
  std::vector<remotewatch::Rule> rules;

  RemoteFixture() {
    for (std::uint32_t pid = 1; pid <= 500; ++pid) {
      procs.push_back(
          {pid * 4, pid % 50 == 0 ? "tool" + std::to_string(pid % 7) + ".exe" : "svc" + std::to_string(pid) + ".exe"});
    }
    for (std::uint32_t i = 0; i < 10000; ++i) {
      platform::tcptable::Row r;
      r.state = i % 3 == 0 ? platform::tcptable::State::TimeWait : platform::tcptable::State::Established;
      r.owningPid = (i % 500 + 1) * 4;
      r.remoteAddr = {static_cast<std::uint8_t>(i % 2 == 0 ? 192 : 20 + i % 200), 168,
                      static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i)};
      r.remotePort = 443;
      r.localPort = static_cast<std::uint16_t>(40000 + i % 20000);
      rows.push_back(r);
    }
    for (int i = 0; i < 7; ++i) {
      rules.push_back(
          {i, "tool" + std::to_string(i), {"tool" + std::to_string(i) + ".exe"}, {}, i % 2 == 0 ? "any" : ""});
    }
  }
};

void RemoteWatchScan(benchmark::State& state) {
  const RemoteFixture f;
  remotewatch::Sources s;
  s.processes = [&]() -> Result<std::vector<platform::process::Entry>> { return f.procs; };
  s.tcpTable = [&](const std::vector<std::uint32_t>&) -> Result<std::vector<platform::tcptable::Row>> {
    return f.rows;
  };
  s.sessions = []() -> Result<std::vector<platform::terminal::SessionInfo>> {
    return std::vector<platform::terminal::SessionInfo>{};
  };
  s.exePath = [](std::uint32_t) -> Result<std::string> { return std::string("C:\\tools\\x.exe"); };
  s.selfDir = "C:\\ProgramData\\lydesk";
  remotewatch::Watcher w(s);
  w.OnEvent = [](const std::vector<remotewatch::Event>&) -> Result<void> { return {}; };
  w.SetRules(f.rules);
  for (auto _ : state) {
    w.SetRules(f.rules);  // every finding new again: the whole gate runs each time
    w.ScanOnce();
  }
}
BENCHMARK(RemoteWatchScan)->Unit(benchmark::kMillisecond);

void GroupRowsByPid(benchmark::State& state) {
  const RemoteFixture f;
  for (auto _ : state) {
    auto procs = f.procs;
    auto rows = f.rows;
    std::unordered_map<std::uint32_t, std::vector<platform::tcptable::Row>> byPid;
    for (const auto& r : rows) {
      if (r.state == platform::tcptable::State::Established) byPid[r.owningPid].push_back(r);
    }
    benchmark::DoNotOptimize(byPid);
    benchmark::DoNotOptimize(procs);
  }
}
BENCHMARK(GroupRowsByPid)->Unit(benchmark::kMillisecond);

// The real readers of one scan: the process list, and the TCP table with the owners looked up among
// the processes a rule names (here this process), next to the owners of every row (the whole fd scan).
void RemoteWatchRealProc(benchmark::State& state) {
  const bool everyOwner = state.range(0) == 1;
  const std::vector<std::uint32_t> self = {static_cast<std::uint32_t>(::getpid())};
  std::size_t rows = 0, procs = 0;
  for (auto _ : state) {
    auto list = platform::process::Snapshot();
    auto table = platform::tcptable::Read(everyOwner ? nullptr : &self);
    rows = table ? table->size() : 0;
    procs = list ? list->size() : 0;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["procs"] = static_cast<double>(procs);
}
BENCHMARK(RemoteWatchRealProc)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

std::vector<diskless::Candidate> candidates() {
  std::vector<diskless::Candidate> c;
  for (int i = 0; i < 2000; ++i) {
    diskless::Candidate x;
    x.kind = i < 400 ? "registry" : i < 1400 ? "service" : "process";
    x.label = "Program Number " + std::to_string(i) + " Suite 2.1";
    x.text = x.label + " Vendor Company Ltd. C:\\Program Files\\Vendor\\Program" + std::to_string(i) +
             " C:\\Program Files\\Vendor\\prog" + std::to_string(i) + ".exe";
    if (i == 7) x.text += " yunupdate";
    if (i == 900) x.text = "icafe8 service 网维大师 C:\\icafe8\\svc.exe";
    c.push_back(std::move(x));
  }
  return c;
}

void DisklessMatch(benchmark::State& state) {
  diskless::Sources s;
  s.fileVersion = [](std::string_view) { return std::string(); };
  s.stat = [](std::string_view) -> Result<platform::filetime::Info> { return Fail("none"); };
  const diskless::Detection d(s);
  const std::vector<diskless::Candidate> c = candidates();
  for (auto _ : state) {
    diskless::Info info = d.Match(c);
    benchmark::DoNotOptimize(info);
  }
}
BENCHMARK(DisklessMatch)->Unit(benchmark::kMillisecond);

void LowerAndSearch(benchmark::State& state) {
  const std::vector<diskless::Candidate> c = candidates();
  const std::vector<std::string> keywords = {
      "云更新", "yunupdate", "cloudupdate", "yxgserver", "网维大师", "顺网",     "shunwang", "icafe8", "易乐游",
      "易大师", "易游",      "eyoo",        "yileyoo",   "锐起",     "richdisk", "richsoft", "网众",   "netzone"};
  for (auto _ : state) {
    int hits = 0;
    for (const auto& x : c) {
      const std::string low = gotext::ToLower(x.text);
      for (const std::string& k : keywords) hits += low.find(k) != std::string::npos ? 1 : 0;
    }
    benchmark::DoNotOptimize(hits);
  }
}
BENCHMARK(LowerAndSearch)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
