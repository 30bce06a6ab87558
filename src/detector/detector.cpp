/*
 * Keeps the watcher's process and file rules, raises their events, and encodes and decodes the
 * policy records. SetRules normalizes a policy, replaces the rules only when the revision changes,
 * prunes state of removed rules, and wakes the loops. ScanOnce scans file and proc rules from a
 * copy of the rules, uses quiet periods and PID signatures to hold back repeats, and hands events
 * to OnEvent through emit, which undoes that bookkeeping when sending fails. Run starts the
 * directory and disk loops on their own threads and runs the scan loop on the caller's thread
 * until the context stops.
 */
#include "detector/detector.h"

#include <dirent.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/gotext.h"
#include "base/threadname.h"
#include "gosafe/gosafe.h"
#include "logx/logx.h"

namespace ov::detector {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// Defaults: quiet period in minutes, minimum free space in GB, and scan interval in seconds.
constexpr std::int64_t kDefaultQuietMin = 10;
constexpr std::int64_t kDefaultMinFreeGb = 50;
constexpr std::int64_t kDefaultInterval = 15;
// The quiet map is pruned only once it holds more than this many keys.
constexpr std::size_t kQuietPruneAbove = 1024;
constexpr std::size_t kPidsListed = 5;

json::Array pidsArray(const std::vector<std::uint32_t>& pids) {
  json::Array a;
  for (std::uint32_t p : pids) a.push_back(p);
  return a;
}

// Joins at most the first n ids with "、"; an empty list gives an empty text.
std::string joinPids(const std::vector<std::uint32_t>& pids, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < std::min(n, pids.size()); ++i) {
    if (i > 0) out += "、";
    out += std::to_string(pids[i]);
  }
  return out;
}

// "PID 1、2、3", or the first five, " 等 ", the number and " 个".
std::string pidText(const std::vector<std::uint32_t>& pids) {
  // Example: seven ids 1..7 give "PID 1、2、3、4、5 等 7 个".
  if (pids.size() <= kPidsListed) return "PID " + joinPids(pids, kPidsListed);
  return "PID " + joinPids(pids, kPidsListed) + " 等 " + std::to_string(pids.size()) + " 个";
}

// The ids sorted ascending, in decimal, joined by ",".
std::string signatureOf(std::vector<std::uint32_t> pids) {
  std::sort(pids.begin(), pids.end());
  std::string out;
  for (std::size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(pids[i]);
  }
  return out;
}

bool isSep(char c) { return c == '\\' || c == '/'; }

// The real machine's drives, from the drive table.
Result<std::vector<DriveEntry>> tableDrives() {
  std::vector<DriveEntry> out;
  for (const platform::drives::Drive& d : platform::drives::Table()) out.push_back({d.letter, d.type});
  return out;
}

// Lists a drive root through its host path, leaving out "." and ".."; a failed open reports the
// errno.
Result<std::vector<std::string>> listRoot(const std::string& root) {
  const std::string host = platform::drives::HostPath(root);
  DIR* dir = ::opendir(host.c_str());
  if (dir == nullptr) return Fail(SysError("open", root, errno));
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return names;
}

}  // namespace

// ---- records -----------------------------------------------------------------------------------

json::Object Rule::ToJSON() const {
  // excludes is left out when empty; every other member is always written.
  json::Object o{{"id", id}, {"name", name}, {"type", type}, {"targets", json::StringArray(targets)}};
  if (!excludes.empty()) o["excludes"] = json::StringArray(excludes);
  o["quiet_min"] = quietMin;
  o["min_free_gb"] = minFreeGb;
  return o;
}

Result<void> FromJSON(const json::Value& v, Rule& out) {
  json::ObjectDecoder d(v, "Rule");
  d.Field("id", out.id).Field("name", out.name).Field("type", out.type).Field("targets", out.targets);
  d.Field("excludes", out.excludes).Field("quiet_min", out.quietMin).Field("min_free_gb", out.minFreeGb);
  return d.Finish();
}

Result<void> FromJSON(const json::Value& v, PolicyCfg& out) {
  json::ObjectDecoder d(v, "PolicyCfg");
  d.Field("rev", out.rev).Field("rules", out.rules).Field("interval", out.interval);
  d.Field("disk_interval", out.diskInterval);
  return d.Finish();
}

json::Object EventData::ToJSON() const {
  json::Object o;
  if (!name.empty()) o["name"] = name;
  if (!pids.empty()) o["pids"] = pidsArray(pids);
  if (!changes.empty()) {
    json::Array list;
    for (const Change& c : changes)
      list.push_back(json::Object{{"action", c.action}, {"files", json::StringArray(c.files)}});
    o["changes"] = std::move(list);
  }
  if (!status.empty()) o["status"] = status;
  if (minFreeGb != 0) o["min_free_gb"] = minFreeGb;
  if (!disks.empty()) {
    json::Array list;
    for (const DiskHit& d : disks) {
      list.push_back(
          json::Object{{"letter", d.letter}, {"kind", d.kind}, {"total_gb", d.totalGb}, {"free_gb", d.freeGb}});
    }
    o["disks"] = std::move(list);
  }
  return o;
}

json::Object Event::ToJSON() const {
  json::Object o{{"rule_id", ruleId}, {"rule", rule}, {"type", type}, {"detail", detail}, {"quiet_min", quietMin}};
  if (!data.is_null()) o["data"] = data;  // an event without data leaves the member out
  return o;
}

// ---- helpers -----------------------------------------------------------------------------------

std::string CleanWindowsPath(std::string_view in) {
  std::string p(in);
  std::replace(p.begin(), p.end(), '/', '\\');
  // The volume: "X:" or "\\host\share".
  std::string vol;
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
    vol = p.substr(0, 2);
  } else if (p.size() > 2 && p[0] == '\\' && p[1] == '\\' && p[2] != '\\') {
    const std::size_t host = p.find('\\', 2);
    if (host != std::string::npos && host + 1 < p.size() && p[host + 1] != '\\') {
      const std::size_t share = p.find('\\', host + 1);
      vol = p.substr(0, share == std::string::npos ? p.size() : share);
    }
  }
  const std::string_view rest = std::string_view(p).substr(vol.size());
  const bool rooted = !rest.empty() && isSep(rest.front());
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && isSep(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !isSep(rest[i])) ++i;
    const std::string_view part = rest.substr(start, i - start);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." eats the previous part; above the root of a rooted path it is dropped, while a
      // relative path keeps it, also after another "..".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = vol;
  if (rooted) out += '\\';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '\\';
    out += parts[k];
  }
  // An empty result becomes ".", so "C:" alone gives "C:.".
  if (out == vol && !rooted) out += '.';
  return out;
}

// Examples: " d: " gives "D"; "CD" and "d:\" are dropped because they are not one letter after
// trimming.
std::vector<std::string> DiskLetters(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const std::string& e : entries) {
    std::string t = gotext::TrimSpace(e);
    if (t.ends_with(':')) t.pop_back();
    t = gotext::ToUpperASCII(gotext::TrimSpace(t));
    if (t.size() == 1 && t[0] >= 'A' && t[0] <= 'Z') out.push_back(std::move(t));
  }
  return out;
}

// ---- wake-ups ----------------------------------------------------------------------------------

void WakeSignal::Signal() {
  const std::lock_guard lock(mu_);
  if (waiter_ != nullptr && !waiter_->stop_requested()) {
    waiter_->request_stop();
  } else {
    pending_ = true;
  }
}

// Returns false only when stop was requested; a pending signal returns at once without sleeping.
bool WakeSignal::Wait(Clock& clock, Clock::Duration d, const std::stop_token& stop) {
  auto woken = std::make_unique<std::stop_source>();
  {
    const std::lock_guard lock(mu_);
    if (pending_) {
      pending_ = false;
      return !stop.stop_requested();
    }
    waiter_ = woken.get();
  }
  {
    // If stop was already requested, the callback runs at once in its constructor, so the sleep
    // below ends immediately.
    std::stop_callback onStop(stop, [s = woken.get()] { s->request_stop(); });
    (void)clock.SleepFor(d, woken->get_token());  // a wake-up and the end both cut the wait short
  }
  const std::lock_guard lock(mu_);
  // waiter_ is cleared under the lock before woken is destroyed, so Signal never reaches a freed
  // source.
  waiter_ = nullptr;
  return !stop.stop_requested();
}

// ---- the watcher -------------------------------------------------------------------------------

Watcher::Watcher(System sys) : sys_(std::move(sys)), clock_(sys_.clock != nullptr ? *sys_.clock : Clock::Real()) {
  if (!sys_.processes) sys_.processes = platform::process::Snapshot;
  if (!sys_.exists) {
    sys_.exists = [](const std::string& path) {
      // A path on no mapped drive (relative, or a share) names nothing on this host.
      const std::string host = platform::drives::HostPath(path);
      // Only a path that maps to an absolute host path can exist.
      return host.starts_with('/') && files::Exists(host);
    };
  }
  if (!sys_.newNotifier) sys_.newNotifier = platform::fswatch::Notifier::New;
  if (!sys_.drives) sys_.drives = tableDrives;
  if (!sys_.rootNames) sys_.rootNames = listRoot;
  if (!sys_.space) sys_.space = platform::drives::VolumeSpace;
  if (!sys_.systemRoot) {
    sys_.systemRoot = [] {
      const char* v = std::getenv("SystemRoot");
      return v == nullptr ? std::string() : std::string(v);
    };
  }
}

Watcher::~Watcher() = default;

// Rules with an empty name, id 0, an unknown type or no usable target are dropped; proc targets
// are trimmed and lowercased, file and dir rules keep only their first path, cleaned, and disk
// rules keep parsed letters.
bool Watcher::SetRules(const std::optional<PolicyCfg>& cfg) {
  if (!cfg) return false;
  std::vector<Rule> rules;
  for (Rule r : cfg->rules) {
    if (r.name.empty() || r.id == 0) continue;
    if (r.quietMin <= 0) r.quietMin = kDefaultQuietMin;
    if (r.type == "proc") {
      std::vector<std::string> names;
      for (const std::string& t : r.targets) {
        std::string n = gotext::ToLower(gotext::TrimSpace(t));
        if (!n.empty()) names.push_back(std::move(n));
      }
      if (names.empty()) continue;
      r.targets = std::move(names);
    } else if (r.type == "file" || r.type == "dir") {
      if (r.targets.empty()) continue;
      const std::string first = gotext::TrimSpace(r.targets.front());
      if (first.empty()) continue;
      r.targets = {CleanWindowsPath(first)};
    } else if (r.type == "disk") {
      if (r.minFreeGb <= 0) r.minFreeGb = kDefaultMinFreeGb;
      r.targets = DiskLetters(r.targets);
      r.excludes = DiskLetters(r.excludes);
    } else {
      continue;
    }
    rules.push_back(std::move(r));
  }
  {
    const std::lock_guard lock(mu_);
    // The revision decides: the same rev leaves the rules as they are and returns false, even if
    // the rules differ.
    if (cfg->rev == rev_) return false;
    rules_ = std::move(rules);
    rev_ = cfg->rev;
    std::set<std::int64_t> ids;
    for (const Rule& r : rules_) ids.insert(r.id);
    // State of rules no longer present is dropped; quiet_ is left to its own pruning.
    std::erase_if(diskStates_, [&](const auto& kv) { return !ids.contains(kv.first); });
    // Example: "p|7|svchost.exe" has middle "7" and is kept only if rule 7 remains; a key without
    // two '|' is kept, one whose middle is not a whole number is dropped.
    std::erase_if(procSeen_, [&](const auto& kv) {
      // "p|<id>|<name>": three parts whose middle is no id of the new list.
      const std::string& key = kv.first;
      const std::size_t a = key.find('|');
      if (a == std::string::npos) return false;
      const std::size_t b = key.find('|', a + 1);
      if (b == std::string::npos) return false;
      const std::string mid = key.substr(a + 1, b - a - 1);
      char* end = nullptr;
      const long long id = std::strtoll(mid.c_str(), &end, 10);
      const bool isId = !mid.empty() && end != nullptr && *end == '\0';
      return !isId || !ids.contains(id);
    });
  }
  // After the lock is released, the directory watchers are synced and both loops are woken so they
  // act on the new rules at once.
  SyncDirWatchers();
  wake_.Signal();
  diskWake_.Signal();
  return true;
}

// A policy that fails to decode keeps the current rules and returns false.
bool Watcher::SetRulesJSON(const json::Value& section) {
  PolicyCfg cfg;
  if (Result<void> decoded = json::Decode(section, cfg); !decoded) {
    logx::Warn("目录文件进程监测规则格式有误（沿用现有规则）", "err", decoded.error());
    return false;
  }
  return SetRules(cfg);
}

// A non-positive interval falls back to 15 seconds, while SetDiskInterval below ignores one and
// keeps the previous value.
void Watcher::SetInterval(std::int64_t seconds) { iv_.store(seconds <= 0 ? kDefaultInterval : seconds); }

void Watcher::SetDiskInterval(std::int64_t seconds) {
  if (seconds > 0) diskIv_.store(seconds);
}

std::vector<Rule> Watcher::rulesCopy() const {
  const std::lock_guard lock(mu_);
  return rules_;
}

bool Watcher::ruleInForceLocked(std::int64_t id, std::string_view type) const {
  mu_.AssertHeld();
  return std::any_of(rules_.begin(), rules_.end(), [&](const Rule& r) { return r.id == id && r.type == type; });
}

// Example with 10 minutes: a key passing at t0 is held back at t0+9m and passes again at t0+10m;
// passing records the time, which emit erases when the send fails.
bool Watcher::passQuiet(const std::string& key, std::int64_t minutesQuiet) {
  const Clock::SteadyTime now = clock_.Steady();
  const auto quietFor = minutes(minutesQuiet <= 0 ? kDefaultQuietMin : minutesQuiet);
  const std::lock_guard lock(mu_);
  if (const auto it = quiet_.find(key); it != quiet_.end() && now - it->second < quietFor) return false;
  quiet_[key] = now;
  // Only entries older than 24 hours are removed, so the map can stay above the threshold.
  if (quiet_.size() > kQuietPruneAbove) {
    std::erase_if(quiet_, [&](const auto& kv) { return now - kv.second > std::chrono::hours(24); });
  }
  return true;
}

std::size_t Watcher::QuietKeys() const {
  const std::lock_guard lock(mu_);
  return quiet_.size();
}

// OnEvent runs without the lock. On failure the events' quiet times are erased and the seen PID
// signatures are restored, so the next scan raises them again; on success the new signatures are
// stored so the same PID set is not reported twice.
Result<void> Watcher::emit(const std::vector<Raised>& events) {
  // With no events or no handler this returns success without touching any state.
  if (events.empty() || !OnEvent) return {};
  std::vector<Event> out;
  out.reserve(events.size());
  for (const Raised& r : events) out.push_back(r.ev);
  Result<void> sent = OnEvent(out);
  const std::lock_guard lock(mu_);
  if (!sent) {
    for (const Raised& r : events) {
      if (!r.qk.empty()) quiet_.erase(r.qk);
      if (r.pSig.empty() || !ruleInForceLocked(r.ev.ruleId, "proc")) continue;
      if (r.pPrev.empty()) {
        procSeen_.erase(r.pKey);
      } else {
        procSeen_[r.pKey] = r.pPrev;
      }
    }
    logx::Warn("监测事件上报失败，稍后重试", "err", sent.error(), "n", events.size());
    return sent;
  }
  for (const Raised& r : events) {
    // A rule removed while the events were sent does not get its state back.
    if (!r.pSig.empty() && ruleInForceLocked(r.ev.ruleId, "proc")) procSeen_[r.pKey] = r.pSig;
  }
  return {};
}

// Works on a copy of the rules so the lock is not held while enumerating or sending; only file and
// proc rules are handled here.
void Watcher::ScanOnce() {
  try {
    const std::vector<Rule> rules = rulesCopy();
    if (rules.empty()) return;
    std::map<std::string, std::vector<std::uint32_t>> procs;
    if (std::any_of(rules.begin(), rules.end(), [](const Rule& r) { return r.type == "proc"; })) {
      Result<std::vector<platform::process::Entry>> list = sys_.processes();
      if (!list) {
        logx::Info("进程枚举失败（本轮跳过进程规则）", "err", list.error());
      } else {
        for (const platform::process::Entry& p : *list) {
          // Names are lowercased to match the targets that SetRules lowercased.
          if (!p.name.empty()) procs[gotext::ToLower(p.name)].push_back(p.pid);
        }
      }
    }
    std::vector<Raised> events;
    const auto base = [](const Rule& r, std::string type) {
      Raised x;
      x.ev.ruleId = r.id;
      x.ev.rule = r.name;
      x.ev.type = std::move(type);
      x.ev.quietMin = r.quietMin;
      return x;
    };
    for (const Rule& r : rules) {
      if (r.type == "file") {
        // SetRules leaves each file rule with exactly one cleaned path.
        const std::string& path = r.targets.front();
        const std::string qk = "f|" + std::to_string(r.id);
        // Existence is checked first so an absent file does not stamp a quiet time; a present file
        // raises again after each quiet period.
        if (!sys_.exists(path) || !passQuiet(qk, r.quietMin)) continue;
        Raised x = base(r, "file");
        x.ev.detail = "文件存在：" + path;
        x.ev.data = EventData{.name = path}.ToJSON();
        x.qk = qk;
        events.push_back(std::move(x));
      } else if (r.type == "proc") {
        for (const std::string& name : r.targets) {
          const auto it = procs.find(name);
          if (it == procs.end() || it->second.empty()) continue;
          const std::string key = "p|" + std::to_string(r.id) + "|" + name;
          const std::string sig = signatureOf(it->second);
          std::string prev;
          {
            const std::lock_guard lock(mu_);
            if (const auto seen = procSeen_.find(key); seen != procSeen_.end()) prev = seen->second;
          }
          // An unchanged signature is skipped before passQuiet, so it does not use up the quiet
          // period; {3,5} then {3,5,9} changes "3,5" to "3,5,9" and raises if the quiet period has
          // passed.
          if (prev == sig || !passQuiet(key, r.quietMin)) continue;
          Raised x = base(r, "proc");
          x.ev.detail = "进程存在：" + name + "（" + pidText(it->second) + "）";
          x.ev.data = EventData{.name = name, .pids = it->second}.ToJSON();
          x.qk = key;
          x.pKey = key;
          x.pSig = sig;
          x.pPrev = prev;
          events.push_back(std::move(x));
        }
      }
    }
    (void)emit(events);  // a refused report is undone and logged inside
  } catch (...) {
    logx::Warn("目录文件进程监测扫描异常（本轮跳过）", "panic", gosafe::PanicText(std::current_exception()));
  }
}

// The period is truncated to whole seconds, so one below a second stores 0 and the wait falls back
// to 15 seconds.
void Watcher::Run(const Context& ctx, std::chrono::nanoseconds period) {
  const std::int64_t secs = std::chrono::duration_cast<seconds>(period).count();
  iv_.store(secs);
  {
    std::jthread dirs([this, &ctx] {
      SetThreadName("detector.dirs");
      dirLoop(ctx);
    });
    std::jthread disks([this, &ctx] {
      SetThreadName("detector.disks");
      diskLoop(ctx);
    });
    for (;;) {
      ScanOnce();
      const std::int64_t iv = iv_.load();
      // A rule change wakes this wait early for an immediate rescan; the loop ends only when the
      // context stops.
      if (!wake_.Wait(clock_, seconds(iv > 0 ? iv : kDefaultInterval), ctx.Stop())) break;
    }
  }  // both loops end with the context
  const std::lock_guard lock(mu_);
  // Runs after both threads are joined, so neither loop is still using the notifier when it
  // closes.
  closeNotifierLocked();
}

}  // namespace ov::detector
