// The folder rules: watches on the folders of the `dir` rules, their changes batched per rule and
// flushed as one event per batch.
#include <algorithm>

#include "detector/detector.h"
#include "logx/logx.h"

namespace ov::detector {

namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Period of the folder loop. On each tick, the queued changes are drained before due batches are
// flushed, so a change that has just arrived joins its batch first.
constexpr milliseconds kTick{500};
constexpr int kResyncTicks = 60;  // 30 s
// A batch is flushed once it is at least this old. A batch that reaches kBatchLimit distinct names
// is backdated by this amount, so the next flush takes it at once.
constexpr seconds kBatchAge{3};
constexpr std::size_t kBatchLimit = 200;
// At most this many names per action are spelled out in an event's detail; the total is always
// given.
constexpr std::size_t kNamesListed = 8;
constexpr std::size_t kDrainPerTick = 16384;  // the kernel's default queue length
// A folder whose watch keeps failing is logged again at most once per this period.
constexpr minutes kFailRelog{30};
// The order in which the actions appear in a flushed batch's changes and detail.
constexpr std::string_view kActions[] = {"新增", "修改", "删除"};

// Folder part of a cleaned Windows path. "D:\a\b.txt" gives "D:\a", while "D:\x" gives "D:\" with
// its separator, matching how CleanWindowsPath writes a drive root. A path with no backslash gives
// empty.
std::string parentOf(const std::string& path) {
  const std::size_t sep = path.rfind('\\');
  if (sep == std::string::npos) return {};
  if (sep == 2 && path[1] == ':') return path.substr(0, 3);
  return path.substr(0, sep);
}

// Last component of a path, or the whole string when it has no backslash.
std::string baseOf(const std::string& path) {
  const std::size_t sep = path.rfind('\\');
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

}  // namespace

// Pending batches are discarded here, not flushed, and failure state is forgotten, so a later
// failure is logged as new.
void Watcher::closeNotifierLocked() {
  mu_.AssertHeld();
  fw_.reset();
  watched_.clear();
  pend_.clear();
  dirFail_.clear();
  dirFailAt_.clear();
}

// Drops watches whose folder no rule wants and adds the missing ones. A folder that is already
// watched is remapped to the rule now naming it. Only the first target of a dir rule is watched.
void Watcher::SyncDirWatchers() {
  std::vector<std::int64_t> dropped;
  {
    std::unique_lock lock(mu_);
    std::map<std::string, std::int64_t> wanted;
    for (const Rule& r : rules_) {
      if (r.type == "dir") wanted[r.targets.front()] = r.id;  // a later rule takes the folder
    }
    // With no dir rule the notifier itself is closed. The next sync that finds a dir rule creates
    // it again.
    if (wanted.empty()) {
      closeNotifierLocked();
      return;
    }
    if (!fw_) {
      Result<std::unique_ptr<platform::fswatch::Notifier>> made = sys_.newNotifier();
      if (!made) {
        // The lock is released before logging. Each later sync tries to create the notifier again.
        lock.unlock();
        logx::Warn("目录监听创建失败（目录规则暂不生效）", "err", made.error());
        return;
      }
      fw_ = std::move(*made);
    }
    for (auto it = watched_.begin(); it != watched_.end();) {
      if (wanted.contains(it->first)) {
        ++it;
        continue;
      }
      if (Result<void> removed = fw_->Remove(it->first); !removed) {
        logx::Info("目录监听移除异常（忽略）", "err", removed.error());
      }
      dropped.push_back(it->second);
      it = watched_.erase(it);
    }
    const Clock::SteadyTime now = clock_.Steady();
    for (const auto& [folder, id] : wanted) {
      if (const auto w = watched_.find(folder); w != watched_.end()) {
        w->second = id;
        continue;
      }
      // A failing Add is retried on every sync. dirFail_ keeps the failure from being logged again
      // until kFailRelog has passed since the last log.
      if (Result<void> added = fw_->Add(folder); !added) {
        if (!dirFail_[folder]) {
          dirFail_[folder] = true;
          dirFailAt_[folder] = now;
          logx::Warn("目录监听建立失败（目录不存在或无权限？）", "err", added.error());
        } else if (now - dirFailAt_[folder] >= kFailRelog) {
          dirFailAt_[folder] = now;
          logx::Info("目录监听仍未建立（持续失败，每 30 分钟重申）", "err", added.error());
        }
        continue;
      }
      // A folder that failed before and is now watched logs its recovery once and clears its
      // failure state.
      if (dirFail_.contains(folder)) {
        logx::Info("目录监听已建立（此前失败已恢复）");
        dirFail_.erase(folder);
        dirFailAt_.erase(folder);
      }
      watched_[folder] = id;
    }
  }
  // Pending batches of dropped folders' rules are discarded, so no later flush reports them.
  for (std::int64_t id : dropped) {
    const std::lock_guard lock(mu_);
    pend_.erase(id);
  }
}

// Takes what the notifier has queued while holding the lock, then handles the items without it,
// because onFsEvent takes the lock itself.
void Watcher::DrainEvents() {
  std::vector<platform::fswatch::Item> items;
  {
    const std::lock_guard lock(mu_);
    if (!fw_) return;
    items = fw_->Drain(kDrainPerTick);  // never waits: only what is queued
  }
  for (const platform::fswatch::Item& item : items) {
    if (item.error) {
      logx::Info("目录监听通道异常（忽略）", "err", *item.error);
      continue;
    }
    onFsEvent(item);
    if (item.watchEnded) {
      // The folder is gone: the next resynchronisation watches it again once it is back.
      const std::lock_guard lock(mu_);
      watched_.erase(item.path);
    }
  }
}

// The operation bits are tested in the order create, write, remove or rename. An item carrying
// both create and write counts only as a creation, and any other operation is ignored.
void Watcher::onFsEvent(const platform::fswatch::Item& item) {
  std::string_view action;
  if ((item.op & platform::fswatch::Create) != 0) {
    action = "新增";
  } else if ((item.op & platform::fswatch::Write) != 0) {
    action = "修改";
  } else if ((item.op & (platform::fswatch::Remove | platform::fswatch::Rename)) != 0) {
    action = "删除";
  } else {
    return;
  }
  const std::string path = CleanWindowsPath(item.path);
  const Clock::SteadyTime now = clock_.Steady();
  const std::lock_guard lock(mu_);
  // The path matches either as a watched folder itself or through its parent; a path matching
  // neither is dropped.
  auto w = watched_.find(path);
  if (w == watched_.end()) w = watched_.find(parentOf(path));
  if (w == watched_.end()) return;
  // Only the first change starts a rule's batch clock, so later changes do not postpone the flush.
  auto [it, fresh] = pend_.try_emplace(w->second);
  DirBatch& b = it->second;
  if (fresh) b.at = now;
  // names counts distinct action and name pairs. A file created and then modified counts twice; a
  // file written twice counts once.
  if (b.changes[std::string(action)].insert(baseOf(path)).second) ++b.names;
  if (b.names >= kBatchLimit) b.at = now - kBatchAge;
}

// Removes the rule's batch whether or not an event results. No event is built when no dir rule
// with that id is in force any more.
std::optional<Watcher::Raised> Watcher::takeBatchLocked(std::int64_t id) {
  mu_.AssertHeld();
  const auto it = pend_.find(id);
  if (it == pend_.end()) return std::nullopt;
  DirBatch batch = std::move(it->second);
  pend_.erase(it);
  const auto rule =
      std::find_if(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.id == id && r.type == "dir"; });
  if (rule == rules_.end()) return std::nullopt;
  EventData data;
  data.name = rule->targets.front();
  std::string parts;
  for (std::string_view action : kActions) {
    const auto names = batch.changes.find(std::string(action));
    if (names == batch.changes.end() || names->second.empty()) continue;
    Change c{std::string(action), std::vector<std::string>(names->second.begin(), names->second.end())};
    std::string listed;
    // Example: with 10 created files, this action's part gives the count 10, the first 8 names in
    // byte order, and then the total 10 again.
    for (std::size_t i = 0; i < std::min(kNamesListed, c.files.size()); ++i) {
      if (i > 0) listed += "、";
      listed += c.files[i];
    }
    if (c.files.size() > kNamesListed) listed += " 等 " + std::to_string(c.files.size()) + " 项";
    if (!parts.empty()) parts += "；";
    parts += c.action + " " + std::to_string(c.files.size()) + " 个（" + listed + "）";
    data.changes.push_back(std::move(c));
  }
  Raised x;
  x.ev.ruleId = rule->id;
  x.ev.rule = rule->name;
  x.ev.type = "dir";
  x.ev.quietMin = rule->quietMin;
  x.ev.detail = "目录变动：" + data.name + "，" + parts;
  x.ev.data = data.ToJSON();
  // The quiet key is per rule, so all folder events of one rule share one quiet period.
  x.qk = "d|" + std::to_string(id);
  return x;
}

// Due ids are collected first. Each batch is then taken under a fresh lock, so passQuiet and emit
// run with no lock held.
void Watcher::FlushDirs() {
  std::vector<std::int64_t> due;
  {
    const std::lock_guard lock(mu_);
    const Clock::SteadyTime now = clock_.Steady();
    for (const auto& [id, b] : pend_) {
      if (now - b.at >= kBatchAge) due.push_back(id);
    }
  }
  for (std::int64_t id : due) {
    std::optional<Raised> x;
    {
      const std::lock_guard lock(mu_);
      x = takeBatchLocked(id);
    }
    // A batch that falls inside the quiet period is dropped as well, not kept for later.
    if (x && passQuiet(x->qk, x->ev.quietMin)) (void)emit({*x});  // a refused batch is not kept
  }
}

std::size_t Watcher::PendingNames() const {
  const std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, b] : pend_) n += b.names;
  return n;
}

std::vector<std::string> Watcher::Watched() const {
  const std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [folder, id] : watched_) out.push_back(folder);
  return out;
}

// Ticks start at 1, so the loop's own first resync comes on tick 60.
void Watcher::dirLoop(const Context& ctx) {
  for (int tick = 1;; ++tick) {
    // The loop ends when the sleep is cut short by a stop request or the context is cancelled.
    if (!clock_.SleepFor(kTick, ctx.Stop()) || ctx.Cancelled()) return;
    DrainEvents();
    FlushDirs();
    if (tick % kResyncTicks == 0) SyncDirWatchers();
  }
}

}  // namespace ov::detector
