// The unpack of a task-file pack: its own texts, the manifest's list, and that a link already standing
// in the unpack folder never takes a file out of it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "clientpkg/internal.h"
#include "testutil/testutil.h"
#include "testutil/zipwriter.h"

namespace ov::clientpkg {
namespace {

using testutil::MakeZip;
using testutil::ReadAll;
using testutil::ZipEntry;

class SafeUnzipTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  std::string target_ = dir_.Join("pack.tmp");
  std::string outside_ = dir_.Join("outside");

  void SetUp() override { ASSERT_TRUE(files::MkdirAll(outside_, 0755)); }

  Result<std::vector<OkEntry>> Unzip(const std::vector<ZipEntry>& entries, std::uint64_t cap = 1000) {
    testutil::WriteAll(dir_.Join("pack.part"), MakeZip(entries));
    return SafeUnzip(dir_.Join("pack.part"), target_, cap);
  }
};

TEST_F(SafeUnzipTest, AFolderLinkInsideTheTargetIsNotFollowed) {
  ASSERT_TRUE(files::MkdirAll(target_, 0755));
  ASSERT_EQ(::symlink(outside_.c_str(), (target_ + "/bin").c_str()), 0);
  auto got = Unzip({{.name = "bin/main.exe", .data = "MZplanted"}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "mkdir " + target_ + "/bin: not a directory");
  EXPECT_TRUE(std::filesystem::is_empty(outside_));
}

TEST_F(SafeUnzipTest, ThePacksOwnTexts) {
  const struct {
    std::vector<ZipEntry> entries;
    std::string error;
  } cases[] = {
      {{{.name = "ok.txt", .data = "x"}, {.name = R"(a\..\..\evil.exe)", .data = "MZ"}},
       "包内路径越界: a/../../evil.exe"},
      {{{.name = "a:b.exe", .data = "MZ"}}, "包内路径越界: a:b.exe"},
      {{{.name = "./"}}, "包内路径越界: ./"},
      {{{.name = "bad\xFF.txt", .data = "x", .flags = 0}}, R"(包内文件名编码无法识别: "bad\xff.txt")"},
      {{{.name = "a.bin", .data = std::string(600, 'a')}, {.name = "b.bin", .data = std::string(401, 'b')}},
       "解压后体积超过 512MB，拒绝解开"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::filesystem::remove_all(target_);
    auto got = Unzip(c.entries);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.error);
    EXPECT_TRUE(std::filesystem::is_empty(outside_));
  }
  testutil::WriteAll(dir_.Join("text.part"), "no zip");
  auto notZip = SafeUnzip(dir_.Join("text.part"), target_, 1000);
  ASSERT_FALSE(notZip);
  EXPECT_EQ(notZip.error().Message(), "不是有效的 zip: zip: not a valid zip file");
}

TEST_F(SafeUnzipTest, LinksArePassedOverAndTheManifestListsWhatWasWritten) {
  auto got = Unzip({{.name = "bin/"},
                    {.name = R"(bin\main.exe)", .data = "MZmain"},
                    {.name = "bin/lib", .data = "../../outside", .unixMode = 0120777},
                    {.name = "bin//lib/./x.dll", .data = "dll", .deflate = true}});
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].p, "bin/main.exe");
  EXPECT_EQ((*got)[0].s, 6);
  EXPECT_EQ((*got)[1].p, "bin/lib/x.dll");
  EXPECT_EQ((*got)[1].s, 3);
  EXPECT_EQ(ReadAll(target_ + "/bin/lib/x.dll"), "dll");
  EXPECT_TRUE(std::filesystem::is_empty(outside_));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(testutil::ModeOf(target_ + "/bin/main.exe"), 0644 & ~mask);
}

}  // namespace
}  // namespace ov::clientpkg
