// Clean: what a send left under D, and the folders and names it refuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/files.h"
#include "filedist/filedist.h"
#include "testutil/testutil.h"

namespace ov::filedist {
namespace {

using testutil::TempDir;
using testutil::WriteAll;

// The fixture points OV_PLATFORM_DIR at an empty temporary folder, so no drive mapping exists
// until a test writes drives.json into platform_; members are built in declaration order, so
// platform_ and root_ must come before the members that read their paths.
class CleanTest : public ::testing::Test {
 protected:
  TempDir platform_;
  testutil::ScopedEnv platformEnv_{"OV_PLATFORM_DIR", platform_.Path()};
  TempDir root_;
  std::string d_ = root_.Join("dest");

  void SetUp() override { Fill("pkg.zip"); }
  // Lays out what a send of n leaves behind: the partial download n.part, the finished file n and,
  // when n has an extension, a folder named after its stem holding sub/f.txt.
  void Fill(const std::string& n) {
    ASSERT_TRUE(files::MkdirAll(d_, 0755));
    WriteAll(d_ + "/" + n + ".part", "p");
    WriteAll(d_ + "/" + n, "z");
    // The stem is n cut at its last dot: "pkg.zip" gives "pkg", "tool" has no dot and stays
    // "tool", and ".zip" gives "".
    const std::string m = n.substr(0, n.rfind('.') == std::string::npos ? n.size() : n.rfind('.'));
    // An empty stem or a name without an extension gets no folder, so Fill never creates d_ itself
    // under another name.
    if (!m.empty() && m != n) {
      ASSERT_TRUE(files::MkdirAll(d_ + "/" + m + "/sub", 0755));
      WriteAll(d_ + "/" + m + "/sub/f.txt", "f");
    }
  }
  bool Has(const std::string& rel) const { return files::Exists(d_ + "/" + rel); }
};

TEST_F(CleanTest, WithoutAnUnpackingActionTheFolderStays) {
  // The refill on each pass matters, because the previous pass removed the file and the partial
  // download.
  for (const std::string action : {"", "transfer"}) {
    Fill("pkg.zip");
    // Removed paths come back in a fixed order: the partial download first, then the file.
    EXPECT_EQ(Clean(d_, "pkg.zip", action), (std::vector<std::string>{d_ + "/pkg.zip.part", d_ + "/pkg.zip"}));
    EXPECT_FALSE(Has("pkg.zip.part"));
    EXPECT_FALSE(Has("pkg.zip"));
    EXPECT_TRUE(Has("pkg/sub/f.txt")) << action;
  }
}

TEST_F(CleanTest, UnpackingActionsAlsoRemoveTheFolderAndInputIsTrimmed) {
  for (const std::string action : {"unzip", "unzip_run", "other"}) {
    Fill("pkg.zip");
    // Leading and trailing blanks and the trailing slashes are dropped before use, so the listed
    // paths use the plain d_ form.
    EXPECT_EQ(Clean(" " + d_ + "//", " pkg.zip\t", action),
              (std::vector<std::string>{d_ + "/pkg.zip.part", d_ + "/pkg.zip", d_ + "/pkg"}));
    EXPECT_FALSE(Has("pkg"));
    EXPECT_TRUE(files::IsDir(d_));
  }
}

TEST_F(CleanTest, OnlyWhatIsThereIsListed) {
  std::filesystem::remove(d_ + "/pkg.zip.part");
  std::filesystem::remove(d_ + "/pkg.zip");
  EXPECT_EQ(Clean(d_, "pkg.zip", "unzip"), (std::vector<std::string>{d_ + "/pkg"}));
  // A second run finds nothing left, so an already clean folder gives an empty list.
  EXPECT_TRUE(Clean(d_, "pkg.zip", "unzip").empty());
}

TEST_F(CleanTest, RefusedFoldersAndNamesDeleteNothing) {
  const std::string relative = d_.substr(1);  // the same folder, written without its leading "/"
  const std::pair<std::string, std::string> cases[] = {
      {relative, "pkg.zip"},
      {d_ + "/../dest", "pkg.zip"},
      {d_ + "/..", "dest"},
      {"", "pkg.zip"},
      {"  ", "pkg.zip"},
      {"/", "pkg.zip"},
      {d_, "pkg:zip"},
      {d_, "sub/pkg.zip"},
      {d_, R"(sub\pkg.zip)"},
      {d_, ""},
      {d_, ".."},
      {d_, "."},
      {d_, "*.zip"},
  };
  // Every refused case must return an empty list and leave all three entries of the fixture in
  // place.
  for (const auto& [dir, name] : cases) {
    EXPECT_TRUE(Clean(dir, name, "unzip").empty()) << dir << " " << name;
    EXPECT_TRUE(Has("pkg.zip.part") && Has("pkg.zip") && Has("pkg/sub/f.txt")) << dir << " " << name;
  }
}

TEST_F(CleanTest, NeverRemovesTheDestinationFolderItself) {
  // These stems come out as "", "." and "..", which would name d_ itself or its parent, so only
  // the file may go.
  for (const std::string n : {".zip", "..zip", "...zip"}) {
    WriteAll(d_ + "/" + n, "z");
    const auto removed = Clean(d_, n, "unzip");
    EXPECT_EQ(removed, (std::vector<std::string>{d_ + "/" + n})) << n;
    EXPECT_TRUE(files::IsDir(d_));
    EXPECT_TRUE(Has("pkg.zip"));
  }
  // The parent of d_ also survives the "..zip" case.
  EXPECT_TRUE(files::IsDir(root_.Path()));
}

TEST_F(CleanTest, ANameWithoutExtensionIsTheFileAndNoFolder) {
  WriteAll(d_ + "/tool", "z");
  EXPECT_EQ(Clean(d_, "tool", "unzip"), (std::vector<std::string>{d_ + "/tool"}));
}

TEST_F(CleanTest, WindowsFormFoldersAreListedInTheirOwnForm) {
  // Maps drive E to root_, so E:\dest resolves to d_ while the returned paths keep the backslash
  // form that was passed in.
  WriteAll(platform_.Join("drives.json"), R"({"E": ")" + root_.Path() + R"("})");
  EXPECT_EQ(Clean(R"(E:\dest\)", "pkg.zip", "unzip"),
            (std::vector<std::string>{R"(E:\dest\pkg.zip.part)", R"(E:\dest\pkg.zip)", R"(E:\dest\pkg)"}));
  EXPECT_FALSE(Has("pkg"));
  Fill("pkg.zip");
  EXPECT_TRUE(Clean(R"(E:dest)", "pkg.zip", "unzip").empty());  // drive-relative: not absolute
}

TEST(FileDistBareName, AcceptsOnlyNamesWithoutPathOrReservedCharacters) {
  for (const std::string ok : {"a.zip", "网吧 更新包.zip", ".hidden", "a..b", " lead"})
    EXPECT_TRUE(IsBareName(ok)) << ok;
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", R"(a\b)", "a:b", "a*b", "a?b", "a\"b", "a<b", "a>b", "a|b",
                                std::string("a\nb"), std::string("a\0b", 3)}) {
    EXPECT_FALSE(IsBareName(bad)) << bad;
  }
}

}  // namespace
}  // namespace ov::filedist
