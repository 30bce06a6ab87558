/*
 * Tests for the lock-screen controller. LockScreens picks the program's own lock-screen processes
 * out of a snapshot. Control keeps the locked flag from state reports and sends lock.state
 * messages over the attached link. Its two watchdogs kill and restart the UI when a lock or unlock
 * does not take effect. CopyXAuthority and ConsoleEnvironment build the display environment the UI
 * starts with. The ControlTest fixture replaces every dependency with lambdas over its own fields:
 * procs_ serves as the process table, kills_ and starts_ record calls, and boolean flags inject
 * failures. Background work runs inline, and the watchdogs' waits are measured through
 * clock_.elapsed.
 */
#include "lockctl/lockctl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "logx/logx.h"
#include "testutil/instantclock.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::lockctl {
namespace {

using namespace std::chrono_literals;
namespace ps = platform::procsnap;

using testutil::InstantClock;

TEST(LockScreensTest, OnlyThisProgramsLockScreenProcesses) {
  // Only 10 and 11 survive. Entry 11 counts although its path and letter case differ and it
  // carries an extra argument. Left out are pid 0, other subcommands, no subcommand, another
  // program, an unreadable executable and the caller's own pid 99.
  const std::vector<ps::Entry> all = {
      {0, "/opt/ov/vexoser", "vexoser", {"vexoser", "lockscreen"}},
      {10, "/opt/ov/vexoser", "vexoser", {"/opt/ov/vexoser", "lockscreen"}},
      {11, "/other/VEXOSER", "VEXOSER", {"VEXOSER", "lockscreen", "--once"}},
      {12, "/opt/ov/vexoser", "vexoser", {"vexoser", "enroll", "ABC"}},
      {13, "/opt/ov/vexoser", "vexoser", {"vexoser", "status"}},
      {14, "/usr/bin/python3", "python3", {"python3", "lockscreen"}},
      {15, "/opt/ov/vexoser", "vexoser", {"vexoser"}},
      {16, "", "vexoser", {"vexoser", "lockscreen"}},                 // a process whose executable cannot be read
      {99, "/opt/ov/vexoser", "vexoser", {"vexoser", "lockscreen"}},  // this process
  };
  std::vector<pid_t> pids;
  for (const ps::Entry& e : LockScreens(all, "/opt/ov/vexoser", 99)) pids.push_back(e.pid);
  EXPECT_EQ(pids, (std::vector<pid_t>{10, 11}));
}

class ControlTest : public ::testing::Test {
 protected:
  ControlTest() {
    Deps d;
    d.clock = &clock_;
    d.loadConfig = [this]() -> Result<lock::Config> {
      if (configFails_) return Fail(Error("bad"));
      return cfg_;
    };
    d.findUI = [this]() -> Result<std::vector<ps::Entry>> {
      if (snapshotFails_) return Fail(Error("no /proc"));
      return procs_;
    };
    // Every attempt is recorded in kills_ before any outcome, so failed kills still count.
    d.killUI = [this](const ps::Entry& e) -> Result<void> {
      kills_.push_back(e.pid);
      // Uses the program's own kill on a real process, for the test where the process has already
      // ended.
      if (realKill_) return RealDeps().killUI(e);
      if (unkillable_) return Fail(Error("denied"));
      // A successful fake kill removes the entry, so the next snapshot no longer sees it.
      std::erase_if(procs_, [&](const ps::Entry& p) { return p.pid == e.pid; });
      return {};
    };
    d.startUI = [this]() -> Result<pid_t> {
      ++starts_;
      // This exact message is what StartFailureIsTheError expects StartUI to pass through.
      if (startFails_) return Fail(Error("当前没有已登录的用户会话（服务器处于未登录状态）"));
      // Each start adds a lock-screen entry with pid 100 plus the start count (101 for the first),
      // so the UI then looks running.
      procs_.push_back(
          ps::Entry{static_cast<pid_t>(100 + starts_), "/x/vexoser", "vexoser", {"vexoser", "lockscreen"}});
      return static_cast<pid_t>(100 + starts_);
    };
    // Running fn synchronously means sent_ is complete when the call under test returns.
    d.go = [](std::string, std::function<void()> fn) { fn(); };  // background reports run inline here
    ctl_ = std::make_unique<Control>(hub_, std::move(d));
    // The link records each message as "kind json" so tests compare whole strings.
    ctl_->Attach([this](const std::string& kind, json::Object o) -> Result<void> {
      sent_.push_back(kind + " " + json::Write(o));
      return {};
    });
    cfg_.enabled = true;
  }

  void SetUp() override {
    logx::detail::ResetForTests();
    // Logging is reset around every test so log entries do not carry over between tests.
    ASSERT_FALSE(logx::Init(false).has_value());
  }
  void TearDown() override { logx::detail::ResetForTests(); }

  // Adds n lock-screen entries with pids starting at 50.
  void running(int n) {
    for (int i = 0; i < n; ++i)
      procs_.push_back(ps::Entry{static_cast<pid_t>(50 + i), "/x/vexoser", "vexoser", {"vexoser", "lockscreen"}});
  }

  testutil::TempDir data_;
  testutil::ScopedEnv dataDir_{"OV_AGENT_DATA_DIR", data_.Path()};
  InstantClock clock_;
  ipc::Handler hub_;
  lock::Config cfg_;
  std::vector<ps::Entry> procs_;
  std::vector<pid_t> kills_;
  std::vector<std::string> sent_;
  int starts_ = 0;
  bool configFails_ = false, snapshotFails_ = false, unkillable_ = false, startFails_ = false;
  bool realKill_ = false;  // the program's own kill, on real processes
  std::unique_ptr<Control> ctl_;
};

TEST_F(ControlTest, StateReportsSetTheFlagAndReachTheCenter) {
  ctl_->OnState(true, "idle", "");
  EXPECT_TRUE(ctl_->IsLocked());
  ctl_->OnState(false, "password", "");
  EXPECT_FALSE(ctl_->IsLocked());
  EXPECT_EQ(sent_, (std::vector<std::string>{R"(lock.state {"locked":true,"via":"idle","message":""})",
                                             R"(lock.state {"locked":false,"via":"password","message":""})"}));
  // Without a link nothing is sent, and the flag still follows.
  ctl_->Attach(nullptr);
  ctl_->OnState(true, "manual", "");
  EXPECT_TRUE(ctl_->IsLocked());
  EXPECT_EQ(sent_.size(), 2u);
}

TEST_F(ControlTest, ReallyLockedHealsAFlagWithoutProcess) {
  EXPECT_FALSE(ctl_->ReallyLocked());
  ctl_->OnState(true, "idle", "");
  running(1);
  EXPECT_TRUE(ctl_->ReallyLocked());
  procs_.clear();  // killed from the task manager
  sent_.clear();
  // The flag says locked but no UI process exists, so ReallyLocked clears the flag and reports a
  // selfheal unlock.
  EXPECT_FALSE(ctl_->ReallyLocked());
  EXPECT_FALSE(ctl_->IsLocked());
  EXPECT_EQ(sent_, (std::vector<std::string>{
                       R"(lock.state {"locked":false,"via":"selfheal","message":"锁屏界面已退出，状态已纠正"})"}));
  // A failed snapshot finds nothing.
  ctl_->OnState(true, "idle", "");
  running(1);
  snapshotFails_ = true;
  // A failed snapshot counts as zero processes, so the set flag is not trusted.
  EXPECT_EQ(ctl_->UIProcessCount(), 0);
  EXPECT_FALSE(ctl_->ReallyLocked());
}

TEST_F(ControlTest, ForceUnlockWatchdog) {
  struct Case {
    const char* name;
    bool locked;
    bool unkillable;
    bool enabled;
    std::vector<std::string> sent;
    int starts;
  };
  const std::string forced = R"(lock.state {"locked":false,"via":"remote","message":"锁屏界面无响应，已强制解锁"})";
  // Trace: a hung locked window has both processes killed and a forced remote unlock sent. It is
  // restarted once only if locking is enabled. If the kills fail, nothing is sent and the flag
  // stays set. An already unlocked screen is left untouched.
  const Case cases[] = {
      {"unlocked by itself", false, false, true, {}, 0},
      {"hung window, enabled", true, false, true, {forced}, 1},
      {"hung window, disabled", true, false, false, {forced}, 0},
      {"cannot be killed", true, true, true, {}, 0},
  };
  for (const Case& c : cases) {
    procs_.clear();
    sent_.clear();
    kills_.clear();
    starts_ = 0;
    running(2);
    ctl_->OnState(c.locked, "idle", "");
    sent_.clear();
    unkillable_ = c.unkillable;
    cfg_.enabled = c.enabled;
    // The watchdog compares against this pending ask. A newer opposite ask makes it stand down, as
    // shown further below.
    ctl_->SetCommand("unlock");  // as the unlock tasks do before they start it
    const auto before = clock_.elapsed;
    ctl_->ForceUnlockWatchdog();
    SCOPED_TRACE(c.name);
    // The watchdog waits at least 4 seconds of clock time before it checks.
    EXPECT_GE(clock_.elapsed - before, 4s);
    EXPECT_EQ(sent_, c.sent);
    EXPECT_EQ(starts_, c.starts);
    EXPECT_EQ(kills_.size(), c.locked ? 2u : 0u);
    EXPECT_EQ(ctl_->IsLocked(), c.locked && c.unkillable);
  }
}

TEST_F(ControlTest, ForceLockWatchdog) {
  struct Case {
    const char* name;
    bool locked;
    int running;
    bool enabled;
    bool configFails;
    int kills, starts;
    bool command;
  };
  // Only a missed lock with locking enabled and a readable config acts. One stale window is killed
  // and one started, or with no window just one start, and the lock command is queued again.
  const Case cases[] = {
      {"locked in time", true, 1, true, false, 0, 0, false},
      {"disabled", false, 1, false, false, 0, 0, false},
      {"configuration unreadable", false, 1, true, true, 0, 0, false},
      {"window did not lock", false, 1, true, false, 1, 1, true},
      {"no window at all", false, 0, true, false, 0, 1, true},
  };
  for (const Case& c : cases) {
    procs_.clear();
    kills_.clear();
    starts_ = 0;
    // Taking the command straight back out leaves the hub empty, so the final TakeCommand shows
    // only what the watchdog queued.
    ctl_->SetCommand("lock:manual");  // as the lock tasks do before they start it
    (void)hub_.TakeCommand();
    running(c.running);
    ctl_->OnState(c.locked, "idle", "");
    cfg_.enabled = c.enabled;
    configFails_ = c.configFails;
    const auto before = clock_.elapsed;
    ctl_->ForceLockWatchdog();
    SCOPED_TRACE(c.name);
    // The lock watchdog waits at least 6 seconds before it checks.
    EXPECT_GE(clock_.elapsed - before, 6s);
    EXPECT_EQ(static_cast<int>(kills_.size()), c.kills);
    EXPECT_EQ(starts_, c.starts);
    EXPECT_EQ(hub_.TakeCommand(), c.command ? "lock:manual" : "");
  }
}

// A lock asked within the unlock's grace time stays, and an unlock asked within the lock's grace time
// stays: the older watchdog wakes up to the newer ask and leaves it alone.
TEST_F(ControlTest, AWatchdogLeavesANewerOppositeAskAlone) {
  running(1);
  // The lock ask comes after the unlock ask, so the unlock watchdog finds a newer lock and neither
  // kills nor sends.
  ctl_->SetCommand("unlock");
  ctl_->SetCommand("lock:manual");
  ctl_->OnState(true, "manual", "");
  sent_.clear();
  ctl_->ForceUnlockWatchdog();
  EXPECT_TRUE(kills_.empty());
  EXPECT_TRUE(ctl_->IsLocked());
  EXPECT_TRUE(sent_.empty());

  // Here unlock is the newer ask, so the lock watchdog neither restarts nor re-queues the lock
  // command.
  ctl_->SetCommand("unlock");
  (void)hub_.TakeCommand();
  ctl_->OnState(false, "remote", "");
  sent_.clear();
  ctl_->ForceLockWatchdog();
  EXPECT_TRUE(kills_.empty());
  EXPECT_EQ(starts_, 0);
  EXPECT_EQ(hub_.TakeCommand(), "");
  EXPECT_FALSE(ctl_->IsLocked());
}

// A lock-screen process that ended between the look for it and the kill was not killed by us: nothing
// is logged as ended, and the force-lock watchdog tells that no window was there.
TEST_F(ControlTest, AProcessThatEndedBeforeTheKillDoesNotCountAsKilled) {
  // A real sleep process is started, seen in a snapshot, then killed and reaped, leaving a
  // snapshot entry whose process no longer exists.
  proc::SpawnOptions o;
  o.argv = {"/bin/sleep", "303"};
  Result<pid_t> pid = proc::Spawn(o);
  ASSERT_TRUE(pid.has_value());
  std::optional<ps::Entry> seen;
  ASSERT_TRUE(testutil::WaitUntil([&] {
    Result<std::vector<ps::Entry>> all = ps::Snapshot();
    for (const ps::Entry& e : all ? *all : std::vector<ps::Entry>{}) {
      if (e.pid == *pid && e.exe.ends_with("sleep")) seen = e;
    }
    return seen.has_value();
  }));
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  ASSERT_TRUE(proc::Wait(*pid).has_value());
  procs_ = {*seen};
  realKill_ = true;

  // Nothing was actually killed, so KillUIProcesses reports false.
  EXPECT_FALSE(ctl_->KillUIProcesses());
  ctl_->SetCommand("lock:manual");
  ctl_->ForceLockWatchdog();
  // Two attempts on the same pid: one from KillUIProcesses and one from the watchdog.
  EXPECT_EQ(kills_, (std::vector<pid_t>{*pid, *pid}));
  // The watchdog treats the stale entry as no window at all and starts one UI.
  EXPECT_EQ(starts_, 1);
  EXPECT_TRUE(testutil::LogEntries("已结束锁屏界面进程").empty());
  EXPECT_EQ(testutil::LogEntries("保存即锁"),
            std::vector<std::string>{"[WARN] 保存即锁：6 秒内未锁上且没有界面进程，重新拉起"});
}

TEST_F(ControlTest, StartFailureIsTheError) {
  startFails_ = true;
  Result<void> r = ctl_->StartUI();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "当前没有已登录的用户会话（服务器处于未登录状态）");
}

// The lock screen runs as root: the session's X authority file reaches it only as a checked copy, and
// a file of another kind or owner is refused with the reason.
TEST(XAuthorityTest, OnlyARegularFileOfTheSessionsUserIsCopied) {
  constexpr uid_t kUser = 4321;
  testutil::TempDir dir;
  // The binary content includes NUL bytes (the length argument keeps them), so the copy is
  // compared byte for byte.
  const std::string cookie = std::string("\x01\x00\x00\x04host\x00\x01", 11) + "0" + "MIT-MAGIC-COOKIE-1";
  const std::string own = dir.Join("own");
  testutil::WriteAll(own, cookie);
  ASSERT_EQ(::chown(own.c_str(), kUser, kUser), 0);
  const std::string rootsFile = dir.Join("roots");
  // This file stays owned by the test's user rather than kUser, so it fails the owner check.
  testutil::WriteAll(rootsFile, "root's secret");
  // The link points at the acceptable file yet is refused for being a link.
  ASSERT_EQ(::symlink(own.c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::chown(dir.Join("fifo").c_str(), kUser, kUser), 0);
  ASSERT_EQ(::mkdir(dir.Join("folder").c_str(), 0700), 0);
  ASSERT_EQ(::chown(dir.Join("folder").c_str(), kUser, kUser), 0);
  struct Case {
    std::string path;
    std::string error;  // empty: copied
  };
  const Case cases[] = {
      {own, ""},
      {dir.Join("link"), "控制台会话的 X 授权文件不可信（是链接）：" + dir.Join("link")},
      {dir.Join("fifo"), "控制台会话的 X 授权文件不可信（不是普通文件）：" + dir.Join("fifo")},
      {dir.Join("folder"), "控制台会话的 X 授权文件不可信（不是普通文件）：" + dir.Join("folder")},
      {rootsFile, "控制台会话的 X 授权文件不可信（属主不是会话用户 alice）：" + rootsFile},
      {dir.Join("missing"),
       "控制台会话的 X 授权文件不可用：lstat " + dir.Join("missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // The copy is removed before each case, so a refused case can be shown to leave no file
    // behind.
    const std::string copy = dir.Join("data/lockui/xauthority-1");
    (void)files::Remove(copy);
    Result<void> r = CopyXAuthority(c.path, kUser, "alice", copy);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      EXPECT_EQ(testutil::ReadAll(copy), cookie);
      // An accepted copy is readable only by its owner, and its folder is private.
      EXPECT_EQ(testutil::ModeOf(copy), 0600);
      EXPECT_EQ(testutil::ModeOf(files::Dir(copy)), 0700);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_FALSE(files::Exists(copy));
  }
  // A folder of the copy that others may write is refused too.
  ASSERT_EQ(::chmod(dir.Join("data/lockui").c_str(), 0777), 0);
  // The same acceptable source now fails because the copy's folder has become world-writable.
  Result<void> r = CopyXAuthority(own, kUser, "alice", dir.Join("data/lockui/xauthority-1"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "保存 X 授权文件副本失败：目录不安全：" + dir.Join("data/lockui"));
}

// A lock screen is started with the session's display and the checked copy of its authority file, or
// not at all, and the lock task then hears why.
TEST(XAuthorityTest, TheLockScreensEnvironmentNamesTheCopyOrSaysWhyThereIsNone) {
  testutil::TempDir dir;
  testutil::ScopedEnv platformDir("OV_PLATFORM_DIR", dir.Join("platform"));
  testutil::ScopedEnv dataDir("OV_AGENT_DATA_DIR", dir.Join("data"));
  ASSERT_TRUE(files::MkdirAll(dir.Join("platform"), 0755).has_value());
  testutil::WriteAll(dir.Join("roots"), "cookie");
  testutil::WriteAll(dir.Join("someone"), "cookie");
  ASSERT_EQ(::chown(dir.Join("someone").c_str(), 4321, 4321), 0);
  ASSERT_EQ(::symlink("/etc/shadow", dir.Join("link").c_str()), 0);
  const std::string copy = dir.Join("data/lockui/xauthority-1");
  struct Case {
    std::string console;  // the sessions file's console
    Environment env;
    std::string error;
  };
  // With no authority file only DISPLAY is set. A root-owned file with user root is copied and
  // XAUTHORITY names the copy. A link, a file of another owner, or a missing display each fail
  // with their reason.
  const Case cases[] = {
      {R"({"id": 1, "user": "root", "display": ":99"})", {{"DISPLAY", ":99"}}, ""},
      {R"({"id": 1, "user": "root", "display": ":99", "xauthority": ")" + dir.Join("roots") + R"("})",
       {{"DISPLAY", ":99"}, {"XAUTHORITY", copy}},
       ""},
      {R"({"id": 1, "user": "root", "display": ":99", "xauthority": ")" + dir.Join("link") + R"("})",
       {},
       "控制台会话的 X 授权文件不可信（是链接）：" + dir.Join("link")},
      {R"({"id": 1, "user": "root", "display": ":99", "xauthority": ")" + dir.Join("someone") + R"("})",
       {},
       "控制台会话的 X 授权文件不可信（属主不是会话用户 root）：" + dir.Join("someone")},
      {R"({"id": 1, "user": "root"})", {}, "控制台会话没有可用的显示"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.console);
    (void)files::Remove(copy);
    // The console object is wrapped as the sessions file that ConsoleEnvironment reads from the
    // platform directory.
    testutil::WriteAll(dir.Join("platform/sessions.json"), R"({"console": )" + c.console + "}");
    Result<Environment> env = ConsoleEnvironment();
    if (!c.error.empty()) {
      ASSERT_FALSE(env.has_value());
      EXPECT_EQ(env.error().Message(), c.error);
      EXPECT_FALSE(files::Exists(copy));
      continue;
    }
    ASSERT_TRUE(env.has_value()) << env.error().Message();
    EXPECT_EQ(*env, c.env);
    // Only the case with an authority file produces a copy to check.
    if (c.env.size() == 2) {
      EXPECT_EQ(testutil::ReadAll(copy), "cookie");
    }
  }
}

}  // namespace
}  // namespace ov::lockctl
