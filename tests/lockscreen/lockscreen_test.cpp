/*
 * Tests the lock-screen process entry Main, with every outside effect injected through Deps: an
 * instant clock, a scripted config loader, a window runner that records its options instead of
 * drawing, a fake command channel and a log sink. ProcessTest binds each Deps hook to a fixture
 * field, so a test sets those fields, calls run and then checks the exit code, the recorded window
 * options, the states reported to the channel and the log lines. The session-lock and channel
 * tests use real files under a temporary data directory, and for the channel a real ipc::Handler.
 */
#include "lockscreen/lockscreen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <sstream>
#include <string>
#include <vector>

#include "ipc/ipc.h"
#include "testutil/instantclock.h"
#include "testutil/testutil.h"

namespace ov::lockscreen {
namespace {

using namespace std::chrono_literals;

using testutil::InstantClock;

// Answers scripted commands in order ("" once the script is used up) and records the reports.
struct FakeChannel final : Channel {
  // Consumed front first by Command, so a test scripts one poll per entry; an empty string in the
  // middle reads as a poll that found nothing.
  std::deque<std::string> commands;
  // Each State call becomes one "locked|via|message" or "unlocked|via|message" string, so a whole
  // run's reports compare in one expectation.
  std::vector<std::string> states;
  // Returned unchanged by Stats, so a test can swap it while a window's stats callback is still
  // held.
  json::Value stats = json::Object();
  std::string Command() override {
    if (commands.empty()) return "";
    std::string c = commands.front();
    commands.pop_front();
    return c;
  }
  void State(bool locked, const std::string& via, const std::string& message) override {
    states.push_back(std::string(locked ? "locked" : "unlocked") + "|" + via + "|" + message);
  }
  json::Value Stats() override { return stats; }
};

// Each test gets a config that is enabled, has 10 idle minutes and the password "pw". A test
// changes only the fields it needs before calling run.
class ProcessTest : public ::testing::Test {
 protected:
  ProcessTest() {
    cfg_.enabled = true;
    cfg_.idleMinutes = 10;
    cfg_.unlockPassword = "pw";
    d_.clock = &clock_;
    // Counts loads and turns the config off from load number disableAfterLoads_ onwards. For
    // example, with 3 the third load returns enabled false, which is the only way a plain run({})
    // leaves its waiting loop here.
    d_.loadConfig = [this]() -> Result<lock::Config> {
      ++loads_;
      if (disableAfterLoads_ > 0 && loads_ >= disableAfterLoads_) cfg_.enabled = false;
      return cfg_;
    };
    // Stands in for the window. It records the options, resets idle_ because typing counts as
    // input, runs onShown as a shown window would, then fails or returns the first of reasons_,
    // else "password". Every window in one run ends with the same reason.
    d_.runWindow = [this](const lockui::Options& o) -> Result<std::string> {
      windows_.push_back(o);
      idle_ = 0;  // typing the password is input
      if (o.onShown) o.onShown();
      if (windowFails_) return Fail(Error("创建窗口失败：no display"));
      return std::string(reasons_.empty() ? "password" : reasons_.front());
    };
    d_.idleSeconds = [this] { return idle_; };
    d_.channel = [this] { return channel_; };
    d_.restartSelf = [this]() -> Result<void> {
      ++restarts_;
      return {};
    };
    d_.log = [this](const std::string& line) { log_.push_back(line); };
    // Uses the real SessionLock, so a test that already holds one sees run treat itself as a
    // second process.
    d_.tryLock = [] { return Result<std::optional<SessionLock>>(SessionLock::TryAcquire()); };
    d_.heartbeat = false;
  }

  int run(std::vector<std::string> args) { return Main(args, out_, err_, d_); }

  testutil::TempDir dir_;
  // The data directory and DISPLAY are scoped to the test, so session-lock folders land in the
  // temporary directory under the key of display ":77".
  testutil::ScopedEnv data_{"OV_AGENT_DATA_DIR", dir_.Path()};
  testutil::ScopedEnv display_{"DISPLAY", ":77"};
  InstantClock clock_;
  lock::Config cfg_;
  int loads_ = 0, disableAfterLoads_ = 0, restarts_ = 0;
  std::int64_t idle_ = 0;
  bool windowFails_ = false;
  std::vector<std::string> reasons_;
  std::vector<lockui::Options> windows_;
  std::shared_ptr<FakeChannel> channel_ = std::make_shared<FakeChannel>();
  std::vector<std::string> log_;
  std::ostringstream out_, err_;
  // Built once in the constructor. Tests may replace a hook such as loadConfig before a later run,
  // and the hooks read fixture fields at call time.
  Deps d_;
};

// --once skips the idle wait and locks at once with via "manual". It returns 0 after one unlock,
// and the lock text and password come straight from the config.
TEST_F(ProcessTest, OnceLocksAtOnceAsManualAndEndsAfterTheUnlock) {
  cfg_.lockText = "暂停";
  EXPECT_EQ(run({"--once"}), 0);
  ASSERT_EQ(windows_.size(), 1u);
  EXPECT_EQ(windows_[0].lockText, "暂停");
  EXPECT_EQ(windows_[0].password, "pw");
  EXPECT_FALSE(windows_[0].selfTest);
  EXPECT_EQ(channel_->states, (std::vector<std::string>{"locked|manual|", "unlocked|password|"}));
  EXPECT_EQ(log_,
            (std::vector<std::string>{"锁屏开始 via=manual", "锁屏界面已覆盖桌面 via=manual", "已解锁 via=password"}));
}

// A self-test opens the window even though the config is disabled. It reports the lock as "idle"
// and the unlock with the window's own "selftest" reason.
TEST_F(ProcessTest, SelfTestRunsEvenWhenDisabledAndReportsIdle) {
  cfg_.enabled = false;
  reasons_ = {"selftest"};
  EXPECT_EQ(run({"-self-test"}), 0);
  ASSERT_EQ(windows_.size(), 1u);
  EXPECT_TRUE(windows_[0].selfTest);
  EXPECT_EQ(channel_->states, (std::vector<std::string>{"locked|idle|", "unlocked|selftest|"}));
}

// An unknown flag exits with 2 and prints usage text to err_ describing both --once and the
// self-test. A disabled config exits with 0 and a note on out_. A failing load exits with 1 and
// never opens a window.
TEST_F(ProcessTest, StartRefusals) {
  EXPECT_EQ(run({"--bogus"}), 2);
  EXPECT_NE(err_.str().find("立即锁屏（不等空闲）"), std::string::npos);
  EXPECT_NE(err_.str().find("自测：锁屏 8 秒后自动解锁"), std::string::npos);

  cfg_.enabled = false;
  EXPECT_EQ(run({}), 0);
  EXPECT_EQ(out_.str(), "锁屏未启用（配置里 enabled 为 false），不启动界面\n");

  d_.loadConfig = []() -> Result<lock::Config> { return Fail(Error("bad json")); };
  out_.str("");
  EXPECT_EQ(run({}), 1);
  EXPECT_EQ(out_.str(), "读取锁屏配置失败： bad json\n");
  EXPECT_TRUE(windows_.empty());
}

TEST_F(ProcessTest, IdleTimeLocksAtTheConfiguredMinutesOnly) {
  struct Case {
    std::int64_t idle;
    bool locks;
  };
  // idleMinutes 10 means 600 seconds. At 599 seconds no window opens, and at 600 the lock starts
  // with via "idle".
  for (const Case c : {Case{599, false}, Case{600, true}}) {
    windows_.clear();
    log_.clear();
    loads_ = 0;
    cfg_.enabled = true;
    idle_ = c.idle;
    // Loads are counted from zero again for each case, so the loop always ends on the third load
    // with the same closing log line.
    disableAfterLoads_ = 3;  // the lock screen is turned off a few seconds later
    EXPECT_EQ(run({}), 0);
    EXPECT_EQ(!windows_.empty(), c.locks) << c.idle;
    EXPECT_EQ(log_.back(), "锁屏已关闭，界面进程退出");
    if (c.locks) {
      EXPECT_EQ(log_.front(), "锁屏开始 via=idle");
    }
  }
}

TEST_F(ProcessTest, CommandsWhileWaitingAndDuringTheGrace) {
  // Waiting: "unlock" is dropped, "lock:manual" locks; during the grace "lock:manual" relocks at once.
  channel_->commands = {"unlock", "lock:manual", "", "", "lock:manual"};
  disableAfterLoads_ = 4;  // counting the load at the start
  EXPECT_EQ(run({}), 0);
  // The two empty entries are polls with nothing to do between the first unlock and the relock.
  // The fourth config load then ends the run.
  ASSERT_EQ(windows_.size(), 2u);
  EXPECT_EQ(channel_->states,
            (std::vector<std::string>{"locked|manual|", "unlocked|password|", "locked|manual|", "unlocked|password|"}));
}

// A failing window makes Main call restartSelf exactly once and exit with 1. The window's error
// text follows the last log line's prefix.
TEST_F(ProcessTest, WindowFailureStartsAFreshCopyAndEndsWithOne) {
  windowFails_ = true;
  EXPECT_EQ(run({"--once"}), 1);
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(log_.back(), "锁屏界面异常，将重启本进程：创建窗口失败：no display");
}

TEST_F(ProcessTest, CallbacksGivenToTheWindow) {
  // Traced through the stats callback: cpu 33.9 becomes 33, mem -4 is raised to 0, a numeric
  // nic_speed gives "", and uptime -7.5 truncates to -7 with no clamp.
  channel_->stats =
      json::Value(json::Object{{"cpu_usage", 33.9}, {"mem_usage", -4}, {"nic_speed", 5}, {"uptime_sec", -7.5}});
  EXPECT_EQ(run({"--once"}), 0);
  ASSERT_EQ(windows_.size(), 1u);
  const lockui::Options& o = windows_[0];
  std::optional<lockui::Stats> s = o.stats();
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->cpuUsage, 33);
  EXPECT_EQ(s->memUsage, 0);
  EXPECT_EQ(s->nicSpeed, "");
  EXPECT_EQ(s->uptimeSec, -7);
  // A null value and an empty object both yield no stats at all.
  channel_->stats = json::Value();
  EXPECT_FALSE(o.stats().has_value());
  channel_->stats = json::Object();
  EXPECT_FALSE(o.stats().has_value());

  // checkRemote takes one command per call. "lock:manual" is consumed and answers false, and
  // "unlock" answers true.
  channel_->commands = {"lock:manual", "unlock"};
  EXPECT_FALSE(o.checkRemote());  // a lock command fetched here is dropped
  EXPECT_TRUE(o.checkRemote());

  // refresh loads the config again on each call, so edits made after run show up. A failed load
  // returns the texts that were in use before.
  cfg_.lockText = "新的";
  cfg_.unlockPassword = "new";
  EXPECT_EQ(o.refresh().lockText, "新的");
  d_.loadConfig = []() -> Result<lock::Config> { return Fail(Error("gone")); };
  EXPECT_EQ(o.refresh().password, "new");  // a failed load keeps the current texts
}

// While another holder owns the session lock, run waits on the clock for between 20 and 21
// seconds, then returns 0 with no window and no output.
TEST_F(ProcessTest, SecondProcessWaitsTwentySecondsAndLeavesQuietly) {
  Result<std::optional<SessionLock>> first = SessionLock::TryAcquire();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(run({"--once"}), 0);
  EXPECT_TRUE(windows_.empty());
  EXPECT_EQ(out_.str(), "");
  EXPECT_GE(clock_.elapsed, 20s);
  EXPECT_LT(clock_.elapsed, 21s);
  // Releases the first lock, so the next run acquires it and opens its window.
  first->reset();
  EXPECT_EQ(run({"--once"}), 0);
  EXPECT_EQ(windows_.size(), 1u);
}

// The folder is the data directory plus "/lockui/session-" plus the display key. ":5.0" gives "5".
// It is created with mode 0700, and once loosened to 0777 TryAcquire returns an error, not an
// empty optional.
TEST(SessionLockTest, FolderIsPerDisplayAndPrivate) {
  testutil::TempDir dir;
  testutil::ScopedEnv data("OV_AGENT_DATA_DIR", dir.Path());
  testutil::ScopedEnv display("DISPLAY", ":5.0");
  EXPECT_EQ(SessionLock::Folder(), dir.Path() + "/lockui/session-5");
  ASSERT_TRUE(SessionLock::TryAcquire().has_value());
  EXPECT_EQ(testutil::ModeOf(SessionLock::Folder()), 0700);
  ASSERT_EQ(::chmod(SessionLock::Folder().c_str(), 0777), 0);
  Result<std::optional<SessionLock>> r = SessionLock::TryAcquire();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().Message().find("会话锁目录不安全"), std::string::npos);
}

// The lock is the session's, the display's number: the screens of one display and the ways of
// naming the local display are one session.
TEST(SessionLockTest, KeyIsTheDisplaysSession) {
  // Worked rules from the table: the screen number is dropped, "00" becomes "0", a host is
  // lowercased and appended after '@', colons inside it become '_', an empty DISPLAY gives
  // "console", and anything unparsed becomes "x-" plus the text with ':' and '/' turned into '_'.
  const std::pair<const char*, const char*> cases[] = {
      {":0", "0"},
      {":0.0", "0"},
      {":0.1", "0"},
      {"unix:0", "0"},
      {":00", "0"},
      {":1", "1"},
      {":10.0", "10"},
      {"localhost:10.0", "10@localhost"},
      {"LocalHost:10", "10@localhost"},
      {"::1:3", "3@__1"},
      {"", "console"},
      {"nonsense", "x-nonsense"},
      {":", "x-_"},
      {":0.x", "x-_0.x"},
      {":a/../0", "x-_a_.._0"},
  };
  for (const auto& [display, key] : cases) EXPECT_EQ(SessionLock::SessionKey(display), key) << display;
}

// A second acquire under another spelling of display 0 succeeds as a Result but holds no lock.
// Display ":1" is a separate session and gets its own lock.
TEST(SessionLockTest, TwoNamesOfOneDisplayShareTheLock) {
  testutil::TempDir dir;
  testutil::ScopedEnv data("OV_AGENT_DATA_DIR", dir.Path());
  std::optional<testutil::ScopedEnv> display;
  display.emplace("DISPLAY", ":0");
  Result<std::optional<SessionLock>> first = SessionLock::TryAcquire();
  ASSERT_TRUE(first && *first);
  for (const char* same : {":0.0", "unix:0"}) {
    display.reset();
    display.emplace("DISPLAY", same);
    Result<std::optional<SessionLock>> second = SessionLock::TryAcquire();
    ASSERT_TRUE(second.has_value()) << same;
    EXPECT_FALSE(second->has_value()) << same;
  }
  display.reset();
  display.emplace("DISPLAY", ":1");
  Result<std::optional<SessionLock>> other = SessionLock::TryAcquire();
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(other->has_value());
}

// With nothing published, the channel is not connected, reads no command and gives an empty stats
// object. It finds a handler only once WriteInfo publishes its port and token.
TEST(FileChannelTest, FollowsARestartedService) {
  testutil::TempDir dir;
  testutil::ScopedEnv data("OV_AGENT_DATA_DIR", dir.Path());
  FileChannel ch;
  EXPECT_FALSE(ch.Connected());
  EXPECT_EQ(ch.Command(), "");
  EXPECT_EQ(ch.Stats(), json::Value(json::Object()));

  auto first = std::make_unique<ipc::Handler>();
  const std::string t1 = ipc::NewToken();
  Result<int> p1 = first->Listen(t1);
  ASSERT_TRUE(p1.has_value());
  ASSERT_TRUE(ipc::WriteInfo(*p1, t1).has_value());
  first->SetCommand("lock:manual");
  EXPECT_EQ(ch.Command(), "lock:manual");

  // The service restarts: the old channel goes away, a new one is published.
  first.reset();
  ipc::Handler second;
  const std::string t2 = ipc::NewToken();
  Result<int> p2 = second.Listen(t2);
  ASSERT_TRUE(p2.has_value());
  ASSERT_TRUE(ipc::WriteInfo(*p2, t2).has_value());
  second.SetCommand("unlock");
  // The same channel object reaches the second handler through the newly published info, without
  // being rebuilt.
  EXPECT_EQ(ch.Command(), "unlock");
  // Empty because the channel already took the command, so a command is delivered only once.
  EXPECT_EQ(second.TakeCommand(), "");
}

}  // namespace
}  // namespace ov::lockscreen
