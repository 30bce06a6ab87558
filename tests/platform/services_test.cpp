// The service manager stand-in: registry, query rules, controls, and the supervisor's recovery
// schedule (with a scripted launcher and a clock whose waits pass at once).
#include "platform/services.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::platform::services {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::ScopedEnv;
using testutil::TempDir;

constexpr std::string_view kName = "OvTest";

// Waits pass at once and move the time on by their length.
class StepClock final : public Clock {
 public:
  WallTime Now() const override { return WallTime(seconds(1767225600)) + elapsed; }
  SteadyTime Steady() const override { return SteadyTime(std::chrono::hours(24)) + elapsed; }
  bool SleepFor(Duration d, std::stop_token /*stop*/) override {
    if (onSleep) onSleep();
    elapsed += d;
    return true;
  }
  Duration elapsed{0};
  std::function<void()> onSleep;
};

int exited(int code) { return code << 8; }  // a waitpid status
int killedBy(int sig) { return sig; }

class Services : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(Create(kName, config()).has_value()); }
  static Config config() {
    Config c;
    c.commandLine = "\"/opt/ov agent/svc\" run --flag";
    return c;
  }
  void setRecovery(bool onNonCrash,
                   std::vector<milliseconds> delays = {milliseconds(5000), milliseconds(10000), milliseconds(60000)}) {
    Recovery r;
    r.restartDelays = std::move(delays);
    r.resetPeriod = seconds(86400);
    r.failureActionsOnNonCrash = onNonCrash;
    ASSERT_TRUE(SetRecovery(kName, r).has_value());
  }
  std::string statusPath() const { return tmp_.Join("services/OvTest.status.json"); }
  json::Object status() {
    Result<json::Value> v = json::Parse(testutil::ReadAll(statusPath()));
    EXPECT_TRUE(v.has_value() && v->is_object());
    return v ? v->as_object() : json::Object();
  }
  // What the service's dispatcher writes when it reports.
  void report(std::string_view state, int exitCode = 0) {
    json::Object s = status();
    s["state"] = state;
    s["exit_code"] = exitCode;
    testutil::WriteAll(statusPath(), json::Write(s));
  }
  void setMember(std::string_view key, json::Value v) {
    json::Object s = status();
    s[key] = std::move(v);
    testutil::WriteAll(statusPath(), json::Write(s));
  }

  // Supervises with a launcher whose runs are scripted: run n calls runs[n] (which may report, or
  // change the registry) and ends with the wait status it returns; later runs end with exit 0.
  Result<void> supervise(std::vector<std::function<int()>> runs, double scale = 1) {
    Launcher l;
    l.spawn = [&](const std::vector<std::string>& argv,
                  const std::vector<std::pair<std::string, std::string>>& env) -> Result<pid_t> {
      launches.push_back(clock.elapsed);
      argvSeen = argv;
      envSeen = env;
      return static_cast<pid_t>(40000 + launches.size());
    };
    l.wait = [&, runs = std::move(runs)](pid_t pid) -> Result<int> {
      EXPECT_EQ(status().at("state"), "start_pending");
      EXPECT_EQ(status().at("pid"), pid);
      EXPECT_EQ(status().at("supervisor_pid"), ::getpid());
      const std::size_t n = launches.size() - 1;
      return n < runs.size() ? runs[n]() : exited(0);
    };
    return Supervise(kName, clock, l, scale, [&](bool launched) { readyCalls.push_back(launched); });
  }
  // The time between launches.
  std::vector<Clock::Duration> gaps() const {
    std::vector<Clock::Duration> out;
    for (std::size_t i = 1; i < launches.size(); ++i) out.push_back(launches[i] - launches[i - 1]);
    return out;
  }

  TempDir tmp_;
  ScopedEnv platformDir_{"OV_PLATFORM_DIR", tmp_.Path()};
  StepClock clock;
  std::vector<Clock::Duration> launches;
  std::vector<std::string> argvSeen;
  std::vector<std::pair<std::string, std::string>> envSeen;
  std::vector<bool> readyCalls;
};

TEST_F(Services, CrashesAreRestartedAfterFiveTenAndThenSixtySeconds) {
  setRecovery(true);
  auto crash = [] { return killedBy(SIGKILL); };
  Result<void> r = supervise({crash, crash, crash, crash});
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(gaps(), (std::vector<Clock::Duration>{seconds(5), seconds(10), seconds(60), seconds(60)}));
  EXPECT_EQ(argvSeen, (std::vector<std::string>{"/opt/ov agent/svc", "run", "--flag"}));
  EXPECT_EQ(envSeen, (std::vector<std::pair<std::string, std::string>>{{"OV_SERVICE_NAME", "OvTest"}}));
  EXPECT_EQ(readyCalls, std::vector<bool>{true});
  // The fifth run ended with exit 0: stopped, the supervisor gone, the failures remembered.
  json::Object s = status();
  EXPECT_EQ(s.at("state"), "stopped");
  EXPECT_EQ(s.at("supervisor_pid"), 0);
  EXPECT_EQ(s.at("pid"), 0);
  EXPECT_EQ(s.at("failures"), 4);
  EXPECT_EQ(s.at("last_failure"), 1767225600 + 5 + 10 + 60);  // the fourth crash
}

TEST_F(Services, DelaysFollowTheTimeScale) {
  setRecovery(true);
  auto crash = [] { return exited(1); };
  ASSERT_TRUE(supervise({crash, crash}, 0.02).has_value());
  EXPECT_EQ(gaps(), (std::vector<Clock::Duration>{milliseconds(100), milliseconds(200)}));
}

TEST_F(Services, TheFailureCountStartsAgainAfterADayWithoutFailure) {
  setRecovery(true);
  auto crash = [] { return killedBy(SIGSEGV); };
  auto longRunThenCrash = [this] {
    clock.elapsed += seconds(86400);
    return killedBy(SIGSEGV);
  };
  ASSERT_TRUE(supervise({crash, crash, longRunThenCrash, crash}).has_value());
  const std::vector<Clock::Duration> g = gaps();
  ASSERT_EQ(g.size(), 4u);
  EXPECT_EQ(g[0], seconds(5));
  EXPECT_EQ(g[1], seconds(10));
  EXPECT_EQ(g[2], seconds(86400) + seconds(5));  // counted as the first failure again
  EXPECT_EQ(g[3], seconds(10));
}

TEST_F(Services, WhichEndsCountAsFailures) {
  struct Case {
    const char* name;
    std::optional<int> reported;  // exit code reported with stopped, if any
    int waitStatus;
    bool flag;
    bool restarted;
    int exitCode;  // recorded
  };
  const Case cases[] = {
      {"exit 0 without report", std::nullopt, exited(0), true, false, 0},
      {"exit 3 without report", std::nullopt, exited(3), true, true, 3},
      {"killed", std::nullopt, killedBy(SIGKILL), false, true, 1067},
      {"reported 0", 0, exited(0), true, false, 0},
      {"reported 1 with the flag", 1, exited(0), true, true, 1},
      {"reported 1 without the flag", 1, exited(0), false, false, 1},
      {"reported 1, then exit 1, without the flag", 1, exited(1), false, false, 1},
  };
  for (const Case& c : cases) {
    launches.clear();
    setRecovery(c.flag);
    ASSERT_TRUE(supervise({[&] {
                             if (c.reported) report("stopped", *c.reported);
                             return c.waitStatus;
                           },
                           [] { return exited(5); }})
                    .has_value())
        << c.name;
    EXPECT_EQ(launches.size(), c.restarted ? 3u : 1u) << c.name;
    if (!c.restarted) {
      EXPECT_EQ(status().at("exit_code"), c.exitCode) << c.name;
    }
  }
}

TEST_F(Services, WithoutRecoveryActionsNothingIsRestarted) {
  ASSERT_TRUE(supervise({[] { return killedBy(SIGKILL); }}).has_value());
  EXPECT_EQ(launches.size(), 1u);
  EXPECT_EQ(status().at("state"), "stopped");
}

TEST_F(Services, ARequestedStopIsNeverRestarted) {
  setRecovery(true);
  ASSERT_TRUE(supervise({[this] {
                setMember("stop_requested", true);
                return killedBy(SIGTERM);
              }}).has_value());
  EXPECT_EQ(launches.size(), 1u);
  EXPECT_EQ(status().at("stop_requested"), false);
  EXPECT_EQ(status().at("state"), "stopped");
}

TEST_F(Services, StopDeletionAndStartDuringTheRestartDelay) {
  setRecovery(true, {milliseconds(60000)});
  auto crash = [] { return killedBy(SIGKILL); };

  // A start request cuts the delay short at the next look (every 250 ms at most).
  clock.onSleep = [this] {
    if (launches.size() == 1) setMember("start_requested", true);
  };
  ASSERT_TRUE(supervise({crash}).has_value());
  EXPECT_EQ(gaps(), std::vector<Clock::Duration>{milliseconds(250)});

  // A stop request ends supervision without a restart.
  launches.clear();
  clock.onSleep = [this] { setMember("stop_requested", true); };
  ASSERT_TRUE(supervise({crash}).has_value());
  EXPECT_EQ(launches.size(), 1u);
  EXPECT_EQ(status().at("state"), "stopped");

  // A deleted service is not started again, and its status is not written back.
  launches.clear();
  clock.onSleep = [] { ASSERT_TRUE(Delete(kName).has_value()); };
  ASSERT_TRUE(supervise({crash}).has_value());
  EXPECT_EQ(launches.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(statusPath()));
}

// A start while the supervisor waits out a restart delay reads as starting at once, so a caller that
// checks the state right after the call does not take the pending restart for a failed start.
TEST_F(Services, StartDuringTheRestartDelayReadsAsStarting) {
  const std::string lockPath = tmp_.Join("services/OvTest.supervisor.lock");
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  testutil::WriteAll(statusPath(), R"({"state":"stopped","exit_code":1,"supervisor_pid":1})");
  ASSERT_TRUE(Start(kName).has_value());
  EXPECT_EQ(status().at("state"), "start_pending");
  EXPECT_EQ(status().at("start_requested"), true);
  EXPECT_FALSE(Start(kName).has_value());  // already starting
  ::close(fd);
}

// Right after a stop the service has reported stopped while its process still ends: a start then waits
// for the supervisor to take note of the end instead of finding the service running.
TEST_F(Services, StartRightAfterTheServiceReportedStoppedWaitsForItsEnd) {
  const std::string lockPath = tmp_.Join("services/OvTest.supervisor.lock");
  const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::flock(fd, LOCK_EX), 0);
  testutil::WriteAll(statusPath(), R"({"state":"stopped","exit_code":0,"pid":12345,"supervisor_pid":12344})");
  std::future<Result<void>> started = std::async(std::launch::async, [] { return Start(kName); });
  // A start that does not wait has answered by now (a slow one only makes this check weaker).
  EXPECT_EQ(started.wait_for(milliseconds(200)), std::future_status::timeout);
  // The supervisor has reaped the process and waits to restart it (written whole: Start reads meanwhile).
  json::Object reaped = status();
  reaped["pid"] = 0;
  ASSERT_TRUE(files::ReplaceAtomic(statusPath(), json::Write(reaped), 0600).has_value());
  ASSERT_EQ(started.wait_for(testutil::kWaitLimit), std::future_status::ready);
  Result<void> r = started.get();
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(status().at("state"), "start_pending");
  EXPECT_EQ(status().at("start_requested"), true);
  ::close(fd);
}

// The service runs from its spawn on: when it reports running before the supervisor has noted the
// launch, the report stands instead of reading as starting for ever.
TEST_F(Services, AReportBeforeTheSupervisorNotedTheLaunchStands) {
  Launcher l;
  l.spawn = [this](const auto&, const auto&) -> Result<pid_t> {
    setMember("pid", 40001);  // what the service's report writes
    report("running");
    return 40001;
  };
  std::string seen;
  l.wait = [&](pid_t) -> Result<int> {
    seen = json::loose::Str(status(), "state");
    return exited(0);
  };
  ASSERT_TRUE(Supervise(kName, clock, l, 1, {}).has_value());
  EXPECT_EQ(seen, "running");
}

TEST_F(Services, AServiceThatCannotBeStartedEndsStoppedWithoutRecovery) {
  setRecovery(true);
  Launcher l;
  l.spawn = [](const auto&, const auto&) -> Result<pid_t> { return Fail(Error("fork/exec /opt/x: no such file")); };
  l.wait = [](pid_t) -> Result<int> { return exited(0); };
  std::vector<bool> ready;
  ASSERT_TRUE(Supervise(kName, clock, l, 1, [&](bool launched) { ready.push_back(launched); }).has_value());
  EXPECT_EQ(ready, std::vector<bool>{false});
  EXPECT_EQ(status().at("state"), "stopped");
  EXPECT_EQ(status().at("exit_code"), 2);
}

TEST_F(Services, OneSupervisorPerService) {
  Result<int> fd = files::Open(tmp_.Join("services/OvTest.supervisor.lock"), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(fd.has_value());
  files::Fd held(*fd);
  ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
  std::vector<bool> ready;
  Launcher l;
  l.spawn = [](const auto&, const auto&) -> Result<pid_t> {
    ADD_FAILURE() << "a second supervisor launched the service";
    return 1;
  };
  l.wait = [](pid_t) -> Result<int> { return 0; };
  Result<void> r = Supervise(kName, clock, l, 1, [&](bool launched) { ready.push_back(launched); });
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ(ready, std::vector<bool>{false});
}

// ---- Registry, query and controls ------------------------------------------------------------------

TEST_F(Services, RegistryCallsAndTheirErrors) {
  Result<void> again = Create(kName, config());
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().SysCode(), kErrServiceExists);
  EXPECT_EQ(again.error().Message(), "指定的服务已存在。");
  EXPECT_TRUE(Open(kName).has_value());
  EXPECT_EQ(ReadConfig(kName)->commandLine, config().commandLine);
  EXPECT_EQ(ReadRecovery(kName)->restartDelays.size(), 0u);  // none until SetRecovery

  ASSERT_TRUE(Delete(kName).has_value());
  for (const Result<void>& r : {Open(kName), Delete(kName), Start(kName)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().SysCode(), kErrServiceDoesNotExist);
    EXPECT_EQ(r.error().Message(), "指定的服务未安装。");
  }
  EXPECT_EQ(Control(kName, Cmd::Stop).error().SysCode(), kErrServiceDoesNotExist);
  EXPECT_FALSE(Query(kName).value_or(State::Running).has_value());
}

TEST_F(Services, AStatusWithoutItsSupervisorReadsStopped) {
  testutil::WriteAll(statusPath(),
                     R"({"state":"running","accepts":["stop"],"pid":12345,"supervisor_pid":12344,"exit_code":0})");
  EXPECT_EQ(Query(kName).value(), State::Stopped);
  Result<RuntimeStatus> rt = QueryStatus(kName);
  ASSERT_TRUE(rt.has_value());
  EXPECT_EQ(rt->pid, 0);
  EXPECT_EQ(rt->supervisorPid, 0);
  EXPECT_EQ(Control(kName, Cmd::Interrogate).error().SysCode(), kErrServiceNotActive);

  Result<int> fd = files::Open(tmp_.Join("services/OvTest.supervisor.lock"), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(fd.has_value());
  files::Fd held(*fd);
  ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
  EXPECT_EQ(Query(kName).value(), State::Running);
  EXPECT_EQ(QueryStatus(kName)->pid, 12345);
  EXPECT_TRUE(QueryStatus(kName)->status.acceptStop);
  EXPECT_FALSE(QueryStatus(kName)->status.acceptShutdown);
}

TEST_F(Services, MalformedStatusIsAQueryError) {
  for (const char* text : {"{oops", R"(["running"])", R"({"state":"Running"})", R"({"pid":"12"})"}) {
    testutil::WriteAll(statusPath(), text);
    EXPECT_FALSE(Query(kName).has_value()) << text;
  }
}

TEST_F(Services, StopMarksTheRequestAndSignalsTheServiceProcess) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a failed test
    for (;;) ::pause();
  }
  ASSERT_GT(child, 0);
  Result<int> fd = files::Open(tmp_.Join("services/OvTest.supervisor.lock"), O_RDWR | O_CREAT, 0644);
  ASSERT_TRUE(fd.has_value());
  files::Fd held(*fd);
  ASSERT_EQ(::flock(held.Get(), LOCK_EX), 0);
  auto running = [&](const char* accepts) {
    testutil::WriteAll(statusPath(), std::string(R"({"state":"running","accepts":)") + accepts + R"(,"pid":)" +
                                         std::to_string(child) + R"(,"supervisor_pid":1})");
  };

  running(R"(["shutdown"])");
  EXPECT_EQ(Control(kName, Cmd::Stop).error().SysCode(), kErrServiceCannotAcceptCtrl);
  EXPECT_EQ(Control(kName, Cmd::Pause).error().SysCode(), kErrServiceCannotAcceptCtrl);
  EXPECT_EQ(Control(kName, Cmd::Interrogate)->state, State::Running);
  EXPECT_FALSE(status().contains("stop_requested"));  // nothing written

  running(R"(["stop","shutdown"])");
  Result<Status> sent = Control(kName, Cmd::Stop);
  ASSERT_TRUE(sent.has_value()) << sent.error().Message();
  const std::optional<int> st = testutil::ReapChild(child);
  ASSERT_TRUE(st.has_value()) << "the service process did not end after the stop";
  EXPECT_TRUE(WIFSIGNALED(*st) && WTERMSIG(*st) == SIGTERM);
  EXPECT_EQ(status().at("stop_requested"), true);
}

TEST(TimeScale, PositiveNumbersOnly) {
  const std::pair<std::optional<std::string>, double> cases[] = {
      {std::nullopt, 1}, {"0.02", 0.02}, {"3", 3}, {"0", 1}, {"-1", 1}, {"fast", 1}, {"0.5x", 1}, {"inf", 1}, {"", 1},
  };
  for (const auto& [text, scale] : cases) {
    ScopedEnv env("OV_PLATFORM_TIME_SCALE", text);
    EXPECT_DOUBLE_EQ(TimeScale(), scale) << text.value_or("(unset)");
  }
}

}  // namespace
}  // namespace ov::platform::services
