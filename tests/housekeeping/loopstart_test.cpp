/*
 * Tests start-up housekeeping. MigratePlainSecrets seals plain identity and lock files in the data
 * directory and in its ov-agent subfolder. CleanLegacyJunk deletes the zederavo and zovurer
 * folders there without following links. Each step logs one entry per file or folder and leaves a
 * failed item as it was with a warning. A second run skips what is already done and retries the
 * failure.
 */
#include "housekeeping/loopstart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "logx/logx.h"
#include "sealed/sealed.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"

namespace ov::housekeeping {
namespace {

namespace fs = std::filesystem;
using testutil::ReadAll;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

class HousekeepingMore : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::Close();
    ASSERT_FALSE(logx::Init(false).has_value());
  }
  void TearDown() override { logx::Close(); }
  TempDir data_;
  ScopedEnv dataDir_{"OV_AGENT_DATA_DIR", data_.Path()};
  TempDir platform_;
  ScopedEnv platformDir_{"OV_PLATFORM_DIR", platform_.Path()};
};

TEST_F(HousekeepingMore, SealsThePlainSecretFilesInOrderAndLeavesAFailedOneAsItIs) {
  fs::create_directories(data_.Join("ov-agent"));
  WriteAll(data_.Join("identity.json"), R"({"agent_uid":"AGT-1"})");
  WriteAll(data_.Join("identity.json.bak"), R"({"agent_uid":"AGT-0"})");
  WriteAll(data_.Join("lock.json"), R"({"pwd":"x"})");
  WriteAll(data_.Join("ov-agent/identity.json"), R"({"agent_uid":"OLD"})");
  WriteAll(data_.Join("ov-agent/lock.json"), R"({"pwd":"old"})");
  // The legacy lock.json cannot be replaced: a folder stands where its temporary goes.
  fs::create_directories(data_.Join("ov-agent/lock.json.tmp/x"));

  MigratePlainSecrets();

  // Four files end up sealed and still open to their original JSON, while the blocked legacy
  // lock.json keeps its plain content.
  for (const std::string name : {"identity.json", "identity.json.bak", "lock.json", "ov-agent/identity.json"}) {
    const std::string content = ReadAll(data_.Join(name));
    EXPECT_TRUE(sealed::IsSealed(content)) << name << ": " << content;
  }
  EXPECT_EQ(sealed::ReadFile(data_.Join("identity.json")).value_or(""), R"({"agent_uid":"AGT-1"})");
  EXPECT_EQ(sealed::ReadFile(data_.Join("ov-agent/identity.json")).value_or(""), R"({"agent_uid":"OLD"})");
  EXPECT_EQ(ReadAll(data_.Join("ov-agent/lock.json")), R"({"pwd":"old"})");

  // Five entries arrive in processing order: the data directory's three files, the legacy
  // identity.json, then the warning for the legacy lock.json. Entries name only the file, so the
  // legacy identity appears as identity.json.
  const std::vector<std::string> log = testutil::LogEntries("明文文件");
  ASSERT_EQ(log.size(), 5u) << ::testing::PrintToString(logx::Tail(20));
  EXPECT_EQ(log[0], "[INFO] 已封存历史明文文件 file=identity.json");
  EXPECT_EQ(log[1], "[INFO] 已封存历史明文文件 file=identity.json.bak");
  EXPECT_EQ(log[2], "[INFO] 已封存历史明文文件 file=lock.json");
  EXPECT_EQ(log[3], "[INFO] 已封存历史明文文件 file=identity.json");
  EXPECT_TRUE(log[4].starts_with("[WARN] 明文文件封存失败（保持原样，不影响运行） file=lock.json err=")) << log[4];

  // The next start finds the sealed files sealed and tries the failed one again.
  const std::string sealedIdentity = ReadAll(data_.Join("identity.json"));
  // Removing the blocking folder lets the retry succeed. The sealed identity.json stays byte for
  // byte the same, and exactly one new entry appears.
  fs::remove_all(data_.Join("ov-agent/lock.json.tmp"));
  MigratePlainSecrets();
  EXPECT_EQ(ReadAll(data_.Join("identity.json")), sealedIdentity);
  EXPECT_TRUE(sealed::IsSealed(ReadAll(data_.Join("ov-agent/lock.json"))));
  const std::vector<std::string> again = testutil::LogEntries("明文文件");
  ASSERT_EQ(again.size(), 6u);
  EXPECT_EQ(again[5], "[INFO] 已封存历史明文文件 file=lock.json");
}

TEST_F(HousekeepingMore, MissingEmptyAndSealedFilesAreLeftAlone) {
  // An empty identity.json and an already sealed lock.json are both skipped, with no log entry.
  WriteAll(data_.Join("identity.json"), "");
  Result<std::string> sealedLock = sealed::Seal("{}");
  ASSERT_TRUE(sealedLock.has_value());
  WriteAll(data_.Join("lock.json"), *sealedLock);
  MigratePlainSecrets();
  EXPECT_EQ(ReadAll(data_.Join("identity.json")), "");
  EXPECT_EQ(ReadAll(data_.Join("lock.json")), *sealedLock);
  EXPECT_TRUE(testutil::LogEntries("明文文件").empty());
}

TEST_F(HousekeepingMore, RemovesTheLegacyFoldersWithoutFollowingLinks) {
  const std::string outside = data_.Join("keep");
  WriteAll(outside, "not ours to delete");
  fs::create_directories(data_.Join("zederavo/a/b"));
  WriteAll(data_.Join("zederavo/a/b/c.txt"), "x");
  fs::create_directories(data_.Join("zovurer"));
  WriteAll(data_.Join("zovurer/client.exe"), "MZ");
  fs::create_symlink(outside, data_.Join("zovurer/link"));
  // dirlink points back at the data directory itself, so following it would delete everything,
  // keep included.
  fs::create_directory_symlink(data_.Path(), data_.Join("zovurer/dirlink"));

  CleanLegacyJunk();

  EXPECT_FALSE(fs::exists(data_.Join("zederavo")));
  EXPECT_FALSE(fs::exists(data_.Join("zovurer")));
  EXPECT_EQ(ReadAll(outside), "not ours to delete");
  // Entries name each folder relative to the data directory.
  EXPECT_EQ(testutil::LogEntries("历史遗留"),
            (std::vector<std::string>{"[INFO] 已清理历史遗留 path=zederavo", "[INFO] 已清理历史遗留 path=zovurer"}));

  CleanLegacyJunk();  // nothing left to do
  EXPECT_EQ(testutil::LogEntries("历史遗留").size(), 2u);
}

TEST_F(HousekeepingMore, AFailedRemovalIsAWarningAndTheOtherFolderIsStillRemoved) {
  fs::create_directories(data_.Join("zederavo"));
  fs::create_directories(data_.Join("zovurer"));
  std::vector<std::string> asked;
  // The injected remover receives full paths, zederavo then zovurer. The first fails, which
  // becomes a WARN with its error text, and zovurer is still removed and logged.
  CleanLegacyJunk([&](std::string_view path) -> Result<void> {
    asked.emplace_back(path);
    if (path.ends_with("zederavo")) return Fail(Error("unlinkat zederavo/x: device or resource busy"));
    return {};
  });
  EXPECT_EQ(asked, (std::vector<std::string>{data_.Join("zederavo"), data_.Join("zovurer")}));
  EXPECT_EQ(
      testutil::LogEntries("遗留"),
      (std::vector<std::string>{
          "[WARN] 遗留文件清理失败（下次启动再试） path=zederavo err=unlinkat zederavo/x: device or resource busy",
          "[INFO] 已清理历史遗留 path=zovurer"}));
}

}  // namespace
}  // namespace ov::housekeeping
