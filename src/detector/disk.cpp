// The disk rules: the drives of the café's diskless system, their free space against each rule's
// threshold, and the low and recover events.
#include <algorithm>
#include <exception>

#include "base/gotext.h"
#include "detector/detector.h"
#include "gosafe/gosafe.h"
#include "logx/logx.h"

namespace ov::detector {

namespace {

using std::chrono::seconds;

// Floor of the disk loop's period, whatever the rules' quiet periods or the configured interval.
constexpr seconds kMinDiskIv{60};
// A drive counts as a game drive when at least this many of the category folders below sit at its
// root.
constexpr int kGameFolderMin = 3;

const std::set<std::string>& categoryFolders() {
  // Allocated once and never freed, so the set stays valid for any caller during static
  // destruction.
  static const auto* names = new std::set<std::string>{
      "网络游戏", "单机游戏", "网页游戏", "棋牌游戏", "休闲游戏", "手机游戏", "手游模拟", "我的游戏",
      "游戏辅助", "游戏插件", "对战平台", "应用中心", "影音软件", "影音工具", "高清影视", "聊天工具",
      "聊天交友", "通用工具", "常用软件", "外设驱动", "办公软件", "在线音乐", "秀场直播",
  };
  return *names;
}

bool contains(const std::vector<std::string>& list, std::string_view letter) {
  return std::find(list.begin(), list.end(), letter) != list.end();
}

}  // namespace

// Marker folders for the two known vendors are checked first. Any other vendor, or a root without
// a marker, falls back to counting category folders. The caller must pass lower-cased names.
std::string ClassifyKind(std::string_view vendor, const std::set<std::string>& names) {
  if (vendor == "云更新") {
    if (names.contains("kimage")) return "镜像盘";
    if (names.contains("kwrite")) return "回写盘";
  } else if (vendor == "网维大师") {
    if (names.contains("image")) return "镜像盘";
    if (names.contains("pritempdata")) return "回写盘";
  }
  int categories = 0;
  for (const std::string& n : categoryFolders()) categories += names.contains(n) ? 1 : 0;
  return categories >= kGameFolderMin ? "游戏盘" : std::string();
}

// A drive whose root listing or space cannot be read is skipped for this pass only. Drives of no
// kind are left out, and the rest are sorted by letter.
std::vector<DiskHit> Watcher::ClassifyDisks(const std::string& vendor) {
  Result<std::vector<DriveEntry>> drives = sys_.drives();
  if (!drives) {
    logx::Info("盘符枚举失败（本轮跳过磁盘扫描）", "err", drives.error());
    return {};
  }
  const std::string systemRoot = sys_.systemRoot();
  // The system drive is the upper-cased first character of the system root; "c:\Windows" gives
  // 'C'. An empty root excludes no drive.
  const char systemDrive = systemRoot.empty() ? 0 : gotext::ToUpperASCII(systemRoot.substr(0, 1))[0];
  std::vector<DiskHit> hits;
  for (const DriveEntry& d : *drives) {
    if (d.letter < 'A' || d.letter > 'Z' || d.letter == systemDrive || d.type != "fixed") continue;
    const std::string letter(1, d.letter);
    const std::string root = letter + ":\\";
    Result<std::vector<std::string>> names = sys_.rootNames(root);
    if (!names) {
      logx::Info("磁盘根目录读取失败（本轮跳过该盘）", "drive", letter, "err", names.error());
      continue;
    }
    Result<platform::drives::Space> space = sys_.space(d.letter);
    if (!space) {
      logx::Info("磁盘空间读取失败（本轮跳过该盘）", "drive", letter, "err", space.error());
      continue;
    }
    std::set<std::string> lower;
    for (const std::string& n : *names) lower.insert(gotext::ToLower(n));
    std::string kind = ClassifyKind(vendor, lower);
    if (kind.empty()) continue;
    // Sizes are whole GiB, rounded down: 53,687,091,199 bytes gives 49.
    hits.push_back({letter + ":", std::move(kind), static_cast<std::int64_t>(space->totalBytes >> 30),
                    static_cast<std::int64_t>(space->freeBytes >> 30)});
  }
  std::sort(hits.begin(), hits.end(), [](const DiskHit& a, const DiskHit& b) { return a.letter < b.letter; });
  return hits;
}

// The disk loop's period is the shortest quiet period of any disk rule, else the configured disk
// interval, and never below 60 s. For example, quiet_min 5 gives 300 s, and quiet_min 0 still
// gives 60 s.
std::chrono::seconds Watcher::EffectiveDiskIv() const {
  std::optional<seconds> shortest;
  {
    const std::lock_guard lock(mu_);
    for (const Rule& r : rules_) {
      if (r.type != "disk") continue;
      const seconds q(r.quietMin * 60);
      if (!shortest || q < *shortest) shortest = q;
    }
  }
  const seconds iv = shortest ? *shortest : seconds(diskIv_.load());
  return std::max(iv, kMinDiskIv);
}

// Drives are classified once per pass. For each rule, the pass decides whether a low or recover
// event is due and sends all of them in one call. A rule's new state is committed only after the
// sink takes the events.
void Watcher::DiskScan() {
  try {
    std::vector<Rule> rules = rulesCopy();
    std::erase_if(rules, [](const Rule& r) { return r.type != "disk"; });
    if (rules.empty()) return;
    // Vendor is called with no lock held.
    const std::string vendor = Vendor ? gotext::TrimSpace(Vendor()) : std::string();
    const std::vector<DiskHit> drives = ClassifyDisks(vendor);
    const Clock::SteadyTime now = clock_.Steady();
    std::vector<PendingDisk> pending;
    {
      const std::lock_guard lock(mu_);
      for (const Rule& r : rules) {
        const auto letterOf = [](const DiskHit& h) { return h.letter.substr(0, 1); };
        std::vector<DiskHit> low;
        for (const DiskHit& h : drives) {
          const std::string l = letterOf(h);
          // An empty target list means every classified drive, and an exclude always wins. A drive
          // exactly at the threshold counts as low.
          if ((!r.targets.empty() && !contains(r.targets, l)) || contains(r.excludes, l)) continue;
          if (h.freeGb <= r.minFreeGb) low.push_back(h);
        }
        DiskState& state = diskStates_[r.id];
        Raised x;
        x.ev.ruleId = r.id;
        x.ev.rule = r.name;
        x.ev.type = "disk";
        x.ev.quietMin = r.quietMin;
        if (!low.empty()) {
          // changed is true when the low letters differ from those last reported, either by count
          // or by a new letter.
          const bool changed =
              low.size() != state.low.size() ||
              std::any_of(low.begin(), low.end(), [&](const DiskHit& h) { return !state.low.contains(h.letter); });
          const bool quietOver = !state.lastPush || now - *state.lastPush >= std::chrono::minutes(r.quietMin);
          // A first low report, a changed set, or an expired quiet period each raise an event.
          // Example: with quiet_min 30 and D: alone low since 10 minutes ago, the rule is skipped.
          if (!state.low.empty() && !changed && !quietOver) continue;
          std::string detail;
          DiskState next;
          for (const DiskHit& h : low) {
            if (!detail.empty()) detail += "、";
            detail += h.letter + "剩" + std::to_string(h.freeGb) + "GB";
            next.low[h.letter] = h.kind;
          }
          next.lastPush = now;
          x.ev.detail = detail + "，低于阈值 " + std::to_string(r.minFreeGb) + "GB";
          x.ev.data = EventData{.status = "low", .minFreeGb = r.minFreeGb, .disks = low}.ToJSON();
          pending.push_back({std::move(x), std::move(next)});
        } else if (!state.low.empty()) {
          std::vector<DiskHit> back;
          for (const DiskHit& h : drives) {
            if (state.low.contains(h.letter) && !contains(r.excludes, letterOf(h))) back.push_back(h);
          }
          if (back.empty()) {
            state = DiskState{{}, now};  // the drives are gone or excluded now: no event
            continue;
          }
          x.ev.detail = "磁盘空间已恢复（阈值" + std::to_string(r.minFreeGb) + "GB）";
          x.ev.data = EventData{.status = "recover", .minFreeGb = r.minFreeGb, .disks = back}.ToJSON();
          // Clearing the low set means the next low reading is reported at once, whatever the
          // quiet period.
          pending.push_back({std::move(x), DiskState{{}, now}});
        }
      }
    }
    if (pending.empty()) return;
    std::vector<Raised> events;
    for (const PendingDisk& p : pending) events.push_back(p.raised);
    // One call carries the whole pass's events. When it fails, no rule's state advances.
    const Result<void> sent = emit(events);
    const std::lock_guard lock(mu_);
    for (PendingDisk& p : pending) {
      // Only a rule still in force keeps a state: one removed during the send is not brought back.
      const auto state = diskStates_.find(p.raised.ev.ruleId);
      if (state == diskStates_.end() || !ruleInForceLocked(p.raised.ev.ruleId, "disk")) continue;
      if (sent) {
        state->second = std::move(p.next);
      } else {
        // A refused send keeps the old low set but clears lastPush, so the next pass sees the
        // quiet period as over and raises the event again.
        state->second.lastPush.reset();
      }
    }
  } catch (...) {
    // An exception ends only this pass; the loop keeps going.
    logx::Warn("磁盘监测扫描异常（本轮跳过）", "panic", gosafe::PanicText(std::current_exception()));
  }
}

// Scans at once on start, then waits for the interval, recomputed each round, or until diskWake_
// is signalled. The loop returns when a stop is requested.
void Watcher::diskLoop(const Context& ctx) {
  for (;;) {
    DiskScan();
    if (!diskWake_.Wait(clock_, EffectiveDiskIv(), ctx.Stop())) return;
  }
}

}  // namespace ov::detector
