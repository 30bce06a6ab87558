// Detection of the café's diskless-boot product: keyword rules over the installed-programs entries of
// the registry, the registered services and the running processes, scored per product, with the
// product's version, installation date, a confidence and the evidence. The center may replace the
// built-in rules and name each product's games folder.
//
// One Detection serves the process (Default(), never destroyed); the free functions below act on it.
// Tests and benchmarks make their own with fake sources.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/threadcheck.h"
#include "platform/filetime.h"
#include "platform/process.h"
#include "platform/registry.h"

namespace ov::diskless {

// A product rule of the center.
struct Rule {
  std::string vendor;
  std::vector<std::string> keywords;
  std::string gamePath;  // game_path
};
Result<void> FromJSON(const json::Value& v, Rule& out);

// The `diskless` section of the center's policy.
struct PolicyCfg {
  std::string rev;
  std::vector<Rule> rules;
  std::int64_t interval = 0;  // seconds; 0 or less: no periodic rescan
};
Result<void> FromJSON(const json::Value& v, PolicyCfg& out);

struct Evidence {
  std::string kind;  // "registry", "service", "process", or "version" for the summary entry
  std::string value;
  std::int64_t weight = 0;
};

// The detection result.
struct Info {
  std::string vendor;
  std::string version;
  std::string installedOn;  // installed_on, left out when empty
  std::int64_t confidence = 0;
  std::string rulesVer;            // rules_ver
  std::vector<Evidence> evidence;  // left out when empty

  json::Object ToJSON() const;
};

// One item of evidence before matching.
struct Candidate {
  std::string kind;  // "registry", "service" or "process"
  std::string text;  // what the keywords are searched in
  std::string label;
  std::string version;      // registry only
  std::string installDate;  // registry only
  std::string dir;          // registry only
  std::string exe;          // full path of an executable, or empty
};

// Where a scan looks. Empty members: the platform's registry, process snapshot, executable paths,
// file version resources and file times.
struct Sources {
  std::function<Result<platform::registry::Key>(std::string_view root, std::string_view path)> openKey;
  std::function<Result<std::vector<platform::process::Entry>>()> processes;
  std::function<Result<std::string>(std::uint32_t pid)> exePath;
  std::function<std::string(std::string_view path)> fileVersion;
  std::function<Result<platform::filetime::Info>(std::string_view path)> stat;
  Clock* clock = &Clock::Real();
};

// Any thread may call: scans are serialised by the scan lock (a caller of Cached waits for a scan in
// progress), the rules have a reader/writer lock of their own. The periodic rescan runs on a thread of
// its own, which the destructor stops and joins; the clock of the sources must outlive the detection.
class Detection {
 public:
  explicit Detection(Sources sources = {});
  ~Detection();
  Detection(const Detection&) = delete;
  Detection& operator=(const Detection&) = delete;

  // Applies a center rule set; true when it was applied (its rev differs from the one in force and at
  // least one rule is valid). nullopt: false.
  bool SetRules(const std::optional<PolicyCfg>& cfg);
  // The same from the raw section; a section that does not decode is logged and not applied.
  bool SetRulesJSON(const json::Value& section);
  // The periodic rescan's period; negative values are stored as 0.
  void SetInterval(std::int64_t seconds);
  std::int64_t Interval() const { return interval_.load(); }
  // vendor → games folder of the center rules in force.
  std::map<std::string, std::string> GamePaths() const;

  // Gathers and matches; an unexpected failure gives an Info with only rules_ver.
  Info Scan();
  // The cached result when it is at most maxAge old, else a new scan that is cached.
  Info Cached(std::chrono::nanoseconds maxAge);
  // A new scan, cached.
  Info Refresh();
  // Starts the periodic rescan on a thread of its own (once; it ends with the context or with this
  // object): every Interval seconds a Refresh, and while the interval is 0 a look every minute.
  void StartPeriodic(const Context& ctx);

  // The steps of a scan.
  std::vector<Candidate> Gather() const;
  Info Match(const std::vector<Candidate>& candidates) const;

 private:
  struct RuleInForce {
    std::string name;
    std::vector<std::string> keywords;
  };
  struct RuleSet {
    std::vector<RuleInForce> rules;
    std::string rev;
  };
  RuleSet rules() const;
  std::string rulesVer(const std::string& rev) const;
  Info scanLocked() OV_REQUIRES(scanMu_);
  void periodicLoop(const std::stop_token& stop);

  Sources src_;
  mutable std::shared_mutex rulesMu_;  // guards the three members below
  std::vector<RuleInForce> rules_;
  std::string rev_;
  std::map<std::string, std::string> gamePaths_;
  Mutex scanMu_;
  std::optional<Info> cached_ OV_GUARDED_BY(scanMu_);
  Clock::SteadyTime cachedAt_ OV_GUARDED_BY(scanMu_) = {};
  std::atomic<std::int64_t> interval_{0};
  std::once_flag periodicOnce_;
  std::jthread periodic_;
  std::optional<std::stop_callback<std::function<void()>>> ctxStop_;
};

// The process's detection.
Detection& Default();
bool SetRules(const json::Value& section);
void SetInterval(std::int64_t seconds);
std::map<std::string, std::string> GamePaths();
Info Scan();
Info Cached(std::chrono::nanoseconds maxAge);
Info Refresh();
void StartPeriodic(const Context& ctx);

// The rules' helpers, exposed for their tables.
std::string CleanVersion(std::string_view v);
bool IsPlaceholderVersion(std::string_view v);
// year-month-day of an 8-digit date (after removing "-", "/", "." and blanks) with a year from 2005
// to currentYear + 1; empty otherwise.
std::string NormalizeDate(std::string_view v, int currentYear);
// The first executable path in a text (see the rules), or empty.
std::string ExePathIn(std::string_view text);
// The first executable path of a text that is not an installer, or empty.
std::string FirstExe(std::string_view text);
// -1, 0 or 1 comparing dotted versions part by part as integers.
int CompareVersions(std::string_view a, std::string_view b);

}  // namespace ov::diskless
