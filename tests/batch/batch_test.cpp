// The batch interpreter: the self-upgrade script end to end against fake services, processes and
// clock; each construct of the subset on small scripts; the system programs' texts; programs started
// by path; and a few commands against the real service manager stand-in and /proc.
#include "batch/batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>

#include "base/files.h"
#include "platform/process.h"
#include "platform/services.h"
#include "testutil/testutil.h"

namespace ov::batch {
namespace {

namespace process = platform::process;
namespace services = platform::services;
using services::State;
using std::chrono::milliseconds;
using testutil::ReadAll;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

// ---- Fakes -----------------------------------------------------------------------------------------

// Services that move on at each wait: a stop request is pending until the next Sleep and then
// stopped; a start is pending until the next Sleep and then in the state afterStart.
class FakeFacilities final : public Facilities {
 public:
  // One fake service: its current state and the display name that net prints in its messages.
  struct Service {
    State state = State::Stopped;
    std::string displayName;
  };

  // Only a Stopped service can start; any other state fails with the already-running code. The
  // call is recorded and the state set to StartPending before onStart runs, so the hook already
  // sees this start in calls. The next Sleep decides how the start ends.
  Result<void> StartService(std::string_view name) override {
    Service* s = find(name);
    if (s == nullptr) return Fail(notInstalled());
    if (s->state != State::Stopped)
      return Fail(Error("服务的实例已在运行中。", ErrKind::Other, services::kErrServiceAlreadyRunning));
    calls.push_back("start " + std::string(name));
    s->state = State::StartPending;
    if (onStart) onStart();
    return {};
  }
  // Stopping works from any state but Stopped, including StartPending. A Stopped service fails
  // with the not-active code and adds no entry to calls, which is why the rollback after a crashed
  // build shows no second stop.
  Result<void> StopService(std::string_view name) override {
    Service* s = find(name);
    if (s == nullptr) return Fail(notInstalled());
    if (s->state == State::Stopped)
      return Fail(Error("服务尚未启动。", ErrKind::Other, services::kErrServiceNotActive));
    calls.push_back("stop " + std::string(name));
    s->state = State::StopPending;
    return {};
  }
  // Stop and shutdown count as accepted only while Running, so sc query prints NOT_STOPPABLE for
  // every other state.
  Result<ServiceInfo> QueryService(std::string_view name) override {
    Service* s = find(name);
    if (s == nullptr) return Fail(notInstalled());
    ServiceInfo info;
    info.state = s->state;
    info.acceptStop = info.acceptShutdown = s->state == State::Running;
    info.displayName = s->displayName;
    return info;
  }
  std::vector<ProcessInfo> Processes() override { return processes; }
  // Each wait first moves the fake clock on by its length, then settles pending states:
  // StopPending becomes Stopped and StartPending becomes afterStart. With afterStart set to
  // StartPending, a start never settles. onSleep runs last, after the states have moved.
  void Sleep(milliseconds d) override {
    sleeps.push_back(d);
    now += d;
    for (auto& [name, s] : services) {
      if (s.state == State::StopPending) s.state = State::Stopped;
      if (s.state == State::StartPending) s.state = afterStart;
    }
    if (onSleep) onSleep();
  }
  // Every clock read is kept in stamps, so a test can rebuild the %date% and %time% text that a
  // given line used.
  std::chrono::system_clock::time_point Now() override {
    stamps.push_back(now);
    return now;
  }

  // Waits of one second (ping's).
  int secondsWaited() const {
    int n = 0;
    // Only waits of exactly 1000 ms count, so waits shortened by timeScale are left out.
    for (milliseconds d : sleeps) n += d == milliseconds(1000) ? 1 : 0;
    return n;
  }

  std::map<std::string, Service> services;
  State afterStart = State::Running;
  std::vector<ProcessInfo> processes;
  std::vector<std::string> calls;
  std::vector<milliseconds> sleeps;
  std::vector<std::chrono::system_clock::time_point> stamps;
  // A fixed start with a 123 ms fraction, so %time% shows nonzero hundredths (12) and runs repeat
  // exactly.
  std::chrono::system_clock::time_point now{std::chrono::seconds(1767258307) + milliseconds(123)};
  std::function<void()> onStart;
  std::function<void()> onSleep;

 private:
  // Every call returns this error for a name with no entry in services; sc query returns its code
  // as the exit status.
  static Error notInstalled() {
    return Error("指定的服务未安装。", ErrKind::NotFound, services::kErrServiceDoesNotExist);
  }
  Service* find(std::string_view name) {
    for (auto& [n, s] : services) {
      // Names match case-insensitively and only at equal length, so ovagent finds OvAgent but
      // OvAgen does not.
      if (n.size() == name.size() && strncasecmp(n.c_str(), name.data(), n.size()) == 0) return &s;
    }
    return nullptr;
  }
};

// Fills the %s places of a format in order; %% becomes %.
std::string fill(std::string_view format, std::initializer_list<std::string_view> values) {
  // Walks the format once. %s takes the next value, %% gives one %, and any other % stays as
  // written, so %TRY% and %~f0 pass through unchanged. Example: net stop %s with {OvAgent} gives
  // net stop OvAgent. Values are used in order, so each %s needs one.
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's') {
      out += *next++;
      ++i;
    } else if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == '%') {
      out += '%';
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// The self-upgrade script for executable e, new build n, log l and boot marker b, line by line as the
// agent writes it (the rollback moves the running build aside only when the previous one exists).
std::string upgradeScript(const std::string& e, const std::string& n, const std::string& l, const std::string& b) {
  // Timing of the script: ping -n 4 waits three seconds before the stop, each :wait round pings -n
  // 6 for five seconds, and 18 rounds make the 90 s named in the failure line. The echo formats
  // write %%date%%, so the script itself holds %date% and the interpreter expands it when it runs.
  const std::string svc = "OvAgent";
  // tasklist and find look for the bare file name of the executable, not its path.
  const std::string x = std::filesystem::path(e).filename().string();
  const std::vector<std::string> lines = {
      fill("@echo off", {}),
      fill("ping -n 4 127.0.0.1 >nul 2>&1", {}),
      fill("net stop %s >> \"%s\" 2>&1", {svc, l}),
      fill("if exist \"%s.old\" del /q \"%s.old\" >> \"%s\" 2>&1", {e, e, l}),
      fill("move /y \"%s\" \"%s.old\" >> \"%s\" 2>&1", {e, e, l}),
      fill("del /q \"%s\" >> \"%s\" 2>&1", {b, l}),
      fill("move /y \"%s\" \"%s\" >> \"%s\" 2>&1", {n, e, l}),
      fill("if errorlevel 1 goto rollback", {}),
      fill("net start %s >> \"%s\" 2>&1", {svc, l}),
      fill("set \"TRY=0\"", {}),
      fill(":wait", {}),
      fill("ping -n 6 127.0.0.1 >nul 2>&1", {}),
      fill("if exist \"%s\" goto ok", {b}),
      fill("set /a TRY+=1", {}),
      fill("if %TRY% lss 18 goto wait", {}),
      fill("tasklist /fi \"imagename eq %s\" | find /i \"%s\" >nul 2>&1", {x, x}),
      fill("if not errorlevel 1 goto ok", {}),
      fill("sc query \"%s\" | find /i \"RUNNING\" >nul 2>&1", {svc}),
      fill("if not errorlevel 1 goto ok", {}),
      fill("echo [%%date%% %%time%%] %s >> \"%s\"",
           {"new build neither connected nor RUNNING in 90s, rolling back", l}),
      fill("sc query \"%s\" >> \"%s\" 2>&1", {svc, l}),
      fill("tasklist /fi \"imagename eq %s\" >> \"%s\" 2>&1", {x, l}),
      fill(":rollback", {}),
      fill("net stop %s >> \"%s\" 2>&1", {svc, l}),
      fill("if exist \"%s.old\" move /y \"%s\" \"%s.bad\" >> \"%s\" 2>&1", {e, e, e, l}),
      fill("if exist \"%s.old\" move /y \"%s.old\" \"%s\" >> \"%s\" 2>&1", {e, e, e, l}),
      fill("net start %s >> \"%s\" 2>&1", {svc, l}),
      fill("echo [%%date%% %%time%%] %s >> \"%s\"", {"rolled back, .bad kept for diagnosis", l}),
      fill("goto done", {}),
      fill(":ok", {}),
      fill("echo [%%date%% %%time%%] %s >> \"%s\"", {"upgrade ok: new build is up", l}),
      fill("if exist \"%s.bad\" del /q \"%s.bad\" >> \"%s\" 2>&1", {e, e, l}),
      fill(":done", {}),
      fill("del \"%~f0\"", {}),
  };
  std::string text;
  // Each line gets CRLF, the last one included.
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// The %date% and %time% texts, written here independently of the interpreter.
std::string stamp(std::chrono::system_clock::time_point date, std::chrono::system_clock::time_point time) {
  // Breaks a time into local calendar fields with localtime_r, so the text follows the time zone
  // in effect (DateAndTimeAreTheLocalClock pins it to UTC).
  auto local = [](std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    ::localtime_r(&secs, &tm);
    return tm;
  };
  const std::tm d = local(date);
  const std::tm t = local(time);
  const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  // Hundredths are cut, not rounded, and come only from the second read: 123 ms gives 12, and so
  // does 129 ms.
  const long centis =
      static_cast<long>(std::chrono::duration_cast<milliseconds>(time.time_since_epoch()).count() % 1000 / 10);
  char buf[64];
  // The date comes from the first clock read and the time from the second. The date is weekday
  // MM/DD/YYYY; the hour is padded with a space, not a zero, as in 9:05:07.12 with a leading
  // blank.
  std::snprintf(buf, sizeof buf, "%s %02d/%02d/%04d %2d:%02d:%02d.%02ld", days[d.tm_wday], d.tm_mon + 1, d.tm_mday,
                d.tm_year + 1900, t.tm_hour, t.tm_min, t.tm_sec, centis);
  return buf;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// ---- The self-upgrade script -----------------------------------------------------------------------

// The executable lives in a Linux folder; the data directory is D:\data on a mapped drive.
class CmdUpgradeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // d plays the root of drive D, so d/data is D:\data; app holds the running executable.
    std::filesystem::create_directories(tmp_.Join("d/data"));
    std::filesystem::create_directories(tmp_.Join("app"));
    // Maps drive D to the d folder in drives.json, in the temp folder that OV_PLATFORM_DIR points
    // at. This is how the log and marker that the script names on D: end up in d/data.
    WriteAll(tmp_.Join("drives.json"), R"({"D": {"root": ")" + tmp_.Join("d") + R"(", "type": "fixed"}})");
    WriteAll(exe_, "old build");
    WriteAll(hostData("ov-agent.new.exe"), "new build");
    WriteAll(hostData("upgrade.bat"),
             upgradeScript(exe_, R"(D:\data\ov-agent.new.exe)", R"(D:\data\upgrade.log)", R"(D:\data\boot-ok.txt)"));
    // The agent is running when the script starts. With an empty display name, net names it
    // OvAgent in the log.
    fake_.services["OvAgent"] = {State::Running, ""};
  }

  std::string hostData(const std::string& name) const { return tmp_.Join("d/data/" + name); }
  // Empty until the script first appends to the log.
  std::string log() const { return files::Exists(hostData("upgrade.log")) ? ReadAll(hostData("upgrade.log")) : ""; }

  int run() {
    Options o;
    o.console.out = &out_;
    o.console.err = &err_;
    o.workDir = tmp_.Join("app");
    // The script runs by its D: path with no parameters; that path is what its final del "%~f0"
    // removes.
    return RunBatchFile(fake_, o, R"(D:\data\upgrade.bat)", {});
  }

  // The new build proves itself after this many waits once it was started.
  void confirmAfter(int waits) {
    fake_.onStart = [this, waits] {
      // When onStart runs, calls already holds the stop and this start, so a size of 2 marks the
      // first start, the new build. The rollback's start comes later and never arms the marker.
      if (fake_.calls.size() != 2) return;  // only the first start runs the new build
      left_ = waits;
    };
    fake_.onSleep = [this] {
      // Counts down once per Sleep and writes the boot marker on the wait that reaches zero, as
      // the new build would once it is up.
      if (left_ > 0 && --left_ == 0) WriteAll(hostData("boot-ok.txt"), "2.0 2026-01-01 09:05:07\r\n");
    };
  }

  // What a kept upgrade looks like: the new build in place, the old one as .old, no .bad, the
  // staged file gone and the ok line in the log. echo keeps the space before >>, hence the "up "
  // before CRLF.
  void expectSwappedIn() {
    EXPECT_EQ(ReadAll(exe_), "new build");
    EXPECT_EQ(ReadAll(exe_ + ".old"), "old build");
    EXPECT_FALSE(files::Exists(exe_ + ".bad"));
    EXPECT_FALSE(files::Exists(hostData("ov-agent.new.exe")));
    EXPECT_TRUE(contains(log(), "] upgrade ok: new build is up \r\n")) << log();
    EXPECT_FALSE(contains(log(), "rolling back")) << log();
  }

  // Declared before platformDir_ and exe_, which are built from it; members are initialised in
  // declaration order.
  TempDir tmp_;
  ScopedEnv platformDir_{"OV_PLATFORM_DIR", tmp_.Path()};
  std::string exe_ = tmp_.Join("app/vexoser");
  FakeFacilities fake_;
  std::string out_, err_;
  // Waits left until the marker appears; 0 means none is pending.
  int left_ = 0;
};

TEST_F(CmdUpgradeScript, ANewBuildThatWritesTheBootMarkerStays) {
  // Leftovers the script must clear: the older .old is deleted before the swap, and the .bad goes
  // once the upgrade is confirmed.
  WriteAll(exe_ + ".bad", "build of an earlier failure");
  WriteAll(exe_ + ".old", "older build");
  confirmAfter(12);  // during the third round of the wait
  const int rc = run();
  EXPECT_EQ(rc, 0) << err_;
  expectSwappedIn();
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"stop OvAgent", "start OvAgent"}));
  EXPECT_FALSE(files::Exists(hostData("upgrade.bat")));  // the script deleted itself
  EXPECT_TRUE(contains(log(), "The OvAgent service was stopped successfully.")) << log();
  EXPECT_TRUE(contains(log(), "The OvAgent service was started successfully.")) << log();
  EXPECT_TRUE(contains(log(), "        1 file(s) moved.\r\n")) << log();
  EXPECT_EQ(out_ + err_, "");  // everything went to the log
  // The echo line carries the time at which it ran: %date% and %time% read the clock once each.
  ASSERT_GE(fake_.stamps.size(), 2u);
  const std::string line =
      "[" + stamp(fake_.stamps[fake_.stamps.size() - 2], fake_.stamps.back()) + "] upgrade ok: new build is up \r\n";
  EXPECT_TRUE(contains(log(), line)) << log() << "\nexpected: " << line;
}

TEST_F(CmdUpgradeScript, WithoutTheMarkerTheServiceStateOrTheProcessDecides) {
  // afterStart is where the new build's start settles, processRuns adds a process with the
  // executable's name, and kept says whether the upgrade survives the 90 s wait.
  struct Case {
    const char* name;
    State afterStart;
    bool processRuns;
    bool kept;
  };
  for (const Case& c : {Case{"crashed, no process", State::Stopped, false, false},
                        Case{"stuck starting, no process", State::StartPending, false, false},
                        Case{"service RUNNING", State::Running, false, true},
                        Case{"process of that name runs", State::Stopped, true, true}}) {
    SCOPED_TRACE(c.name);
    // Each case calls SetUp again to rewrite the script and builds and set the service back to
    // Running. SetUp removes nothing, so the log, .old and .bad left by the previous case are
    // deleted here.
    SetUp();
    std::filesystem::remove(hostData("upgrade.log"));
    std::filesystem::remove(exe_ + ".old");
    std::filesystem::remove(exe_ + ".bad");
    fake_.calls.clear();
    fake_.sleeps.clear();
    fake_.afterStart = c.afterStart;
    fake_.processes.clear();
    // The first entry matches vexoser case-insensitively; the second, vexoserd, is longer and must
    // not match.
    if (c.processRuns) fake_.processes = {{4242, "VEXOSER", "vexoser", 5120}, {77, "python3", "vexoserd", 100}};
    // A marker of the running build is removed before the swap and does not count.
    WriteAll(hostData("boot-ok.txt"), "1.9 2025-12-31 08:00:00\r\n");

    // The exit code is not checked; the files, the log and calls show the outcome.
    run();
    EXPECT_EQ(fake_.secondsWaited(), 3 + 18 * 5);  // the first wait, then 18 rounds of 5 s
    if (c.kept) {
      expectSwappedIn();
      EXPECT_EQ(fake_.calls, (std::vector<std::string>{"stop OvAgent", "start OvAgent"}));
      continue;
    }
    // Rollback: the new build is moved to .bad and .old is moved back into place, so no .old is
    // left.
    EXPECT_EQ(ReadAll(exe_), "old build");
    EXPECT_EQ(ReadAll(exe_ + ".bad"), "new build");
    EXPECT_FALSE(files::Exists(exe_ + ".old"));
    const std::string l = log();
    const std::size_t failed = l.find("] new build neither connected nor RUNNING in 90s, rolling back \r\n");
    const std::size_t query = l.find("SERVICE_NAME: OvAgent");
    const std::size_t tasks = l.find("INFO: No tasks are running which match the specified criteria.");
    const std::size_t rolled = l.find("] rolled back, .bad kept for diagnosis \r\n");
    // The failure line comes first, then the sc query dump, then tasklist's no-match line, then
    // the rolled-back line.
    EXPECT_TRUE(failed != std::string::npos && query > failed && tasks > query && rolled > tasks) << l;
    EXPECT_FALSE(contains(l, "upgrade ok")) << l;
    // A crashed build is Stopped, so the rollback's net stop fails and adds no call. A build stuck
    // in StartPending really is stopped.
    if (c.afterStart == State::Stopped) {
      // The crashed build needs no stop; the old one is started again.
      EXPECT_TRUE(contains(l, "The OvAgent service is not started.")) << l;
      EXPECT_EQ(fake_.calls, (std::vector<std::string>{"stop OvAgent", "start OvAgent", "start OvAgent"}));
    } else {
      EXPECT_EQ(fake_.calls,
                (std::vector<std::string>{"stop OvAgent", "start OvAgent", "stop OvAgent", "start OvAgent"}));
    }
  }
}

TEST_F(CmdUpgradeScript, AFailedMoveOfTheNewBuildRollsBackAtOnce) {
  // Without the staged build the second move fails, errorlevel 1 jumps straight to :rollback, and
  // nothing new was started, so the only start is the rollback's.
  std::filesystem::remove(hostData("ov-agent.new.exe"));
  run();
  EXPECT_EQ(ReadAll(exe_), "old build");
  EXPECT_FALSE(files::Exists(exe_ + ".old"));
  // The running build was already moved to .old, so the rollback's move to .bad finds nothing, and
  // only .old comes back.
  EXPECT_FALSE(files::Exists(exe_ + ".bad"));
  EXPECT_EQ(fake_.secondsWaited(), 3);  // no wait for a build that was never started
  EXPECT_EQ(fake_.calls, (std::vector<std::string>{"stop OvAgent", "start OvAgent"}));
  const std::string l = log();
  EXPECT_TRUE(contains(l, "The system cannot find the file specified.\r\n")) << l;
  EXPECT_TRUE(contains(l, "] rolled back, .bad kept for diagnosis \r\n")) << l;
  // The jump skips the 90 s failure line, the only text with "rolling back".
  EXPECT_FALSE(contains(l, "rolling back")) << l;
  EXPECT_FALSE(files::Exists(hostData("upgrade.bat")));
}

TEST_F(CmdUpgradeScript, WithoutAPreviousBuildTheRollbackKeepsTheOnlyExecutable) {
  // The first move finds nothing to move aside; the new build goes into place, never confirms, and
  // stays, since there is nothing to go back to.
  std::filesystem::remove(exe_);
  // The start settles in Stopped, so every check fails after all 18 rounds.
  fake_.afterStart = State::Stopped;
  run();
  EXPECT_EQ(ReadAll(exe_), "new build");
  EXPECT_FALSE(files::Exists(exe_ + ".bad"));
  EXPECT_TRUE(contains(log(), "] rolled back, .bad kept for diagnosis \r\n")) << log();
}

// ---- The constructs of the subset ------------------------------------------------------------------

class CmdBatch : public ::testing::Test {
 protected:
  // Runs text as though read from sub/t.bat in the temp folder; that path feeds %~f0, %~dp0 and
  // %~nx0. The environment holds only Path, so any other name not set by the script expands to
  // nothing.
  int run(const std::string& text, const std::vector<std::string>& params = {}) {
    out_.clear();
    err_.clear();
    Options o;
    o.console.out = &out_;
    o.console.err = &err_;
    o.workDir = tmp_.Path();
    o.env = {{"Path", "/usr/bin:/bin"}};
    return RunBatchText(fake_, o, text, tmp_.Join("sub/t.bat"), params);
  }
  std::string dir() const { return tmp_.Path(); }

  TempDir tmp_;
  ScopedEnv platformDir_{"OV_PLATFORM_DIR", tmp_.Path()};
  FakeFacilities fake_;
  std::string out_, err_;
};

TEST_F(CmdBatch, Constructs) {
  struct Case {
    const char* name;
    std::string script;
    std::string out;
    int rc;
    std::string err = "";
  };
  // Worked set /a: 7*(2+1)-4/2 is 21-2=19, X+=1 makes 20, Y=20%4 is 0, 0x10+010 is 16+8=24 (a
  // leading 0 means octal), W is -40, and 2147483647+1 wraps to -2147483648. The errorlevel case
  // relies on an unknown command setting 9009 and on "if errorlevel N" meaning at least N.
  const std::vector<Case> cases = {
      {"errorlevel is at least N",
       "@echo off\r\nnosuchcmd 2>nul\r\nif errorlevel 9009 echo ge9009\r\nif errorlevel 9010 echo ge9010\r\n"
       "if not errorlevel 9010 echo lt9010\r\nif errorlevel 1 if not errorlevel 9009 echo inner\r\n",
       "ge9009\r\nlt9010\r\n", 9009},
      {"set /a",
       "@echo off\r\nset /a X=7*(2+1)-4/2\r\nset /a X+=1, Y=X%%4, Z=0x10+010\r\nset /a \"W=-X*2\"\r\n"
       "set /a V=2147483647+1\r\necho %X% %Y% %Z% %W% %V%\r\n",
       "20 0 24 -40 -2147483648\r\n", 0},
      {"set /a errors", "@echo off\r\nset /a X=1/0\r\nset /a Y=(1\r\nset /a Z=08\r\necho [%X%][%Y%][%Z%]\r\n",
       "[][][]\r\n", 1,
       "Divide by zero error.\r\nUnbalanced parenthesis.\r\nInvalid number.  Numeric constants are either decimal "
       "(17),\r\n"
       "hexadecimal (0x11), or octal (021).\r\n"},
      {"goto, loops and missing labels",
       "@echo off\r\nset \"N=0\"\r\n:again\r\nset /a N+=1\r\nif %N% lss 3 goto again\r\ngoto :skip\r\necho skipped\r\n"
       ":skip extra words\r\necho N=%N%\r\ngoto nowhere\r\necho after\r\n",
       "N=3\r\n", 1, "The system cannot find the batch label specified - nowhere\r\n"},
      {"goto searches on from the top",
       "@echo off\r\ngoto later\r\n:top\r\necho top\r\ngoto :eof\r\n:LATER\r\ngoto top\r\n", "top\r\n", 0},
      {"find",
       "@echo off\r\necho Hello World| find /i \"hello\"\r\necho rc=%errorlevel%\r\necho Hello| find \"hello\"\r\n"
       "echo rc=%errorlevel%\r\necho a| find /v \"a\"\r\necho rc=%errorlevel%\r\necho a| find /c \"a\"\r\n",
       "Hello World\r\nrc=0\r\nrc=1\r\nrc=1\r\n1\r\n", 0},
      {"variables",
       "@echo off\r\nset \"A=x y\"\r\nset B=1 \r\nset \"C=gone\"\r\nset C=\r\n"
       "echo [%A%] [%a%] [%UNDEFINED%] [%B%] [%C%] 100%% 50% off\r\n",
       "[x y] [x y] [] [1 ] [] 100% 50 off\r\n", 0},
      {"parameters", "@echo off\r\necho %~f0^|%~dp0^|%~nx0^|%1^|%~1^|%2^|%*^|%3.\r\nshift\r\necho %1\r\n",
       "{dir}/sub/t.bat|{dir}/sub/|t.bat|\"p q\"|p q|r|\"p q\" r|.\r\nr\r\n", 0},
      {"comparisons",
       "@echo off\r\nset \"A=x y\"\r\nif \"%A%\"==\"x y\" echo same\r\nif /i abc==ABC echo ci\r\n"
       "if abc==ABC echo cs\r\nif 10 gtr 9 echo num\r\nif 10 gtr 9a echo str\r\nif 010 equ 8 echo oct\r\n"
       "if not defined NOPE echo undef\r\nif -3 lss 2 echo neg\r\n",
       "same\r\nci\r\nnum\r\noct\r\nundef\r\nneg\r\n", 0},
      {"unknown command", "@echo off\r\nfrobnicate --x\r\n", "", 9009,
       "'frobnicate' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n"},
      {"exit /b", "@echo off\r\nexit /b 3\r\necho no\r\n", "", 3},
      {"exit /b keeps errorlevel", "@echo off\r\nnosuch 2>nul\r\nexit /b\r\n", "", 9009},
      {"chaining and escapes",
       "@echo off\r\nnosuch 2>nul || echo failed\r\necho a && echo b\r\necho a^&b ^> c \"^&\"\r\n"
       "echo one & echo two\r\nif 1==2 echo x & echo y\r\n",
       "failed\r\na \r\nb\r\na&b > c \"^&\"\r\none \r\ntwo\r\n", 9009},  // echo leaves errorlevel alone
      {"echo forms", "echo off\r\necho\r\necho.\r\necho:x\r\n@echo on\r\necho\r\n",
       "ECHO is off.\r\n\r\nx\r\nECHO is on.\r\n", 0},
      {"rem and comments", "@echo off\r\nrem echo no | find \"x\"\r\n:: echo no\r\necho yes\r\n", "yes\r\n", 0},
      {"LF line ends", "@echo off\nset \"A=1\"\nif %A%==1 echo lf\n", "lf\r\n", 0},
      {"deep nesting ends as an error",
       [] {
         // Thousands of nested ifs, and tens of thousands of unclosed -( groups. Each line must
         // end in an error message; the script prints nothing and ends with code 1.
         std::string ifs, minus;
         for (int i = 0; i < 5000; ++i) ifs += "if 1==1 ";
         for (int i = 0; i < 50000; ++i) minus += "-(";
         return "@echo off\r\n" + ifs + "echo deep\r\nset /a X=" + minus + "1\r\n";
       }(),
       "", 1, "The syntax of the command is incorrect.\r\nMissing operand.\r\n"},
  };
  // In the variables case a lone % with no partner is dropped (50% off gives 50 off), %% gives %,
  // names ignore case, set C= removes C, and set B=1 keeps its trailing space.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want = c.out;
    // {dir} in an expected output stands for the temp folder, known only at run time.
    for (std::size_t at; (at = want.find("{dir}")) != std::string::npos;) want.replace(at, 5, dir());
    // Every case gets the same two parameters, the first with its quotes: %1 is "p q", %~1 is p q
    // and %* is "p q" r.
    EXPECT_EQ(run(c.script, {"\"p q\"", "r"}), c.rc);
    EXPECT_EQ(out_, want);
    EXPECT_EQ(err_, c.err);
  }
}

TEST_F(CmdBatch, DateAndTimeAreTheLocalClock) {
  const testutil::LocalZone zone("UTC0");
  // 129 ms gives .12, because hundredths are cut, not rounded.
  fake_.now = std::chrono::system_clock::time_point(std::chrono::seconds(1767258307) + milliseconds(129));
  // Once the script sets DATE, %date% gives that value instead of the clock.
  run("@echo off\r\necho [%date%] [%time%]\r\nset \"DATE=mine\"\r\necho %date%\r\n");
  EXPECT_EQ(out_, "[Thu 01/01/2026] [ 9:05:07.12]\r\nmine\r\n");
}

TEST_F(CmdBatch, RedirectionsAppendTruncateAndMergeInOrder) {
  // The first echo keeps the space before >, so f.txt gets "one "; 2>&1 sends the error of nosuch
  // into f.txt; 1>&2 sends the echo to the error console.
  run("@echo off\r\necho one > f.txt\r\necho two>>f.txt\r\nnosuch >> \"f.txt\" 2>&1\r\nnosuch2 2>&1 >nul\r\n"
      "echo three 1>&2\r\necho kept>g.txt\r\necho gone>nul\r\n");
  EXPECT_EQ(ReadAll(tmp_.Join("f.txt")),
            "one \r\ntwo\r\n'nosuch' is not recognized as an internal or external command,\r\noperable program or "
            "batch file.\r\n");
  // 2>&1 before >nul sends errors to where the output went first: the console.
  EXPECT_EQ(out_,
            "'nosuch2' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n");
  EXPECT_EQ(err_, "three \r\n");
  EXPECT_EQ(ReadAll(tmp_.Join("g.txt")), "kept\r\n");

  // A redirection into a missing folder runs nothing.
  EXPECT_EQ(run("@echo off\r\necho x > \"nodir\\f.txt\"\r\n"), 1);
  EXPECT_EQ(err_, "The system cannot find the path specified.\r\n");
  EXPECT_EQ(out_, "");
}

TEST_F(CmdBatch, MoveAndDel) {
  WriteAll(tmp_.Join("a.txt"), "A");
  WriteAll(tmp_.Join("b.txt"), "B");
  std::filesystem::create_directories(tmp_.Join("sub"));
  // move /y overwrites b.txt. Moving a.txt again then fails with errorlevel 1, and so does del of
  // a missing file, whose message names the full path. Moving onto a folder puts the file inside
  // it.
  run("@echo off\r\nmove /y \"a.txt\" \"b.txt\"\r\necho rc=%errorlevel%\r\nmove /y \"a.txt\" \"c.txt\"\r\n"
      "echo rc=%errorlevel%\r\ndel \"gone.txt\"\r\necho rc=%errorlevel%\r\nmove b.txt sub\r\ndel /q \"sub\\b.txt\"\r\n"
      "echo rc=%errorlevel%\r\n");
  EXPECT_EQ(out_, "        1 file(s) moved.\r\nrc=0\r\nrc=1\r\nrc=1\r\n        1 file(s) moved.\r\nrc=0\r\n");
  EXPECT_EQ(err_, "The system cannot find the file specified.\r\nCould Not Find " + tmp_.Join("gone.txt") + "\r\n");
  EXPECT_FALSE(files::Exists(tmp_.Join("a.txt")));
  EXPECT_FALSE(files::Exists(tmp_.Join("b.txt")));
  EXPECT_FALSE(files::Exists(tmp_.Join("sub/b.txt")));

  // A folder: del /q empties it of files; without /q nothing goes.
  WriteAll(tmp_.Join("sub/x"), "x");
  std::filesystem::create_directories(tmp_.Join("sub/inner"));
  run("@echo off\r\ndel \"sub\"\r\n");
  EXPECT_TRUE(files::Exists(tmp_.Join("sub/x")));
  run("@echo off\r\ndel /q \"sub\"\r\n");
  EXPECT_FALSE(files::Exists(tmp_.Join("sub/x")));
  // Subfolders stay; del /q removes only files.
  EXPECT_TRUE(files::IsDir(tmp_.Join("sub/inner")));
}

TEST_F(CmdBatch, RdRemovesEmptyFoldersOrWholeTreesWithS) {
  std::filesystem::create_directories(tmp_.Join("empty"));
  std::filesystem::create_directories(tmp_.Join("full/inner"));
  WriteAll(tmp_.Join("full/inner/x"), "x");
  WriteAll(tmp_.Join("file"), "f");
  std::filesystem::create_directories(tmp_.Join("target"));
  WriteAll(tmp_.Join("target/kept"), "k");
  // full holds a link to target, and target has a file of its own.
  std::filesystem::create_symlink(tmp_.Join("target"), tmp_.Join("full/link"));
  // Exit codes: 0 for an empty folder, 145 when it is not empty, 2 when it is missing, and 267 for
  // a file. Only rd /s /q removes the whole tree.
  run("@echo off\r\nrd \"empty\"\r\necho rc=%errorlevel%\r\nrd \"full\"\r\necho rc=%errorlevel%\r\n"
      "rmdir \"gone\"\r\necho rc=%errorlevel%\r\nrd file\r\necho rc=%errorlevel%\r\n"
      "rd /s /q \"full\" && echo removed\r\n");
  EXPECT_EQ(out_, "rc=0\r\nrc=145\r\nrc=2\r\nrc=267\r\nremoved\r\n");
  EXPECT_EQ(err_,
            "The directory is not empty.\r\nThe system cannot find the file specified.\r\n"
            "The directory name is invalid.\r\n");
  EXPECT_FALSE(files::Exists(tmp_.Join("empty")));
  EXPECT_FALSE(files::Exists(tmp_.Join("full")));
  EXPECT_TRUE(files::Exists(tmp_.Join("target/kept")));  // a link inside is removed, not followed
}

TEST_F(CmdBatch, AScriptDeletesItself) {
  const std::string path = tmp_.Join("self.bat");
  WriteAll(path, "@echo off\r\ndel \"%~f0\"\r\necho after\r\n");
  Options o;
  o.console.out = &out_;
  o.console.err = &err_;
  EXPECT_EQ(RunBatchFile(fake_, o, path, {}), 0);
  // Lines after the del still run, although the script file is gone.
  EXPECT_EQ(out_, "after\r\n");
  EXPECT_EQ(err_, "");
  EXPECT_FALSE(files::Exists(path));
}

TEST_F(CmdBatch, ProgramsStartedByPath) {
  WriteAll(tmp_.Join("other.bat"), "@echo off\r\necho in other %1\r\nexit /b 4\r\n");
  // /bin/echo gets "a b", c and a literal quote from \", and prints with a bare LF, while output
  // passed through find comes back with CRLF. FOO, set in the script, reaches /usr/bin/env.
  // Starting other.bat by path without call hands control over for good, so its exit /b 4 ends the
  // run.
  const int rc =
      run("@echo off\r\n/bin/echo \"a b\"   c\\\"d\r\n/bin/false\r\necho rc=%errorlevel%\r\n"
          "/bin/echo Hi | find \"Hi\"\r\nset \"FOO=bar\"\r\n/usr/bin/env | find \"FOO=\"\r\n"
          "/bin/echo to file > out.txt\r\n\"" +
          tmp_.Join("other.bat") + "\" x\r\necho not reached\r\n");
  EXPECT_EQ(out_, "a b c\"d\nrc=1\r\nHi\r\nFOO=bar\r\nin other x\r\n");
  EXPECT_EQ(ReadAll(tmp_.Join("out.txt")), "to file\n");
  EXPECT_EQ(rc, 4);
  EXPECT_EQ(err_, "");
}

// ---- The system programs ---------------------------------------------------------------------------

TEST_F(CmdBatch, NetAndScTexts) {
  // Messages use the display name. A stop settles only at the fake's next Sleep, so net must wait
  // before it reports success.
  fake_.services["OvAgent"] = {State::Running, "Ov Agent"};
  EXPECT_EQ(run("@net stop OvAgent\r\n"), 0);
  EXPECT_EQ(out_, "The Ov Agent service is stopping.\r\nThe Ov Agent service was stopped successfully.\r\n\r\n");
  // A lowercase name finds the same service, now Stopped, and net fails with exit code 2.
  EXPECT_EQ(run("@net stop ovagent\r\n"), 2);
  EXPECT_EQ(err_,
            "The Ov Agent service is not started.\r\n\r\nMore help is available by typing NET HELPMSG 3521.\r\n\r\n");
  EXPECT_EQ(run("@sc query \"OvAgent\"\r\n"), 0);
  // A stopped service shows NOT_STOPPABLE, because the fake accepts stop only while Running.
  EXPECT_TRUE(
      contains(out_, "        STATE              : 1  STOPPED \r\n                                (NOT_STOPPABLE,"));
  EXPECT_EQ(run("@net start OvAgent\r\n"), 0);
  EXPECT_EQ(out_, "The Ov Agent service is starting.\r\nThe Ov Agent service was started successfully.\r\n\r\n");
  EXPECT_EQ(run("@net start OvAgent\r\n"), 2);
  EXPECT_EQ(err_,
            "The requested service has already been started.\r\n\r\nMore help is available by typing NET HELPMSG "
            "2182.\r\n\r\n");
  EXPECT_EQ(run("@sc query \"OvAgent\"\r\n"), 0);
  EXPECT_EQ(out_,
            "\r\nSERVICE_NAME: OvAgent \r\n"
            "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
            "        STATE              : 4  RUNNING \r\n"
            "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
            "        WIN32_EXIT_CODE    : 0  (0x0)\r\n"
            "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
            "        CHECKPOINT         : 0x0\r\n"
            "        WAIT_HINT          : 0x0\r\n");
  // sc returns the service error's own code as its exit status, while net turns failures into 2.
  EXPECT_EQ(run("@sc query Nope\r\n"), services::kErrServiceDoesNotExist);
  EXPECT_EQ(out_, "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\n指定的服务未安装。\r\n\r\n");
  EXPECT_EQ(run("@net stop Nope\r\n"), 2);
  EXPECT_EQ(err_, "The service name is invalid.\r\n\r\nMore help is available by typing NET HELPMSG 2185.\r\n\r\n");

  // A service that ends while starting.
  fake_.services["OvAgent"].state = State::Stopped;
  fake_.afterStart = State::Stopped;
  EXPECT_EQ(run("@net start OvAgent\r\n"), 2);
  EXPECT_EQ(out_, "The Ov Agent service is starting\r\n");
  EXPECT_TRUE(contains(err_, "The Ov Agent service could not be started.")) << err_;
}

TEST_F(CmdBatch, TasklistMatchesExecutableOrShortName) {
  // vexoser must match case-insensitively, and ov-helper.py must match by its shown name even
  // though its other name is python3.
  fake_.processes = {
      {30, "", "kworker/0:1", 0}, {20, "python3", "ov-helper.py", 812}, {10, "vexoser", "vexoser", 1234567}};
  const std::string header =
      "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
      "========================= ======== ================ =========== ============\r\n";
  EXPECT_EQ(run("@tasklist /fi \"imagename eq VEXOSER\"\r\n"), 0);
  // Rows pad the name to 25 columns, right-align the PID in 9, show session Services with number
  // 0, and group memory by thousands followed by K.
  EXPECT_EQ(out_, header + "vexoser" + std::string(18, ' ') + "       10 Services" + std::string(8, ' ') +
                      "           0  1,234,567 K\r\n");
  run("@tasklist /nh /fi \"imagename eq ov-helper.py\"\r\n");
  EXPECT_EQ(out_, "ov-helper.py" + std::string(13, ' ') + "       20 Services" + std::string(8, ' ') +
                      "           0        812 K\r\n");
  // No .exe is added to names, so vexoser.exe matches nothing and find returns 1.
  EXPECT_EQ(run("@tasklist /fi \"imagename eq vexoser.exe\" | find /i \"vexoser.exe\"\r\n"), 1);
  EXPECT_EQ(out_, "");
  fake_.processes.push_back({40, "my app", "my app", 1});
  run("@tasklist /nh /fi \"imagename eq My App\"\r\n");
  EXPECT_TRUE(out_.starts_with("my app ")) << out_;
  // No match still exits 0 and prints the INFO line; an unsupported filter field exits 1.
  EXPECT_EQ(run("@tasklist /fi \"imagename eq nothing\"\r\n"), 0);
  EXPECT_EQ(out_, "INFO: No tasks are running which match the specified criteria.\r\n");
  EXPECT_EQ(run("@tasklist /fi \"username eq x\"\r\n"), 1);
  EXPECT_EQ(err_, "ERROR: The search filter cannot be recognized.\r\n");
}

TEST_F(CmdBatch, PingWaitsOneSecondBetweenRepliesScaled) {
  struct Case {
    std::string args;
    double scale;
    std::vector<milliseconds> sleeps;
    int rc;
  };
  // ping -n N waits N-1 times, 1000 ms scaled by timeScale each time (50 ms at 0.05). -n 1 never
  // waits, -n 0 fails, and an address other than loopback fails at once without waiting.
  for (const Case& c :
       {Case{"-n 4 127.0.0.1", 1, {milliseconds(1000), milliseconds(1000), milliseconds(1000)}, 0},
        Case{"127.0.0.1 -n 3", 0.05, {milliseconds(50), milliseconds(50)}, 0}, Case{"-n 1 localhost", 1, {}, 0},
        Case{"-n 0 127.0.0.1", 1, {}, 1}, Case{"-n 5 192.0.2.1", 1, {}, 1}}) {
    SCOPED_TRACE(c.args);
    fake_.sleeps.clear();
    std::string o, e;
    Options opt;
    opt.console.out = &o;
    opt.console.err = &e;
    opt.timeScale = c.scale;
    EXPECT_EQ(RunCommandLine(fake_, opt, "ping " + c.args + " >nul"), c.rc);
    EXPECT_EQ(fake_.sleeps, c.sleeps);
  }
}

// ---- The running system ----------------------------------------------------------------------------

TEST(CmdSystem, TheServiceManagerStandInAndProc) {
  TempDir tmp;
  ScopedEnv platformDir("OV_PLATFORM_DIR", tmp.Path());
  services::Config config;
  config.displayName = "Ov Cmd Test";
  config.commandLine = "/bin/true";
  // A newly created service starts out Stopped, as the sc query below expects.
  ASSERT_TRUE(services::Create("OvCmdTest", config).has_value());
  std::string out, err;
  Options o;
  o.console.out = &out;
  o.console.err = &err;
  auto run = [&](const std::string& line) {
    out.clear();
    err.clear();
    // Each command uses RealFacilities, so sc, net and tasklist reach the platform's service
    // manager and the processes really running.
    return RunCommandLine(RealFacilities(), o, line);
  };
  EXPECT_EQ(run("sc query \"OvCmdTest\" | find \"STATE\""), 0);
  EXPECT_EQ(out, "        STATE              : 1  STOPPED \r\n");
  EXPECT_EQ(run("sc query OvNope"), services::kErrServiceDoesNotExist);
  EXPECT_EQ(run("net stop OvCmdTest"), 2);
  EXPECT_TRUE(contains(err, "The Ov Cmd Test service is not started.")) << err;
  EXPECT_EQ(run("net start OvNope"), 2);
  EXPECT_TRUE(contains(err, "The service name is invalid.")) << err;

  // tasklist must list this test process under its own executable name, with its pid between
  // spaces.
  const std::string self = std::filesystem::path(*process::SelfExe()).filename().string();
  EXPECT_EQ(run("tasklist /nh /fi \"imagename eq " + self + "\" | find \" " + std::to_string(::getpid()) + " \""), 0)
      << out;
}

TEST(CmdSystem, MainRunsABatchFileWithItsParameters) {
  TempDir tmp;
  const std::string path = tmp.Join("exit code.bat");
  WriteAll(path, "@exit /b %~1\r\n");
  // /c runs the rest as one command line. The path with a space runs with parameter 7, /C works in
  // upper case, a missing batch file counts as an unknown command (9009), and no arguments give 1.
  EXPECT_EQ(Main({"/d", "/c", path, "7"}), 7);
  EXPECT_EQ(Main({"/C", "exit /b 5"}), 5);
  EXPECT_EQ(Main({"/c", tmp.Join("missing.bat")}), 9009);
  EXPECT_EQ(Main({}), 1);
}

}  // namespace
}  // namespace ov::batch
