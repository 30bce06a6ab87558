// The service entry and the commands run, install and uninstall, against a machine in a temporary
// folder (data directory and platform folder). Nothing here starts a real service.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "base/files.h"
#include "base/ossl.h"
#include "base/timefmt.h"
#include "identity/identity.h"
#include "logx/logx.h"
#include "testutil/certs.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"
#include "vexoser/commands.h"
#include "vexoser/service_host.h"
#include "winsvc/winsvc.h"

namespace ov::cli {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;

// A self-signed device identity saved into the current data directory (its key protected under the
// current platform folder's machine key).
void saveIdentity(const std::string& agentUid) {
  Result<ossl::Key> key = ossl::GenerateRsaKey(2048);
  ASSERT_TRUE(key.has_value());
  // The certificate is valid for 30 days from now, so the identity loads as unexpired while the
  // tests run.
  const std::int64_t in30Days = timefmt::UnixSeconds(std::chrono::system_clock::now()) + 30L * 86400;
  const std::string pem =
      testutil::SelfSignedCertPem(*key, {.serialHex = "07", .notAfterUnix = in30Days, .cn = "ov-agent"});
  identity::Record r;
  r.agentUid = agentUid;
  r.cafeId = 1;
  r.endpoint = "https://127.0.0.1:8443";
  r.certPem = pem;
  Result<identity::CertInfo> info = identity::ParseCert(r.certPem);
  ASSERT_TRUE(info.has_value());
  // The serial and expiry come from the parsed certificate, so the record agrees with certPem.
  r.serial = info->serial;
  r.expiresAt = info->expiresAt;
  r.fingerprint = std::string(64, 'a');
  // This writes the identity files and the platform machine key that enroll() later copies into
  // each test's folders.
  ASSERT_TRUE(identity::Save(*key, r).has_value());
}

// Holds a command's exit code and standard output; the error stream is not kept.
struct Outcome {
  int code;
  std::string out;
};

class ServiceCommands : public ::testing::Test {
 protected:
  // One identity for the whole suite (key generation is slow); each test gets a copy.
  static void SetUpTestSuite() {
    // A raw pointer, so the directory lives across every test of the suite and is removed only in
    // TearDownTestSuite.
    suite_ = new TempDir;
    // The variables point at the suite folders only while the identity is saved and are then
    // restored, so each test sees its own tmp_ folders.
    ScopedEnv data("OV_AGENT_DATA_DIR", suite_->Join("data"));
    ScopedEnv platform("OV_PLATFORM_DIR", suite_->Join("platform"));
    // The platform folder is created first so the machine key has a folder to go into.
    fs::create_directories(suite_->Join("platform"));
    saveIdentity("AG-UNIT-0007");
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }
  void SetUp() override {
    // Each test gets an empty platform folder, and its data folder stays absent until enroll(), so
    // tests that skip enroll() run unenrolled.
    fs::create_directories(platformDir());
    // The logger is reset so lines or an open file left by an earlier test cannot affect this
    // test's log checks.
    logx::detail::ResetForTests();
  }
  void TearDown() override { logx::detail::ResetForTests(); }

  std::string dataDir() const { return tmp_.Join("data"); }
  std::string platformDir() const { return tmp_.Join("platform"); }
  // Enrols by copying the suite's saved identity and machine key instead of generating a new key.
  void enroll() {
    fs::create_directories(dataDir());
    for (const char* f : {"identity.json", "identity.key.enc"}) {
      fs::copy_file(suite_->Join(std::string("data/") + f), dataDir() + "/" + f);
    }
    fs::copy_file(suite_->Join("platform/machine.key"), platformDir() + "/machine.key");
  }
  // With this file in the platform folder, service-management calls fail with access denied, as
  // the install and uninstall failure tests expect.
  void denyServiceManagement() {
    testutil::WriteAll(platformDir() + "/elevation.json", R"({"can_manage_services": false})");
  }
  // The manager sees OvAgent in the given state, with a supervisor (this test) alive.
  void registerService(const std::string& state) {
    // Installing records OvAgent under platform/services, and the lock and status file below make
    // it look run by a live supervisor.
    ASSERT_TRUE(winsvc::Install("/opt/ov/vexoser").has_value());
    // The exclusive flock stays held through supervisorLock_ until the fixture is destroyed.
    supervisorLock_.Reset(
        ::open((platformDir() + "/services/OvAgent.supervisor.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(::flock(supervisorLock_.Get(), LOCK_EX), 0);
    testutil::WriteAll(platformDir() + "/services/OvAgent.status.json",
                       R"({"state":")" + state + R"(","accepts":["stop","shutdown"],"pid":1,"supervisor_pid":1})");
  }
  // The log's lines (opened again: the commands may have closed it).
  std::string logText() {
    logx::Init(false);  // the commands close the log at their end
    return testutil::LogText();
  }

  template <class F>
  Outcome run(F command, const Args& args) {
    std::istringstream in;
    std::ostringstream out, err;
    Console con{in, out, err};
    const int code = command(args, con);
    return {code, out.str()};
  }
  Outcome runWith(MainLoop loop, const Args& args = {}) {
    // Runs CmdRunWith with the given main loop in place of the real one.
    return run([&](const Args& a, Console& con) { return CmdRunWith(a, con, RunOptions{loop, false}); }, args);
  }

  static TempDir* suite_;
  TempDir tmp_;
  ScopedEnv dataEnv_{"OV_AGENT_DATA_DIR", tmp_.Join("data")};
  ScopedEnv platformEnv_{"OV_PLATFORM_DIR", tmp_.Join("platform")};
  // Unsets OV_SERVICE_NAME for the test, matching the services/OvAgent files used below.
  ScopedEnv serviceEnv_{"OV_SERVICE_NAME", std::nullopt};
  files::Fd supervisorLock_;
};

TempDir* ServiceCommands::suite_ = nullptr;

// ---- run -------------------------------------------------------------------------------------------

TEST_F(ServiceCommands, RunWithoutIdentityFails) {
  // Loading the identity fails first, so this loop must never be reached.
  Outcome o = runWith([](const Context&, const identity::Identity&) -> Result<void> {
    ADD_FAILURE() << "the main loop ran without an identity";
    return {};
  });
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "  × 加载设备身份失败：" + identity::ErrNotEnrolled().Message() + "\n");
}

TEST_F(ServiceCommands, RunEndsWithZeroOnSuccessOrCancellationAndOneOnAnyOtherError) {
  enroll();
  struct Case {
    const char* name;
    Result<void> result;
    int code;
    const char* tail;  // end of the output
  };
  // A cancellation error, bare or wrapped in another message, counts as a clean stop with 0, while
  // any other error ends with 1 and prints its message after a cross mark.
  const Case cases[] = {
      {"success", Result<void>(), 0, ""},
      {"cancelled", Fail(Context::ErrCanceled()), 0, ""},
      {"cancellation wrapped", FailWrap("链路结束：", Context::ErrCanceled()), 0, ""},
      {"failure", Fail("设备身份已失效，需要重新授权接入"), 1, "\n× 设备身份已失效，需要重新授权接入\n"},
  };
  for (const Case& c : cases) {
    std::string uidSeen;
    Outcome o = runWith(
        [&](const Context& ctx, const identity::Identity& id) -> Result<void> {
          // The context handed to the main loop is not yet cancelled when the loop starts.
          EXPECT_FALSE(ctx.Cancelled());
          uidSeen = id.record.agentUid;
          return c.result;
        },
        {"positional", "ignored"});
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(uidSeen, "AG-UNIT-0007") << c.name;
    EXPECT_TRUE(o.out.ends_with(c.tail)) << c.name << ": " << o.out;
    const std::string log = logText();
    EXPECT_NE(log.find("ov-agent 启动（前台） agent_uid=AG-UNIT-0007 version="), std::string::npos) << log;
    // Only a failing run logs the termination line.
    EXPECT_EQ(log.find("运行终止") != std::string::npos, c.code == 1) << c.name << "\n" << log;
    // The log is reset between cases so each case's check sees only its own lines.
    logx::detail::ResetForTests();
  }
}

// ---- the service entry ---------------------------------------------------------------------------

MainLoop mustNotRun() {
  return [](const Context&, const identity::Identity&) -> Result<void> {
    ADD_FAILURE() << "the main loop ran";
    return {};
  };
}

TEST_F(ServiceCommands, ServiceWithoutIdentityEndsWithOne) {
  EXPECT_EQ(ServiceMain(mustNotRun()), 1);
  EXPECT_NE(logText().find("[ERROR] 服务启动失败：无有效身份 err="), std::string::npos);
}

TEST_F(ServiceCommands, ASecondServiceInstanceEndsWithZero) {
  enroll();
  // Taking the instance mutex first means ServiceMain finds it held, and existed being false
  // confirms this test created it.
  Result<winsvc::Mutex> first = winsvc::AcquireMutex();
  ASSERT_TRUE(first.has_value() && !first->existed);
  // The second instance exits with 0 and logs its warning before the service-start line, so that
  // line never appears.
  EXPECT_EQ(ServiceMain(mustNotRun()), 0);
  const std::string log = logText();
  EXPECT_NE(log.find("[WARN] 检测到已有实例在运行，本实例退出 agent_uid=AG-UNIT-0007"), std::string::npos) << log;
  EXPECT_EQ(log.find("服务启动 "), std::string::npos) << log;
}

TEST_F(ServiceCommands, AServiceNotStartedByTheManagerFailsInTheDispatcher) {
  enroll();
  // Without a real service manager, ServiceMain logs its start line and then fails when the
  // dispatcher cannot connect, ending with 1.
  EXPECT_EQ(ServiceMain(mustNotRun()), 1);
  const std::string log = logText();
  EXPECT_NE(log.find("服务启动 agent_uid=AG-UNIT-0007 version="), std::string::npos) << log;
  EXPECT_NE(log.find("[ERROR] 服务异常退出 err=服务进程无法连接到服务控制器上。"), std::string::npos) << log;
}

// ---- install -------------------------------------------------------------------------------------

TEST_F(ServiceCommands, InstallNeedsAnIdentity) {
  // Without an identity the command stops before registering anything, whatever flags it is given.
  Outcome o = run(CmdInstall, {"--anything"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "本机尚未接入。请先执行：ov-agent enroll <安装码>\n");
  EXPECT_FALSE(fs::exists(platformDir() + "/services/OvAgent.json"));
}

TEST_F(ServiceCommands, InstallFailures) {
  enroll();
  denyServiceManagement();
  // Access denied ends with 1, and the elevation file is then removed so the next step can
  // install.
  Outcome refused = run(CmdInstall, {});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "  × 安装服务失败：无法连接服务管理器（需要管理员权限）：拒绝访问。\n");
  fs::remove(platformDir() + "/elevation.json");

  // With a registered service still in start_pending, install tries to start it and the start
  // fails as already running.
  registerService("start_pending");
  Outcome busy = run(CmdInstall, {});
  EXPECT_EQ(busy.code, 1);
  EXPECT_EQ(busy.out, "服务已存在，正在尝试启动…\n  × 启动服务失败：服务的实例已在运行中。\n");
}

TEST_F(ServiceCommands, InstallOfARunningServiceSucceeds) {
  enroll();
  registerService("running");
  // A service that is already running counts as installed and started, ending with 0.
  Outcome o = run(CmdInstall, {});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, "服务已存在，正在尝试启动…\n服务已安装并启动。\n");
  EXPECT_EQ(winsvc::State().value_or(""), "运行中");
}

// ---- uninstall -----------------------------------------------------------------------------------

TEST_F(ServiceCommands, UninstallKeepsTheDataDirectoryUnlessPurged) {
  enroll();
  Outcome kept = run(CmdUninstall, {});  // no service at all: success
  EXPECT_EQ(kept.code, 0);
  EXPECT_EQ(kept.out, "服务已卸载。\n数据目录保留在 " + dataDir() + "（加 --purge 可一并删除）\n");
  EXPECT_TRUE(fs::exists(dataDir() + "/identity.json"));

  ASSERT_TRUE(winsvc::Install("/opt/ov/vexoser").has_value());
  testutil::WriteAll(tmp_.Join("outside"), "stays");
  fs::create_directories(dataDir() + "/updates");
  // The data directory holds a link pointing outside it, and purging removes the link while the
  // target keeps its content.
  fs::create_symlink(tmp_.Join("outside"), dataDir() + "/updates/link");
  Outcome purged = run(CmdUninstall, {"--purge"});
  EXPECT_EQ(purged.code, 0);
  EXPECT_EQ(purged.out, "服务已卸载。\n数据目录已删除。\n");
  EXPECT_FALSE(fs::exists(dataDir()));
  EXPECT_EQ(testutil::ReadAll(tmp_.Join("outside")), "stays");
  EXPECT_EQ(winsvc::State().value_or(""), "未安装");
}

TEST_F(ServiceCommands, PurgeRefusesAFilesystemRoot) {
  // Every spelling here is a Unix or drive-letter root, and purge refuses each one after the
  // uninstall step, ending with 1.
  for (const char* root : {"/", "//", "/tmp/..", "C:\\", "c:/", "C:"}) {
    ScopedEnv data("OV_AGENT_DATA_DIR", root);
    Outcome o = run(CmdUninstall, {"--purge"});
    EXPECT_EQ(o.code, 1) << root;
    EXPECT_EQ(o.out, std::string("服务已卸载。\n数据目录清理失败：拒绝删除根目录 ") + root + "\n") << root;
  }
  // This confirms nothing under the real root was removed.
  EXPECT_TRUE(fs::exists("/etc"));
}

TEST_F(ServiceCommands, UninstallFailureEndsWithOne) {
  denyServiceManagement();
  // Failing at the service manager ends with 1 and prints nothing about the data directory.
  Outcome o = run(CmdUninstall, {"--purge"});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "  × 卸载服务失败：拒绝访问。\n");
}

}  // namespace
}  // namespace ov::cli
