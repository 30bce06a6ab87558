/*
 * Tests of UpgradeSelf and the helpers it relies on. The fixture points the data directory at a
 * temporary folder and fakes the program path. Each URL gets a canned answer from a fake
 * transport, an instant clock records sleeps instead of waiting, and the script start is only
 * recorded. A successful run leaves the new build as ov-agent.new.exe and writes upgrade.bat. It
 * seals the base of the source that worked into upgrade-src.txt and hands the script to
 * startScript. The standalone tests pin the exact batch text, the ordering of sources, the sealing
 * of the source record, the boot marker format and the reading of URLs from a payload.
 */
#include "upgrade/upgrade.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/ossl.h"
#include "clcrypt/clcrypt.h"
#include "download_fake/fake_transport.h"
#include "testutil/testutil.h"

namespace ov::upgrade {
namespace {

using testutil::ReadAll;
using testutil::WriteAll;

using download::testing::InstantClock;

// Passphrase returned by deps_.passphrase; tests read and decrypt the source record with the same
// value.
constexpr std::string_view kPass = "ovlog:uid-1";

using download::testing::Answer;
using download::testing::FakeTransport;

class Upgrade : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteAll(exe_, "old build");
    deps_.clock = clock_;
    deps_.transport = &sources_;
    sources_.onCall = [](const download::testing::Call& call) {
      // Every download call must carry a 900-second timeout; onCall checks it on each request.
      EXPECT_EQ(call.options.timeout, std::chrono::seconds(900));
    };
    // The batch's working directory comes from this path, so it is bin_'s folder (see the first
    // test).
    deps_.selfExe = [this]() -> Result<std::string> { return exe_; };
    deps_.passphrase = [] { return std::string(kPass); };
    // Records "script|workDir" and succeeds without running anything, so tests inspect the launch
    // instead of a shell.
    deps_.startScript = [this](const std::string& script, const std::string& workDir) -> Result<void> {
      started_.push_back(script + "|" + workDir);
      return {};
    };
  }
  // An upgrade.bat left in the data directory makes a later UpgradeSelf refuse to start.
  void TearDown() override { (void)files::Remove(data_.Join("upgrade.bat")); }

  std::string dataFile(const std::string& name) const { return data_.Join(name); }

  testutil::TempDir data_;
  testutil::TempDir bin_;
  // Members are built in declaration order, so data_ exists before its path is exported, and bin_
  // before exe_ joins onto it.
  testutil::ScopedEnv env_{"OV_AGENT_DATA_DIR", data_.Path()};
  std::string exe_ = bin_.Join("vexoser");
  InstantClock clock_;
  FakeTransport sources_;
  UpgradeDeps deps_;
  std::vector<std::string> started_;
};

const std::string kBody = "new build";

// Sha256Hex output uppercased, so passing tests show the checksum comparison ignores case.
std::string upperSha(std::string_view body) {
  std::string hex = ossl::Sha256Hex(body);
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

// Source a answers 404 on both tries, then b succeeds on its first try: three requests in all.
TEST_F(Upgrade, FallsBackToTheNextSourceAndRemembersIt) {
  sources_.answers["https://a.test/new.exe"] = {{404, ""}};
  sources_.answers["https://b.test:8443/new.exe?sig=1"] = {{200, kBody}};
  Result<json::Object> out =
      UpgradeSelf({"https://a.test/new.exe", "https://b.test:8443/new.exe?sig=1"}, upperSha(kBody), deps_);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(json::Write(*out), R"({"ok":true,"note":"升级已启动，服务将在数秒内重启"})");
  EXPECT_EQ(sources_.requested, (std::vector<std::string>{"https://a.test/new.exe", "https://a.test/new.exe",
                                                          "https://b.test:8443/new.exe?sig=1"}));
  // The one recorded sleep is 2 seconds, and the instant clock makes it cost no time.
  EXPECT_EQ(clock_.sleeps, std::vector<Clock::Duration>{std::chrono::seconds(2)});
  // Only the scheme, host and port are remembered; the path and the "?sig=1" query are dropped.
  EXPECT_EQ(ReadSrc(dataFile("upgrade-src.txt"), kPass), "https://b.test:8443");
  EXPECT_TRUE(clcrypt::DecryptJSON(kPass, ReadAll(dataFile("upgrade-src.txt"))).has_value());
  EXPECT_EQ(ReadAll(dataFile("ov-agent.new.exe")), kBody);
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0], dataFile("upgrade.bat") + "|" + bin_.Path());
  EXPECT_EQ(ReadAll(dataFile("upgrade.bat")),
            UpgradeScript(exe_, dataFile("ov-agent.new.exe"), dataFile("upgrade.log"), dataFile("boot-ok.txt")));

  // The remembered source is tried first next time.
  (void)files::Remove(dataFile("upgrade.bat"));
  sources_.requested.clear();
  // Same URL list as before, but the remembered base now puts b in front.
  ASSERT_TRUE(UpgradeSelf({"https://a.test/new.exe", "https://b.test:8443/new.exe?sig=1"}, upperSha(kBody), deps_));
  EXPECT_EQ(sources_.requested.front(), "https://b.test:8443/new.exe?sig=1");
}

// Four requests mean two tries per source. B has no canned answer, so the fake refuses the
// connection. The message names only the last source's base, so the query with the token never
// reaches the text.
TEST_F(Upgrade, AllSourcesFailingNamesOnlyTheSourceBase) {
  sources_.answers["https://a.test/x?token=secret"] = {{500, ""}};
  Result<json::Object> out = UpgradeSelf({"https://a.test/x?token=secret", "https://b.test/y"}, "ab", deps_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(),
            "下载升级包失败（已试 2 个源）：https://b.test：Get \"https://b.test\": connection refused");
  EXPECT_EQ(sources_.requested.size(), 4u);
  EXPECT_FALSE(files::Exists(dataFile("ov-agent.new.exe")));
  EXPECT_TRUE(started_.empty());
}

// An empty checksum is refused, and 64 zeros simply mismatch; neither case may leave the new build
// or the script behind.
TEST_F(Upgrade, ChecksumIsRequiredAndCompared) {
  sources_.answers["https://a.test/x"] = {{200, kBody}};
  const struct {
    std::string sha;
    std::string err;
  } cases[] = {
      {"", "中心未提供升级包 sha256，已拒绝安装"},
      {std::string(64, '0'), "升级包校验失败（sha256 不匹配），已放弃替换"},
  };
  for (const auto& c : cases) {
    Result<json::Object> out = UpgradeSelf({"https://a.test/x"}, c.sha, deps_);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.err);
    EXPECT_FALSE(files::Exists(dataFile("ov-agent.new.exe")));
    EXPECT_FALSE(files::Exists(dataFile("upgrade.bat")));
  }
  EXPECT_TRUE(started_.empty());
}

// With failAfter 0 the head arrives but the body fails. That counts as a save failure, which ends
// the run at once, so b is never asked (one request).
TEST_F(Upgrade, BodyFailureAfterTheHeadIsASaveFailure) {
  sources_.answers["https://a.test/x"] = Answer{.body = kBody, .failAfter = 0};
  Result<json::Object> out = UpgradeSelf({"https://a.test/x", "https://b.test/x"}, upperSha(kBody), deps_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "保存升级包失败：Get \"https://a.test\": unexpected EOF");
  EXPECT_EQ(sources_.requested.size(), 1u);
  EXPECT_FALSE(files::Exists(dataFile("ov-agent.new.exe")));
}

// A stall counts like a failed download: a is retried once, then b is used and becomes the
// remembered base.
TEST_F(Upgrade, AStalledSourceIsTriedAgainAndThenTheNext) {
  sources_.answers["https://a.test/x"] = Answer{.body = kBody, .stallAfter = 3};
  sources_.answers["https://b.test/x"] = Answer{.body = kBody};
  ASSERT_TRUE(UpgradeSelf({"https://a.test/x", "https://b.test/x"}, upperSha(kBody), deps_));
  EXPECT_EQ(sources_.requested, (std::vector<std::string>{"https://a.test/x", "https://a.test/x", "https://b.test/x"}));
  // Each call carries a 60-second stall limit, which is the figure in the stall message below.
  for (const auto& call : sources_.calls) EXPECT_EQ(call.options.stallLimit, std::chrono::seconds(60));
  EXPECT_EQ(ReadAll(dataFile("ov-agent.new.exe")), kBody);
  EXPECT_EQ(ReadSrc(dataFile("upgrade-src.txt"), kPass), "https://b.test");
}

// A stalls before its head and b stalls at once. The error names b, the last source tried, and no
// partial ".part" file may remain.
TEST_F(Upgrade, SourcesThatAllStallNameTheLastOne) {
  sources_.answers["https://a.test/x"] = Answer{.stallBeforeHead = true};
  sources_.answers["https://b.test/x"] = Answer{.body = kBody, .stallAfter = 0};
  Result<json::Object> out = UpgradeSelf({"https://a.test/x", "https://b.test/x"}, upperSha(kBody), deps_);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "下载升级包失败（已试 2 个源）：https://b.test：下载停滞：60 秒没有收到数据");
  EXPECT_EQ(sources_.requested.size(), 4u);
  EXPECT_FALSE(files::Exists(dataFile("ov-agent.new.exe")));
  EXPECT_FALSE(files::Exists(dataFile("ov-agent.new.exe.part")));
  EXPECT_TRUE(started_.empty());
}

TEST_F(Upgrade, ErrorsBeforeTheDownload) {
  // An empty URL list fails before any request or lookup.
  EXPECT_EQ(UpgradeSelf({}, "ab", deps_).error().Message(), "缺少下载地址");
  deps_.selfExe = []() -> Result<std::string> { return Fail("readlink /proc/self/exe: no such file"); };
  EXPECT_EQ(UpgradeSelf({"https://a.test/x"}, "ab", deps_).error().Message(),
            "定位本程序失败：readlink /proc/self/exe: no such file");
  deps_.selfExe = [this]() -> Result<std::string> { return exe_; };
  sources_.answers["https://a.test/x"] = {{200, kBody}};
  // The download succeeds here; only the script launch fails, and its error is wrapped with its
  // own prefix.
  deps_.startScript = [](const std::string&, const std::string&) -> Result<void> { return Fail("no interpreter"); };
  EXPECT_EQ(UpgradeSelf({"https://a.test/x"}, upperSha(kBody), deps_).error().Message(),
            "启动升级脚本失败：no interpreter");
}

// Upgrade.bat doubles as an in-progress marker: while it exists a second run is refused, and
// removing it allows one again.
TEST_F(Upgrade, ASecondUpgradeWaitsForTheScriptToEnd) {
  sources_.answers["https://a.test/x"] = {{200, kBody}};
  ASSERT_TRUE(UpgradeSelf({"https://a.test/x"}, upperSha(kBody), deps_));
  Result<json::Object> again = UpgradeSelf({"https://a.test/x"}, upperSha(kBody), deps_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "已有一次升级正在进行，请等它结束后再试");
  (void)files::Remove(dataFile("upgrade.bat"));  // the script deletes itself at its end
  EXPECT_TRUE(UpgradeSelf({"https://a.test/x"}, upperSha(kBody), deps_));
}

// The script waits about three seconds and stops the service. It keeps the old build as ".old",
// deletes the boot marker and moves the new build in. It then polls 18 times at about five-second
// intervals (the 90 s in its message) for the marker. Without the marker it accepts a running
// process or service, and otherwise rolls back to ".old". It ends by deleting itself.
TEST(UpgradeScript, IsTheExactBatchText) {
  const std::string text =
      UpgradeScript(R"(C:\Program Files\OV\ov-agent.exe)", R"(C:\ProgramData\Langyue\ov-agent.new.exe)",
                    R"(C:\ProgramData\Langyue\upgrade.log)", R"(C:\ProgramData\Langyue\boot-ok.txt)");
  const std::string e = R"(C:\Program Files\OV\ov-agent.exe)";
  const std::string l = R"(C:\ProgramData\Langyue\upgrade.log)";
  const std::string want =
      "@echo off\r\n"
      "ping -n 4 127.0.0.1 >nul 2>&1\r\n"
      "net stop OvAgent >> \"" +
      l +
      "\" 2>&1\r\n"
      "if exist \"" +
      e + ".old\" del /q \"" + e + ".old\" >> \"" + l +
      "\" 2>&1\r\n"
      "move /y \"" +
      e + "\" \"" + e + ".old\" >> \"" + l +
      "\" 2>&1\r\n"
      "del /q \"C:\\ProgramData\\Langyue\\boot-ok.txt\" >> \"" +
      l +
      "\" 2>&1\r\n"
      "move /y \"C:\\ProgramData\\Langyue\\ov-agent.new.exe\" \"" +
      e + "\" >> \"" + l +
      "\" 2>&1\r\n"
      "if errorlevel 1 goto rollback\r\n"
      "net start OvAgent >> \"" +
      l +
      "\" 2>&1\r\n"
      "set \"TRY=0\"\r\n"
      ":wait\r\n"
      "ping -n 6 127.0.0.1 >nul 2>&1\r\n"
      "if exist \"C:\\ProgramData\\Langyue\\boot-ok.txt\" goto ok\r\n"
      "set /a TRY+=1\r\n"
      "if %TRY% lss 18 goto wait\r\n"
      "tasklist /fi \"imagename eq ov-agent.exe\" | find /i \"ov-agent.exe\" >nul 2>&1\r\n"
      "if not errorlevel 1 goto ok\r\n"
      "sc query \"OvAgent\" | find /i \"RUNNING\" >nul 2>&1\r\n"
      "if not errorlevel 1 goto ok\r\n"
      "echo [%date% %time%] new build neither connected nor RUNNING in 90s, rolling back >> \"" +
      l +
      "\"\r\n"
      "sc query \"OvAgent\" >> \"" +
      l +
      "\" 2>&1\r\n"
      "tasklist /fi \"imagename eq ov-agent.exe\" >> \"" +
      l +
      "\" 2>&1\r\n"
      ":rollback\r\n"
      "net stop OvAgent >> \"" +
      l +
      "\" 2>&1\r\n"
      "if exist \"" +
      e + ".old\" move /y \"" + e + "\" \"" + e + ".bad\" >> \"" + l +
      "\" 2>&1\r\n"
      "if exist \"" +
      e + ".old\" move /y \"" + e + ".old\" \"" + e + "\" >> \"" + l +
      "\" 2>&1\r\n"
      "net start OvAgent >> \"" +
      l +
      "\" 2>&1\r\n"
      "echo [%date% %time%] rolled back, .bad kept for diagnosis >> \"" +
      l +
      "\"\r\n"
      "goto done\r\n"
      ":ok\r\n"
      "echo [%date% %time%] upgrade ok: new build is up >> \"" +
      l +
      "\"\r\n"
      "if exist \"" +
      e + ".bad\" del /q \"" + e + ".bad\" >> \"" + l +
      "\" 2>&1\r\n"
      ":done\r\n"
      "del \"%~f0\"\r\n";
  EXPECT_EQ(text, want);
}

// In every case one URL of the remembered base moves to the front and the rest keep their relative
// order. An empty base or a single URL leaves the list unchanged.
TEST(UpgradeSource, PreferSource) {
  const struct {
    std::vector<std::string> urls;
    std::string remembered;
    std::vector<std::string> want;
  } cases[] = {
      {{"https://a/1", "https://b/2"}, "https://b", {"https://b/2", "https://a/1"}},
      {{"https://a/1", "https://b/2"}, "https://a", {"https://a/1", "https://b/2"}},
      {{"https://a/1", "https://b/2", "https://a/3"}, "https://a", {"https://a/3", "https://a/1", "https://b/2"}},
      {{"https://b/1", "https://c/2", "https://b/3"}, "https://c", {"https://c/2", "https://b/1", "https://b/3"}},
      {{"https://x/1", "https://c/2", "https://c/3"}, "https://c", {"https://c/2", "https://x/1", "https://c/3"}},
      {{"https://b/2"}, "https://b", {"https://b/2"}},
      {{"https://a/1", "https://b/2"}, "", {"https://a/1", "https://b/2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(PreferSource(c.urls, c.remembered), c.want) << c.remembered;
}

TEST(UpgradeSource, SealingAndPlainFiles) {
  testutil::TempDir dir;
  testutil::ScopedEnv env("OV_AGENT_DATA_DIR", dir.Path());
  const std::string path = dir.Join("upgrade-src.txt");

  // Without a passphrase nothing is recorded and a plain file reads as it stands.
  ASSERT_TRUE(WriteSrc(path, "", "https://a"));
  EXPECT_FALSE(files::Exists(path));
  // Surrounding spaces and the newline are trimmed when a plain record is read back.
  WriteAll(path, "  https://plain.test:9000/x  \n");
  EXPECT_EQ(ReadSrc(path, ""), "https://plain.test:9000/x");

  // At start-up a plain record is sealed to its base.
  SealSrcOnBoot(kPass);
  EXPECT_EQ(ReadSrc(path, kPass), "https://plain.test:9000");
  const std::string sealedLine = ReadAll(path);
  // The sealed record decrypts with the passphrase, so the base is no longer stored as plain text.
  EXPECT_TRUE(clcrypt::DecryptJSON(kPass, sealedLine).has_value());
  // The same base again leaves the file as it is.
  ASSERT_TRUE(WriteSrc(path, kPass, "https://plain.test:9000"));
  EXPECT_EQ(ReadAll(path), sealedLine);

  // Content without a base stays unchanged.
  WriteAll(path, "garbage");
  SealSrcOnBoot(kPass);
  EXPECT_EQ(ReadAll(path), "garbage");
  EXPECT_EQ(ReadSrc(path, kPass), "garbage");
}

// Only the "2.0 " prefix, the CRLF ending and the length are checked; the sample string supplies
// the length and its date is not compared.
TEST(BootMarker, TextHoldsTheShortVersionAndLocalTime) {
  const std::string text = BootMarkerText(std::chrono::system_clock::now());
  ASSERT_GE(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  EXPECT_EQ(text.rfind("2.0 ", 0), 0u);
  EXPECT_EQ(text.size(), std::string("2.0 2026-12-15 08:09:10\r\n").size());
}

// Trimmed, non-empty strings from the "urls" array win, and non-strings are skipped. "url" is used
// only when the array gives nothing or "urls" is not an array, and a non-string "url" yields no
// URLs.
TEST(PayloadUrls, Readings) {
  const struct {
    const char* payload;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"urls":[" https://a/1 ","",5,"https://b/2"],"url":"https://c/3"})", {"https://a/1", "https://b/2"}},
      {R"({"urls":[],"url":"  https://c/3  "})", {"https://c/3"}},
      {R"({"urls":"https://a/1","url":"https://c/3"})", {"https://c/3"}},
      {R"({"url":7})", {}},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    Result<json::Value> v = json::Parse(c.payload);
    ASSERT_TRUE(v);
    EXPECT_EQ(PayloadURLs(v->get_object()), c.want) << c.payload;
  }
}

}  // namespace
}  // namespace ov::upgrade
