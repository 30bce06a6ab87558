#include "diskless/diskless.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "base/json.h"
#include "peversion/pe_fixture.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::diskless {
namespace {

using platform::process::Entry;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

constexpr const char* kUninstall = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

// A machine: a registry fixture in the platform folder, a process list, executables on D:, fake
// folder times.
class Machine {
 public:
  // The drive map sends D: to the temp folder. An empty HKLM is written so that every scan finds a
  // registry file even when a test adds no entries.
  Machine() {
    WriteAll(tmp_.Join("drives.json"), R"({"D": ")" + tmp_.Path() + R"("})");
    registry(json::Object());
  }

  // The whole file is rewritten each time, so the last call decides the tree.
  void registry(const json::Object& hklm) {
    WriteAll(tmp_.Join("registry.json"), json::Write(json::Object{{"HKLM", hklm}}));
  }
  // HKLM with uninstall entries (name → values) and services.
  void entries(const json::Object& uninstall, const json::Object& services = {}) {
    // The nesting spells out the uninstall key path and the services key path one level at a time;
    // entries not given are left empty.
    json::Object hklm;
    hklm["SOFTWARE"] = json::Object{
        {"Microsoft",
         json::Object{{"Windows", json::Object{{"CurrentVersion", json::Object{{"Uninstall", uninstall}}}}}}}};
    hklm["SYSTEM"] = json::Object{{"CurrentControlSet", json::Object{{"Services", services}}}};
    registry(hklm);
  }
  // ms and ls are the two halves of the file version, each split into high and low 16-bit words:
  // ms 0x00080005 with ls 0 reads as 8.5.0.0.
  void program(const std::string& name, std::uint32_t ms, std::uint32_t ls) {
    testpe::PeOptions o;
    o.ms = ms;
    o.ls = ls;
    WriteAll(tmp_.Join(name), testpe::BuildPe(o));
  }

  Sources sources() {
    Sources s;
    s.processes = [this]() -> Result<std::vector<Entry>> {
      // Each scan lists processes once, so this count stands for the number of scans. The count is
      // atomic because the periodic loop calls it from its own thread.
      ++scans;
      return procs;
    };
    s.exePath = [this](std::uint32_t pid) -> Result<std::string> {
      const auto it = exes.find(pid);
      if (it == exes.end()) return Fail("gone");
      return it->second;
    };
    s.stat = [this](std::string_view path) -> Result<platform::filetime::Info> {
      const auto it = folders.find(std::string(path));
      // An unknown folder fails with the NotFound kind, the way a missing path would.
      if (it == folders.end()) return Fail("no such folder", ErrKind::NotFound);
      return it->second;
    };
    s.clock = &clock;
    return s;
  }

  TempDir tmp_;
  ScopedEnv env_{"OV_PLATFORM_DIR", tmp_.Path()};
  FakeClock clock{std::chrono::system_clock::from_time_t(1767225600)};  // 2026-01-01
  std::vector<Entry> procs;
  std::map<std::uint32_t, std::string> exes;
  std::map<std::string, platform::filetime::Info> folders;
  std::atomic<int> scans{0};
};

// Evidence kinds with their weights, kept in evidence order, so one comparison checks both which
// evidence was found and how it was ranked.
std::vector<std::string> kinds(const Info& info) {
  std::vector<std::string> out;
  for (const Evidence& e : info.evidence) out.push_back(e.kind + ":" + std::to_string(e.weight));
  return out;
}

TEST(Diskless, RegistryEntryAndProcessOfOneProductReachFullConfidence) {
  Machine m;
  m.program("yxgserver.exe", 0x00080005, 0x00000000);
  m.entries(json::Object{{"YunUpdate", json::Object{{"DisplayName", "云更新服务端"},
                                                    {"Publisher", "Some Maker"},
                                                    {"DisplayIcon", "\"D:\\yxgserver.exe\",0"},
                                                    {"InstallDate", "20210315"}}}});
  m.procs = {{100, "explorer.exe"}, {200, "yunupdate.exe"}};
  m.exes = {{200, "D:\\yunupdate.exe"}};
  Detection d(m.sources());
  const Info info = d.Scan();
  EXPECT_EQ(info.vendor, "云更新");
  // The registry's 70 and the process's 35 add up past 100, and the confidence reads 100. The
  // version evidence carries weight 0.
  EXPECT_EQ(info.confidence, 100);
  EXPECT_EQ(info.version, "8.5.0.0");
  EXPECT_EQ(info.installedOn, "2021-03-15");
  EXPECT_EQ(info.rulesVer, "4");
  EXPECT_EQ(kinds(info), (std::vector<std::string>{"version:0", "registry:70", "process:35"}));
  EXPECT_EQ(info.evidence[0].value, "8.5.0.0 ← 文件版本 D:\\yxgserver.exe｜安装于 2021-03-15（注册表 InstallDate）");
  EXPECT_EQ(info.evidence[1].value, "云更新服务端 Some Maker  \"D:\\yxgserver.exe\",0");
  EXPECT_TRUE(
      json::Write(info.ToJSON())
          .starts_with(
              R"({"vendor":"云更新","version":"8.5.0.0","installed_on":"2021-03-15","confidence":100,"rules_ver":"4","evidence":[{"kind":"version",)"));
}

// The ImagePath points to a file that does not exist, so no version is found. With no install
// date, installed_on is left out of the JSON.
TEST(Diskless, OnlyAServiceGivesThirtyFiveAndNoSummary) {
  Machine m;
  m.entries({}, json::Object{{"RichDiskSvc", json::Object{{"ImagePath", "C:\\missing\\rdsvc.exe -k"}}},
                             {"Empty", json::Object{}}});
  Detection d(m.sources());
  const Info info = d.Scan();
  EXPECT_EQ(info.vendor, "锐起无盘");
  EXPECT_EQ(info.confidence, 35);
  EXPECT_EQ(info.version, "");
  EXPECT_EQ(kinds(info), (std::vector<std::string>{"service:35"}));
  EXPECT_EQ(info.evidence[0].value, "RichDiskSvc  C:\\missing\\rdsvc.exe -k");
  EXPECT_FALSE(info.ToJSON().contains("installed_on"));
}

TEST(Diskless, EqualScoresGoToTheEarlierRuleUnlessTheOtherHasMoreEvidence) {
  Machine m;
  // Match is fed candidates directly, so these cases skip the fake machine's sources.
  Detection d(m.sources());
  // One service of each: the first rule wins.
  std::vector<Candidate> one = {{"process", "netzone.exe", "netzone.exe", "", "", "", ""},
                                {"service", "shunwang svc", "svc", "", "", "", ""}};
  EXPECT_EQ(d.Match(one).vendor, "网维大师");
  // 70 from one registry entry against 35 + 35 from two: the two entries win the tie.
  std::vector<Candidate> two = {{"registry", "icafe8 manager", "icafe8 manager", "", "", "", ""},
                                {"process", "netzone.exe", "netzone.exe", "", "", "", ""},
                                {"service", "netzone svc", "netzone svc", "", "", "", ""}};
  EXPECT_EQ(d.Match(two).vendor, "网众无盘");
  // The same candidate text of the same kind counts once.
  std::vector<Candidate> twice = {{"process", "eyoo.exe", "eyoo.exe", "", "", "", ""},
                                  {"process", "eyoo.exe", "eyoo.exe", "", "", "", ""}};
  // Two identical process candidates score 35, not 70.
  EXPECT_EQ(d.Match(twice).confidence, 35);
  // With no candidates the JSON has only the four base members, with no evidence and no
  // installed_on.
  EXPECT_EQ(d.Match({}).ToJSON(),
            (json::Object{{"vendor", ""}, {"version", ""}, {"confidence", 0}, {"rules_ver", "4"}}));
}

TEST(Diskless, VersionChoice) {
  struct Case {
    const char* what;
    const char* label;
    const char* displayVersion;
    std::uint32_t fileMs, fileLs;
    const char* version;
    const char* source;
  };
  const Case cases[] = {
      {"placeholder DisplayVersion, the file's version wins", "YunUpdate", "1.0.0.0", 0x00030002, 0x00010005, "3.2.1.5",
       "文件版本 D:\\app.exe"},
      {"version in the label ahead of DisplayVersion", "YunUpdate Server 8.5", "9.9", 0x00030002, 0, "8.5",
       "产品名「YunUpdate Server 8.5」"},
      {"v before the number", "YunUpdate Serverv8.5", "9.9", 0, 0, "9.9", "注册表 DisplayVersion"},
      {"v as its own word", "YunUpdate v8.5", "9.9", 0, 0, "8.5", "产品名「YunUpdate v8.5」"},
      {"V as its own word", "YunUpdate V8.5.1", "9.9", 0, 0, "8.5.1", "产品名「YunUpdate V8.5.1」"},
      {"a placeholder in the label is passed over", "YunUpdate 1.0.0 build 7.2", "", 0, 0, "7.2",
       "产品名「YunUpdate 1.0.0 build 7.2」"},
      {"DisplayVersion cleaned", "YunUpdate", "  v2.5   beta ", 0, 0, "2.5 beta", "注册表 DisplayVersion"},
      {"nothing", "YunUpdate", "0.0.0.0", 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    Machine m;
    // A file is written only when the case gives a nonzero version, so the cases without one fall
    // back to the label or to DisplayVersion. UninstallString points at D:\app.exe, which is how
    // the file is found.
    if (c.fileMs != 0 || c.fileLs != 0) m.program("app.exe", c.fileMs, c.fileLs);
    m.entries(json::Object{{"A", json::Object{{"DisplayName", c.label},
                                              {"DisplayVersion", c.displayVersion},
                                              {"UninstallString", "D:\\app.exe /x"}}}});
    const Info info = Detection(m.sources()).Scan();
    EXPECT_EQ(info.version, c.version) << c.what;
    // The version evidence is checked only when a version is expected; it comes first in the list.
    if (*c.version != 0) {
      EXPECT_EQ(info.evidence.front().value, std::string(c.version) + " ← " + c.source) << c.what;
    }
  }
}

TEST(Diskless, HigherVersionOfTheSameRankWins) {
  Machine m;
  Detection d(m.sources());
  const std::vector<Candidate> c = {{"registry", "yunupdate a", "a", "2.10", "", "", ""},
                                    {"registry", "yunupdate b", "b", "2.9.9", "", "", ""},
                                    {"registry", "yunupdate c", "c", "2.10.0", "", "", ""}};
  // Parts compare as numbers, so 2.10 beats 2.9.9 because 10 > 9. 2.10.0 only ties 2.10, so the
  // earlier candidate keeps its place.
  EXPECT_EQ(d.Match(c).version, "2.10");  // 2.10.0 is not higher than 2.10
}

TEST(Diskless, InstallDateFromTheRegistryOrTheFolder) {
  struct Case {
    const char* what;
    const char* installDate;
    std::optional<std::time_t> folderCreated;
    bool isDir;
    const char* expected;
  };
  const std::time_t day2019 = 1562112000;  // 2019-07-03 00:00 UTC
  const std::time_t day2004 = 1100000000;  // 2004-11-09
  // Three days after the fake clock's starting time, so it counts as a date in the future.
  const std::time_t future = 1767225600 + 3 * 86400;
  const Case cases[] = {
      {"registry date wins", "2019-07-03", day2019 + 86400 * 30, true, "2019-07-03"},
      {"bad registry date, folder time", "2019/7/3", day2019 + 43200, true, "2019-07-03"},
      {"no birth time", "", std::nullopt, true, ""},
      {"folder time in 2004", "", day2004, true, ""},
      {"folder time in the future", "", future, true, ""},
      {"a file, not a folder", "", day2019, false, ""},
  };
  for (const Case& c : cases) {
    Machine m;
    // Each case runs with the local zone set to UTC, so a folder time turns into the same calendar
    // day as the registry date. In the second case, day2019 + 43200 is noon of that day.
    const testutil::LocalZone utc("UTC0");
    // The key must match InstallLocation exactly for the folder's time to be found.
    m.folders["D:\\yun"] = {c.isDir, c.folderCreated
                                         ? std::optional(std::chrono::system_clock::from_time_t(*c.folderCreated))
                                         : std::nullopt};
    m.entries(json::Object{
        {"A",
         json::Object{{"DisplayName", "YunUpdate"}, {"InstallLocation", "D:\\yun"}, {"InstallDate", c.installDate}}}});
    const Info info = Detection(m.sources()).Scan();
    EXPECT_EQ(info.installedOn, c.expected) << c.what;
  }
}

TEST(Diskless, NormalizeDateTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"2019/7/3", ""},
      {"2019/07/03", "2019-07-03"},
      {"2019-07-03", "2019-07-03"},
      {"20190703", "2019-07-03"},
      {" 2019.07.03 ", "2019-07-03"},
      {"20040703", ""},
      {"20270101", "2027-01-01"},
      {"20280101", ""},
      {"20191301", ""},
      {"20190100", ""},
      {"2019073a", ""},
      {"", ""},
  };
  // With 2026 as the current year, 20270101 is still accepted and 20280101 is not. Month 13, day
  // 00, a letter among the digits and single-digit parts between slashes are all rejected.
  for (const auto& [in, out] : cases) EXPECT_EQ(NormalizeDate(in, 2026), out) << in;
}

TEST(Diskless, VersionHelpersTables) {
  const std::pair<const char*, bool> placeholders[] = {
      {"", true},     {"1.0.0", true}, {"0.0.0.0", true}, {"1.0.0.0", true}, {"2.0.0", false},
      {"1.0", false}, {"1", false},    {"1.0.1", false},  {"1.0.x", false},  {"1.0.0.0.0", true},
  };
  // Per this table, a placeholder is empty or is 0 or 1 followed by zeros in at least three parts.
  // "1.0" has only two parts and is not one.
  for (const auto& [v, p] : placeholders) EXPECT_EQ(IsPlaceholderVersion(v), p) << v;
  const std::pair<const char*, const char*> cleaned[] = {
      {" v1.2 ", "1.2"},
      {"vV1.2", "1.2"},
      {"Vv1.2", "v1.2"},
      {"1.2\t\t3", "1.2 3"},
      {"123456789012345678901234567890123456", "12345678901234567890123456789012"},
  };
  // Runs of whitespace collapse to one space, and the result is cut to 32 characters: the 36-digit
  // input keeps only its first 32.
  for (const auto& [in, out] : cleaned) EXPECT_EQ(CleanVersion(in), out) << in;
  const std::pair<const char*, const char*> exes[] = {
      {"\"C:\\Program Files\\Yun\\yun.exe\" -s", "C:\\Program Files\\Yun\\yun.exe"},
      {"C:\\A\\B.EXE,0", "C:\\A\\B.EXE"},
      {"\\\\server\\share\\x.exe", "\\\\server\\share\\x.exe"},
      {"system32\\drivers\\x.exe", ""},
      {"C:\\x.sys", ""},
      {"a.exe", ""},
      {"C:\\Yun\\uninst.exe", ""},
      {"C:\\Yun\\Setup64.exe", ""},
      {"C:\\Yun\\installer.exe", ""},
      {"C:\\Yun\\yun_uninstall_helper.exe", ""},
  };
  // Per this table, quotes and arguments are removed and a trailing icon index is cut. A relative
  // path, a file that is not an .exe, or a name that looks like an installer or uninstaller gives
  // an empty string.
  for (const auto& [in, out] : exes) EXPECT_EQ(FirstExe(in), out) << in;
  // ExePathIn keeps the uninstaller that FirstExe refuses.
  EXPECT_EQ(ExePathIn("C:\\Yun\\uninst.exe"), "C:\\Yun\\uninst.exe");
  EXPECT_EQ(CompareVersions("2.10", "2.9"), 1);
  // A part that is not a number counts as 0, so 2.x equals 2.0.
  EXPECT_EQ(CompareVersions("2.x", "2.0"), 0);
  // A part of more than 18 digits counts as 0, whatever its digits (and without overflowing).
  EXPECT_EQ(CompareVersions("1.99999999999999999999", "1.0"), 0);
  EXPECT_EQ(CompareVersions("1.99999999999999999999", "1.1"), -1);
}

TEST(Diskless, WrongRegistryValueTypesReadAsEmpty) {
  Machine m;
  m.entries(json::Object{{"A", json::Object{{"DisplayName", 12}, {"Publisher", "YunUpdate"}}},
                         {"B", json::Object{{"DisplayName", "YunUpdate"},
                                            {"DisplayVersion", json::Array{"2.5"}},
                                            {"InstallDate", 20190703}}}},
            json::Object{{"S", json::Object{{"ImagePath", true}, {"DisplayName", json::Object{}}}}});
  const Info info = Detection(m.sources()).Scan();
  EXPECT_EQ(info.vendor, "云更新");
  // Values of the wrong type read as empty: the array DisplayVersion gives no version, the numeric
  // InstallDate no date, and service S adds no evidence.
  EXPECT_EQ(kinds(info), (std::vector<std::string>{"registry:70"}));
  EXPECT_EQ(info.version, "");
  // A tree that does not parse contributes nothing and fails nothing.
  WriteAll(m.tmp_.Join("registry.json"), "{not json");
  m.procs = {{7, "eyoo.exe"}};
  EXPECT_EQ(Detection(m.sources()).Scan().vendor, "易乐游");
}

TEST(Diskless, CenterRules) {
  Machine m;
  m.procs = {{1, "yunupdate.exe"}, {2, "mygame-server.exe"}};
  Detection d(m.sources());
  EXPECT_FALSE(d.SetRules(std::nullopt));
  EXPECT_FALSE(d.SetRules(PolicyCfg{"", {{"X", {"mygame"}, ""}}, 0}));  // empty rev never applies
  // Rules without keywords are ignored, and their rev is not recorded.
  EXPECT_FALSE(d.SetRules(PolicyCfg{"r1", {{"X", {" ", ""}, "g"}, {" ", {"mygame"}, ""}}, 0}));
  // Vendor, keywords and game path are trimmed, and keywords match regardless of case: " MyGame "
  // finds mygame-server.exe. Both rules name the same vendor, and GamePaths keeps the second one's
  // path.
  EXPECT_TRUE(
      d.SetRules(PolicyCfg{"r1", {{" 我的无盘 ", {" MyGame "}, " Games "}, {"我的无盘", {"nothing"}, "Other"}}, 0}));
  EXPECT_FALSE(d.SetRules(PolicyCfg{"r1", {{"Y", {"y"}, ""}}, 0}));  // the same rev again
  const Info info = d.Scan();
  EXPECT_EQ(info.vendor, "我的无盘");  // the built-in 云更新 rule is gone
  // The applied rules add "+c" and their rev to the built-in rules version.
  EXPECT_EQ(info.rulesVer, "4+cr1");
  EXPECT_EQ(d.GamePaths(), (std::map<std::string, std::string>{{"我的无盘", "Other"}}));
  // A section that does not decode changes nothing.
  EXPECT_FALSE(d.SetRulesJSON(json::Object{{"rev", "r2"}, {"rules", "yes"}}));
  EXPECT_EQ(d.Scan().rulesVer, "4+cr1");
  EXPECT_TRUE(d.SetRulesJSON(json::Object{
      {"rev", "r3"},
      {"rules", json::Array{json::Object{{"vendor", "云更新"}, {"keywords", json::Array{"YUNUPDATE"}}}}}}));
  EXPECT_EQ(d.Scan().vendor, "云更新");
  // A rule given without a game path leaves GamePaths empty.
  EXPECT_TRUE(d.GamePaths().empty());
}

TEST(Diskless, CachedScansOnlyWhenOlderThanTheAge) {
  Machine m;
  Detection d(m.sources());
  (void)d.Cached(std::chrono::minutes(5));  // the first call scans
  (void)d.Cached(std::chrono::minutes(5));
  // The second call is within five minutes of the first scan, so it reuses the cached result.
  EXPECT_EQ(m.scans, 1);
  m.clock.Advance(std::chrono::minutes(6));
  (void)d.Cached(std::chrono::hours(6));
  // The age is chosen per call: after six minutes the result is still younger than six hours.
  EXPECT_EQ(m.scans, 1);
  (void)d.Cached(std::chrono::minutes(5));
  EXPECT_EQ(m.scans, 2);
  (void)d.Refresh();
  // Refresh scans whatever the age.
  EXPECT_EQ(m.scans, 3);
}

// A fake clock that counts the waits begun, so a test knows the loop has parked again.
class CountingClock final : public Clock {
 public:
  // Forwards time to the wrapped FakeClock and counts each wait before delegating it. Parked waits
  // until a given wait has begun and the fake clock holds exactly one sleeper.
  explicit CountingClock(FakeClock& fake) : fake_(fake) {}
  WallTime Now() const override { return fake_.Now(); }
  SteadyTime Steady() const override { return fake_.Steady(); }
  bool SleepFor(Duration d, std::stop_token stop) override {
    ++waits;
    return fake_.SleepFor(d, std::move(stop));
  }
  // Waits until the n-th wait has begun and is parked.
  bool Parked(int n) const {
    return testutil::WaitUntil([&] { return waits.load() == n && fake_.Sleepers() == 1; });
  }
  std::atomic<int> waits{0};

 private:
  FakeClock& fake_;
};

TEST(Diskless, PeriodicRescanFollowsTheInterval) {
  Machine m;
  CountingClock clock(m.clock);
  Sources s = m.sources();
  s.clock = &clock;
  Detection d(s);
  std::stop_source stop;
  d.StartPeriodic(Context(stop.get_token()));
  ASSERT_TRUE(clock.Parked(1));
  // With interval 0 the loop wakes after 60 seconds only to read the interval, and then waits
  // again without scanning.
  m.clock.Advance(std::chrono::seconds(60));  // interval 0: it only looks
  ASSERT_TRUE(clock.Parked(2));
  EXPECT_EQ(m.scans, 0);
  d.SetInterval(300);
  m.clock.Advance(std::chrono::seconds(60));  // the next look finds the interval: a rescan, then 5 minutes
  ASSERT_TRUE(clock.Parked(3));
  EXPECT_EQ(m.scans, 1);
  m.clock.Advance(std::chrono::seconds(299));
  // One second short of the 300 seconds, no new wait has begun, so the loop is still sleeping.
  EXPECT_EQ(clock.waits, 3);
  m.clock.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(clock.Parked(4));
  EXPECT_EQ(m.scans, 2);
  d.SetInterval(-5);
  // A negative interval is stored as 0.
  EXPECT_EQ(d.Interval(), 0);
  stop.request_stop();
}

}  // namespace
}  // namespace ov::diskless

namespace ov::diskless {
namespace {

// Callers on several threads: the cache, rescans and rule changes meet under the scan mutex and the
// rules lock.
TEST(Diskless, CallersOnManyThreads) {
  Machine m;
  m.procs = {{1, "yunupdate.exe"}};
  Detection d(m.sources());
  std::stop_source stop;
  d.StartPeriodic(Context(stop.get_token()));
  d.SetInterval(1);
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // Each rev is new, so each call applies. Every set names the same vendor, so the final
        // result does not depend on how the threads interleave.
        if (t == 0) (void)d.SetRules(PolicyCfg{"r" + std::to_string(i), {{"云更新", {"yunupdate"}, "g"}}, 0});
        if (t == 1) (void)d.Refresh();
        if (t == 2) (void)d.Cached(std::chrono::minutes(5));
        if (t == 3) {
          (void)d.GamePaths();
          // Moving the clock makes some Cached calls rescan and wakes the loop, whose interval is
          // one second.
          m.clock.Advance(std::chrono::seconds(1));
        }
      }
    });
  }
  for (std::thread& c : callers) c.join();
  // An hour-old limit allows a cached result, yet after all the rule changes it must still name
  // the vendor that every rule set gives.
  EXPECT_EQ(d.Cached(std::chrono::hours(1)).vendor, "云更新");
  stop.request_stop();
}

}  // namespace
}  // namespace ov::diskless
