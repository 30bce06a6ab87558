/*
 * Tests three start-up steps against a temporary data directory named by OV_AGENT_DATA_DIR.
 * MigrateLegacyDataDir lifts files from the old ov-agent subfolder and notes it in vexoser.log.
 * SealLegacyLogs encrypts the plain lines of ov-agent.log in place and logs the count.
 * SetupLogSecret leaves both logs untouched when no identity exists. Each step has no effect when
 * run again once done, and it turns an unusable file into a skipped line or a warning.
 */
#include "housekeeping/housekeeping.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>

#include "base/files.h"
#include "logx/logx.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"

namespace ov::housekeeping {
namespace {

using testutil::ModeOf;
using testutil::ReadAll;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

// "2006-01-02 15:04:05" by its shape.
bool isStampSeconds(std::string_view s) {
  // Positions 4 and 7 must be '-', position 10 a space and positions 13 and 16 ':', with every
  // other of the 19 characters a digit.
  if (s.size() != 19) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char want = i == 4 || i == 7 ? '-' : i == 10 ? ' ' : i == 13 || i == 16 ? ':' : '0';
    if (want == '0' ? !std::isdigit(static_cast<unsigned char>(s[i])) : s[i] != want) return false;
  }
  return true;
}

// The fixtures carry the names of the functions they test, so the tests call those qualified.
class MigrateLegacyDataDir : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(legacy_ + "/sub"); }
  TempDir tmp_;
  ScopedEnv dataDir_{"OV_AGENT_DATA_DIR", tmp_.Path()};
  // legacy_ is the ov-agent folder inside the data directory. tmp_ is declared first, so it exists
  // before dataDir_ and legacy_ use it.
  std::string legacy_ = tmp_.Join("ov-agent");
};

TEST_F(MigrateLegacyDataDir, LiftsTheFilesTheDataDirectoryLacks) {
  WriteAll(legacy_ + "/identity.json", "LYSJ1:legacy-identity");
  WriteAll(legacy_ + "/lock.json", "{\"pwd\":1}");
  WriteAll(legacy_ + "/vexoser.log", "legacy log\n");
  WriteAll(legacy_ + "/sub/inner.txt", "not lifted");
  // The data directory already has a log, so only identity.json and lock.json are lifted. That
  // gives a count of 2, and the subfolder and its file stay behind.
  WriteAll(tmp_.Join("vexoser.log"), "current log\n");

  housekeeping::MigrateLegacyDataDir();

  EXPECT_EQ(ReadAll(tmp_.Join("identity.json")), "LYSJ1:legacy-identity");
  EXPECT_EQ(ReadAll(tmp_.Join("lock.json")), "{\"pwd\":1}");
  EXPECT_EQ(ModeOf(tmp_.Join("identity.json")), 0600u);
  EXPECT_EQ(ModeOf(tmp_.Join("lock.json")), 0600u);
  EXPECT_FALSE(files::Exists(tmp_.Join("sub")));
  EXPECT_FALSE(files::Exists(tmp_.Join("inner.txt")));
  EXPECT_TRUE(files::Exists(legacy_ + "/identity.json")) << "the legacy files stay";

  std::string log = ReadAll(tmp_.Join("vexoser.log"));
  const std::string head = "current log\n";
  ASSERT_TRUE(log.starts_with(head)) << log;
  // The migration appends one line after the existing text: a seconds timestamp, a space, the
  // message with the count and both paths, then a newline.
  std::string line = log.substr(head.size());
  ASSERT_GT(line.size(), 20u) << log;
  EXPECT_TRUE(isStampSeconds(line.substr(0, 19))) << line;
  EXPECT_EQ(line.substr(19), " 旧数据目录迁移：上提 2 个文件 " + legacy_ + " -> " + tmp_.Path() + "\n");

  // A second start finds identity.json in place and does nothing.
  housekeeping::MigrateLegacyDataDir();
  EXPECT_EQ(ReadAll(tmp_.Join("vexoser.log")), log);
}

TEST_F(MigrateLegacyDataDir, CreatesTheLogFileWithMode0600) {
  WriteAll(legacy_ + "/identity.json", "x");
  housekeeping::MigrateLegacyDataDir();
  // The log did not exist here, so the migration creates it, with mode 0600.
  EXPECT_NE(ReadAll(tmp_.Join("vexoser.log")).find("上提 1 个文件"), std::string::npos);
  EXPECT_EQ(ModeOf(tmp_.Join("vexoser.log")), 0600u);
}

TEST_F(MigrateLegacyDataDir, NothingHappensWithoutALegacyIdentityOrWithACurrentOne) {
  // Migration needs a legacy identity.json and no current one. In both states tried here, nothing
  // is lifted and no log is written.
  WriteAll(legacy_ + "/lock.json", "legacy lock");
  housekeeping::MigrateLegacyDataDir();
  EXPECT_FALSE(files::Exists(tmp_.Join("lock.json")));
  EXPECT_FALSE(files::Exists(tmp_.Join("vexoser.log")));

  WriteAll(legacy_ + "/identity.json", "legacy identity");
  WriteAll(tmp_.Join("identity.json"), "current identity");
  housekeeping::MigrateLegacyDataDir();
  EXPECT_EQ(ReadAll(tmp_.Join("identity.json")), "current identity");
  EXPECT_FALSE(files::Exists(tmp_.Join("lock.json")));
  EXPECT_FALSE(files::Exists(tmp_.Join("vexoser.log")));
}

TEST_F(MigrateLegacyDataDir, ALogThatCannotBeOpenedOnlySkipsTheLine) {
  WriteAll(legacy_ + "/identity.json", "legacy identity");
  // The identity is still lifted; only the log line is lost.
  std::filesystem::create_directories(tmp_.Join("vexoser.log"));  // a folder where the log belongs
  housekeeping::MigrateLegacyDataDir();
  EXPECT_EQ(ReadAll(tmp_.Join("identity.json")), "legacy identity");
}

class SealLegacyLogs : public ::testing::Test {
 protected:
  // SealLegacyLogs runs with the logger open and a secret set, and TearDown closes the logger so
  // the next test starts from Init again.
  void SetUp() override {
    logx::Close();
    ASSERT_FALSE(logx::Init(false).has_value());
    logx::SetSecret("ovlog:UNIT-TEST");
  }
  void TearDown() override { logx::Close(); }
  TempDir tmp_;
  ScopedEnv dataDir_{"OV_AGENT_DATA_DIR", tmp_.Path()};
};

TEST_F(SealLegacyLogs, SealsThePlainLinesInPlaceAndLogsTheCount) {
  // The text holds three newline-separated lines, one of them empty, and lines=2 shows the empty
  // one is not counted.
  WriteAll(tmp_.Join("ov-agent.log"), "first plain line\n\nsecond plain line\n");
  housekeeping::SealLegacyLogs();
  std::string sealed = ReadAll(tmp_.Join("ov-agent.log"));
  EXPECT_EQ(sealed.find("plain line"), std::string::npos) << sealed;
  EXPECT_NE(testutil::LogText().find("[INFO] 历史明文日志已就地加密"), std::string::npos) << testutil::LogText();
  EXPECT_NE(testutil::LogText().find("lines=2"), std::string::npos) << testutil::LogText();
  EXPECT_NE(testutil::LogText().find("file=ov-agent.log"), std::string::npos) << testutil::LogText();

  // Sealed once, left alone the next time: no second entry.
  housekeeping::SealLegacyLogs();
  EXPECT_EQ(ReadAll(tmp_.Join("ov-agent.log")), sealed);
  std::string text = testutil::LogText();
  // find and rfind agree only when the text occurs at most once; together with the check above,
  // this means exactly once.
  EXPECT_EQ(text.find("历史明文日志已就地加密"), text.rfind("历史明文日志已就地加密"));
}

TEST_F(SealLegacyLogs, MissingFileDoesNothingAndAFailureIsAWarning) {
  housekeeping::SealLegacyLogs();
  EXPECT_EQ(testutil::LogText().find("历史明文日志"), std::string::npos) << testutil::LogText();

  // A folder at the log path makes reading fail, which yields a WARN entry naming the file.
  std::filesystem::create_directories(tmp_.Join("ov-agent.log"));  // cannot be read as a file
  housekeeping::SealLegacyLogs();
  EXPECT_NE(testutil::LogText().find("[WARN] 历史明文日志加密失败"), std::string::npos) << testutil::LogText();
  EXPECT_NE(testutil::LogText().find("file=ov-agent.log"), std::string::npos) << testutil::LogText();
}

// Both logs hold plain text and there is no identity.json; after SetupLogSecret each is unchanged
// byte for byte.
TEST(SetupLogSecret, WithoutAnIdentityNothingIsSealed) {
  TempDir tmp;
  ScopedEnv dataDir("OV_AGENT_DATA_DIR", tmp.Path());
  WriteAll(tmp.Join("ov-agent.log"), "legacy plain line\n");
  WriteAll(tmp.Join("vexoser.log"), "current plain line\n");
  logx::Close();
  ASSERT_FALSE(logx::Init(false).has_value());
  SetupLogSecret();
  logx::Close();
  EXPECT_EQ(ReadAll(tmp.Join("ov-agent.log")), "legacy plain line\n");
  EXPECT_EQ(ReadAll(tmp.Join("vexoser.log")), "current plain line\n");
}

}  // namespace
}  // namespace ov::housekeeping
