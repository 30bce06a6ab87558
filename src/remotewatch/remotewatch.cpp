/*
 * Finds the processes of remote-access tools that the rules name, plus active remote desktop
 * sessions, and reports what is new. CollectEvents takes a process snapshot and reads established
 * TCP rows only for processes some rule names. It then lists the active session peers and makes
 * findings per rule and process, skipping the own remote-desktop program run from its folder.
 * ScanOnce copies the rules and drops findings seen in the last scan or stamped within 10 minutes.
 * It keeps one finding per tool and hands them to OnEvent, rolling its marks back when that fails.
 * Run repeats the scan each period.
 */
#include "remotewatch/remotewatch.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "base/gotext.h"
#include "gosafe/gosafe.h"
#include "logx/logx.h"
#include "viruri/viruri.h"

namespace ov::remotewatch {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// The procs entry that makes a rule a remote desktop rule. The two texts below are the peers used
// for a process without a public connection and for a session whose address is unknown.
constexpr std::string_view kRdpEntry = "__rdp__";
constexpr std::string_view kLocalService = "本地服务";
constexpr std::string_view kRdpSession = "RDP会话";
constexpr std::int64_t kDefaultPeriod = 10;
constexpr minutes kDebounce{10};
constexpr std::size_t kDebouncePruneAbove = 512;
constexpr std::size_t kMaxSessions = 256;
constexpr std::size_t kStationChars = 128;
constexpr int kTableTries = 3;
constexpr std::string_view kSelfNames[] = {"viruri.exe", "rustdesk.exe", "vexo-remote.exe"};

std::string dotted(const std::array<std::uint8_t, 4>& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

struct TcpConn {
  std::array<std::uint8_t, 4> remote{};
  std::uint16_t remotePort = 0;
  std::uint16_t localPort = 0;
};

// Connection findings of an any rule are keyed by peer; all other findings by tool and pid alone.
// So a default-mode process moving to another peer is not new, and every RDP finding (pid 0)
// shares one key.
std::string seenKey(const Event& e) {
  if (e.conn) return "c|" + e.tool + "|" + std::to_string(e.pid) + "|" + e.peerIp;
  return "p|" + e.tool + "|" + std::to_string(e.pid);
}

std::string debounceKey(const Event& e) { return e.tool + "|" + e.peerIp + "|" + std::to_string(e.pid); }

}  // namespace

bool IsPublicIP(const std::array<std::uint8_t, 4>& ip) {
  const auto [a, b, c, d] = ip;
  if (a == 127 || a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168)) return false;
  if (a == 169 && b == 254) return false;
  if (a == 0 && b == 0 && c == 0 && d == 0) return false;
  if (a == 100 && b >= 64 && b <= 127) return false;
  return true;
}

Result<void> FromJSON(const json::Value& v, Rule& out) {
  json::ObjectDecoder d(v, "Rule");
  d.Field("id", out.id).Field("name", out.name).Field("procs", out.procs).Field("ports", out.ports);
  d.Field("mode", out.mode);
  return d.Finish();
}

Watcher::Watcher(Sources sources)
    : src_(std::move(sources)), clock_(src_.clock != nullptr ? *src_.clock : Clock::Real()) {
  if (!src_.processes) src_.processes = platform::process::Snapshot;
  if (!src_.tcpTable) {
    src_.tcpTable = [](const std::vector<std::uint32_t>& pids) { return platform::tcptable::Read(&pids); };
  }
  if (!src_.sessions) src_.sessions = platform::terminal::EnumerateSessions;
  if (!src_.clientAddress) src_.clientAddress = platform::terminal::QueryClientAddress;
  if (!src_.exePath) src_.exePath = platform::process::ExePath;
  std::string dir = src_.selfDir.empty() ? viruri::Dir() : src_.selfDir;
  while (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) dir.pop_back();
  const std::size_t sep = dir.find_last_of("\\/");
  selfFolder_ = "\\" + gotext::ToLowerASCII(sep == std::string::npos ? dir : dir.substr(sep + 1)) + "\\";
}

void Watcher::SetRules(const std::vector<Rule>& rules) {
  std::vector<Rule> kept;
  // Clearing seen_ lets the next scan report current findings again, unless their debounce stamps
  // still hold them back.
  for (Rule r : rules) {
    if (r.name.empty()) continue;
    for (std::string& p : r.procs) p = gotext::ToLower(gotext::TrimSpace(p));
    kept.push_back(std::move(r));
  }
  const std::lock_guard lock(mu_);
  rules_ = std::move(kept);
  seen_.clear();
}

void Watcher::SetRulesJSON(const json::Value& rules) {
  std::vector<Rule> decoded;
  if (Result<void> r = json::Decode(rules, decoded); !r) {
    logx::Warn("远程检测规则格式有误（沿用现有规则）", "err", r.error());
    return;
  }
  SetRules(decoded);
}

void Watcher::SetInterval(std::int64_t seconds) {
  if (seconds > 0) iv_.store(seconds);
}

std::vector<Rule> Watcher::rulesCopy() const {
  const std::lock_guard lock(mu_);
  return rules_;
}

// The period is kept in whole seconds (1.5 s becomes 1), and zero or less sleeps 10 s. Each round
// sleeps first and rereads the period, so a stop during the sleep ends Run without a scan.
void Watcher::Run(const Context& ctx, std::chrono::nanoseconds period) {
  iv_.store(std::chrono::duration_cast<seconds>(period).count());
  for (;;) {
    const std::int64_t iv = iv_.load();
    if (!clock_.SleepFor(seconds(iv > 0 ? iv : kDefaultPeriod), ctx.Stop()) || ctx.Cancelled()) return;
    ScanOnce();
  }
}

std::vector<std::string> Watcher::RDPActivePeers() {
  std::vector<std::string> out;
  Result<std::vector<platform::terminal::SessionInfo>> sessions = src_.sessions();
  if (!sessions) return out;
  // Only the first 256 sessions are examined, and of those only active ones whose cut, lower-cased
  // station name starts with rdp.
  for (std::size_t i = 0; i < std::min(sessions->size(), kMaxSessions); ++i) {
    const platform::terminal::SessionInfo& s = (*sessions)[i];
    const std::string station = gotext::ToLower(gotext::CutRunes(s.stationName, kStationChars));
    if (s.state != platform::terminal::SessionState::Active || !station.starts_with("rdp")) continue;
    std::string peer(kRdpSession);
    if (Result<std::string> rec = src_.clientAddress(s.id);
        rec && rec->size() >= platform::terminal::kClientAddressSize) {
      const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>((*rec)[k]); };
      const std::uint32_t family = byte(0) | (byte(1) << 8) | (byte(2) << 16) | (std::uint32_t{byte(3)} << 24);
      const std::array<std::uint8_t, 4> ip{byte(6), byte(7), byte(8), byte(9)};
      const bool none = (ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] == 0) || ip[0] == 127;
      if (family == platform::terminal::kFamilyIPv4 && !none) peer = dotted(ip);
    }
    if (std::find(out.begin(), out.end(), peer) == out.end()) out.push_back(std::move(peer));
  }
  return out;
}

std::vector<Event> Watcher::CollectEvents(const std::vector<Rule>& rules) {
  std::vector<Event> out;
  Result<std::vector<platform::process::Entry>> procs = src_.processes();
  // A failed or empty snapshot ends the collection before the session list, so it yields no remote
  // desktop findings either.
  if (!procs || procs->empty()) return out;

  std::vector<std::pair<std::uint32_t, std::string>> names;  // lower-cased, snapshot order
  names.reserve(procs->size());
  for (const platform::process::Entry& p : *procs) names.emplace_back(p.pid, gotext::ToLower(p.name));
  // The processes some rule names: only their connections matter.
  std::vector<std::uint32_t> watched;
  for (const auto& [pid, name] : names) {
    const bool named = !name.empty() && std::any_of(rules.begin(), rules.end(), [&](const Rule& r) {
      return std::find(r.procs.begin(), r.procs.end(), name) != r.procs.end();
    });
    if (named) watched.push_back(pid);
  }

  // A failed or torn read is tried again before the table counts as empty, so that a failed read
  // alone does not make presence findings.
  std::unordered_map<std::uint32_t, std::vector<TcpConn>> conns;
  // The table is read only when some process is watched. The first successful read is used even
  // when empty, and only established rows are kept, grouped by owning pid.
  for (int attempt = 0; attempt < kTableTries && !watched.empty(); ++attempt) {
    Result<std::vector<platform::tcptable::Row>> table = src_.tcpTable(watched);
    if (!table) continue;
    for (const platform::tcptable::Row& row : *table) {
      if (row.state != platform::tcptable::State::Established) continue;
      conns[row.owningPid].push_back({row.remoteAddr, row.remotePort, row.localPort});
    }
    break;
  }
  const std::vector<std::string> peers = RDPActivePeers();

  // isSelf looks up the executable path only for names in kSelfNames, once per pid per scan. A
  // failed lookup counts as not own, so the process is reported.
  std::unordered_map<std::uint32_t, bool> self;  // pid → the own remote-desktop program, once per scan
  const auto isSelf = [&](std::uint32_t pid, const std::string& name) {
    if (std::find(std::begin(kSelfNames), std::end(kSelfNames), name) == std::end(kSelfNames)) return false;
    const auto it = self.find(pid);
    if (it != self.end()) return it->second;
    Result<std::string> path = src_.exePath(pid);
    const bool own = path && gotext::ToLowerASCII(*path).find(selfFolder_) != std::string::npos;
    self.emplace(pid, own);
    return own;
  };

  for (const Rule& r : rules) {
    // A remote desktop rule gives one non-connection finding per peer with pid 0; its other procs
    // are not scanned.
    if (std::find(r.procs.begin(), r.procs.end(), kRdpEntry) != r.procs.end()) {
      for (const std::string& peer : peers) out.push_back({"RDP", peer, 0, 0, false, false});
      continue;
    }
    if (r.procs.empty()) continue;
    // In default mode, only the first public connection is reported, as a non-connection finding,
    // and nothing without one. In any mode, each public connection becomes a connection finding,
    // or else the process gets a presence finding.
    const bool any = r.mode == "any";
    for (const auto& [pid, name] : names) {
      if (name.empty() || std::find(r.procs.begin(), r.procs.end(), name) == r.procs.end()) continue;
      if (isSelf(pid, name)) continue;
      bool found = false;
      if (const auto c = conns.find(pid); c != conns.end()) {
        for (const TcpConn& conn : c->second) {
          if (!IsPublicIP(conn.remote)) continue;
          found = true;
          out.push_back({r.name, dotted(conn.remote), conn.localPort, pid, false, any});
          if (!any) break;
        }
      }
      if (any && !found) out.push_back({r.name, std::string(kLocalService), 0, pid, true, false});
    }
  }
  return out;
}

void Watcher::ScanOnce() {
  const std::vector<Rule> rules = rulesCopy();
  if (rules.empty()) return;
  std::vector<Event> found;
  // An exception from a source or from the collection skips the scan and leaves seen_ unchanged; a
  // scan that finds nothing does the same.
  try {
    found = CollectEvents(rules);
  } catch (...) {
    logx::Warn("远程检测异常（本轮跳过）", "panic", gosafe::PanicText(std::current_exception()));
    return;
  }
  if (found.empty()) return;

  const Clock::SteadyTime now = clock_.Steady();
  std::vector<Event> out;
  {
    const std::lock_guard lock(mu_);
    // seen replaces seen_ at the end, so a finding is held back only while it shows in consecutive
    // scans. The seen_ check runs before the debounce, so a held-back finding does not renew its
    // stamp.
    std::set<std::string> seen;
    std::set<std::uint32_t> connPids;
    const auto passes = [&](const Event& e) {
      const std::string key = debounceKey(e);
      const auto stamp = debounce_.find(key);
      // A finding stamped at minute 0 is dropped at minute 9 and passes again at minute 10, when
      // it is stamped anew.
      if (stamp != debounce_.end() && now - stamp->second < kDebounce) return false;
      debounce_[key] = now;
      return true;
    };
    for (const Event& e : found) {
      const std::string key = seenKey(e);
      seen.insert(key);
      if (seen_.contains(key)) continue;
      // A presence finding is dropped when a connection finding of the same pid passed earlier in
      // this scan, as when two rules name one process.
      if (!e.conn && connPids.contains(e.pid)) continue;
      if (!passes(e)) continue;
      out.push_back(e);
      if (e.conn) connPids.insert(e.pid);
    }
    seen_ = std::move(seen);
    if (debounce_.size() > kDebouncePruneAbove) {
      std::erase_if(debounce_, [&](const auto& kv) { return now - kv.second >= kDebounce; });
    }
  }
  // One finding per tool remains: the first one, unless a later connection finding of that tool
  // replaces a non-connection one.
  if (out.size() > 1) {
    std::vector<Event> one;
    for (const Event& e : out) {
      const auto kept = std::find_if(one.begin(), one.end(), [&](const Event& k) { return k.tool == e.tool; });
      if (kept == one.end()) {
        one.push_back(e);
      } else if (e.conn && !kept->conn) {
        *kept = e;
      }
    }
    out = std::move(one);
  }
  if (out.empty() || !OnEvent) return;
  const Result<void> sent = OnEvent(out);
  if (sent) return;
  {
    const std::lock_guard lock(mu_);
    for (const Event& e : out) {
      if (const auto stamp = debounce_.find(debounceKey(e)); stamp != debounce_.end() && stamp->second == now) {
        debounce_.erase(stamp);
      }
      seen_.erase(seenKey(e));
    }
  }
  logx::Warn("远程检测上报失败，稍后重试", "err", sent.error());
}

}  // namespace ov::remotewatch
