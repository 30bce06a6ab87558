// Destination folders and file names that a send refuses before anything is written, and that a
// clean-up never touches.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/gotext.h"
#include "filedist/fixtures.h"

namespace ov::filedist::testing {
namespace {

using testutil::WriteAll;

// Runs the test inside an empty working folder, so that a path taken literally would show up there.
class DestinationTest : public SendTest {
 protected:
  // Any destination taken as a path relative to the working folder would create entries here,
  // which CwdEmpty detects.
  testutil::TempDir cwd_;
  // Captured when the fixture is built, before SetUp switches folders, so TearDown can restore it
  // for later tests.
  std::filesystem::path before_ = std::filesystem::current_path();
  void SetUp() override { std::filesystem::current_path(cwd_.Path()); }
  void TearDown() override { std::filesystem::current_path(before_); }
  bool CwdEmpty() const { return std::filesystem::is_empty(cwd_.Path()); }
};

TEST_F(DestinationTest, UnusableFoldersAreRefusedBeforeAnythingIsWritten) {
  ASSERT_TRUE(files::MkdirAll(dest_, 0755));
  const std::pair<std::string, std::string> cases[] = {
      {dest_ + std::string("\0/evil", 6),
       "保存位置不合法（含有空字符）：" + gotext::Quote(dest_ + std::string("\0/evil", 6))},
      {R"(\\fileserver\share\dist)", R"(保存位置不合法（不支持网络路径）："\\\\fileserver\\share\\dist")"},
      {"//fileserver/share/dist", "保存位置不合法（不支持网络路径）：\"//fileserver/share/dist\""},
      {"dist", "保存位置不合法（必须是绝对路径）：\"dist\""},
      {R"(dist\sub)", R"(保存位置不合法（必须是绝对路径）："dist\\sub")"},
      {R"(E:dist)", "保存位置不合法（必须是绝对路径）：\"E:dist\""},
      {R"(\dist)", R"(保存位置不合法（必须是绝对路径）："\\dist")"},
      {" " + dest_, "保存位置不合法（必须是绝对路径）：" + gotext::Quote(" " + dest_)},
      {R"(Q:\dist)", "目标盘符 Q: 不存在"},
      {"q:/dist", "目标盘符 Q: 不存在"},
  };
  for (const auto& [dir, want] : cases) {
    Request req = Simple(MakeZip({{.name = "a.txt", .data = "a"}}), "pkg.zip", "unzip");
    req.destDir = dir;
    auto r = Send(req);
    ASSERT_FALSE(r) << dir;
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_EQ(r.error().Kind(), ErrKind::Invalid);
  }
  // Nothing was requested from the source and no step was recorded, so every refusal happened
  // before any download.
  EXPECT_TRUE(source_.requested.empty());
  EXPECT_TRUE(rec_.steps.empty());
  EXPECT_TRUE(CwdEmpty());
  EXPECT_TRUE(std::filesystem::is_empty(dest_));  // the NUL case wrote nothing at its prefix either
}

TEST_F(DestinationTest, MappedDrivesAndHostFoldersAreUsable) {
  WriteAll(platform_.Join("drives.json"), R"({"E": ")" + root_.Path() + R"("})");
  for (const std::string& dir :
       std::vector<std::string>{R"(E:\dist)", "E:/dist", "C:\\" + root_.Path().substr(1) + "\\c", root_.Join("host")}) {
    source_.answers["http://src.test/1"] = Answer{.body = "x"};
    auto r = Send(Request{.urls = {"http://src.test/1"}, .fileName = "a.bin", .destDir = dir});
    ASSERT_TRUE(r) << dir << ": " << r.error().Message();
  }
  EXPECT_TRUE(files::Exists(root_.Join("dist/a.bin")));
  EXPECT_TRUE(files::Exists(root_.Join("c/a.bin")));
  EXPECT_TRUE(CwdEmpty());
}

TEST_F(DestinationTest, ANameOfBlanksIsRefusedLikeTheOtherNames) {
  // The ideographic space U+3000 counts as blank, just like the ASCII space and the tab.
  for (const std::string name : {" ", "   ", "\t", "\u3000"}) {
    for (const std::string action : {"transfer", "unzip"}) {
      Request req = Simple("x", name, action);
      auto r = Send(req);
      ASSERT_FALSE(r) << gotext::Quote(name);
      EXPECT_EQ(r.error().Message(), "文件名不合法（不能只有空白）：" + gotext::Quote(name));
    }
  }
  EXPECT_TRUE(source_.requested.empty());
  // The blank name is refused before dest_ is even created.
  EXPECT_FALSE(files::Exists(dest_));
}

TEST_F(DestinationTest, CleanTouchesNothingUnderARefusedFolder) {
  // What the faulty forms would have named: files in the working folder and the prefix before a NUL.
  ASSERT_TRUE(files::MkdirAll(dest_, 0755));
  // These files have backslashes and a drive prefix as plain characters in their names, and they
  // are exactly what a literal reading of the refused folders would delete.
  WriteAll(cwd_.Join(R"(Q:\dist\pkg.zip)"), "literal");
  WriteAll(cwd_.Join(R"(\\srv\share\pkg.zip)"), "literal");
  // For the NUL case, the part before the NUL is the real dest_, which must survive.
  const std::string cases[] = {R"(Q:\dist)", R"(\\srv\share)", "//srv/share", dest_ + std::string("\0x", 2)};
  for (const std::string& dir : cases) {
    EXPECT_TRUE(Clean(dir, "pkg.zip", "unzip").empty()) << dir;
  }
  EXPECT_TRUE(files::Exists(cwd_.Join(R"(Q:\dist\pkg.zip)")));
  EXPECT_TRUE(files::Exists(cwd_.Join(R"(\\srv\share\pkg.zip)")));
  EXPECT_TRUE(files::IsDir(dest_));
  // A blank name is refused by Clean as well, even under a usable folder.
  EXPECT_TRUE(Clean(dest_, "   ", "unzip").empty());
}

}  // namespace
}  // namespace ov::filedist::testing
