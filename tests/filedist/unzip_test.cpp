// The extraction half of a send: where entries land, which are refused, and what a failure leaves.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "filedist/fixtures.h"
#include "filedist/internal.h"

namespace ov::filedist::testing {
namespace {

using testutil::ReadAll;
using testutil::WriteAll;

class UnzipTest : public SendTest {
 protected:
  Request Zip(const std::vector<ZipEntry>& entries, std::string name = "pkg.zip", std::string action = "unzip") {
    return Simple(MakeZip(entries), std::move(name), std::move(action));
  }
};

TEST_F(UnzipTest, ExtractsIntoTheFolderNamedAfterTheArchiveAndDeletesIt) {
  auto r = Send(Zip({{.name = "top.txt", .data = "top"},
                     {.name = "a/"},
                     {.name = R"(a\b.txt)", .data = "bee"},  // a backslash separates too
                     {.name = "c/d/e.txt", .data = "deep", .deflate = true},
                     {.name = "./f.txt", .data = "dot"}}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(In("pkg/top.txt")), "top");
  EXPECT_EQ(ReadAll(In("pkg/a/b.txt")), "bee");
  EXPECT_EQ(ReadAll(In("pkg/c/d/e.txt")), "deep");
  EXPECT_EQ(ReadAll(In("pkg/f.txt")), "dot");
  EXPECT_FALSE(files::Exists(In("pkg.zip")));
  EXPECT_EQ(r->savedPath, "");
  EXPECT_EQ(r->unzipDir, In("pkg"));
  EXPECT_EQ(r->unzippedFiles, 4);
  EXPECT_EQ(r->cleaned, (std::vector<std::string>{In("pkg.zip")}));
  EXPECT_EQ(rec_.steps.back().stage, "done");
  EXPECT_EQ(rec_.steps.back().message, "已解压 4 个文件到 " + In("pkg"));
  EXPECT_EQ(rec_.steps.back().transferred, 4);
  EXPECT_EQ(rec_.steps.back().total, 4);
}

TEST_F(UnzipTest, UnknownActionsUnpackLikeUnzip) {
  auto r = Send(Zip({{.name = "x.txt", .data = "x"}}, "pkg.zip", "explode"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(In("pkg/x.txt")), "x");
}

TEST_F(UnzipTest, ReportsFileEntriesAtEveryFifthShare) {
  auto r = Send(Zip({{.name = "dir/"},
                     {.name = "dir/1", .data = "1"},
                     {.name = "dir/2", .data = "2"},
                     {.name = "dir/3", .data = "3"},
                     {.name = "dir/4", .data = "4"}}));
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<std::tuple<int, std::int64_t, std::int64_t, std::string>> got;
  for (const Step& s : rec_.steps) {
    if (s.stage == "unzip") got.emplace_back(s.percent, s.transferred, s.total, s.message);
  }
  using T = std::tuple<int, std::int64_t, std::int64_t, std::string>;
  EXPECT_EQ(got, (std::vector<T>{T{96, 1, 5, "正在解压 1/5"}, T{97, 2, 5, "正在解压 2/5"}, T{98, 3, 5, "正在解压 3/5"},
                                 T{99, 4, 5, "正在解压 4/5"}}));
}

TEST_F(UnzipTest, RefusesNamesThatClimbOutOrAreAbsoluteAndKeepsWhatCameBefore) {
  const std::pair<std::string, std::string> cases[] = {
      {"../evil.txt", "压缩包内含向上跳转的路径，已中止：../evil.txt"},
      {"a/../../evil.txt", "压缩包内含向上跳转的路径，已中止：a/../../evil.txt"},
      {R"(a\..\evil.txt)", R"(压缩包内含向上跳转的路径，已中止：a\..\evil.txt)"},
      {"/abs.txt", "压缩包内的路径不安全，已中止：/abs.txt"},
      {R"(\abs.txt)", R"(压缩包内的路径不安全，已中止：\abs.txt)"},
      {R"(C:\x.txt)", R"(压缩包内的路径不安全，已中止：C:\x.txt)"},
      {"c:x.txt", "压缩包内的路径不安全，已中止：c:x.txt"},
  };
  for (const auto& [name, want] : cases) {
    std::filesystem::remove_all(root_.Path() + "/dest");
    auto r = Send(Zip({{.name = "first.txt", .data = "1"}, {.name = name, .data = "bad"}, {.name = "z", .data = "z"}}));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_EQ(ReadAll(In("pkg/first.txt")), "1") << name;
    EXPECT_FALSE(files::Exists(In("pkg/z"))) << name;
    EXPECT_FALSE(files::Exists(In("evil.txt"))) << name;
    EXPECT_FALSE(files::Exists(root_.Join("evil.txt"))) << name;
    EXPECT_TRUE(files::Exists(In("pkg.zip"))) << name;  // a failed extraction keeps the archive
  }
}

TEST_F(UnzipTest, NamesInChineseAndInAnOlderToolsCodePageLandAsText) {
  auto r = Send(Zip({{.name = "中文.txt", .data = "utf-8"},
                     {.name = "emoji 🎮.txt", .data = "plane 1"},
                     // 目录\文件.txt in code page 936, without the UTF-8 flag
                     {.name = "\xC4\xBF\xC2\xBC\\\xCE\xC4\xBC\xFE.txt", .data = "gbk", .flags = 0}}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(In("pkg/中文.txt")), "utf-8");
  EXPECT_EQ(ReadAll(In("pkg/emoji 🎮.txt")), "plane 1");
  EXPECT_EQ(ReadAll(In("pkg/目录/文件.txt")), "gbk");
  EXPECT_EQ(r->unzippedFiles, 3);

  std::filesystem::remove_all(dest_);
  auto bad = Send(Zip({{.name = "first.txt", .data = "1"}, {.name = "bad\xFF.txt", .data = "x", .flags = 0}}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(压缩包内的文件名编码无法识别，已中止："bad\xff.txt")");
  EXPECT_EQ(ReadAll(In("pkg/first.txt")), "1");
}

TEST_F(UnzipTest, RefusesALinkEntry) {
  auto r = Send(Zip({{.name = "link", .data = "/etc/passwd", .unixMode = 0120777}, {.name = "after", .data = "x"}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "压缩包内的路径不安全，已中止：link");
  EXPECT_FALSE(files::Exists(In("pkg/link")));
  struct stat st {};
  EXPECT_NE(::lstat(In("pkg/link").c_str(), &st), 0);
}

TEST_F(UnzipTest, NeverWritesThroughALinkAlreadyOnDisk) {
  const std::string outside = root_.Join("outside");
  ASSERT_TRUE(files::MkdirAll(outside, 0755));
  WriteAll(outside + "/victim.txt", "keep");
  ASSERT_TRUE(files::MkdirAll(In("pkg"), 0755));
  ASSERT_EQ(::symlink(outside.c_str(), In("pkg/sub").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/victim.txt").c_str(), In("pkg/file.txt").c_str()), 0);

  auto viaFolder = Send(Zip({{.name = "sub/victim.txt", .data = "overwritten"}}));
  ASSERT_FALSE(viaFolder);
  EXPECT_EQ(viaFolder.error().Message(), "创建目录失败：mkdir " + In("pkg/sub") + ": not a directory");

  auto viaFile = Send(Zip({{.name = "file.txt", .data = "overwritten"}}));
  ASSERT_FALSE(viaFile);
  EXPECT_TRUE(viaFile.error().Message().starts_with("解压 file.txt 失败：open " + In("pkg/file.txt") + ": "))
      << viaFile.error().Message();
  EXPECT_EQ(ReadAll(outside + "/victim.txt"), "keep");
}

TEST_F(UnzipTest, ReplacesAFileThatSharesItsContentWithAnotherName) {
  const std::string outside = root_.Join("other.txt");
  WriteAll(outside, "keep");
  ASSERT_TRUE(files::MkdirAll(In("pkg"), 0755));
  ASSERT_EQ(::link(outside.c_str(), In("pkg/f.txt").c_str()), 0);
  auto r = Send(Zip({{.name = "f.txt", .data = "new"}}));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(In("pkg/f.txt")), "new");
  EXPECT_EQ(ReadAll(outside), "keep");
}

TEST_F(UnzipTest, AnEmptyArchiveFailsAndLeavesTheEmptyFolder) {
  auto r = Send(Zip({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "这是个空压缩包");
  EXPECT_TRUE(files::IsDir(In("pkg")));
  EXPECT_TRUE(std::filesystem::is_empty(In("pkg")));
  EXPECT_TRUE(files::Exists(In("pkg.zip")));
}

TEST_F(UnzipTest, ANameWithoutExtensionMakesTheFolderTheFileItself) {
  auto r = Send(Zip({{.name = "x", .data = "x"}}, "pkg"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "创建解压目录失败：mkdir " + In("pkg") + ": not a directory");
  EXPECT_EQ(ReadAll(In("pkg")), MakeZip({{.name = "x", .data = "x"}}));
}

TEST_F(UnzipTest, ANameWhoseStemIsEmptyIsRefusedBeforeDownloading) {
  for (const std::string name : {".zip", "..zip", "...zip"}) {
    auto r = Send(Zip({{.name = "x", .data = "x"}}, name));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), "文件名去掉扩展名后为空，无法确定解压目录：\"" + name + "\"");
  }
  EXPECT_TRUE(source_.requested.empty());
  auto plain = Send(Simple("x", ".zip", "transfer"));  // a plain transfer needs no folder
  ASSERT_TRUE(plain) << plain.error().Message();
  EXPECT_EQ(ReadAll(In(".zip")), "x");
}

TEST_F(UnzipTest, AnEntryLargerThanDeclaredIsRefused) {
  const std::string big(200000, 'A');
  auto r = Send(Zip(
      {{.name = "ok.txt", .data = "fine"}, {.name = "big.bin", .data = big, .deflate = true, .declaredSize = 1000}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("解压 big.bin 失败：", 0), 0u) << r.error().Message();
  EXPECT_EQ(ReadAll(In("pkg/ok.txt")), "fine");
  EXPECT_LT(std::filesystem::file_size(In("pkg/big.bin")), big.size());
}

TEST_F(UnzipTest, AStoredEntryWithAWrongSizeOrCRCFails) {
  const std::pair<ZipEntry, std::string> cases[] = {
      {{.name = "a.txt", .data = "0123456789", .declaredSize = 4}, "解压 a.txt 失败："},
      {{.name = "a.txt", .data = "0123456789", .crc = 0x12345678}, "解压 a.txt 失败："},
      {{.name = "a.txt", .data = "0123456789", .deflate = true, .crc = 0x12345678}, "解压 a.txt 失败："},
  };
  for (const auto& [entry, prefix] : cases) {
    auto r = Send(Zip({entry}));
    ASSERT_FALSE(r) << entry.name;
    EXPECT_EQ(r.error().Message().rfind(prefix, 0), 0u) << r.error().Message();
  }
}

TEST_F(UnzipTest, AFileThatIsNoArchiveCannotBeOpened) {
  for (const std::string& body : {std::string("this is not a zip archive at all, just text"), std::string()}) {
    auto r = Send(Simple(body, "pkg.zip", "unzip"));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Message().rfind("打开 zip 失败：", 0), 0u) << r.error().Message();
  }
}

TEST_F(UnzipTest, AnArchiveLargerThanTheFreeSpaceIsRefusedBeforeExtraction) {
  // 1,536 bytes declared in the central directory, whatever the archive itself weighs.
  const std::vector<ZipEntry> entries = {{.name = "a.bin", .data = std::string(1000, 'a'), .deflate = true},
                                         {.name = "dir/"},
                                         {.name = "dir/b.bin", .data = std::string(536, 'b')}};
  struct Case {
    std::uint64_t free;
    std::string err;  // "" when it fits
  } cases[] = {
      {10, "磁盘空间不足：解压需要 1.5 KiB，目标磁盘只剩 10 字节"},
      {1535, "磁盘空间不足：解压需要 1.5 KiB，目标磁盘只剩 1.5 KiB"},
      {1536, ""},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(dest_);
    std::vector<std::string> asked;
    Deps deps = MakeDeps();
    deps.freeSpace = [&](const std::string& folder) -> ov::Result<std::uint64_t> {
      asked.push_back(folder);
      return c.free;
    };
    auto r = Send(Zip(entries), deps);
    EXPECT_EQ(asked, std::vector<std::string>{dest_}) << c.free;
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->unzippedFiles, 2);
      continue;
    }
    ASSERT_FALSE(r) << c.free;
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_FALSE(files::Exists(In("pkg"))) << "nothing extracted, no folder made";
    EXPECT_TRUE(files::Exists(In("pkg.zip"))) << "the archive stays, as after any failed extraction";
  }
}

TEST_F(UnzipTest, WindowsFormFoldersKeepTheirFormInTexts) {
  WriteAll(platform_.Join("drives.json"), R"({"D": {"root": ")" + root_.Path() + R"(", "type": "fixed"}})");
  source_.answers["http://src.test/z"] = Answer{.body = MakeZip({{.name = "sub/a.txt", .data = "a"}})};
  auto r =
      Send(Request{.urls = {"http://src.test/z"}, .fileName = "pkg.zip", .destDir = R"(D:\dist)", .action = "unzip"});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(root_.Join("dist/pkg/sub/a.txt")), "a");
  EXPECT_EQ(r->unzipDir, R"(D:\dist\pkg)");
  EXPECT_EQ(r->cleaned, (std::vector<std::string>{R"(D:\dist\pkg.zip)"}));
  EXPECT_EQ(rec_.steps.back().message, R"(已解压 1 个文件到 D:\dist\pkg)");
}

}  // namespace
}  // namespace ov::filedist::testing
