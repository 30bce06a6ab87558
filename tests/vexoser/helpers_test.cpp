/*
 * Tests three helpers of the command code: HumanSize's byte formatting, ShortText's byte-based
 * truncation, and LogPath with TailLog reading the last lines of the agent log. The log tests
 * point OV_AGENT_DATA_DIR at a fresh temporary directory and close the logger before and after
 * each test. In that setup, LogPath gives the data directory's vexoser.log both before and after
 * the log is opened.
 */
#include "vexoser/helpers.h"

#include <gtest/gtest.h>

#include "logx/logx.h"
#include "testutil/testutil.h"

namespace ov::cli {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

TEST(HumanSize, Thresholds) {
  struct Case {
    std::int64_t bytes;
    const char* want;
  };
  // The unit changes at 1024 and 1048576 bytes, with one decimal above bytes. So 1048575 is
  // 1023.999 KB and rounds to 1024.0 KB, not 1.0 MB. There is no GB step, so 1073741824 bytes
  // shows as 1024.0 MB.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {4 * 1048576 + 104858, "4.1 MB"},
      {1073741824, "1024.0 MB"},
  };
  for (const Case& c : cases) EXPECT_EQ(HumanSize(c.bytes), c.want) << c.bytes;
}

// Text of up to 16 bytes is kept whole, and longer text keeps its first 16 bytes plus an ellipsis.
TEST(ShortText, CutsAfterSixteenBytes) {
  EXPECT_EQ(ShortText("0123456789abcdef"), "0123456789abcdef");
  EXPECT_EQ(ShortText("0123456789abcdefX"), "0123456789abcdef…");
  EXPECT_EQ(ShortText(""), "");
  // Bytes, not characters: five 3-byte characters and one more byte make 16 bytes.
  EXPECT_EQ(ShortText("指纹指纹指a"), "指纹指纹指a");
  // Six 3-byte characters are 18 bytes: the cut falls inside the sixth character.
  EXPECT_EQ(ShortText("指纹指纹指纹"), std::string("指纹指纹指") + "\xE7" + "…");
}

class TailLogTest : public ::testing::Test {
 protected:
  // Closing first keeps a log opened by an earlier test from deciding LogPath here.
  void SetUp() override { logx::Close(); }
  void TearDown() override { logx::Close(); }
  TempDir tmp_;
  // It is declared after tmp_, so the variable is restored before the temporary directory is
  // removed.
  ScopedEnv dataDir_{"OV_AGENT_DATA_DIR", tmp_.Path()};
};

TEST_F(TailLogTest, BeforeTheLogIsOpenItUsesTheDataDirectorysLogFile) {
  EXPECT_EQ(LogPath(), tmp_.Join("vexoser.log"));
  // With no file, TailLog fails with the stat error inside its own message, while an existing
  // empty file succeeds with no lines.
  Result<std::vector<std::string>> missing = TailLog(5);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "日志文件不可读：stat " + tmp_.Join("vexoser.log") + ": no such file or directory");

  testutil::WriteAll(tmp_.Join("vexoser.log"), "");
  Result<std::vector<std::string>> empty = TailLog(5);
  ASSERT_TRUE(empty.has_value()) << empty.error().Message();
  EXPECT_TRUE(empty->empty());
}

TEST_F(TailLogTest, ReturnsTheLastLinesOfTheOpenLog) {
  // The last three lines are two, a blank and three, and the blank is dropped, which leaves two
  // entries.
  testutil::WriteAll(tmp_.Join("vexoser.log"), "one\ntwo\n\nthree\n");
  // Init returns an error only on failure, so no value means the log opened on the existing file.
  ASSERT_FALSE(logx::Init(false).has_value());
  EXPECT_EQ(LogPath(), tmp_.Join("vexoser.log"));
  Result<std::vector<std::string>> lines = TailLog(3);
  ASSERT_TRUE(lines.has_value()) << lines.error().Message();
  EXPECT_EQ(*lines, (std::vector<std::string>{"two", "three"}));
}

}  // namespace
}  // namespace ov::cli
