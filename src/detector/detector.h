// The detector: the rules pushed by the center for files, processes, folders and free disk space, and
// the events it raises. The same rule and event records serve the café's client PCs, whose events are
// reported alike.
//
// One Watcher runs three loops: file and process passes (Run's own thread), the folder loop (a tick
// every 500 ms that takes the queued folder changes and flushes due batches) and the disk loop. Events
// are throttled per rule by a quiet period; an event the sink refuses is undone, so that a later pass
// raises it again while the condition lasts. Paths and names from the center are only tested for
// existence and watched: nothing they name is opened for writing, run or deleted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/threadcheck.h"
#include "platform/drives.h"
#include "platform/fswatch.h"
#include "platform/process.h"

namespace ov::detector {

// One detection rule.
struct Rule {
  std::int64_t id = 0;
  std::string name;
  std::string type;  // "file", "dir", "proc", "disk"
  std::vector<std::string> targets;
  std::vector<std::string> excludes;  // disk only; left out of the JSON when empty
  std::int64_t quietMin = 0;          // quiet_min
  std::int64_t minFreeGb = 0;         // min_free_gb

  json::Object ToJSON() const;
};
Result<void> FromJSON(const json::Value& v, Rule& out);

// A rule set: the `detect` section of the center's policy.
struct PolicyCfg {
  std::string rev;
  std::vector<Rule> rules;
  std::int64_t interval = 0;      // seconds of the file and process pass; 0 or less: 15
  std::int64_t diskInterval = 0;  // disk_interval: the idle disk loop's period, when positive
};
Result<void> FromJSON(const json::Value& v, PolicyCfg& out);

// The batched changes of one action in a folder.
struct Change {
  std::string action;              // "新增", "修改", "删除"
  std::vector<std::string> files;  // sorted in byte order
};

// One classified drive of a disk event.
struct DiskHit {
  std::string letter;  // "D:"
  std::string kind;    // "镜像盘", "回写盘", "游戏盘"
  std::int64_t totalGb = 0;
  std::int64_t freeGb = 0;
};

// The machine-readable content of an event; empty members are left out.
struct EventData {
  std::string name;
  std::vector<std::uint32_t> pids;
  std::vector<Change> changes;
  std::string status;  // "low", "recover"
  std::int64_t minFreeGb = 0;
  std::vector<DiskHit> disks;

  json::Object ToJSON() const;
};

// One detection event: of the server's detector, or posted by a client PC.
struct Event {
  std::int64_t ruleId = 0;
  std::string rule;
  std::string type;
  std::string detail;
  std::int64_t quietMin = 0;
  json::Value data;  // the event's data object; null: none, and the member is left out

  // The members as report.detect and report.client_evt carry them, in this order.
  json::Object ToJSON() const;
};

// A drive as the system lists it.
struct DriveEntry {
  char letter = 0;   // upper case
  std::string type;  // "fixed", ...
};

// Where the watcher looks. Empty members: the platform's process snapshot, the existence of a path,
// inotify, the drive table with its volume sizes, the folder listing, and $SystemRoot.
struct System {
  std::function<Result<std::vector<platform::process::Entry>>()> processes;
  std::function<bool(const std::string& path)> exists;
  std::function<Result<std::unique_ptr<platform::fswatch::Notifier>>()> newNotifier;
  std::function<Result<std::vector<DriveEntry>>()> drives;
  // The entry names at a drive's root ("D:\").
  std::function<Result<std::vector<std::string>>(const std::string& root)> rootNames;
  std::function<Result<platform::drives::Space>(char letter)> space;
  std::function<std::string()> systemRoot;
  Clock* clock = &Clock::Real();
};

// A signal with room for one pending wake-up. Any thread may signal; one thread waits at a time.
class WakeSignal {
 public:
  void Signal();
  // Waits d, or until a signal (one already pending counts at once); false when stop asked first.
  bool Wait(Clock& clock, Clock::Duration d, const std::stop_token& stop);

 private:
  Mutex mu_;
  bool pending_ OV_GUARDED_BY(mu_) = false;
  std::stop_source* waiter_ OV_GUARDED_BY(mu_) = nullptr;
};

// Threads: Vendor and OnEvent are set before Run, which then runs the file and process passes on its
// own thread and starts the folder and disk loops on two more; the three share one lock and call the
// hooks, at the same time, with no lock held. Every other member may be called from any thread. The
// clock of the system must outlive the watcher.
class Watcher {
 public:
  explicit Watcher(System sys = {});
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Set before Run; read by the loops from their first pass on.
  std::function<std::string()> Vendor;                             // the name of the café's diskless system, or empty
  std::function<Result<void>(const std::vector<Event>&)> OnEvent;  // the sink

  // Applies a rule set; true when applied (its rev differs from the one in force). nullopt: false.
  bool SetRules(const std::optional<PolicyCfg>& cfg);
  // The same from the raw section; a section that does not decode is logged and not applied.
  bool SetRulesJSON(const json::Value& section);
  void SetInterval(std::int64_t seconds);      // 0 or less: 15
  void SetDiskInterval(std::int64_t seconds);  // only a positive value is taken
  std::int64_t Interval() const { return iv_.load(); }

  // Runs the three loops until the context ends, then closes the folder watches.
  void Run(const Context& ctx, std::chrono::nanoseconds period);

  // One pass of each kind and the folder loop's steps (the loops call them; tests and benchmarks too).
  void ScanOnce();
  void DiskScan();
  void SyncDirWatchers();
  void DrainEvents();
  void FlushDirs();
  std::vector<DiskHit> ClassifyDisks(const std::string& vendor);
  std::chrono::seconds EffectiveDiskIv() const;
  std::size_t PendingNames() const;  // names waiting in folder batches
  std::size_t QuietKeys() const;     // stamps held by the quiet gate
  std::vector<std::string> Watched() const;

 private:
  // An event inside the watcher, with its quiet key and process signatures (never serialised).
  struct Raised {
    Event ev;
    std::string qk;
    std::string pKey;   // process key of a proc event
    std::string pSig;   // its new signature
    std::string pPrev;  // the one recorded before, empty when none
  };
  struct DirBatch {
    Clock::SteadyTime at;
    std::map<std::string, std::set<std::string>> changes;  // action → names
    std::size_t names = 0;
  };
  struct DiskState {
    std::map<std::string, std::string> low;  // letter → kind
    std::optional<Clock::SteadyTime> lastPush;
  };
  // A disk event with the state that replaces its rule's state once the sink has taken it.
  struct PendingDisk {
    Raised raised;
    DiskState next;
  };

  bool passQuiet(const std::string& key, std::int64_t minutes);
  Result<void> emit(const std::vector<Raised>& events);
  void onFsEvent(const platform::fswatch::Item& item);
  std::optional<Raised> takeBatchLocked(std::int64_t id) OV_REQUIRES(mu_);
  void closeNotifierLocked() OV_REQUIRES(mu_);
  void dirLoop(const Context& ctx);
  void diskLoop(const Context& ctx);
  std::vector<Rule> rulesCopy() const;
  bool ruleInForceLocked(std::int64_t id, std::string_view type) const OV_REQUIRES(mu_);

  System sys_;
  Clock& clock_;
  mutable Mutex mu_;
  std::vector<Rule> rules_ OV_GUARDED_BY(mu_);
  std::string rev_ OV_GUARDED_BY(mu_);
  std::map<std::string, Clock::SteadyTime> quiet_ OV_GUARDED_BY(mu_);
  std::map<std::string, std::string> procSeen_ OV_GUARDED_BY(mu_);
  std::map<std::int64_t, DiskState> diskStates_ OV_GUARDED_BY(mu_);
  std::atomic<std::int64_t> iv_{0};
  std::atomic<std::int64_t> diskIv_{0};
  WakeSignal wake_;
  WakeSignal diskWake_;
  std::unique_ptr<platform::fswatch::Notifier> fw_ OV_GUARDED_BY(mu_);
  std::map<std::string, std::int64_t> watched_ OV_GUARDED_BY(mu_);
  std::map<std::int64_t, DirBatch> pend_ OV_GUARDED_BY(mu_);
  std::map<std::string, bool> dirFail_ OV_GUARDED_BY(mu_);
  std::map<std::string, Clock::SteadyTime> dirFailAt_ OV_GUARDED_BY(mu_);
};

// The drive kind from the diskless system's name and the lower-cased names at the drive's root:
// "镜像盘", "回写盘", "游戏盘" or empty.
std::string ClassifyKind(std::string_view vendor, const std::set<std::string>& rootNames);

// A Windows path cleaned lexically: "/" as "\", repeated separators collapsed, "." and ".." resolved,
// no trailing separator except at a drive root.
std::string CleanWindowsPath(std::string_view path);

// The drive letters of a disk rule's list: trimmed, one trailing ":" removed, trimmed again, upper
// case, single letters A to Z only.
std::vector<std::string> DiskLetters(const std::vector<std::string>& entries);

}  // namespace ov::detector
