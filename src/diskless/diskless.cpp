/*
 * Finds which diskless-boot product a machine runs and reports its vendor, version, install date,
 * confidence and evidence. Gather reads three sources through the injectable Sources: uninstall
 * entries, services and running processes. Match scores every candidate against the keyword rules
 * and picks the winning vendor. The rule set is either the built-in one or a center set that
 * SetRules installs under rulesMu_. Scan joins the two steps, Cached and Refresh store the result
 * under scanMu_, and StartPeriodic runs Refresh on its own thread.
 */
#include "diskless/diskless.h"

#include <re2/re2.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <unordered_set>
#include <utility>

#include "base/gotext.h"
#include "base/threadname.h"
#include "logx/logx.h"
#include "peversion/peversion.h"

namespace ov::diskless {

namespace {

using std::chrono::seconds;

// Prefix of every reported rules_ver; rulesVer appends "+c" and the center revision when one is in
// force.
constexpr std::string_view kBuiltinRulesVer = "4";
// Both the native and the 32-bit view of the uninstall list are read, so the same product can
// appear twice; Gather drops repeats by their joined text.
constexpr std::string_view kUninstallKeys[] = {
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
    "SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall",
};
constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services";
// Score added per distinct matching candidate: an uninstall entry counts 70, a service or process
// 35, so two registry hits (140) already reach the 100 cap on confidence.
constexpr std::int64_t kRegistryWeight = 70;
constexpr std::int64_t kOtherWeight = 35;
constexpr std::size_t kEvidenceBytes = 160;
constexpr std::size_t kVersionBytes = 32;
constexpr std::size_t kLabelSourceBytes = 60;
constexpr std::size_t kPathSourceBytes = 90;
// While the interval is 0 the rescan thread still wakes this often, so a later SetInterval takes
// effect within a minute.
constexpr seconds kIdleLook{60};

// A compiled-in product rule; the constructor copies these into rules_ as the set in force until a
// center set replaces them.
struct BuiltinRule {
  std::string_view name;
  std::vector<std::string_view> keywords;
};
const std::vector<BuiltinRule>& builtinRules() {
  static const auto* rules = new std::vector<BuiltinRule>{
      {"云更新", {"云更新", "yunupdate", "cloudupdate", "yxgserver"}},
      {"网维大师", {"网维大师", "顺网", "shunwang", "icafe8"}},
      {"易乐游", {"易乐游", "易大师", "易游", "eyoo", "yileyoo"}},
      {"锐起无盘", {"锐起", "richdisk", "richsoft"}},
      {"网众无盘", {"网众", "netzone"}},
  };
  return *rules;
}

// The version pattern of a product label, compiled once.
const RE2& versionPattern() {
  // Matches an optional v and two to four dot-separated numbers between word boundaries; the
  // capture holds only the digits and dots, e.g. "Tool V3.2.1 x64" yields "3.2.1".
  static const RE2* re = new RE2(R"((?i)\bv?(\d+\.\d+(?:\.\d+){0,2})\b)");
  return *re;
}

// Joins the parts with single spaces, empty parts included, so a missing field leaves a double
// space rather than shifting the text.
std::string joinBlank(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out += ' ';
    out += p;
    first = false;
  }
  return out;
}

// The folder of a Windows path: everything before its last separator.
std::string dirOf(std::string_view path) {
  const std::size_t sep = path.find_last_of("\\/");
  // A bare file name has no folder, so the current folder "." stands in.
  if (sep == std::string_view::npos) return ".";
  // A file at a drive root keeps the separator: "C:\a.exe" gives "C:\" instead of the bare drive
  // "C:".
  if (sep == 2 && path.size() > 1 && path[1] == ':') return std::string(path.substr(0, 3));
  return std::string(path.substr(0, sep));
}

bool isQuoteOrSpace(char c) {
  return c == '"' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// A version seen for a vendor with where it came from; a lower rank wins in pickVersion (0 product
// label, 1 DisplayVersion, 2 to 4 file version of a registry, service or process executable).
struct VerCand {
  std::string value;
  std::string source;
  int rank = 0;
};

// Everything gathered for one vendor during Match: summed score, version candidates, earliest
// install date with its source, evidence list, and the (kind, text) pairs already counted.
struct Agg {
  std::string vendor;
  std::int64_t score = 0;
  std::vector<VerCand> vers;
  std::string inst;
  std::string instSrc;
  std::vector<Evidence> ev;
  // Keeps a candidate from being counted twice for the same vendor, even when two rules share a
  // vendor name.
  std::set<std::pair<std::string, std::string>> seen;
};

// Converts through local time, so the year follows the machine's time zone rather than UTC.
int localYear(Clock::WallTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  return tm.tm_year + 1900;
}

std::string localDate(Clock::WallTime t) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[48];  // room for any int the fields could hold
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// The version parts of a dotted text as integers; a part that is no integer counts as 0.
std::vector<std::int64_t> versionParts(std::string_view v) {
  std::vector<std::int64_t> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = v.find('.', start);
    const std::string_view part = v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::int64_t n = 0;
    // Each part must be made only of ASCII digits: "1.2a" gives {1, 0}, and an empty part such as
    // in "1..2" gives 0.
    bool ok = !part.empty() && part.size() <= 18;  // more digits could overflow: such a part is 0
    for (std::size_t i = 0; ok && i < part.size(); ++i) {
      if (part[i] < '0' || part[i] > '9') {
        ok = false;
        break;
      }
      n = n * 10 + (part[i] - '0');
    }
    parts.push_back(ok ? n : 0);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Returns the candidate with the lowest rank and writes its source; between equal ranks the higher
// version wins. With no candidates it returns empty and leaves *source untouched.
std::string pickVersion(const std::vector<VerCand>& vers, std::string* source) {
  const VerCand* best = nullptr;
  for (const VerCand& c : vers) {
    // Example: label "2.1" at rank 0 beats a file version "9.0" at rank 2; two rank-2 values
    // "1.10" and "1.9" resolve to "1.10" because parts compare as integers.
    if (best == nullptr || c.rank < best->rank || (c.rank == best->rank && CompareVersions(c.value, best->value) > 0)) {
      best = &c;
    }
  }
  if (best == nullptr) return {};
  *source = best->source;
  return best->value;
}

}  // namespace

// ---- records -----------------------------------------------------------------------------------

Result<void> FromJSON(const json::Value& v, Rule& out) {
  // Unknown or absent fields are left to ObjectDecoder; Finish reports any decoding error to the
  // caller.
  json::ObjectDecoder d(v, "Rule");
  d.Field("vendor", out.vendor).Field("keywords", out.keywords).Field("game_path", out.gamePath);
  return d.Finish();
}

Result<void> FromJSON(const json::Value& v, PolicyCfg& out) {
  json::ObjectDecoder d(v, "PolicyCfg");
  d.Field("rev", out.rev).Field("rules", out.rules).Field("interval", out.interval);
  return d.Finish();
}

json::Object Info::ToJSON() const {
  json::Object o;
  o["vendor"] = vendor;
  o["version"] = version;
  // installed_on and evidence are omitted when empty, while vendor, version, confidence and
  // rules_ver are always present even for an empty result.
  if (!installedOn.empty()) o["installed_on"] = installedOn;
  o["confidence"] = confidence;
  o["rules_ver"] = rulesVer;
  if (!evidence.empty()) {
    json::Array list;
    for (const Evidence& e : evidence)
      list.push_back(json::Object{{"kind", e.kind}, {"value", e.value}, {"weight", e.weight}});
    o["evidence"] = std::move(list);
  }
  return o;
}

// ---- helpers -----------------------------------------------------------------------------------

std::string CleanVersion(std::string_view v) {
  std::string t = gotext::TrimSpace(v);
  // One leading "v" and then one leading "V" are removed, so "v1.2" and "V1.2" both become "1.2".
  if (t.starts_with('v')) t.erase(0, 1);
  if (t.starts_with('V')) t.erase(0, 1);
  std::string out;
  bool inSpace = false;
  // Walks rune by rune so multi-byte whitespace is recognised; every run of blank runes collapses
  // to one space, e.g. "1.0  build 7" becomes "1.0 build 7".
  for (std::size_t i = 0; i < t.size();) {
    const gotext::DecodedRune r = gotext::DecodeRune(std::string_view(t).substr(i));
    const std::string_view bytes = std::string_view(t).substr(i, r.width);
    i += r.width;
    if (gotext::TrimSpaceView(bytes).empty()) {
      if (!inSpace) out += ' ';
      inSpace = true;
      continue;
    }
    inSpace = false;
    out += bytes;
  }
  // The result is capped at kVersionBytes bytes by CutBytes.
  return gotext::CutBytes(out, kVersionBytes);
}

bool IsPlaceholderVersion(std::string_view v) {
  if (v.empty()) return true;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() < 3) return false;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string_view p = parts[i];
    std::size_t digits = 0;
    // A leading sign is allowed but a sign alone or more than 18 characters makes the text a real
    // version, not a placeholder.
    if (p.starts_with('+') || p.starts_with('-')) digits = 1;
    if (p.size() == digits || p.size() > 18) return false;
    std::int64_t n = 0;
    for (std::size_t k = digits; k < p.size(); ++k) {
      if (p[k] < '0' || p[k] > '9') return false;
      n = n * 10 + (p[k] - '0');
    }
    if (p.starts_with('-')) n = -n;
    // The first part may be up to 1 (negative included), every later part must be exactly 0.
    if (i == 0 ? n > 1 : n != 0) return false;
  }
  return true;
}

// Example: " 2019/07/15 " strips to "20190715" and becomes "2019-07-15"; "2019-7-5" strips to six
// digits and is rejected.
std::string NormalizeDate(std::string_view v, int currentYear) {
  std::string d;
  for (char c : gotext::TrimSpace(v)) {
    if (c != '-' && c != '/' && c != '.' && c != ' ') d += c;
  }
  if (d.size() != 8 || !std::all_of(d.begin(), d.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
  const int year = std::stoi(d.substr(0, 4));
  const int month = std::stoi(d.substr(4, 2));
  const int day = std::stoi(d.substr(6, 2));
  // Years before 2005 or more than one year ahead of currentYear are treated as bogus registry
  // values.
  if (year < 2005 || year > currentYear + 1 || month < 1 || month > 12 || day < 1 || day > 31) return {};
  return d.substr(0, 4) + "-" + d.substr(4, 2) + "-" + d.substr(6, 2);
}

// Takes text up to and including the first ".exe" (case-insensitive), trims quotes and blanks at
// both ends, and keeps it only if it starts with a drive letter and colon or a UNC "\\" prefix.
// Example: "\"C:\Tools\svc.exe\" -run" gives "C:\Tools\svc.exe".
std::string ExePathIn(std::string_view text) {
  const std::string t = gotext::TrimSpace(text);
  // ASCII lowering keeps byte positions, so the offset found in the lowered copy is valid in t.
  const std::size_t at = gotext::ToLowerASCII(t).find(".exe");
  if (at == std::string::npos) return {};
  std::string_view p = std::string_view(t).substr(0, at + 4);
  while (!p.empty() && isQuoteOrSpace(p.front())) p.remove_prefix(1);
  while (!p.empty() && isQuoteOrSpace(p.back())) p.remove_suffix(1);
  // At most three characters cannot hold a drive plus a name; this also keeps the p[1] check in
  // range.
  if (p.size() <= 3) return {};
  if (p[1] != ':' && !p.starts_with("\\\\")) return {};
  return std::string(p);
}

// Like ExePathIn, but a file whose lowered base name starts with uninst, setup or install, or
// contains uninstall, is refused, so an uninstaller path does not lend its file version.
std::string FirstExe(std::string_view text) {
  std::string path = ExePathIn(text);
  if (path.empty()) return {};
  const std::size_t sep = path.find_last_of("\\/");
  std::string name = gotext::ToLowerASCII(sep == std::string::npos ? path : path.substr(sep + 1));
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (name.starts_with("uninst") || name.starts_with("setup") || name.starts_with("install") ||
      name.find("uninstall") != std::string::npos) {
    return {};
  }
  return path;
}

// Missing trailing parts count as 0, so "1.2" equals "1.2.0", and non-numeric parts count as 0 via
// versionParts.
int CompareVersions(std::string_view a, std::string_view b) {
  const std::vector<std::int64_t> pa = versionParts(a), pb = versionParts(b);
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::int64_t x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// ---- the detection -----------------------------------------------------------------------------

Detection::Detection(Sources sources) : src_(std::move(sources)) {
  // Each empty source falls back to the platform implementation, so tests only need to fill the
  // members they fake.
  if (!src_.openKey) src_.openKey = platform::registry::OpenKey;
  if (!src_.processes) src_.processes = platform::process::Snapshot;
  if (!src_.exePath) src_.exePath = platform::process::ExePath;
  if (!src_.fileVersion) src_.fileVersion = peversion::FileVersion;
  if (!src_.stat) src_.stat = platform::filetime::Stat;
  if (src_.clock == nullptr) src_.clock = &Clock::Real();
  // Built-in keywords are taken as written; Match compares them against lowered text, so they are
  // expected to be lower case already.
  for (const BuiltinRule& b : builtinRules()) {
    rules_.push_back({std::string(b.name), std::vector<std::string>(b.keywords.begin(), b.keywords.end())});
  }
}

Detection::~Detection() {
  // Removing the context callback first means a stopping context can no longer reach the thread;
  // the thread is then stopped and joined before any member it uses is destroyed.
  ctxStop_.reset();
  if (periodic_.joinable()) {
    periodic_.request_stop();
    periodic_.join();
  }
}

bool Detection::SetRules(const std::optional<PolicyCfg>& cfg) {
  // A missing section keeps the rules in force.
  if (!cfg) return false;
  const std::unique_lock lock(rulesMu_);
  // An unchanged revision is skipped entirely, so a policy resent with the same rev never rebuilds
  // the rules.
  if (cfg->rev == rev_) return false;
  std::vector<RuleInForce> rules;
  std::map<std::string, std::string> paths;
  for (const Rule& r : cfg->rules) {
    // Vendor names are trimmed; a rule with a blank vendor or with no non-blank keyword is
    // dropped.
    RuleInForce kept{gotext::TrimSpace(r.vendor), {}};
    if (kept.name.empty()) continue;
    for (const std::string& k : r.keywords) {
      // Keywords are trimmed and lowered to match the lowered candidate text in Match.
      std::string t = gotext::ToLower(gotext::TrimSpace(k));
      if (!t.empty()) kept.keywords.push_back(std::move(t));
    }
    if (kept.keywords.empty()) continue;
    // The games folder is recorded only for kept rules; when two rules share a vendor the later
    // path wins.
    if (std::string path = gotext::TrimSpace(r.gamePath); !path.empty()) paths[kept.name] = std::move(path);
    rules.push_back(std::move(kept));
  }
  // If no rule survives, the previous rules, revision and paths all stay as they were.
  if (rules.empty()) return false;
  // A valid center set replaces the built-in rules completely rather than adding to them.
  rules_ = std::move(rules);
  rev_ = cfg->rev;
  gamePaths_ = std::move(paths);
  return true;
}

bool Detection::SetRulesJSON(const json::Value& section) {
  PolicyCfg cfg;
  // A decode failure is logged and leaves the rules in force unchanged.
  if (Result<void> decoded = json::Decode(section, cfg); !decoded) {
    logx::Warn("无盘识别规则格式有误（沿用现有规则）", "err", decoded.error());
    return false;
  }
  return SetRules(cfg);
}

// Atomic so the rescan thread reads it without the rules lock; -5 is stored as 0, which pauses
// rescans.
void Detection::SetInterval(std::int64_t seconds) { interval_.store(std::max<std::int64_t>(seconds, 0)); }

std::map<std::string, std::string> Detection::GamePaths() const {
  const std::shared_lock lock(rulesMu_);
  return gamePaths_;
}

// Returns a copy of the rules and revision taken under the shared lock, so Match works on a
// consistent snapshot while SetRules may replace them.
Detection::RuleSet Detection::rules() const {
  const std::shared_lock lock(rulesMu_);
  return {rules_, rev_};
}

std::string Detection::rulesVer(const std::string& rev) const {
  return rev.empty() ? std::string(kBuiltinRulesVer) : std::string(kBuiltinRulesVer) + "+c" + rev;
}

// Reads the two uninstall views, then services, then processes; a source that fails to open is
// skipped, so the result may be empty.
std::vector<Candidate> Detection::Gather() const {
  std::vector<Candidate> out;
  std::unordered_set<std::string> texts;
  const auto value = [](const platform::registry::Key& k, std::string_view name) {
    Result<std::string> v = k.String(name);
    return v ? gotext::TrimSpace(*v) : std::string();
  };
  for (std::string_view path : kUninstallKeys) {
    Result<platform::registry::Key> key = src_.openKey("HKLM", path);
    if (!key) continue;
    for (const std::string& name : key->SubKeyNames()) {
      Result<platform::registry::Key> sub = key->Open(name);
      if (!sub) continue;
      Candidate c;
      c.kind = "registry";
      c.label = value(*sub, "DisplayName");
      // Entries without a DisplayName are skipped.
      if (c.label.empty()) continue;
      const std::string publisher = value(*sub, "Publisher"), location = value(*sub, "InstallLocation"),
                        icon = value(*sub, "DisplayIcon"), uninstall = value(*sub, "UninstallString");
      c.text = joinBlank({c.label, publisher, location, icon});
      // Entries whose joined text was already seen, typically the same product in both registry
      // views, are dropped.
      if (!texts.insert(c.text).second) continue;
      c.version = value(*sub, "DisplayVersion");
      c.installDate = value(*sub, "InstallDate");
      // The install folder comes from InstallLocation, else the folder of the executable in
      // DisplayIcon, else the one in UninstallString; addInstall later reads its creation time.
      if (!location.empty()) {
        c.dir = location;
      } else if (std::string p = ExePathIn(icon); !p.empty()) {
        c.dir = dirOf(p);
      } else if (std::string q = ExePathIn(uninstall); !q.empty()) {
        c.dir = dirOf(q);
      }
      // The executable used for the file version is the first non-installer path found in the
      // icon, uninstall string or location, in that order.
      for (const std::string* t : {&icon, &uninstall, &location}) {
        if (c.exe = FirstExe(*t); !c.exe.empty()) break;
      }
      out.push_back(std::move(c));
    }
  }
  if (Result<platform::registry::Key> services = src_.openKey("HKLM", kServicesKey)) {
    for (const std::string& name : services->SubKeyNames()) {
      Result<platform::registry::Key> sub = services->Open(name);
      if (!sub) continue;
      const std::string image = value(*sub, "ImagePath"), display = value(*sub, "DisplayName");
      // A service with neither an image path nor a display name has nothing to match and is
      // skipped; otherwise its key name is part of the searched text and stands in as the label.
      if (image.empty() && display.empty()) continue;
      out.push_back({.kind = "service",
                     .text = joinBlank({name, display, image}),
                     .label = display.empty() ? name : display,
                     .version = {},
                     .installDate = {},
                     .dir = {},
                     .exe = FirstExe(image)});
    }
  }
  if (Result<std::vector<platform::process::Entry>> procs = src_.processes()) {
    for (const platform::process::Entry& p : *procs) {
      if (p.name.empty()) continue;
      Result<std::string> exe = src_.exePath(p.pid);
      // When the executable path cannot be read, the process is still kept, matched by name alone.
      const std::string path = exe ? *exe : std::string();
      out.push_back({.kind = "process",
                     .text = p.name + " " + path,
                     .label = p.name,
                     .version = {},
                     .installDate = {},
                     .dir = {},
                     .exe = path});
    }
  }
  return out;
}

Info Detection::Match(const std::vector<Candidate>& candidates) const {
  // Rules are copied once per match, so a concurrent SetRules cannot change them midway.
  const RuleSet set = rules();
  Info info;
  info.rulesVer = rulesVer(set.rev);
  // With no candidates the result still carries rules_ver but no vendor and confidence 0.
  if (candidates.empty()) return info;
  const Clock::WallTime now = src_.clock->Now();
  const int year = localYear(now);
  std::map<std::string, Agg> aggs;

  // Adds up to three version candidates from one matching candidate: the first non-placeholder
  // version in its label, its DisplayVersion, and the file version of its executable.
  const auto addVersions = [&](Agg& a, const Candidate& c) {
    re2::StringPiece label(c.label);
    std::string number;
    // Each match consumes the label up to it, so "X 1.0.0 build 2.3.1" skips the placeholder 1.0.0
    // and keeps 2.3.1.
    while (RE2::FindAndConsume(&label, versionPattern(), &number)) {
      const std::string v = CleanVersion(number);
      if (!IsPlaceholderVersion(v)) {
        a.vers.push_back({v, "产品名「" + gotext::CutBytes(c.label, kLabelSourceBytes) + "」", 0});
        break;
      }
    }
    if (const std::string v = CleanVersion(c.version); !IsPlaceholderVersion(v)) {
      a.vers.push_back({v, "注册表 DisplayVersion", 1});
    }
    if (!c.exe.empty()) {
      const std::string v = CleanVersion(src_.fileVersion(c.exe));
      if (!IsPlaceholderVersion(v)) {
        // A file version from a registry entry outranks one from a service, which outranks one
        // from a process.
        const int rank = c.kind == "registry" ? 2 : c.kind == "service" ? 3 : 4;
        a.vers.push_back({v, "文件版本 " + gotext::CutBytes(c.exe, kPathSourceBytes), rank});
      }
    }
  };
  // Uses the registry InstallDate when it normalizes; otherwise the creation time of the install
  // folder, if it is a directory created after 2004 and no more than a day in the future.
  const auto addInstall = [&](Agg& a, const Candidate& c) {
    std::string date = NormalizeDate(c.installDate, year);
    std::string source = "注册表 InstallDate";
    if (date.empty() && !c.dir.empty()) {
      Result<platform::filetime::Info> st = src_.stat(c.dir);
      if (st && st->isDir && st->created && localYear(*st->created) > 2004 &&
          *st->created <= now + std::chrono::hours(24)) {
        date = localDate(*st->created);
        source = "安装目录创建时间 " + gotext::CutBytes(c.dir, kPathSourceBytes);
      }
    }
    // The earliest date among matching candidates is kept; the year-month-day form makes string
    // order equal date order.
    if (!date.empty() && (a.inst.empty() || date < a.inst)) {
      a.inst = std::move(date);
      a.instSrc = std::move(source);
    }
  };

  for (const Candidate& c : candidates) {
    if (c.text.empty()) continue;
    const std::string low = gotext::ToLower(c.text);
    for (const RuleInForce& r : set.rules) {
      // A rule hits when any of its keywords is a substring of the lowered text; one candidate may
      // hit several rules and adds to each.
      const bool hit = std::any_of(r.keywords.begin(), r.keywords.end(),
                                   [&](const std::string& k) { return low.find(k) != std::string::npos; });
      if (!hit) continue;
      Agg& a = aggs[r.name];
      a.vendor = r.name;
      // The vendor entry is created on the first hit, even when the candidate turns out to be a
      // repeat and adds no score.
      if (!a.seen.emplace(c.kind, c.text).second) continue;
      const std::int64_t weight = c.kind == "registry" ? kRegistryWeight : kOtherWeight;
      a.score += weight;
      a.ev.push_back({c.kind, gotext::CutBytes(c.text, kEvidenceBytes), weight});
      addVersions(a, c);
      addInstall(a, c);
    }
  }

  // The highest score wins, then the longer evidence list; a full tie keeps the vendor whose rule
  // comes first in the set.
  const Agg* win = nullptr;
  for (const RuleInForce& r : set.rules) {
    const auto it = aggs.find(r.name);
    if (it == aggs.end()) continue;
    const Agg& a = it->second;
    if (win == nullptr || a.score > win->score || (a.score == win->score && a.ev.size() > win->ev.size())) win = &a;
  }
  if (win == nullptr) return info;
  std::string verSource;
  info.vendor = win->vendor;
  info.version = pickVersion(win->vers, &verSource);
  info.installedOn = win->inst;
  // Example: one registry entry (70) plus one process (35) scores 105 and is reported as
  // confidence 100.
  info.confidence = std::min<std::int64_t>(win->score, 100);
  info.evidence = win->ev;
  // When a version or install date was found, a summary entry with weight 0 and kind "version" is
  // put ahead of the other evidence, naming where each value came from.
  if (!info.version.empty() || !info.installedOn.empty()) {
    std::string summary;
    if (!info.version.empty()) summary = info.version + " ← " + verSource;
    if (!info.installedOn.empty()) {
      if (!summary.empty()) summary += "｜";
      summary += "安装于 " + info.installedOn + "（" + win->instSrc + "）";
    }
    info.evidence.insert(info.evidence.begin(), Evidence{"version", std::move(summary), 0});
  }
  return info;
}

Info Detection::Scan() {
  try {
    return Match(Gather());
  } catch (...) {
    Info info;
    info.rulesVer = rulesVer(rules().rev);
    return info;
  }
}

// Every fresh scan through here replaces the cache and stamps it with the steady clock, so
// Cached's age check ignores wall-clock changes.
Info Detection::scanLocked() {
  scanMu_.AssertHeld();
  Info info = Scan();
  cached_ = info;
  cachedAt_ = src_.clock->Steady();
  return info;
}

Info Detection::Cached(std::chrono::nanoseconds maxAge) {
  const std::lock_guard lock(scanMu_);
  // Because scanMu_ is held for the whole scan, a second caller waits and then finds the result
  // the first one just cached.
  if (cached_ && src_.clock->Steady() - cachedAt_ <= maxAge) return *cached_;
  return scanLocked();
}

Info Detection::Refresh() {
  const std::lock_guard lock(scanMu_);
  return scanLocked();
}

void Detection::StartPeriodic(const Context& ctx) {
  // Only the first call starts the thread; later calls, even with another context, do nothing.
  std::call_once(periodicOnce_, [&] {
    // The jthread owns the stop token passed to the loop; stopping it ends the sleep and the loop.
    periodic_ = std::jthread([this](std::stop_token stop) {
      SetThreadName("diskless.rescan");
      periodicLoop(stop);
    });
    // The loop waits on its own token; the end of the context asks it to stop as well.
    ctxStop_.emplace(ctx.Stop(), [stopper = periodic_.get_stop_source()]() mutable { stopper.request_stop(); });
  });
}

// Sleeps one interval, or kIdleLook while the interval is 0, and refreshes afterwards; it returns
// once the sleep reports that a stop was requested.
void Detection::periodicLoop(const std::stop_token& stop) {
  for (;;) {
    const std::int64_t iv = interval_.load();
    if (!src_.clock->SleepFor(iv > 0 ? std::chrono::seconds(iv) : kIdleLook, stop)) return;
    // The interval is read again after waking, so setting it to 0 during a sleep skips that
    // refresh.
    if (interval_.load() > 0) (void)Refresh();  // the result is cached for the callers
  }
}

// ---- the process's detection ------------------------------------------------------------------

Detection& Default() {
  static Detection* d = new Detection();  // never destroyed: threads may read it while the process exits
  return *d;
}
// The free functions all forward to the one process-wide Detection from Default.
bool SetRules(const json::Value& section) { return Default().SetRulesJSON(section); }
void SetInterval(std::int64_t seconds) { Default().SetInterval(seconds); }
std::map<std::string, std::string> GamePaths() { return Default().GamePaths(); }
Info Scan() { return Default().Scan(); }
Info Cached(std::chrono::nanoseconds maxAge) { return Default().Cached(maxAge); }
Info Refresh() { return Default().Refresh(); }
void StartPeriodic(const Context& ctx) { Default().StartPeriodic(ctx); }

}  // namespace ov::diskless
