/*
 * Drives the task handler built by BuildTaskHandler through every task kind and checks the JSON it
 * returns or the text of its error. Each test fills a TaskWorkers with lambdas that record what
 * they are asked, then sends one link::Task with a kind and a JSON payload through the handler.
 * The lock kinds use LockRecorder, which logs command and UI-start calls in the order they happen
 * and keeps every saved lock::Config, so a test can check both the reply and its side effects. The
 * server type and endpoint given when the handler is built also matter: the lock kinds only take
 * effect for "game_main", and the endpoint is passed on to the collector factory.
 */
#include "dispatch/dispatch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/buildinfo.h"
#include "testutil/testjson.h"

namespace ov::dispatch {
namespace {

using testutil::ObjectOf;

// Every task gets the number "T1". The payload is parsed by ObjectOf, and the default "{}" parses
// to an empty object, so the handler finds every field absent.
link::Task task(std::string kind, std::string_view payload = "{}") {
  link::Task t;
  t.taskNo = "T1";
  t.kind = std::move(kind);
  t.payload = ObjectOf(payload);
  return t;
}

// Turns an outcome into comparable text: the error message, or "<ok>" when there is no error. A
// successful outcome then shows up as a readable mismatch in EXPECT_EQ instead of dereferencing an
// empty err.
std::string failureText(const link::TaskOutcome& o) { return o.err ? o.err->Message() : std::string("<ok>"); }

// Lock workers that record what the dispatcher asked of them.
struct LockRecorder {
  // Value returned by the reallyLocked worker.
  bool locked = false;
  // Value returned by uiProcessCount; any count above zero shows up as ui_alive true in the
  // replies below.
  int uiCount = 0;
  // When set, startUI returns a failure instead of succeeding.
  bool startFails = false;
  // Ordered log of "startUI" and "cmd:<command>" entries, so a test can check that the command
  // comes before the UI start.
  std::vector<std::string> calls;
  // Every config handed to save, in order.
  std::vector<lock::Config> saved;

  // Every lambda captures this, so the recorder must outlive any handler built from these workers.
  // The two watchdog hooks do nothing and are not logged.
  LockWorkers workers() {
    LockWorkers w;
    w.reallyLocked = [this] { return locked; };
    w.uiProcessCount = [this] { return uiCount; };
    w.startUI = [this]() -> Result<void> {
      calls.push_back("startUI");
      if (startFails) return Fail("no desktop");
      return {};
    };
    w.forceLockWatchdog = [] {};
    w.forceUnlockWatchdog = [] {};
    w.setCommand = [this](std::string_view c) { calls.push_back("cmd:" + std::string(c)); };
    w.save = [this](const lock::Config& s) -> Result<void> {
      saved.push_back(s);
      return {};
    };
    return w;
  }
};

// Passes a null first argument and a fixed endpoint. The default server type "game_main" is the
// only one under which lock kinds act.
TaskHandler handlerFor(TaskWorkers w, std::string serverType = "game_main") {
  return BuildTaskHandler(nullptr, std::move(w), std::move(serverType), "https://center.test:8443");
}

// Every other server type, including the empty string, gets a successful "ignored" reply to all
// three lock kinds, even with a payload that asks to lock now. Neither the command log nor the
// store is touched.
TEST(TaskDispatcher, LockKindsAreIgnoredOffTheGameMainServer) {
  for (const char* type : {"game_backup", "billing", "office", "other", ""}) {
    LockRecorder rec;
    TaskWorkers w;
    w.lock = rec.workers();
    const TaskHandler h = handlerFor(w, type);
    for (const char* kind : {"lock.now", "lock.apply", "lock.unlock"}) {
      const link::TaskOutcome o = h(task(kind, R"({"enabled":true,"lock_now":true})"));
      ASSERT_FALSE(o.err) << type << " " << kind;
      ASSERT_TRUE(o.output);
      EXPECT_EQ(json::Write(*o.output), R"({"ignored":true,"message":"锁屏仅对游戏主服务器生效，本机已忽略"})");
    }
    EXPECT_TRUE(rec.calls.empty()) << type;
    EXPECT_TRUE(rec.saved.empty()) << type;
  }
}

// Shows how idle_minutes is read. Zero, negatives, a string, a missing field and 1e300 all fall
// back to 5. Fractions are truncated, so 7.9 stores 7 and 0.5 stores 0. Because 0.5 passes the
// positivity check before it is truncated, it keeps 0, while a literal 0 becomes 5.
TEST(TaskDispatcher, LockApplyReadsIdleMinutesAsPositiveInteger) {
  const struct {
    const char* payload;
    std::int64_t stored;
  } cases[] = {
      {R"({"idle_minutes":0})", 5},   {R"({"idle_minutes":-3})", 5},  {R"({"idle_minutes":"10"})", 5},  {R"({})", 5},
      {R"({"idle_minutes":7.9})", 7}, {R"({"idle_minutes":0.5})", 0}, {R"({"idle_minutes":1e300})", 5},
  };
  for (const auto& c : cases) {
    LockRecorder rec;
    TaskWorkers w;
    w.lock = rec.workers();
    ASSERT_FALSE(handlerFor(w)(task("lock.apply", c.payload)).err);
    ASSERT_EQ(rec.saved.size(), 1u);
    EXPECT_EQ(rec.saved[0].idleMinutes, c.stored) << c.payload;
  }
}

// The string "true" is not a boolean, so enabled is saved as false, and lock_text keeps its
// surrounding spaces. With the lock off, the only call is the unlock command, and ui_alive is true
// because uiCount is 1.
TEST(TaskDispatcher, LockApplyWithEnabledAsStringStoresDisabledAndUnlocks) {
  LockRecorder rec;
  rec.uiCount = 1;
  TaskWorkers w;
  w.lock = rec.workers();
  const link::TaskOutcome o = handlerFor(w)(task("lock.apply", R"({"enabled":"true","lock_text":" x "})"));
  ASSERT_FALSE(o.err);
  ASSERT_EQ(rec.saved.size(), 1u);
  EXPECT_FALSE(rec.saved[0].enabled);
  EXPECT_EQ(rec.saved[0].lockText, " x ");
  EXPECT_EQ(rec.calls, std::vector<std::string>{"cmd:unlock"});
  EXPECT_EQ(json::Write(*o.output), R"({"enabled":false,"ui_alive":true})");
}

// With the lock on, the lock command is sent before the UI is started. ui_started reports what
// startUI returned, ui_alive reflects uiCount 0, and lock_now echoes the payload, or false when
// the field is absent.
TEST(TaskDispatcher, LockApplyEnabledStartsTheScreenAndReportsTheStart) {
  LockRecorder rec;
  TaskWorkers w;
  w.lock = rec.workers();
  link::TaskOutcome o = handlerFor(w)(task("lock.apply", R"({"enabled":true,"lock_now":true})"));
  ASSERT_FALSE(o.err);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"cmd:lock:manual", "startUI"}));
  EXPECT_EQ(json::Write(*o.output), R"({"enabled":true,"ui_started":true,"ui_alive":false,"lock_now":true})");

  rec.calls.clear();
  // A failed startUI does not fail the task; it only turns ui_started false.
  rec.startFails = true;
  o = handlerFor(w)(task("lock.apply", R"({"enabled":true})"));
  EXPECT_EQ(json::Write(*o.output), R"({"enabled":true,"ui_started":false,"ui_alive":false,"lock_now":false})");
}

TEST(TaskDispatcher, LockApplyStoreFailureFailsTheTask) {
  LockRecorder rec;
  TaskWorkers w;
  w.lock = rec.workers();
  // The save failure becomes the task's error: a fixed prefix followed by the store's own message.
  w.lock.save = [](const lock::Config&) -> Result<void> { return Fail("disk full"); };
  EXPECT_EQ(failureText(handlerFor(w)(task("lock.apply", R"({"enabled":true})"))), "保存锁屏配置失败：disk full");
}

// When the screen is already locked, lock.now replies already:true and makes no calls. Otherwise
// it sends the same command-then-start sequence as lock.apply.
TEST(TaskDispatcher, LockNow) {
  LockRecorder rec;
  rec.locked = true;
  TaskWorkers w;
  w.lock = rec.workers();
  link::TaskOutcome o = handlerFor(w)(task("lock.now"));
  EXPECT_EQ(json::Write(*o.output), R"({"ok":true,"already":true})");
  EXPECT_TRUE(rec.calls.empty());

  rec.locked = false;
  o = handlerFor(w)(task("lock.now"));
  EXPECT_EQ(json::Write(*o.output), R"({"ok":true,"ui_alive":false})");
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"cmd:lock:manual", "startUI"}));
}

// With no lock workers on a game_main server, each lock kind fails with a message containing the
// lock-screen word and returns no output.
TEST(TaskDispatcher, LockKindsWithoutTheLockScreenFailOnTheGameMainServer) {
  for (const char* kind : {"lock.now", "lock.apply", "lock.unlock"}) {
    const link::TaskOutcome o = handlerFor({})(task(kind));
    ASSERT_TRUE(o.err) << kind;
    EXPECT_NE(o.err->Message().find("锁屏"), std::string::npos);
    EXPECT_FALSE(o.output);
  }
}

// The line count is accepted from 1 up to 2000. 2001, zero, negatives, a string, a missing field
// and 1e300 all become 200, and 12.9 is truncated to 12. The lines the worker returns are wrapped
// in a "lines" array.
TEST(TaskDispatcher, LogTailLineCount) {
  const struct {
    const char* payload;
    int lines;
  } cases[] = {
      {R"({"lines":2000})", 2000}, {R"({"lines":2001})", 200},  {R"({"lines":0})", 200},
      {R"({"lines":-5})", 200},    {R"({"lines":"50"})", 200},  {R"({})", 200},
      {R"({"lines":12.9})", 12},   {R"({"lines":1e300})", 200},
  };
  for (const auto& c : cases) {
    // Starts at -1, so a case in which tailLog is never called fails the comparison.
    int asked = -1;
    TaskWorkers w;
    w.tailLog = [&](int n) -> Result<std::vector<std::string>> {
      asked = n;
      return std::vector<std::string>{"a", "b"};
    };
    const link::TaskOutcome o = handlerFor(w)(task("log.tail", c.payload));
    EXPECT_EQ(asked, c.lines) << c.payload;
    EXPECT_EQ(json::Write(*o.output), R"({"lines":["a","b"]})");
  }
}

TEST(TaskDispatcher, LogTailFailure) {
  TaskWorkers w;
  // The worker's message becomes the task's error text unchanged.
  w.tailLog = [](int) -> Result<std::vector<std::string>> { return Fail("日志文件不可读"); };
  EXPECT_EQ(failureText(handlerFor(w)(task("log.tail"))), "日志文件不可读");
}

// The upgrade is skipped only when the version equals the running build and reinstall is not the
// string "true". A boolean true does not force it. An empty or different version always upgrades,
// and a skip replies with ok, skipped and a note naming the version.
TEST(TaskDispatcher, UpgradeSkipsTheRunningVersionUnlessAskedToReinstall) {
  const std::string v(build::Version());
  const struct {
    std::string payload;
    bool upgrades;
  } cases[] = {
      {R"({"version":")" + v + R"(","url":"https://a/x"})", false},
      {R"({"version":")" + v + R"(","reinstall":"true","url":"https://a/x"})", true},
      {R"({"version":")" + v + R"(","reinstall":true,"url":"https://a/x"})", false},
      {R"({"version":"","url":"https://a/x"})", true},
      {R"({"version":"9.9","url":"https://a/x"})", true},
  };
  for (const auto& c : cases) {
    bool called = false;
    TaskWorkers w;
    w.upgrade = [&](const std::vector<std::string>& urls, const std::string&) -> Result<json::Object> {
      called = true;
      // In every case the single "url" field reaches the worker as a one-element list.
      EXPECT_EQ(urls, std::vector<std::string>{"https://a/x"});
      return json::Object{{"ok", true}};
    };
    const link::TaskOutcome o = handlerFor(w)(task("agent.upgrade", c.payload));
    EXPECT_EQ(called, c.upgrades) << c.payload;
    if (!c.upgrades) {
      EXPECT_EQ(json::Write(*o.output), R"({"ok":true,"skipped":true,"note":"已是 )" + v + R"(，跳过一次无谓重启"})");
    }
  }
}

// With an empty "urls" array, the "url" field, trimmed of its spaces, becomes the only source. The
// sha256 value is passed on with its case unchanged, and the worker's error is the task's error.
TEST(TaskDispatcher, UpgradeTakesTheTrimmedUrlWhenTheListIsEmpty) {
  std::vector<std::string> got;
  std::string sha;
  TaskWorkers w;
  w.upgrade = [&](const std::vector<std::string>& urls, const std::string& s) -> Result<json::Object> {
    got = urls;
    sha = s;
    return Fail("缺少下载地址");
  };
  const link::TaskOutcome o =
      handlerFor(w)(task("agent.upgrade", R"({"urls":[],"url":"  https://dl.test/a.exe  ","sha256":"AB"})"));
  EXPECT_EQ(got, std::vector<std::string>{"https://dl.test/a.exe"});
  EXPECT_EQ(sha, "AB");
  EXPECT_EQ(failureText(o), "缺少下载地址");
}

// Kinds are matched exactly and with case. The unknown kind is quoted in the message with its real
// newline shown as the two characters \n.
TEST(TaskDispatcher, UnknownAndCaseVariantKindsFail) {
  const TaskHandler h = handlerFor({});
  EXPECT_EQ(failureText(h(task("Lock.Now"))), R"(不支持任务类型 "Lock.Now")");
  EXPECT_EQ(failureText(h(task("LOG.TAIL"))), R"(不支持任务类型 "LOG.TAIL")");
  EXPECT_EQ(failureText(h(task("x\ny"))), R"(不支持任务类型 "x\ny")");
}

// A kind whose worker is left empty fails and returns no output.
TEST(TaskDispatcher, AbsentWorkersFailWithoutOutput) {
  const TaskHandler h = handlerFor({});
  for (const char* kind : {"log.tail", "collect_now", "remote.reset", "agent.upgrade", "diskless.scan"}) {
    const link::TaskOutcome o = h(task(kind));
    EXPECT_TRUE(o.err) << kind;
    EXPECT_FALSE(o.output) << kind;
  }
}

// The collector factory receives the endpoint given when the handler was built, and the object
// from its function is the output unchanged. A reset reply with ok false is still a success, and
// the diskless value is wrapped under "diskless".
TEST(TaskDispatcher, ForwardingKinds) {
  TaskWorkers w;
  w.makeCollector = [](const std::string& endpoint) {
    EXPECT_EQ(endpoint, "https://center.test:8443");
    return [] { return json::Object{{"cpu_usage", 5}, {"mem_usage", 6}, {"disk_usage", 7}, {"ip", "127.0.0.1"}}; };
  };
  w.resetRemote = [] { return json::Object{{"ok", false}, {"message", "服务未安装"}}; };
  w.disklessRefresh = [] { return json::Value(json::Object{{"vendor", "none"}}); };
  const TaskHandler h = handlerFor(w);
  EXPECT_EQ(json::Write(*h(task("collect_now")).output),
            R"({"cpu_usage":5,"mem_usage":6,"disk_usage":7,"ip":"127.0.0.1"})");
  const link::TaskOutcome reset = h(task("remote.reset"));
  EXPECT_FALSE(reset.err);
  EXPECT_EQ(json::Write(*reset.output), R"({"ok":false,"message":"服务未安装"})");
  EXPECT_EQ(json::Write(*h(task("diskless.scan")).output), R"({"diskless":{"vendor":"none"}})");
}

TEST(TaskDispatcher, FileCleanNeedsFolderAndName) {
  const TaskHandler h = handlerFor({});
  // A missing folder, a missing name, and a folder that is not a string all give the same message,
  // before any worker is reached.
  for (const char* payload :
       {R"({"dest_dir":"C:\\x"})", R"({"file_name":"a.zip"})", R"({"dest_dir":1,"file_name":"a"})"}) {
    EXPECT_EQ(failureText(h(task("file.clean", payload))), "清理任务缺少目标目录或文件名") << payload;
  }
}

// A file name made only of spaces is refused, with the name quoted in the message.
TEST(TaskDispatcher, FileCleanRefusesANameOfBlanks) {
  EXPECT_EQ(failureText(handlerFor({})(task("file.clean", R"({"dest_dir":"C:\\x","file_name":"  "})"))),
            "文件名不合法（不能只有空白）：\"  \"");
}

// With a null first argument to BuildTaskHandler, agent.renew fails.
TEST(TaskDispatcher, RenewWithoutClientFails) { EXPECT_TRUE(handlerFor({})(task("agent.renew")).err); }

}  // namespace
}  // namespace ov::dispatch
