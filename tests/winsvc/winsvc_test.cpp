/*
 * Tests the service layer against a file-backed service registry in a temporary folder named by
 * OV_PLATFORM_DIR. It covers the state text read from the service entry, installing, starting,
 * stopping and removing the registration, hardening the data folder, the single-instance lock and
 * the elevation settings. A running service is simulated by holding the supervisor lock file and
 * writing a status file, and stop timing is driven by a clock whose sleeps return at once.
 * Elevation and service rights come from elevation.json, and the tests expect to run as root.
 */
#include "winsvc/winsvc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "platform/mutex.h"
#include "platform/platformdir.h"
#include "platform/services.h"
#include "testutil/testutil.h"

namespace ov::winsvc {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

class ServiceState : public ::testing::Test {
 protected:
  // Creates the services folder so writeEntry can write the entry; the first test removes it again
  // to cover a registry with no folder.
  void SetUp() override { std::filesystem::create_directories(entry_.parent_path()); }
  void writeEntry(const std::string& json) { testutil::WriteAll(entry_.string(), json); }
  TempDir tmp_;
  // Members initialise in declaration order, so tmp_ exists before platformDir_ and entry_ use its
  // path.
  ScopedEnv platformDir_{"OV_PLATFORM_DIR", tmp_.Path()};
  std::filesystem::path entry_ = std::filesystem::path(tmp_.Path()) / "services" / "OvAgent.json";
};

TEST_F(ServiceState, NotRegisteredReadsNotInstalled) {
  Result<std::string> state = State();
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_EQ(*state, "未安装");

  std::filesystem::remove_all(tmp_.Join("services"));  // no registry folder at all
  EXPECT_EQ(State().value_or("error"), "未安装");
}

TEST_F(ServiceState, TextOfEveryState) {
  // The state field alone decides the text. Continue and pause pending share the unknown text, and
  // an entry with a command but no state reads as stopped.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"state":"stopped"})", "已停止"},
      {R"({"state":"start_pending"})", "正在启动"},
      {R"({"state":"stop_pending"})", "正在停止"},
      {R"({"state":"running","command":["/opt/vexoser","run"]})", "运行中"},
      {R"({"state":"paused"})", "已暂停"},
      {R"({"state":"continue_pending"})", "未知"},
      {R"({"state":"pause_pending"})", "未知"},
      {R"({"command":["/opt/vexoser","run"]})", "已停止"},
  };
  for (const auto& [json, text] : cases) {
    writeEntry(json);
    Result<std::string> state = State();
    ASSERT_TRUE(state.has_value()) << json << ": " << state.error().Message();
    EXPECT_EQ(*state, text) << json;
  }
}

TEST_F(ServiceState, BrokenEntriesAreQueryErrors) {
  // Invalid JSON, a non-object, a non-string state and a state in the wrong case are all errors,
  // not the unknown text.
  for (const char* json : {"{not json", R"(["running"])", R"({"state":7})", R"({"state":"Running"})"}) {
    writeEntry(json);
    Result<std::string> state = State();
    EXPECT_FALSE(state.has_value()) << json << " read as " << state.value_or("");
  }
  std::filesystem::remove(entry_);
  // A folder at the entry path must also be an error rather than not installed.
  std::filesystem::create_directories(entry_);  // a folder where the entry belongs
  EXPECT_FALSE(State().has_value());
}

TEST(ServiceQuery, NamesStayInsideTheRegistry) {
  TempDir tmp;
  ScopedEnv platformDir("OV_PLATFORM_DIR", tmp.Path());
  // Empty names, dot segments and names holding either separator all fail, so no query can reach
  // outside the services folder.
  for (const char* name : {"", ".", "..", "../OvAgent", "a/b", "a\\b"}) {
    EXPECT_FALSE(platform::services::Query(name).has_value()) << name;
  }
}

TEST(IsService, OnlyTheMarkerOfOvAgentCounts) {
  {
    ScopedEnv marker("OV_SERVICE_NAME", std::nullopt);
    // value_or takes the opposite of the expected value, so an error also fails the check.
    EXPECT_EQ(IsService().value_or(true), false);
  }
  {
    ScopedEnv marker("OV_SERVICE_NAME", "viruri");
    EXPECT_EQ(IsService().value_or(true), false);
  }
  {
    ScopedEnv marker("OV_SERVICE_NAME", "OvAgent");
    EXPECT_EQ(IsService().value_or(false), true);
  }
}

TEST(SelfExe, IsAnAbsolutePath) {
  Result<std::string> exe = SelfExe();
  ASSERT_TRUE(exe.has_value()) << exe.error().Message();
  EXPECT_TRUE(exe->starts_with("/")) << *exe;
}

// ---- Registration ---------------------------------------------------------------------------------

namespace svc = platform::services;

class Registry : public ::testing::Test {
 protected:
  // With this setting every call that opens the service manager fails with access denied.
  void denyServiceManagement() { testutil::WriteAll(tmp_.Join("elevation.json"), R"({"can_manage_services": false})"); }
  // The supervisor's status file; tests write it to make the service look stopped or running.
  std::string statusPath() const { return tmp_.Join("services/OvAgent.status.json"); }
  TempDir tmp_;
  ScopedEnv platformDir_{"OV_PLATFORM_DIR", tmp_.Path()};
};

TEST_F(Registry, InstallRegistersTheServiceAsTheTableSays) {
  ASSERT_TRUE(Install("/opt/ov agent/vexoser").has_value());
  Result<svc::Config> config = svc::ReadConfig(kServiceName);
  ASSERT_TRUE(config.has_value()) << config.error().Message();
  EXPECT_EQ(config->displayName, "朗月网吧服务器端");
  EXPECT_EQ(config->description, kDescription);
  // A path with a space is quoted and followed by the run argument.
  EXPECT_EQ(config->commandLine, "\"/opt/ov agent/vexoser\" run");
  EXPECT_EQ(config->startType, svc::StartType::Auto);
  EXPECT_TRUE(config->delayedAutoStart);
  EXPECT_EQ(config->errorControl, svc::ErrorControl::Ignore);
  EXPECT_EQ(config->account, "");  // LocalSystem
  Result<svc::Recovery> recovery = svc::ReadRecovery(kServiceName);
  ASSERT_TRUE(recovery.has_value());
  using std::chrono::milliseconds;
  EXPECT_EQ(recovery->restartDelays,
            (std::vector<milliseconds>{milliseconds(5000), milliseconds(10000), milliseconds(60000)}));
  EXPECT_EQ(recovery->resetPeriod, std::chrono::seconds(86400));
  EXPECT_TRUE(recovery->failureActionsOnNonCrash);
  EXPECT_EQ(State().value_or(""), "已停止");
}

TEST(ServiceCommandLine, QuotesThePathOnlyWhenNeeded) {
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/ov/vexoser", "/opt/ov/vexoser run"},
      {"/opt/ov agent/vexoser", "\"/opt/ov agent/vexoser\" run"},
      {"/opt/ov\tx/vexoser", "\"/opt/ov\tx/vexoser\" run"},
      {"C:\\Program Files\\Langyue\\ov-agent.exe", "\"C:\\Program Files\\Langyue\\ov-agent.exe\" run"},
  };
  // Only a space or tab triggers quoting, and backslashes pass through unchanged.
  for (const auto& [path, line] : cases) EXPECT_EQ(ServiceCommandLine(path), line) << path;
}

TEST_F(Registry, SecondInstallChangesNothingAndSaysAlreadyInstalled) {
  ASSERT_TRUE(Install("/opt/first/vexoser").has_value());
  Result<void> again = Install("/opt/second/vexoser");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrAlreadyInstalled()));
  EXPECT_EQ(again.error().Message(), "服务已安装");
  // The refused second install leaves the first command line in place.
  EXPECT_EQ(svc::ReadConfig(kServiceName)->commandLine, "/opt/first/vexoser run");
}

TEST_F(Registry, WithoutTheRightToManageServicesNothingConnects) {
  denyServiceManagement();
  Result<void> installed = Install("/opt/ov/vexoser");
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().Message(), "无法连接服务管理器（需要管理员权限）：拒绝访问。");
  // The error keeps the access-denied system code. Install prefixes the system text, while Start
  // and Uninstall below return it unprefixed.
  EXPECT_EQ(installed.error().SysCode(), svc::kErrAccessDenied);
  EXPECT_FALSE(svc::Open(kServiceName).has_value());  // nothing was registered
  EXPECT_EQ(Start().error().Message(), "拒绝访问。");
  EXPECT_EQ(Uninstall().error().Message(), "拒绝访问。");
  EXPECT_FALSE(State().has_value());
}

TEST_F(Registry, CreationFailureIsWrapped) {
  // A plain file where the services folder belongs makes creation fail.
  testutil::WriteAll(tmp_.Join("services"), "a file where the registry folder belongs");
  Result<void> installed = Install("/opt/ov/vexoser");
  ASSERT_FALSE(installed.has_value());
  EXPECT_TRUE(installed.error().Message().starts_with("创建服务失败：")) << installed.error().Message();
}

TEST_F(Registry, StartAndStopOfAServiceThatIsNotInstalled) {
  EXPECT_EQ(Start().error().Message(), "服务未安装：指定的服务未安装。");
  EXPECT_EQ(Stop().error().Message(), "服务未安装：指定的服务未安装。");
}

TEST_F(Registry, UninstallRemovesTheRegistrationAndAMissingServiceIsSuccess) {
  EXPECT_TRUE(Uninstall().has_value());
  ASSERT_TRUE(Install("/opt/ov/vexoser").has_value());
  // A leftover status file that Uninstall must delete along with the registration.
  testutil::WriteAll(statusPath(), R"({"state":"stopped","exit_code":1})");
  Result<void> removed = Uninstall();
  ASSERT_TRUE(removed.has_value()) << removed.error().Message();
  EXPECT_EQ(State().value_or(""), "未安装");
  EXPECT_FALSE(std::filesystem::exists(statusPath()));
  EXPECT_TRUE(Uninstall().has_value());
}

TEST_F(Registry, StartOfARunningServiceSendsNoStartRequest) {
  ASSERT_TRUE(Install("/nonexistent/vexoser").has_value());
  // The manager sees it running: a supervisor (this test) holds the lock, the status says running.
  files::Fd lock(::open(tmp_.Join("services/OvAgent.supervisor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_EQ(::flock(lock.Get(), LOCK_EX), 0);
  const std::string running = R"({"state":"running","accepts":["stop","shutdown"],"pid":1,"supervisor_pid":1})";
  testutil::WriteAll(statusPath(), running);
  EXPECT_TRUE(Start().has_value());
  EXPECT_EQ(testutil::ReadAll(statusPath()), running);  // untouched
}

// A clock whose waits pass at once: each one first calls onSleep with its number, then moves the
// time on by its length.
class StepClock final : public Clock {
 public:
  explicit StepClock(std::function<void(int)> onSleep) : onSleep_(std::move(onSleep)) {}
  // Both clocks start from fixed bases and move only by the total of the sleeps taken.
  WallTime Now() const override { return WallTime(std::chrono::seconds(1767225600)) + elapsed_; }
  SteadyTime Steady() const override { return SteadyTime(std::chrono::hours(24)) + elapsed_; }
  bool SleepFor(Duration d, std::stop_token /*stop*/) override {
    onSleep_(sleeps_++);
    elapsed_ += std::chrono::duration_cast<std::chrono::microseconds>(d);
    return true;
  }

 private:
  std::function<void(int)> onSleep_;
  int sleeps_ = 0;
  std::chrono::microseconds elapsed_{0};
};

// A process that ignores the terminate signal and stays until it is killed.
pid_t stubbornChild() {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a failed test
    ::signal(SIGTERM, SIG_IGN);
    // SIGTERM is ignored, so only SIGKILL ends this loop.
    for (;;) ::pause();
  }
  return pid;
}

// The service as the manager sees it while a supervisor runs: this test holds the supervisor's lock.
class RunningService : public Registry {
 protected:
  void SetUp() override {
    ASSERT_TRUE(Install("/nonexistent/vexoser").has_value());
    // Held exclusively for the whole test, as a live supervisor would hold it.
    lock_.Reset(::open(tmp_.Join("services/OvAgent.supervisor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::flock(lock_.Get(), LOCK_EX), 0);
    child_ = stubbornChild();
    ASSERT_GT(child_, 0);
    // The status names the stubborn child as the service process and this test as the supervisor.
    writeStatus("running");
  }
  // Kills and reaps the child so it leaves no zombie behind.
  void TearDown() override {
    ::kill(child_, SIGKILL);
    ::waitpid(child_, nullptr, 0);
  }
  void writeStatus(const std::string& state) {
    testutil::WriteAll(statusPath(), R"({"state":")" + state + R"(","accepts":["stop","shutdown"],"pid":)" +
                                         std::to_string(child_) + R"(,"supervisor_pid":)" + std::to_string(::getpid()) +
                                         "}");
  }
  // Runs Stop with a clock on which every wait passes at once, after onPoll(n) for the n-th wait.
  Result<void> stopWithClock(const std::function<void(int)>& onPoll) {
    StepClock clock(onPoll);
    return Stop(clock);
  }
  files::Fd lock_;
  pid_t child_ = 0;
};

TEST_F(RunningService, StopGivesUpAfterTenSeconds) {
  int polls = 0;
  // Sleeps are numbered from 0, so polls ends as the count of sleeps taken.
  Result<void> stopped = stopWithClock([&](int n) { polls = n + 1; });
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().Message(), "停止服务超时");
  EXPECT_EQ(polls, 34);  // 10 s in steps of 300 ms: the 34th poll finds the time up
  // The stop was asked for, so that the manager restarts nothing.
  Result<json::Value> status = json::Parse(testutil::ReadAll(statusPath()));
  ASSERT_TRUE(status.has_value());
  // stop_requested stays set even though Stop timed out.
  EXPECT_EQ(status->as_object().at("stop_requested"), true);
}

TEST_F(RunningService, StopSucceedsOnceTheServiceReadsStopped) {
  Result<void> stopped = stopWithClock([&](int n) {
    // The third wait writes stopped, so Stop succeeds long before the 10 s limit.
    if (n == 2) writeStatus("stopped");
  });
  EXPECT_TRUE(stopped.has_value()) << stopped.error().Message();
}

TEST_F(RunningService, StopThatCannotBeSentCountsWhenTheServiceIsStopped) {
  // Start pending: the service accepts no stop yet, and it does not read stopped.
  testutil::WriteAll(statusPath(),
                     R"({"state":"start_pending","pid":)" + std::to_string(child_) + R"(,"supervisor_pid":1})");
  // With no accepted controls and a state other than stopped, Stop fails with the
  // cannot-accept-control code.
  EXPECT_EQ(Stop().error().SysCode(), svc::kErrServiceCannotAcceptCtrl);
  // No service process at all reads stopped: success without waiting.
  testutil::WriteAll(statusPath(), R"({"state":"stopped","pid":0})");
  EXPECT_TRUE(Stop().has_value());
}

// ---- Hardening of the data directory ---------------------------------------------------------------

// Both runs: entries of another owner become ours, and only the owner keeps access.
TEST(HardenDir, GivesTheTreeToUsWithOwnerOnlyAccess) {
  TempDir tmp;
  const std::string data = tmp.Join("data");
  std::filesystem::create_directories(data + "/updates");
  testutil::WriteAll(data + "/identity.json", "{}");
  for (const char* p : {"", "/updates", "/identity.json"}) {
    ASSERT_EQ(::chown((data + p).c_str(), 12345, 12345), 0);  // tests run as root
    // Mode 0777 makes the later 0700 check prove access was narrowed. The 07777 mask also requires
    // the special bits to be clear.
    ASSERT_EQ(::chmod((data + p).c_str(), 0777), 0);
  }
  Result<void> hardened = HardenDir(data);
  ASSERT_TRUE(hardened.has_value()) << hardened.error().Message();
  for (const char* p : {"", "/updates", "/identity.json"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((data + p).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid()) << p;
    EXPECT_EQ(st.st_mode & 07777, 0700u) << p;
  }
  // A folder that does not exist is an error.
  EXPECT_FALSE(HardenDir(tmp.Join("missing")).has_value());
}

// ---- Single-instance mutex -----------------------------------------------------------------------

// Runs the system's flock tool on the mutex's lock file: 0 when it could take the lock at once, 7
// when another holder has it.
int flockToolOn(const std::string& path) {
  // -n refuses to wait and -E 7 sets the exit code for a held lock; true runs only when the lock
  // was taken.
  const std::string command = "flock -n -E 7 '" + path + "' true";
  return WEXITSTATUS(std::system(command.c_str()));
}

TEST(AcquireMutex, HeldUntilTheHandleEndsAndSeenAsExistingByOthers) {
  TempDir tmp;
  ScopedEnv platformDir("OV_PLATFORM_DIR", tmp.Path());
  const std::string path = platform::mutex::LockPath(kMutexName);
  EXPECT_EQ(path, tmp.Join("mutex/Global_Langyue-ov-agent.lock"));
  {
    Result<Mutex> mine = AcquireMutex();
    ASSERT_TRUE(mine.has_value()) << mine.error().Message();
    EXPECT_FALSE(mine->existed);
    // While the mutex is held, another process cannot take the lock file.
    EXPECT_EQ(flockToolOn(path), 7);
    // A conflict does not fail AcquireMutex; it returns a valid handle with existed set.
    Result<Mutex> second = AcquireMutex();  // a second opening, as a second instance would do
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->existed);
    EXPECT_TRUE(second->handle.Valid());
  }
  // Once both handles leave scope the lock is free again.
  EXPECT_EQ(flockToolOn(path), 0);
}

TEST(AcquireMutex, AnotherProcessHoldingItMakesItExist) {
  TempDir tmp;
  ScopedEnv platformDir("OV_PLATFORM_DIR", tmp.Path());
  const std::string path = platform::mutex::LockPath(kMutexName);
  // The test creates the lock file's folder itself before flock uses the path.
  std::filesystem::create_directories(tmp.Join("mutex"));
  // A child takes the lock, says so with its pid, and keeps it until it is killed.
  FILE* child = ::popen(("exec flock '" + path + "' sh -c 'echo $$; exec sleep 1000'").c_str(), "r");
  ASSERT_NE(child, nullptr);
  char line[32] = {};
  ASSERT_NE(::fgets(line, sizeof line, child), nullptr);
  // The printed pid is the sleep holding the lock; killing it ends flock, which releases the lock.
  const pid_t holder = static_cast<pid_t>(std::atol(line));
  ASSERT_GT(holder, 0);
  {
    Result<Mutex> mutex = AcquireMutex();
    ASSERT_TRUE(mutex.has_value()) << mutex.error().Message();
    EXPECT_TRUE(mutex->existed);
    EXPECT_TRUE(mutex->handle.Valid());
  }
  ::kill(holder, SIGKILL);
  ::pclose(child);  // waits for flock, which lets go of the lock as it ends
  // With the holder gone, a new acquire finds no other holder.
  Result<Mutex> after = AcquireMutex();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->existed);
}

// ---- Elevation -----------------------------------------------------------------------------------

TEST(Elevation, RootUnlessTheSettingSaysOtherwise) {
  // As root, both answers default to true when there is no setting.
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
  struct Case {
    std::optional<std::string> setting;
    bool elevated, canManage;
  };
  const Case cases[] = {
      {std::nullopt, true, true},
      {R"({"elevated": false})", false, true},
      {R"({"can_manage_services": false})", true, false},
      {R"({"elevated": false, "can_manage_services": false})", false, false},
      {R"({"elevated": true, "can_manage_services": true})", true, true},
      {R"({"elevated": "no", "can_manage_services": 0})", true, true},
      {"{broken", true, true},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    ScopedEnv platformDir("OV_PLATFORM_DIR", tmp.Path());
    if (c.setting) testutil::WriteAll(tmp.Join("elevation.json"), *c.setting);
    EXPECT_EQ(IsElevated(), c.elevated) << c.setting.value_or("(none)");
    EXPECT_EQ(CanManageServices(), c.canManage) << c.setting.value_or("(none)");
  }
}

}  // namespace
}  // namespace ov::winsvc
