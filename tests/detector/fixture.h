// A detector on a fake machine: a fake clock, a process list, paths that exist, fake drives, and a
// sink that records what it is given and may refuse or block.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "detector/detector.h"
#include "logx/logx.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"

namespace ov::detector::test {

// A drive as the fakes report it: sizes are whole gigabytes that space() turns into bytes, and
// names is what rootNames lists for its root.
struct FakeDrive {
  std::string type = "fixed";
  std::vector<std::string> names;
  std::uint64_t totalGb = 500;
  std::uint64_t freeGb = 100;
};

// The callables from system() and the sink from watcher() capture this and read the fields under
// mu, so the Machine must outlive every System and Watcher made from it. Logging is reset and
// started in the constructor, so log lookups see only this test's entries.
class Machine {
 public:
  Machine() {
    logx::detail::ResetForTests();
    EXPECT_FALSE(logx::Init(false).has_value());
  }
  ~Machine() { logx::detail::ResetForTests(); }

  System system() {
    System s;
    s.clock = &clock;
    s.processes = [this]() -> Result<std::vector<platform::process::Entry>> {
      const std::lock_guard lock(mu);
      if (procsFail) return Fail("snapshot failed");
      return procs;
    };
    s.exists = [this](const std::string& path) {
      const std::lock_guard lock(mu);
      return paths.contains(path);
    };
    s.drives = [this]() -> Result<std::vector<DriveEntry>> {
      const std::lock_guard lock(mu);
      if (drivesFail) return Fail("no drives");
      std::vector<DriveEntry> out;
      // The map is ordered by letter, so the drives come back sorted whatever order the test added
      // them in.
      for (const auto& [letter, d] : drives) out.push_back({letter, d.type});
      return out;
    };
    s.rootNames = [this](const std::string& root) -> Result<std::vector<std::string>> {
      const std::lock_guard lock(mu);
      // Only the first character of root is looked at. A letter listed in unreadable fails even
      // when its drive exists.
      const auto it = drives.find(root[0]);
      if (it == drives.end() || unreadable.contains(root[0])) return Fail("unreadable root");
      return it->second.names;
    };
    s.space = [this](char letter) -> Result<platform::drives::Space> {
      const std::lock_guard lock(mu);
      const auto it = drives.find(letter);
      if (it == drives.end()) return Fail("no such drive");
      // Shifting by 30 multiplies by 2^30: the default totalGb of 500 gives 536870912000 bytes.
      return platform::drives::Space{it->second.totalGb << 30, it->second.freeGb << 30};
    };
    s.systemRoot = [this] { return systemRoot; };
    return s;
  }

  // A watcher whose sink records the events; the sink refuses while `refuse` is set.
  std::unique_ptr<Watcher> watcher() {
    auto w = std::make_unique<Watcher>(system());
    w->OnEvent = [this](const std::vector<Event>& events) -> Result<void> {
      std::unique_lock lock(mu);
      // Each batch is recorded before block and refuse are checked, so a refused or blocked batch
      // still shows up in calls.
      calls.push_back(events);
      if (block) {
        blocked = true;
        cv.notify_all();
        // The wait releases mu, so the test can take the lock to clear block or set refuse while
        // the pass is parked. refuse is read only after the wait ends.
        cv.wait(lock, [&] { return !block; });
      }
      if (refuse) return Fail("尚未连接中心");
      return {};
    };
    return w;
  }

  std::vector<std::vector<Event>> takeCalls() {
    const std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  std::vector<std::string> takeDetails() {
    std::vector<std::string> out;
    for (const auto& call : takeCalls()) {
      for (const Event& e : call) out.push_back(e.detail);
    }
    return out;
  }

  testutil::TempDir data;
  // Declared after data, so the temp folder exists when the variable is set and outlives it.
  testutil::ScopedEnv dataDir{"OV_AGENT_DATA_DIR", data.Path()};
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::process::Entry> procs;
  bool procsFail = false;
  std::set<std::string> paths;
  std::map<char, FakeDrive> drives;
  std::set<char> unreadable;
  bool drivesFail = false;
  std::string systemRoot = "C:\\Windows";
  std::vector<std::vector<Event>> calls;
  bool refuse = false;
  bool block = false;
  // Set once the sink has parked; nothing here clears it.
  bool blocked = false;
};

// The name comes from the id (id 6 gives "r6"), and quiet is stored as quietMin.
inline Rule rule(std::int64_t id, std::string type, std::vector<std::string> targets, std::int64_t quiet = 10) {
  Rule r;
  r.id = id;
  r.name = "r" + std::to_string(id);
  r.type = std::move(type);
  r.targets = std::move(targets);
  r.quietMin = quiet;
  return r;
}

inline PolicyCfg cfg(std::string rev, std::vector<Rule> rules) {
  PolicyCfg c;
  c.rev = std::move(rev);
  c.rules = std::move(rules);
  return c;
}

}  // namespace ov::detector::test
