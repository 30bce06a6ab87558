#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace ov::platform::process {
namespace {

TEST(ProcessSelfExe, IsTheAbsolutePathOfThisRunner) {
  Result<std::string> exe = SelfExe();
  ASSERT_TRUE(exe.has_value()) << exe.error().Message();
  EXPECT_TRUE(exe->starts_with("/")) << *exe;
  EXPECT_EQ(std::filesystem::path(*exe).filename(), "test_platform");
  EXPECT_TRUE(std::filesystem::is_regular_file(*exe));
}

}  // namespace
}  // namespace ov::platform::process
