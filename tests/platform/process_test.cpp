/*
 * Tests process lookup on the real /proc and on a fake one. SelfExe and Snapshot must find this
 * test runner. ExePath must give the runner's path in Windows form. SetProcDirForTesting points
 * Snapshot at a temporary folder, so that skipped, vanished and name-less entries can be laid out
 * by hand. It is reset to "" after each use so that later tests read the real /proc.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "testutil/testutil.h"

namespace ov::platform::process {
namespace {

TEST(ProcessSelfExe, IsTheAbsolutePathOfThisRunner) {
  Result<std::string> exe = SelfExe();
  ASSERT_TRUE(exe.has_value()) << exe.error().Message();
  EXPECT_TRUE(exe->starts_with("/")) << *exe;
  // The runner's executable is named test_platform, and this check depends on that name.
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "test_platform");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

}  // namespace
}  // namespace ov::platform::process

namespace ov::platform::process {
namespace {

TEST(ProcessSnapshot, ListsThisProcessWithTheNameOfItsExecutable) {
  Result<std::vector<Entry>> list = Snapshot();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  const auto self = std::find_if(list->begin(), list->end(),
                                 [](const Entry& e) { return e.pid == static_cast<std::uint32_t>(::getpid()); });
  ASSERT_NE(self, list->end());
  EXPECT_EQ(self->name, "test_platform");
  // Snapshot returns its entries sorted by ascending pid.
  EXPECT_TRUE(std::is_sorted(list->begin(), list->end(), [](const Entry& a, const Entry& b) { return a.pid < b.pid; }));
  // The path in Windows form through the drive table (C: is "/").
  testutil::TempDir platformDir;
  // An empty platform folder means no drive table file is found, so the drive mapping the comment
  // above describes applies.
  testutil::ScopedEnv env("OV_PLATFORM_DIR", platformDir.Path());
  Result<std::string> exe = ExePath(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(exe.has_value());
  EXPECT_TRUE(exe->starts_with("C:\\")) << *exe;
  EXPECT_TRUE(exe->ends_with("\\test_platform")) << *exe;
  // A pid far above any in use gives an error, not an empty path.
  EXPECT_FALSE(ExePath(0x7FFFFFF0).has_value());
}

TEST(ProcessSnapshot, EntriesThatVanishOrHaveNoExecutableAreHandled) {
  testutil::TempDir proc;
  // 10: an executable link; 11: no link, a command name (a kernel thread); 12: gone (neither);
  // "self" and other names are no processes.
  for (const char* d : {"10", "11", "12", "self", "net"}) std::filesystem::create_directory(proc.Join(d));
  // The link target need not exist. The name is its last path part with the " (deleted)" suffix
  // removed, so this entry is named "Game.exe".
  std::filesystem::create_symlink("/opt/games/Game.exe (deleted)", proc.Join("10/exe"));
  // The trailing newline of comm is dropped from the name.
  testutil::WriteAll(proc.Join("11/comm"), "kworker/0:1\n");
  SetProcDirForTesting(proc.Path());
  Result<std::vector<Entry>> list = Snapshot();
  // The fake folder is cleared before any assertion can return early and leave it in place.
  SetProcDirForTesting("");
  ASSERT_TRUE(list.has_value());
  // Only 10 and 11 remain. 12 has neither exe nor comm, and "self" and "net" are not numbers, so
  // all three are skipped.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].pid, 10u);
  EXPECT_EQ((*list)[0].name, "Game.exe");
  EXPECT_EQ((*list)[1].name, "kworker/0:1");
  SetProcDirForTesting(proc.Join("missing"));
  // A missing proc folder makes Snapshot fail instead of returning an empty list.
  EXPECT_FALSE(Snapshot().has_value());
  SetProcDirForTesting("");
}

}  // namespace
}  // namespace ov::platform::process
