// The package upkeep and the reset against the service manager stand-in, with a test package that
// runs the stand-in of the program and its installer (tests/tools/ov_fake_lydesk.cpp), and the
// scripted download transport.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/ossl.h"
#include "base/process.h"
#include "download_fake/fake_transport.h"
#include "logx/logx.h"
#include "lysecret/lysecret.h"
#include "platform/procsnap.h"
#include "platform/services.h"
#include "remotepkg/remotepkg.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"
#include "viruri/viruri.h"

namespace ov::remotepkg {
namespace {

namespace svc = platform::services;
using download::testing::Answer;
using download::testing::FakeTransport;
using std::chrono::milliseconds;
using std::chrono::seconds;
using testutil::MachineFolders;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteAll;

// `pkg()` registers the body under this key in the transport, so every package made that way
// downloads from here.
constexpr const char* kURL = "https://dl.example/lydesk/1.2.0.exe";

// A package that runs the program's stand-in with these options after the installer's arguments.
std::string packageOf(const std::string& options) { return "MZ=1\nexec '" OV_FAKE_LYDESK "' \"$@\" " + options + "\n"; }

// The hex digest stored in `Pkg::sha256` and expected in the hash-mismatch messages.
std::string sha(const std::string& s) { return ossl::Sha256Hex(s); }

// `==` is defaulted so whole event vectors can be compared with `EXPECT_EQ`; `<<` makes mismatches
// readable.
struct Event {
  std::string stage, message;
  bool operator==(const Event&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Event& e) { return os << e.stage << ": " << e.message; }

class Package : public ::testing::Test {
 protected:
  // Logging is reset and started again for each test, so log queries see only this test's entries.
  // The waits are shortened so that failing paths end quickly.
  void SetUp() override {
    logx::detail::ResetForTests();
    ASSERT_FALSE(logx::Init(false).has_value());
    settings_.heartbeatWait = seconds(20);
    settings_.heartbeatPoll = milliseconds(100);
    settings_.stopWait = seconds(10);
    settings_.startWait = seconds(10);
    settings_.servicePoll = milliseconds(50);
    settings_.resetHeartbeatWait = seconds(10);
    settings_.resetHeartbeatPoll = milliseconds(100);
  }
  void TearDown() override {
    keeper_.reset();
    // Every process of this stand-in machine (services, supervisors, instances) ends with the test.
    if (Result<std::vector<platform::procsnap::Entry>> all = platform::procsnap::Snapshot(); all) {
      for (const platform::procsnap::Entry& e : *all) {
        // The runner's own process is skipped, because the snapshot would otherwise include the
        // test itself.
        if (e.pid != ::getpid()) (void)platform::procsnap::Terminate(e, seconds(5));  // best effort
      }
    }
    logx::detail::ResetForTests();
  }

  // The keeper is built lazily from the fixture's fields as they are on the first call. A test
  // must set `clock_`, `tools_`, `settings_` or `background_` before that call, or reset `keeper_`
  // so the next call picks up the changes. Every event the keeper emits lands in `events_`.
  Keeper& keeper() {
    if (!keeper_) {
      Deps d;
      d.transport = &transport_;
      d.clock = clock_;
      d.tools = tools_;
      d.settings = settings_;
      if (!background_) d.start = [](std::function<void()> fn) { fn(); };  // the run on the caller's thread
      keeper_ = std::make_unique<Keeper>(std::move(d));
      keeper_->SetEventHook([this](std::string_view stage, std::string_view message) -> Result<void> {
        events_.push_back({std::string(stage), std::string(message)});
        return Fail("the connection is gone");  // ignored
      });
    }
    return *keeper_;
  }

  // Builds a package whose hash and size match `body` and points the transport's answer for `kURL`
  // at it. A later call replaces the earlier body.
  Pkg pkg(const std::string& body, const std::string& version = "1.2.0") {
    Pkg p;
    p.version = version;
    p.url = kURL;
    p.sha256 = sha(body);
    p.size = static_cast<std::int64_t>(body.size());
    transport_.answers[kURL] = Answer{.body = body};
    return p;
  }
  std::string pkgDir() const { return root_.Path() + "/lydesk/pkg"; }
  std::vector<std::string> stages() const {
    std::vector<std::string> out;
    for (const Event& e : events_) out.push_back(e.stage);
    return out;
  }
  // True only when the query succeeded, the service exists and its state is Running.
  static bool serviceRunning() {
    Result<std::optional<svc::State>> s = svc::Query(kServiceName);
    return s && *s && **s == svc::State::Running;
  }
  // Installs the package through a run and checks that it came up.
  void installed(const std::string& options) {
    // A fresh keeper's first run must download, install and report the service up.
    const Pkg p = pkg(packageOf(options));
    keeper().Ensure(p);
    ASSERT_EQ(stages(), (std::vector<std::string>{"download_ok", "svc_install", "svc_ok"}));
    ASSERT_TRUE(serviceRunning());
    events_.clear();
  }
  // A leftover instance of the program: a copy of the stand-in named as the program's image.
  pid_t instance(const std::string& arg) {
    // The copy sits in `bin_` under the program's image name, so process listings see it as an
    // instance of the program. It is written once and reused by later calls.
    const std::string exe = bin_.Path() + "/viruri.exe";
    if (!files::Exists(exe)) {
      files::WriteFile(exe, ReadAll(OV_FAKE_LYDESK), 0755).value();
    }
    proc::SpawnOptions o;
    o.argv = {exe, arg};
    o.nullStdio = true;
    Result<pid_t> pid = proc::Spawn(o);
    EXPECT_TRUE(pid) << pid.error().Message();
    return pid.value_or(0);
  }

  // `folders_` is built from these paths, so the folders must be declared before it.
  TempDir root_, platform_, data_, bin_;
  MachineFolders folders_{root_.Path(), platform_.Path(), data_.Path()};
  FakeTransport transport_;
  Clock* clock_ = nullptr;
  bool background_ = false;  // runs as guarded background tasks, as in the agent
  Tools tools_;
  Settings settings_;
  std::vector<Event> events_;
  std::unique_ptr<Keeper> keeper_;
};

// `FileName` trims the version. `LocalVersion` compares versions as text, so "1.9.0" beats
// "1.10.0" ('9' > '1'). The folder, the empty version, the `.part` file and the other prefix are
// all skipped; otherwise "9.9" or "3.0" would win.
TEST_F(Package, NamesAndTheGreatestCachedVersionInTextOrder) {
  EXPECT_EQ(FileName(" 1.2.0 "), "vexo-remote-1.2.0.exe");
  EXPECT_EQ(LocalPath("1.2.0"), pkgDir() + "/vexo-remote-1.2.0.exe");
  EXPECT_EQ(LocalVersion(), "");
  files::MkdirAll(pkgDir() + "/vexo-remote-9.9.exe", 0755).value();  // a folder does not count
  for (const char* name : {"vexo-remote-1.9.0.exe", "vexo-remote-1.10.0.exe", "vexo-remote-.exe",
                           "vexo-remote-2.0.exe.part", "other-3.0.exe"}) {
    WriteAll(pkgDir() + "/" + name, "MZ");
  }
  EXPECT_EQ(LocalVersion(), "1.9.0");
}

TEST_F(Package, IncompleteOrUnreadableSectionsAreIgnored) {
  // In order, the sections are: a `urls` list with no `url`, no `version`, no `sha256`, a size too
  // large to hold, a `urls` that is not a list, and null.
  const char* sections[] = {
      R"({"urls":["https://a/x.exe"],"version":"1","sha256":"ab"})",
      R"({"url":"https://a/x.exe","sha256":"ab"})",
      R"({"url":"https://a/x.exe","version":"1"})",
      R"({"url":"https://a/x.exe","version":"1","sha256":"ab","size":1e30})",
      R"({"url":"https://a/x.exe","version":"1","sha256":"ab","urls":"https://b"})",
      "null",
  };
  for (const char* text : sections) {
    SCOPED_TRACE(text);
    keeper().Ensure(std::optional<json::Value>(json::Parse(text).value()));
  }
  // An absent section does nothing either.
  keeper().Ensure(std::optional<json::Value>());
  EXPECT_TRUE(transport_.requested.empty());
  EXPECT_TRUE(events_.empty());
}

// The section comes with every report: a section that does not decode is warned about once per
// distinct error, and again after a section that decodes.
TEST_F(Package, AnUndecodableSectionIsWarnedAboutOncePerError) {
  const char* tooBig = R"({"url":"https://a/x.exe","version":"1","sha256":"ab","size":1e30})";
  const char* notAList = R"({"url":"https://a/x.exe","version":"1","sha256":"ab","urls":"https://b"})";
  const char* decodes = R"({"url":"https://a/x.exe","sha256":"ab"})";  // incomplete, ignored without a word
  // Expected warning totals: the first too-big section warns (1), its repeats are silent, a new
  // error warns (2), its repeat is silent, and a section that decodes clears the memory, so the
  // same error warns again (3).
  const std::pair<const char*, std::size_t> steps[] = {
      {tooBig, 1}, {tooBig, 1}, {tooBig, 1}, {notAList, 2}, {notAList, 2}, {decodes, 2}, {notAList, 3},
  };
  for (const auto& [text, warnings] : steps) {
    keeper().Ensure(std::optional<json::Value>(json::Parse(text).value()));
    EXPECT_EQ(testutil::LogEntries("被控端目标版本解析失败").size(), warnings) << text;
  }
  EXPECT_TRUE(transport_.requested.empty());
}

TEST_F(Package, DownloadFailuresLeaveNothingBehind) {
  const std::string good = packageOf("--mode=ok");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Answer>> answers;
    std::string sha;  // empty: of good
    std::string message;
  };
  // A well-formed digest that cannot match the body.
  const std::string wrongSha = std::string(64, 'a');
  // The first case's message reports the count of sources tried and only the last status. The last
  // case's body is longer than `maxBytes`, so the reported actual hash is that of the first 2048
  // bytes.
  const std::vector<Case> cases = {
      {"every source fails",
       {{"https://a/1", Answer{.status = 404}},
        {"https://b/2", Answer{.status = 500}},
        {"https://c/3", Answer{.status = 403}}},
       "",
       "下载失败（已试 3 个地址）: 下载返回 403"},
      {"empty body", {{"https://a/1", Answer{.body = ""}}}, "", "下载到的内容为空"},
      {"not a program", {{"https://a/1", Answer{.body = "PK\x03\x04zip"}}}, "", "下载内容不是 Windows 可执行文件"},
      {"other hash",
       {{"https://a/1", Answer{.body = good}}},
       wrongSha,
       "sha256 不一致（期望 aaaaaaaaaaaa，实际 " + sha(good).substr(0, 12) + "）"},
      {"past the cap",
       {{"https://a/1", Answer{.body = good + std::string(4096, 'x')}}},
       sha(good + std::string(4096, 'x')),
       "sha256 不一致（期望 " + sha(good + std::string(4096, 'x')).substr(0, 12) + "，实际 " +
           sha((good + std::string(4096, 'x')).substr(0, 2048)).substr(0, 12) + "）"},
  };
  // This is set before any keeper exists, since each case builds its keeper anew.
  settings_.maxBytes = 2048;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh keeper and transport for each case keep one case's requests and state out of the
    // next.
    keeper_.reset();
    events_.clear();
    transport_.answers.clear();
    transport_.requested.clear();
    Pkg p;
    p.version = c.name;  // a version of its own: no back-off from the case before
    // When `urls` is given only those are requested, as the check below expects; this address is
    // never fetched.
    p.url = "https://unused/0";
    for (const auto& [url, answer] : c.answers) {
      p.urls.push_back(url);
      transport_.answers[url] = answer;
    }
    p.sha256 = c.sha.empty() ? sha(good) : c.sha;
    keeper().Ensure(p);
    EXPECT_EQ(transport_.requested, p.urls);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0], (Event{"download_fail", c.message}));
    // Neither a partial nor a rejected file may remain in the package folder.
    EXPECT_EQ(testutil::Names(pkgDir()), std::vector<std::string>{});
  }
  // Each failure is logged once.
  EXPECT_EQ(testutil::LogEntries("被控端安装包预拉取失败").size(), cases.size());
}

TEST_F(Package, AFailedDownloadBlocksItsVersionForThirtyMinutes) {
  FakeClock clock;
  clock_ = &clock;
  Pkg p = pkg(packageOf("--mode=ok"));
  // The transport answer is overridden after `pkg()` so every fetch fails.
  transport_.answers[kURL] = Answer{.status = 503};
  p.autoInstall = false;
  keeper().Ensure(p);
  keeper().Ensure(p);
  // At 30 minutes minus one second the version is still blocked, so the count stays at one
  // request.
  clock.Advance(std::chrono::minutes(30) - seconds(1));
  keeper().Ensure(p);
  EXPECT_EQ(transport_.requested.size(), 1u);
  // At exactly 30 minutes the block has expired and a second fetch happens.
  clock.Advance(seconds(1));
  keeper().Ensure(p);
  EXPECT_EQ(transport_.requested.size(), 2u);
  Pkg other = p;
  other.version = "1.3.0";
  keeper().Ensure(other);  // another version is not blocked
  EXPECT_EQ(transport_.requested.size(), 3u);
}

// With `autoInstall` off, the download is still reported each run, but no service is ever created.
TEST_F(Package, WithoutAutoInstallThePackageIsCachedAndNeverRun) {
  const std::string body = packageOf("--mode=ok");
  Pkg p = pkg(body);
  p.autoInstall = false;
  keeper().Ensure(p);
  keeper().Ensure(p);  // the cached file passes without a request
  EXPECT_EQ(transport_.requested.size(), 1u);
  const std::string path = pkgDir() + "/vexo-remote-1.2.0.exe";
  EXPECT_EQ(ReadAll(path), body);
  EXPECT_EQ(events_, (std::vector<Event>{{"download_ok", "1.2.0 已就绪（" + path + "）"},
                                         {"download_ok", "1.2.0 已就绪（" + path + "）"}}));
  // `Open` on a missing service yields no value.
  EXPECT_FALSE(svc::Open(kServiceName));
  EXPECT_EQ(LocalVersion(), "1.2.0");
}

// Before the run, an older package and a leftover partial file are seeded; both must be gone after
// a successful install.
TEST_F(Package, InstallBringsTheServiceUpRecordsItAndCleansOtherPackages) {
  files::MkdirAll(pkgDir(), 0755).value();
  WriteAll(pkgDir() + "/vexo-remote-1.1.0.exe", "MZ old");
  WriteAll(pkgDir() + "/junk.part", "x");
  // The options tell the installer fake which version to report and which password to write into
  // the status.
  const std::string body = packageOf("--mode=ok --version=1.2.0 --pwd=K3y-9f2q");
  const Pkg p = pkg(body);
  const std::string path = pkgDir() + "/vexo-remote-1.2.0.exe";
  keeper().Ensure(p);
  EXPECT_EQ(events_, (std::vector<Event>{{"download_ok", "1.2.0 已就绪（" + path + "）"},
                                         {"svc_install", "开始安装 1.2.0（" + path + "）"},
                                         {"svc_ok", "1.2.0 服务已安装并上报心跳"}}));
  EXPECT_TRUE(serviceRunning());
  EXPECT_EQ(testutil::Names(pkgDir()), std::vector<std::string>{"vexo-remote-1.2.0.exe"});
  // The deploy record keeps version, hash, path and whether a heartbeat was seen.
  Result<std::optional<viruri::DeployInfo>> d = viruri::ReadDeploy();
  ASSERT_TRUE(d && *d);
  EXPECT_EQ((*d)->version, "1.2.0");
  EXPECT_EQ((*d)->sha256, p.sha256);
  EXPECT_EQ((*d)->path, path);
  EXPECT_TRUE((*d)->heartbeat);
  Result<std::optional<viruri::Status>> s = viruri::Read();
  ASSERT_TRUE(s && *s);
  EXPECT_TRUE((*s)->online);
  EXPECT_EQ((*s)->pwd, "K3y-9f2q");
  // The password reaches the status but never the log.
  EXPECT_EQ(testutil::LogText().find("K3y-9f2q"), std::string::npos);

  // The next run finds it deployed and healthy; a lost package is fetched again for the gateway.
  events_.clear();
  // With the package removed, the second run fetches it again (two requests in total) and then
  // finds the deployment healthy.
  files::Remove(path).value();
  keeper().Ensure(p);
  EXPECT_EQ(events_,
            (std::vector<Event>{{"pkg_refill_ok", "1.2.0 已补回本地包"}, {"svc_ok", "1.2.0 已部署且心跳正常"}}));
  EXPECT_EQ(transport_.requested.size(), 2u);
}

// Settling uses the keeper's clock. Only after a fresh keeper on the fake clock finds the service
// deployed does the three-minute wait start on that clock.
TEST_F(Package, AnUpgradeWaitsForTheSettleTimeOfTheLastCheck) {
  FakeClock clock;
  ASSERT_NO_FATAL_FAILURE(installed("--mode=ok --version=1.2.0"));
  // The deployment was settled just now (real time); the keeper measures on its own clock from here.
  keeper_.reset();
  clock_ = &clock;
  // With a zero heartbeat wait, the deployed check does not sleep on the fake clock.
  settings_.heartbeatWait = milliseconds(0);
  keeper().Ensure(pkg(packageOf("--mode=ok --version=1.2.0")));  // found deployed: settled
  ASSERT_EQ(stages(), (std::vector<std::string>{"svc_ok"}));
  events_.clear();
  const Pkg next = pkg(packageOf("--mode=ok --version=1.3.0"), "1.3.0");
  keeper().Ensure(next);
  EXPECT_EQ(stages(), (std::vector<std::string>{"download_ok"}));  // within 3 minutes: no install
  events_.clear();
  // Three minutes after the settle, the same package installs.
  clock.Advance(std::chrono::minutes(3));
  keeper().Ensure(next);
  EXPECT_EQ(stages(), (std::vector<std::string>{"download_ok", "svc_install", "svc_ok"}));
  EXPECT_EQ(viruri::ReadDeploy().value()->version, "1.3.0");
}

TEST_F(Package, InstallerFailuresAreReportedAndBackedOff) {
  struct Case {
    const char* options;
    std::string message;
  };
  const Case cases[] = {
      {"--mode=fail", "安装失败：exit status 1：installer failed: disk is read-only"},
      {"--mode=hang", "安装失败：安装超时（3 分钟）"},
  };
  // The hang case needs the installer timeout to expire quickly; the message checked below is what
  // the keeper reports on timeout.
  settings_.installTimeout = seconds(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    keeper_.reset();
    events_.clear();
    const Pkg p = pkg(packageOf(c.options));
    keeper().Ensure(p);
    ASSERT_EQ(stages(), (std::vector<std::string>{"download_ok", "svc_install", "svc_fail"}));
    EXPECT_EQ(events_[2].message, c.message);
    // A failed install leaves neither a service nor a deploy record.
    EXPECT_FALSE(svc::Open(kServiceName));
    Result<std::optional<viruri::DeployInfo>> d = viruri::ReadDeploy();
    ASSERT_TRUE(d);
    EXPECT_FALSE(*d);
    // Within 10 minutes the same version is not run again.
    events_.clear();
    keeper().Ensure(p);
    EXPECT_EQ(stages(), (std::vector<std::string>{"download_ok"}));
  }
}

// With `background_` set, `Ensure` only starts a run. While that run is busy, every further call
// returns at once, so the second package's address is never requested.
TEST_F(Package, OneRunAtATimeInTheBackground) {
  background_ = true;
  settings_.installTimeout = seconds(2);
  const Pkg p = pkg(packageOf("--mode=hang"));
  keeper().Ensure(p);
  EXPECT_TRUE(keeper().Running());
  keeper().Ensure(p);  // returns at once: a run is in progress
  keeper().Ensure(std::optional<json::Value>(
      json::Value(json::Object{{"version", "9.9"}, {"url", "https://other/9.9.exe"}, {"sha256", "ab"}})));
  // `WaitUntil` gives up after its own limit, which fails the assertion if the run never ends.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !keeper().Running(); }));
  EXPECT_EQ(transport_.requested, std::vector<std::string>{kURL});
  EXPECT_EQ(stages(), (std::vector<std::string>{"download_ok", "svc_install", "svc_fail"}));
  // The next call starts a run again (the cached package passes without a request).
  events_.clear();
  keeper().Ensure(p);
  ASSERT_TRUE(testutil::WaitUntil([&] { return !keeper().Running(); }));
  // The cached package needs no request, and the failed install of this version is not run again
  // yet.
  EXPECT_EQ(stages(), (std::vector<std::string>{"download_ok"}));  // the failed install backs off
}

TEST_F(Package, AnInstallWithoutHeartbeatIsRecordedAsSuch) {
  // The quiet installer never writes a heartbeat, so the wait expires after 1.5 s. The message
  // text is fixed and does not follow this setting.
  settings_.heartbeatWait = milliseconds(1500);
  const Pkg p = pkg(packageOf("--mode=quiet"));
  keeper().Ensure(p);
  ASSERT_EQ(stages(), (std::vector<std::string>{"download_ok", "svc_install", "svc_no_heartbeat"}));
  EXPECT_EQ(events_[2].message, "已安装但 45 秒内无心跳，请检查中继连通性（版本 1.2.0）");
  EXPECT_FALSE(viruri::ReadDeploy().value()->heartbeat);
  // The next run finds it deployed without a heartbeat.
  events_.clear();
  // A deployment recorded without a heartbeat is reported as such without reinstalling.
  keeper().Ensure(p);
  EXPECT_EQ(events_, (std::vector<Event>{{"svc_no_heartbeat", "1.2.0 已部署但心跳超时"}}));
}

TEST_F(Package, AnInstallerThatNeverStartsTheServiceIsTriedAgainAfterTheSettleTime) {
  FakeClock clock;
  clock_ = &clock;
  // A zero wait means the run records no heartbeat at once, without sleeping on the fake clock.
  settings_.heartbeatWait = milliseconds(0);
  const Pkg p = pkg(packageOf("--mode=nostart"));
  keeper().Ensure(p);
  ASSERT_EQ(stages(), (std::vector<std::string>{"download_ok", "svc_install", "svc_no_heartbeat"}));
  EXPECT_FALSE(viruri::ReadDeploy().value()->heartbeat);
  events_.clear();
  keeper().Ensure(p);  // recorded, but no service: not deployed, and settled just now
  EXPECT_EQ(stages(), (std::vector<std::string>{"download_ok"}));
  events_.clear();
  clock.Advance(std::chrono::minutes(3));
  keeper().Ensure(p);
  EXPECT_EQ(stages(), (std::vector<std::string>{"download_ok", "svc_install", "svc_no_heartbeat"}));
  // Both installs use the package fetched the first time.
  EXPECT_EQ(transport_.requested.size(), 1u);
}

TEST_F(Package, AFailedUpgradeLeavesTheOldServiceRunning) {
  ASSERT_NO_FATAL_FAILURE(installed("--mode=ok --version=1.2.0"));
  const pid_t running = svc::QueryStatus(kServiceName).value().pid;
  keeper_.reset();
  // No settle window, so the upgrade is tried at once.
  settings_.settleWindow = milliseconds(0);
  const Pkg next = pkg(packageOf("--mode=fail --version=1.3.0"), "1.3.0");
  keeper().Ensure(next);
  ASSERT_EQ(stages(), (std::vector<std::string>{"download_ok", "svc_install", "svc_fail"}));
  EXPECT_TRUE(serviceRunning());
  // The old service process is untouched, not restarted.
  EXPECT_EQ(svc::QueryStatus(kServiceName).value().pid, running);
  EXPECT_EQ(viruri::ReadDeploy().value()->version, "1.2.0");
  // The failed version's package stays cached; the running version's too.
  EXPECT_EQ(testutil::Names(pkgDir()).size(), 2u);
}

TEST_F(Package, ARemoteSessionOnTheRunningServicePostponesTheUpgrade) {
  ASSERT_NO_FATAL_FAILURE(installed("--mode=ok --version=1.2.0"));
  const std::uint32_t servicePid = static_cast<std::uint32_t>(svc::QueryStatus(kServiceName).value().pid);
  // With no settle window, only the session check can hold the upgrade back.
  settings_.settleWindow = milliseconds(0);
  Result<std::string> table =
      std::string("  TCP    10.0.0.5:21118    10.0.0.9:5000    ESTABLISHED     " + std::to_string(servicePid) + "\r\n");
  std::vector<std::uint32_t> asked;
  // The table is captured by reference, so changing it later changes what the keeper sees without
  // rebuilding the keeper.
  tools_.netstat = [&](std::uint32_t pid) {
    asked.push_back(pid);
    return table;
  };
  keeper_.reset();
  const Pkg next = pkg(packageOf("--mode=ok --version=1.3.0"), "1.3.0");
  keeper().Ensure(next);
  EXPECT_EQ(events_, (std::vector<Event>{{"download_ok", "1.3.0 已就绪（" + pkgDir() + "/vexo-remote-1.3.0.exe）"},
                                         {"svc_busy", "有远程会话进行中，暂缓安装/升级"}}));
  // Only the running service's process is asked about.
  EXPECT_EQ(asked, std::vector<std::uint32_t>{servicePid});
  table = Fail("netstat 不可用");  // a table that cannot be read counts as busy too
  events_.clear();
  keeper().Ensure(next);
  EXPECT_EQ(stages(), (std::vector<std::string>{"download_ok", "svc_busy"}));
  // A connection in TIME_WAIT for the same process does not count as a session, so the install
  // goes ahead.
  table = std::string("  TCP    10.0.0.5:21118    10.0.0.9:5000    TIME_WAIT     " + std::to_string(servicePid));
  events_.clear();
  keeper().Ensure(next);
  EXPECT_EQ(stages(), (std::vector<std::string>{"download_ok", "svc_install", "svc_ok"}));
}

// The swap happens inside the folder-securing step, which runs after the download's check and
// before the installer.
TEST_F(Package, APackageChangedAfterItsCheckIsNeverRun) {
  const std::string body = packageOf("--mode=ok");
  const Pkg p = pkg(body);
  const std::string path = pkgDir() + "/vexo-remote-1.2.0.exe";
  // Someone swaps the file between the download and the run; the folder was left open to others.
  tools_.secureFolder = [path](const std::string& dir) {
    WriteAll(path, "MZ=1\necho swapped\n");
    return RealTools().secureFolder(dir);
  };
  files::MkdirAll(pkgDir(), 0777).value();
  ::chmod(pkgDir().c_str(), 0777);
  keeper().Ensure(p);
  // There is no `svc_install` event: the second hash check fails before the installer starts, the
  // swapped file is removed, and the folder ends at 0755.
  ASSERT_EQ(stages(), (std::vector<std::string>{"download_ok", "svc_fail"}));
  EXPECT_EQ(events_[1].message, "安装失败：sha256 不一致（期望 " + p.sha256.substr(0, 12) + "，实际 " +
                                    sha("MZ=1\necho swapped\n").substr(0, 12) + "）");
  EXPECT_FALSE(files::Exists(path));
  EXPECT_FALSE(svc::Open(kServiceName));
  EXPECT_EQ(testutil::ModeOf(pkgDir()), 0755u);
}

TEST_F(Package, RendezvousListStoredOnlyWhenItChanges) {
  // The list is trimmed, comment lines are dropped and duplicates are merged, leaving two
  // addresses.
  keeper().ApplyRendezvousCfg({" a:21116", "#comment", "a:21116", "b:21116"});
  EXPECT_EQ(events_, (std::vector<Event>{{"relay_cfg_ok", "主备中继配置已更新（2 个地址）"}}));
  EXPECT_EQ(viruri::ReadRendezvousCfg().value(), (std::vector<std::string>{"a:21116", "b:21116"}));
  events_.clear();
  // An unchanged list, an empty list and a list of only blanks and comments neither write nor emit
  // an event.
  keeper().ApplyRendezvousCfg({"a:21116", "b:21116"});
  keeper().ApplyRendezvousCfg({});
  keeper().ApplyRendezvousCfg({"  ", "#x"});
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(viruri::ReadRendezvousCfg().value(), (std::vector<std::string>{"a:21116", "b:21116"}));

  // A plain file is unreadable: the same list is written again, protected.
  WriteAll(viruri::RendezvousPath(), "a:21116\nb:21116");
  // Unprotected plain text does not count as the stored list, so the same list is written again,
  // this time in the protected form.
  keeper().ApplyRendezvousCfg({"a:21116", "b:21116"});
  EXPECT_EQ(stages(), std::vector<std::string>{"relay_cfg_ok"});
  EXPECT_TRUE(ReadAll(viruri::RendezvousPath()).starts_with("LYSEC1:"));

  events_.clear();
  files::Remove(viruri::RendezvousPath()).value();
  files::MkdirAll(viruri::RendezvousPath(), 0755).value();  // a folder where the file belongs
  // The write fails because a folder stands at the file's path, and the failure is reported.
  keeper().ApplyRendezvousCfg({"c:21116"});
  EXPECT_EQ(events_, (std::vector<Event>{{"relay_cfg_fail", "主备中继配置写入失败（不影响远程）"}}));
}

// ---- Reset ---------------------------------------------------------------------------------------

// The record without the members a test cannot know in advance, in its own order.
json::Object without(const json::Object& o, std::initializer_list<std::string_view> keys) {
  // Copies every member whose key is not listed, keeping the rest as they were.
  json::Object out;
  for (const auto& m : o) {
    if (std::find(keys.begin(), keys.end(), std::string_view(m.key())) == keys.end()) out[m.key()] = m.value();
  }
  return out;
}

TEST_F(Package, ResetRestartsTheServiceAndReportsTheFreshStatus) {
  // The service writes its status once, at its start: a status of the old process written in the
  // second the reset starts would count as fresh.
  ASSERT_NO_FATAL_FAILURE(installed("--mode=once --version=1.2.0 --pwd=K3y-9f2q"));
  // The test waits until the wall clock has moved past the second the old status was written.
  // Otherwise that old status would look fresh to the reset.
  const std::int64_t written = viruri::Read().value()->fileAt;
  ASSERT_TRUE(testutil::WaitUntil([&] { return std::time(nullptr) > written; }));
  const std::int64_t oldPid = svc::QueryStatus(kServiceName).value().pid;
  // The tray instance is a leftover the reset must end; the `--serve` instance must survive it.
  const pid_t leftover = instance("--tray");
  const pid_t probe = instance("--serve");
  // The reset is started only once the real instance listing shows the leftover, so it can find
  // it.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    Result<std::string> listed = RealTools().listInstances(seconds(1));
    return listed && *listed != "NONE" && listed->find(std::to_string(leftover)) != std::string::npos;
  }));

  const json::Object out = keeper().ResetService();
  const std::int64_t newPid = svc::QueryStatus(kServiceName).value().pid;
  EXPECT_NE(newPid, oldPid);
  ASSERT_TRUE(out.contains("waited_ms"));
  // The message reports whole seconds, taken as `waited_ms / 1000` rounded down.
  const std::int64_t waited = out.at("waited_ms").as_int64();
  const std::string message =
      fmt::format("被控端已重启（pid {}，用时 {} 秒），可以再连一次远程试试", newPid, waited / 1000);
  // The stopped service's process may still be ending when the leftovers are listed: at least ours.
  ASSERT_TRUE(out.contains("killed_leftovers"));
  EXPECT_GE(out.at("killed_leftovers").as_int64(), 1);
  // Both sides go through `json::Write`, so the comparison covers every remaining member and its
  // value.
  EXPECT_EQ(json::Write(without(out, {"waited_ms", "killed_leftovers"})),
            json::Write(json::Object{{"has_pwd", true},
                                     {"message", message},
                                     {"new_pid", newPid},
                                     {"ok", true},
                                     {"old_pid", oldPid},
                                     {"relay_ok", true},
                                     {"service_exists", true},
                                     {"version", "1.2.0"},
                                     {"was_running", true}}));
  EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::ProcessEnded(leftover); }));
  // The probe is only asked about once, right after the reset; a kill that came late would not be
  // caught here.
  EXPECT_FALSE(testutil::ProcessEnded(probe));
  EXPECT_TRUE(serviceRunning());
  EXPECT_EQ(testutil::LogText().find("K3y-9f2q"), std::string::npos);
}

// A clock whose sleeps return at once after moving it on, telling a hook after each one.
class SteppingClock final : public Clock {
 public:
  // `Now` and `Steady` both move only through `elapsed`, so time passes only when the keeper
  // sleeps or a hook adds to it.
  WallTime Now() const override { return WallTime(seconds(1767225600)) + elapsed; }
  SteadyTime Steady() const override { return SteadyTime() + elapsed; }
  // Adds the whole duration at once, runs the hook and reports a full sleep; the stop token is
  // ignored.
  bool SleepFor(Duration d, std::stop_token) override {
    elapsed += d;
    if (afterSleep) afterSleep();
    return true;
  }
  Duration elapsed{0};
  std::function<void()> afterSleep;
};

// The heartbeat's 20 s are counted from the moment the reset starts waiting for it: a slow listing of
// the leftovers (or a slow stop and start) before it does not shorten the wait.
TEST_F(Package, ResetWaitsTwentySecondsForTheHeartbeatAfterItsOtherSteps) {
  // `before` is charged to the clock by the instance listing, and `appears` is measured from the
  // end of that listing.
  struct Case {
    const char* name;
    std::chrono::milliseconds before;                  // spent before the wait (the listing of the leftovers)
    std::optional<std::chrono::milliseconds> appears;  // when the fresh status shows up within the wait
    bool ok;
  };
  const Case cases[] = {
      {"quick steps, quick heartbeat", milliseconds(0), seconds(3), true},
      {"slow steps, heartbeat within the wait", seconds(15), seconds(10), true},
      {"slow steps, heartbeat at the end of the wait", seconds(15), milliseconds(19500), true},
      {"slow steps, no heartbeat", seconds(15), std::nullopt, false},
  };
  const std::string status = root_.Path() + "/lydesk/status.json";
  ASSERT_TRUE(files::MkdirAll(root_.Path() + "/lydesk/config", 0755));
  // A password file exists, so a fresh status is enough for a successful reset.
  WriteAll(root_.Path() + "/lydesk/config/vexo-pwd.txt", "K3y-9f2q");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)files::Remove(status);  // the case before wrote one; absent already is fine
    SteppingClock clock;
    // The hook writes the status once, at the first sleep that reaches `before + appears`. It sets
    // the file's times to the clock's `Now`, so the reset sees a status written during its wait.
    clock.afterSleep = [&] {
      if (!c.appears || clock.elapsed < c.before + *c.appears || files::Exists(status)) return;
      WriteAll(status, R"({"id":"123456789","version":"1.2.0","pid":4242,"relay_ok":true})");
      const auto now = std::chrono::duration_cast<seconds>(clock.Now().time_since_epoch()).count();
      const timespec at[2] = {{now, 0}, {now, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, status.c_str(), at, 0), 0);
    };
    keeper_.reset();
    clock_ = &clock;
    settings_.resetHeartbeatWait = seconds(20);
    settings_.resetHeartbeatPoll = milliseconds(500);
    // The listing charges `before` to the clock and finds no leftovers.
    tools_.listInstances = [&](milliseconds) -> Result<std::string> {
      clock.elapsed += c.before;
      return std::string("NONE");
    };
    const json::Object out = keeper().ResetService();
    EXPECT_EQ(out.at("ok").as_bool(), c.ok);
    // No service was installed in this test.
    EXPECT_FALSE(out.at("service_exists").as_bool());
    if (c.ok) {
      const std::int64_t waited = out.at("waited_ms").as_int64();  // from the start of the reset
      // For example, with 15 s of steps and a status at 10 s, `waited_ms` is 25000 and the message
      // says 25 seconds.
      EXPECT_EQ(waited, std::chrono::duration_cast<milliseconds>(c.before + *c.appears).count());
      EXPECT_EQ(out.at("message").as_string(),
                fmt::format("被控端已重启（pid 4242，用时 {} 秒），可以再连一次远程试试", waited / 1000));
    } else {
      // The clock ends exactly 20 s after the listing: the wait was not shortened by the time the
      // listing took.
      EXPECT_EQ(clock.elapsed, c.before + seconds(20));
      EXPECT_EQ(out.at("message").as_string(),
                "被控端已重启，但 20 秒内没读到心跳文件：它可能起不来（被杀软拦 / 安装目录损坏）");
    }
  }
  // The keeper is dropped before `clock_` is cleared, and both go before the loop's local clock is
  // gone.
  keeper_.reset();
  clock_ = nullptr;
}

TEST_F(Package, ResetOutcomesWithoutAFreshStatus) {
  struct Case {
    const char* name;
    const char* options;  // nullptr: no service
    bool staleStatus;
    bool ok;
    std::string message;
  };
  const Case cases[] = {
      {"no service", nullptr, false, false,
       "被控端已重启，但 20 秒内没读到心跳文件：它可能起不来（被杀软拦 / 安装目录损坏）"},
      {"no password", "--mode=ok", false, true,
       "被控端已重启，但这台机器上暂时没有可用的连接密码（等它首次连接生成后会自动上报）"},
      {"no heartbeat", "--mode=quiet", true, false, ""},
      {"hangs in stop", "--mode=stuck", false, false,
       "重启被控端服务失败：服务 15 秒内没有停下来（可能正在被占用或卡死）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a clean machine: processes ended, logging and settings back to their
    // defaults, then the shortened waits below.
    TearDown();
    SetUp();
    settings_.resetHeartbeatWait = milliseconds(1500);
    settings_.stopWait = milliseconds(1500);
    settings_.heartbeatWait = milliseconds(0);
    keeper_.reset();
    events_.clear();
    (void)svc::Delete(kServiceName);                   // the case before may have left it; absent already is fine
    (void)files::RemoveAll(root_.Path() + "/lydesk");  // every file of the program goes with it
    if (c.options != nullptr) {
      keeper().Ensure(pkg(packageOf(c.options)));
      ASSERT_TRUE(testutil::WaitUntil(serviceRunning));
    }
    if (c.staleStatus) {
      // A status with a modification time five minutes old must not count as the fresh heartbeat.
      WriteAll(root_.Path() + "/lydesk/status.json", R"({"id":"123456789","version":"1.0"})");
      const timespec old[2] = {{time(nullptr) - 300, 0}, {time(nullptr) - 300, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, (root_.Path() + "/lydesk/status.json").c_str(), old, 0), 0);
    }
    // The leftover is only started when there is no service, to show that a reset without one
    // still ends leftovers.
    const pid_t leftover = c.options == nullptr ? instance("--tray") : 0;
    const json::Object out = keeper().ResetService();
    EXPECT_EQ(out.at("ok").as_bool(), c.ok);
    const std::string message(out.at("message").as_string());
    if (c.message.empty()) {
      // Only the prefix is checked, because the status's age in the message depends on timing.
      EXPECT_TRUE(message.starts_with("被控端已重启，但心跳没有更新（当前心跳已过期 3")) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(out.at("service_exists").as_bool(), c.options != nullptr);
    if (leftover != 0) {
      EXPECT_EQ(out.at("killed_leftovers").as_int64(), 1);
      EXPECT_TRUE(testutil::WaitUntil([&] { return testutil::ProcessEnded(leftover); }));
    }
    // `has_pwd` is reported only when the reset succeeded.
    EXPECT_EQ(out.contains("has_pwd"), c.ok);
  }
}

}  // namespace
}  // namespace ov::remotepkg
