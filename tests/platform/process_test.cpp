#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace ov::platform::process {
namespace {

using testutil::ScopedEnv;

TEST(ProcessSelfExe, IsTheAbsolutePathOfThisRunner) {
  Result<std::string> exe = SelfExe();
  ASSERT_TRUE(exe.has_value()) << exe.error().Message();
  EXPECT_TRUE(exe->starts_with("/")) << *exe;
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "test_platform");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

TEST(ProcessTempDir, TakesTmpdirWhenSetAndNotEmpty) {
  struct Case {
    std::optional<std::string> tmpdir;
    std::string want;
  };
  const Case cases[] = {
      {"/var/tmp/x", "/var/tmp/x"},
      {"", "/tmp"},
      {std::nullopt, "/tmp"},
  };
  for (const Case& c : cases) {
    ScopedEnv env("TMPDIR", c.tmpdir);
    EXPECT_EQ(TempDir(), c.want) << c.tmpdir.value_or("<unset>");
  }
}

}  // namespace
}  // namespace ov::platform::process
