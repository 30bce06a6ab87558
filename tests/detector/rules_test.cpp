// Rule sets, the file and process passes, the quiet gate and the undo of refused events.
#include <thread>

#include "detector/fixture.h"
#include "testutil/wait.h"

namespace ov::detector::test {
namespace {

using std::chrono::minutes;

TEST(DetectorRules, NormalisationDropsWhatCannotBeUsedAndCleansTheRest) {
  Machine m;
  auto w = m.watcher();
  Rule noName = rule(1, "file", {"C:\\x"});
  noName.name.clear();
  Rule disk = rule(9, "disk", {" d: ", "ab", "1", "e", "F:", " :"}, -3);
  disk.excludes = {"e:", "", "zz"};
  disk.minFreeGb = -1;
  const std::vector<Rule> rules = {
      noName,
      rule(0, "file", {"C:\\x"}),
      rule(2, "registry", {"x"}),
      rule(3, "file", {}),
      rule(4, "dir", {"  ", "D:\\ok"}),
      rule(5, "proc", {" ", ""}),
      rule(6, "file", {" C:/games//a/./b/../c\\ ", "D:\\second"}, 0),
      rule(7, "proc", {" Game.EXE ", "", "tool.exe"}),
      rule(8, "dir", {"D:\\"}),
      disk,
  };
  ASSERT_TRUE(w->SetRules(cfg("r1", rules)));
  // What stays is seen through the events: file 6 exists under its cleaned path.
  m.paths = {"C:\\games\\a\\c"};
  m.procs = {{10, "game.exe"}};
  w->ScanOnce();
  const auto calls = m.takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 2u);
  EXPECT_EQ(
      json::Write(calls[0][0].ToJSON()),
      R"({"rule_id":6,"rule":"r6","type":"file","detail":"文件存在：C:\\games\\a\\c","quiet_min":10,"data":{"name":"C:\\games\\a\\c"}})");
  EXPECT_EQ(
      json::Write(calls[0][1].ToJSON()),
      R"({"rule_id":7,"rule":"r7","type":"proc","detail":"进程存在：game.exe（PID 10）","quiet_min":10,"data":{"name":"game.exe","pids":[10]}})");
  EXPECT_EQ(DiskLetters(disk.targets), (std::vector<std::string>{"D", "E", "F"}));
  EXPECT_EQ(DiskLetters(disk.excludes), (std::vector<std::string>{"E"}));
}

// The data member: left out when absent (a client PC's event may come without one), kept as given
// otherwise, even when empty.
TEST(DetectorEvent, DataIsLeftOutOnlyWhenAbsent) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", ""},
      {"{}", R"(,"data":{})"},
      {R"({"name":"C:\\x"})", R"(,"data":{"name":"C:\\x"})"},
  };
  for (const auto& [data, member] : cases) {
    const Event e{1, "r", "file", "d", 10, json::Parse(data).value()};
    EXPECT_EQ(json::Write(e.ToJSON()),
              std::string(R"({"rule_id":1,"rule":"r","type":"file","detail":"d","quiet_min":10)") + member + "}")
        << data;
  }
}

TEST(DetectorRules, CleanWindowsPathTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\a\\b\\", "C:\\a\\b"},
      {"C:/a//b", "C:\\a\\b"},
      {"C:\\a\\.\\b\\..\\c", "C:\\a\\c"},
      {"C:\\..\\a", "C:\\a"},
      {"C:\\", "C:\\"},
      {"c:", "c:."},
      {"a\\..\\..\\b", "..\\b"},
      {"\\\\srv\\share\\x\\", "\\\\srv\\share\\x"},
      {"D:\\games\\", "D:\\games"},
      {"", "."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(CleanWindowsPath(in), out) << in;
}

TEST(DetectorRules, RevisionGate) {
  Machine m;
  auto w = m.watcher();
  m.paths = {"C:\\x"};
  EXPECT_FALSE(w->SetRules(std::nullopt));
  EXPECT_FALSE(w->SetRules(cfg("", {rule(1, "file", {"C:\\x"})})));  // an empty rev never applies
  w->ScanOnce();
  EXPECT_TRUE(m.takeCalls().empty());
  // A set whose rules are all invalid applies: no rules, its rev recorded.
  EXPECT_TRUE(w->SetRules(cfg("a", {rule(0, "file", {"C:\\x"})})));
  EXPECT_FALSE(w->SetRules(cfg("a", {rule(1, "file", {"C:\\x"})})));
  w->ScanOnce();
  EXPECT_TRUE(m.takeCalls().empty());
  // A section that does not decode is refused with a warning and changes nothing.
  EXPECT_FALSE(w->SetRulesJSON(json::Object{{"rev", "b"}, {"rules", json::Array{json::Object{{"id", "one"}}}}}));
  EXPECT_EQ(testutil::LogEntries("目录文件进程监测规则格式有误").size(), 1u);
  EXPECT_TRUE(w->SetRulesJSON(json::Object{
      {"rev", "b"},
      {"rules",
       json::Array{json::Object{{"id", 1}, {"name", "n"}, {"type", "file"}, {"targets", json::Array{"C:\\x"}}}}}}));
  w->ScanOnce();
  EXPECT_EQ(m.takeDetails(), std::vector<std::string>{"文件存在：C:\\x"});
}

TEST(DetectorRules, FileRuleRepeatsEveryQuietPeriodWhileThePathExists) {
  Machine m;
  auto w = m.watcher();
  m.paths = {"D:\\games"};
  ASSERT_TRUE(w->SetRules(cfg("1", {rule(1, "file", {"D:\\games"}, 0)})));
  w->ScanOnce();
  EXPECT_EQ(m.takeDetails(), std::vector<std::string>{"文件存在：D:\\games"});
  m.clock.Advance(minutes(9));
  w->ScanOnce();
  EXPECT_TRUE(m.takeCalls().empty());
  m.clock.Advance(minutes(1));
  w->ScanOnce();
  EXPECT_EQ(m.takeCalls().size(), 1u);
  m.paths.clear();
  m.clock.Advance(minutes(20));
  w->ScanOnce();
  EXPECT_TRUE(m.takeCalls().empty());
}

TEST(DetectorRules, ProcessRuleReportsChangedSetsOfIds) {
  Machine m;
  auto w = m.watcher();
  for (std::uint32_t pid : {70u, 11u, 30u, 40u, 50u, 60u, 20u}) m.procs.push_back({pid, "game.exe"});
  m.procs.push_back({5, "other.exe"});
  ASSERT_TRUE(w->SetRules(cfg("1", {rule(3, "proc", {"Game.EXE"})})));
  w->ScanOnce();
  auto calls = m.takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0].detail, "进程存在：game.exe（PID 70、11、30、40、50 等 7 个）");
  EXPECT_EQ(json::Write(calls[0][0].data), R"({"name":"game.exe","pids":[70,11,30,40,50,60,20]})");
  // The same set again, even after the quiet period: nothing.
  m.clock.Advance(minutes(11));
  w->ScanOnce();
  EXPECT_TRUE(m.takeCalls().empty());
  // It restarts with new ids inside the quiet period: raised once the period has passed.
  m.procs = {{81, "game.exe"}, {80, "game.exe"}};
  w->ScanOnce();
  EXPECT_EQ(m.takeDetails(), std::vector<std::string>{"进程存在：game.exe（PID 81、80）"});
  m.procs = {{90, "game.exe"}};
  m.clock.Advance(minutes(5));
  w->ScanOnce();
  EXPECT_TRUE(m.takeCalls().empty());
  m.clock.Advance(minutes(5));
  w->ScanOnce();
  EXPECT_EQ(m.takeDetails(), std::vector<std::string>{"进程存在：game.exe（PID 90）"});
  // It ends: nothing.
  m.procs.clear();
  m.clock.Advance(minutes(30));
  w->ScanOnce();
  EXPECT_TRUE(m.takeCalls().empty());
  // An unreadable list is logged and skips the process rules only.
  m.procsFail = true;
  w->ScanOnce();
  EXPECT_EQ(testutil::LogEntries("进程枚举失败").size(), 1u);
}

TEST(DetectorRules, RefusedEventsAreRaisedAgainAtTheNextPass) {
  Machine m;
  auto w = m.watcher();
  m.paths = {"C:\\x"};
  m.procs = {{7, "game.exe"}};
  ASSERT_TRUE(w->SetRules(cfg("1", {rule(1, "file", {"C:\\x"}), rule(2, "proc", {"game.exe"})})));
  m.refuse = true;
  w->ScanOnce();
  EXPECT_EQ(m.takeCalls().size(), 1u);
  EXPECT_EQ(testutil::LogEntries("监测事件上报失败，稍后重试"),
            std::vector<std::string>{"[WARN] 监测事件上报失败，稍后重试 err=尚未连接中心 n=2"});
  m.refuse = false;
  w->ScanOnce();
  EXPECT_EQ(m.takeDetails(), (std::vector<std::string>{"文件存在：C:\\x", "进程存在：game.exe（PID 7）"}));
  // A refused changed set puts the older signature back: the old set alone is not new again.
  m.procs = {{8, "game.exe"}};
  m.clock.Advance(minutes(10));
  m.refuse = true;
  m.paths.clear();
  w->ScanOnce();
  m.refuse = false;
  m.procs = {{7, "game.exe"}};
  w->ScanOnce();
  EXPECT_EQ(m.takeCalls().size(), 1u);  // only the refused call
}

TEST(DetectorRules, ARuleRemovedDuringTheSendDoesNotGetItsSignatureBack) {
  Machine m;
  auto w = m.watcher();
  m.procs = {{7, "game.exe"}};
  ASSERT_TRUE(w->SetRules(cfg("1", {rule(2, "proc", {"game.exe"})})));
  m.block = true;
  std::thread pass([&] { w->ScanOnce(); });
  {
    std::unique_lock lock(m.mu);
    ASSERT_TRUE(m.cv.wait_for(lock, testutil::kWaitLimit, [&] { return m.blocked; }));
  }
  ASSERT_TRUE(w->SetRules(cfg("2", {})));  // the rule leaves while its event is on the way
  {
    const std::lock_guard lock(m.mu);
    m.block = false;
  }
  m.cv.notify_all();
  pass.join();
  m.takeCalls();
  // The rule comes back: the process is new to it.
  ASSERT_TRUE(w->SetRules(cfg("3", {rule(2, "proc", {"game.exe"}, 1)})));
  m.clock.Advance(minutes(10));
  w->ScanOnce();
  EXPECT_EQ(m.takeDetails(), std::vector<std::string>{"进程存在：game.exe（PID 7）"});
}

TEST(DetectorRules, QuietStampsArePrunedPastTheLimit) {
  Machine m;
  auto w = m.watcher();
  m.paths = {"C:\\x"};
  std::vector<Rule> many;
  for (int i = 1; i <= 1024; ++i) many.push_back(rule(i, "file", {"C:\\x"}));
  ASSERT_TRUE(w->SetRules(cfg("a", many)));
  w->ScanOnce();
  EXPECT_EQ(w->QuietKeys(), 1024u);
  m.clock.Advance(std::chrono::hours(25));
  ASSERT_TRUE(w->SetRules(cfg("b", {rule(5000, "file", {"C:\\x"})})));  // stamps survive a rule change
  EXPECT_EQ(w->QuietKeys(), 1024u);
  w->ScanOnce();  // the 1025th stamp: the ones older than a day go
  EXPECT_EQ(w->QuietKeys(), 1u);
}

TEST(DetectorRules, AnUnexpectedFailureInAPassIsCaughtAndLogged) {
  Machine m;
  System s = m.system();
  s.exists = [](const std::string&) -> bool { throw std::runtime_error("stat exploded"); };
  Watcher w(s);
  ASSERT_TRUE(w.SetRules(cfg("1", {rule(1, "file", {"C:\\x"})})));
  w.ScanOnce();
  EXPECT_EQ(testutil::LogEntries("目录文件进程监测扫描异常"),
            std::vector<std::string>{"[WARN] 目录文件进程监测扫描异常（本轮跳过） panic=stat exploded"});
}

TEST(DetectorRules, RunWakesOnNewRulesAndEndsWithTheContext) {
  Machine m;
  auto w = m.watcher();
  m.paths = {"C:\\x"};
  std::stop_source stop;
  std::thread run([&] { w->Run(Context(stop.get_token()), std::chrono::seconds(15)); });
  EXPECT_TRUE(testutil::WaitUntil([&] { return w->Interval() == 15 && m.clock.Sleepers() == 3; }));
  ASSERT_TRUE(w->SetRules(cfg("1", {rule(1, "file", {"C:\\x"})})));  // wakes the pass at once
  EXPECT_TRUE(testutil::WaitUntil([&] {
    const std::lock_guard lock(m.mu);
    return !m.calls.empty();
  }));
  w->SetInterval(0);
  EXPECT_EQ(w->Interval(), 15);
  w->SetDiskInterval(-4);
  stop.request_stop();
  run.join();
}

}  // namespace
}  // namespace ov::detector::test
