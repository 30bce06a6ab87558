/*
 * Checks how DataDir chooses the agent's data directory. A non-empty OV_AGENT_DATA_DIR is taken
 * verbatim. Otherwise ProgramData, matched in any case, is joined with Langyue. Failing both,
 * ov-agent-data beside the executable is used. EnsureDataDir is also checked: it creates that
 * directory with an updates subdirectory at mode 0750, and it places a Windows-form path through
 * the drive table in OV_PLATFORM_DIR.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/files.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace ov::paths {
namespace {

using testutil::ScopedEnv;

TEST(DataDir, OverrideIsTakenUnchanged) {
  // The spaces survive, with no trimming, and file names are joined with '/'.
  ScopedEnv dataDir("OV_AGENT_DATA_DIR", " /srv/agent data ");
  EXPECT_EQ(DataDir(), " /srv/agent data ");
  EXPECT_EQ(IdentityFile(), " /srv/agent data /identity.json");
}

TEST(DataDir, ProgramDataJoinsLangyueInWindowsForm) {
  ScopedEnv dataDir("OV_AGENT_DATA_DIR", std::nullopt);
  // The separator follows the form of the value: "C:\\ProgramData" becomes
  // "C:\\ProgramData\\Langyue", while "/srv/pd" below becomes "/srv/pd/Langyue".
  ScopedEnv programData("ProgramData", "C:\\ProgramData");
  EXPECT_EQ(DataDir(), "C:\\ProgramData\\Langyue");
  EXPECT_EQ(LogFile(), "C:\\ProgramData\\Langyue\\vexoser.log");
  EXPECT_EQ(KeyFile(), "C:\\ProgramData\\Langyue\\identity.key.enc");
}

TEST(DataDir, ProgramDataNameMatchedInAnyCase) {
  ScopedEnv dataDir("OV_AGENT_DATA_DIR", std::nullopt);
  ScopedEnv exact("ProgramData", std::nullopt);
  ScopedEnv upper("PROGRAMDATA", "/srv/pd");
  EXPECT_EQ(DataDir(), "/srv/pd/Langyue");
}

TEST(DataDir, FallsBackBesideTheExecutable) {
  // An empty override counts as unset, so the fallback is reached.
  ScopedEnv dataDir("OV_AGENT_DATA_DIR", "");
  ScopedEnv programData("ProgramData", std::nullopt);
  ScopedEnv upper("PROGRAMDATA", std::nullopt);
  Result<std::string> exe = platform::process::SelfExe();
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(DataDir(), files::Dir(*exe) + "/ov-agent-data");
}

TEST(EnsureDataDir, CreatesDirectoryAndUpdatesWithMode0750) {
  testutil::TempDir tmp;
  // The parents a and b don't exist yet, so they must be created as well.
  ScopedEnv dataDir("OV_AGENT_DATA_DIR", tmp.Join("a/b/data"));
  Result<std::string> dir = EnsureDataDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, tmp.Join("a/b/data"));
  struct stat st {};
  ASSERT_EQ(stat(tmp.Join("a/b/data/updates").c_str(), &st), 0);
  // Only the permission bits are compared, so file-type bits in st_mode don't matter.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST(EnsureDataDir, AWindowsFormDirectoryIsMadeWhereTheDriveTableSays) {
  testutil::TempDir tmp;
  ScopedEnv platformDir("OV_PLATFORM_DIR", tmp.Path());
  // The table maps drive D to tmp/d. "D:\\PD\\Langyue" is therefore created at tmp/d/PD/Langyue,
  // while the returned path stays in Windows form.
  testutil::WriteAll(tmp.Join("drives.json"), R"({"D": ")" + tmp.Join("d") + R"("})");
  ScopedEnv dataDir("OV_AGENT_DATA_DIR", std::nullopt);
  ScopedEnv programData("ProgramData", "D:\\PD");
  Result<std::string> dir = EnsureDataDir();
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(*dir, "D:\\PD\\Langyue");
  struct stat st {};
  EXPECT_EQ(stat(tmp.Join("d/PD/Langyue/updates").c_str(), &st), 0);
}

TEST(EnsureDataDir, FailsWhenAFileStandsInTheWay) {
  testutil::TempDir tmp;
  testutil::WriteAll(tmp.Join("file"), "x");
  // The parent is a regular file, so creation must fail; only a non-empty message is required.
  ScopedEnv dataDir("OV_AGENT_DATA_DIR", tmp.Join("file/data"));
  Result<std::string> dir = EnsureDataDir();
  ASSERT_FALSE(dir.has_value());
  EXPECT_FALSE(dir.error().Message().empty());
}

}  // namespace
}  // namespace ov::paths
