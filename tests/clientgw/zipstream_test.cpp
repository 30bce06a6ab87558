#include "clientgw/zipstream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <random>

#include "base/files.h"
#include "clientgw/pyzip.h"
#include "testutil/testutil.h"

namespace ov::clientgw {
namespace {

using testutil::TempDir;

// The whole archive, or the error that ended it.
Result<std::string> readAll(ZipStream& z, std::size_t piece) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    const Result<std::size_t> n = z.Read(buf);
    if (!n) return Fail(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

std::vector<std::string> names(const ZipStream& z) {
  std::vector<std::string> out;
  for (const Archived& a : z.Entries()) out.push_back(a.name + " " + std::to_string(a.size));
  return out;
}

TEST(ZipStream, AFolderAsPythonReadsIt) {
  ASSERT_TRUE(ZipAvailable());
  TempDir dir;
  const std::string pack = dir.Join("pack");
  ASSERT_EQ(::mkdir(pack.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((pack + "/lib").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((pack + "/lib/empty").c_str(), 0755), 0);
  testutil::WriteAll(pack + "/b.exe", "second by name");
  testutil::WriteAll(pack + "/a.exe", std::string(200000, 'a'));
  testutil::WriteAll(pack + "/lib/b.dll", "dll bytes");
  testutil::WriteAll(pack + "/lib.txt", "after lib/");  // by names, depth first: not the paths' order
  testutil::WriteAll(pack + "/lib/.ok", "manifest");
  testutil::WriteAll(pack + "/.ok", "manifest");
  testutil::WriteAll(pack + "/名字.txt", "utf8 name");
  testutil::WriteAll(pack + "/\xd6\xd0\xce\xc4.txt", "gbk name");  // 中文 as an old Windows tool writes it
  testutil::WriteAll(dir.Join("secret"), "not in the pack");
  ASSERT_EQ(::symlink(dir.Join("secret").c_str(), (pack + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((pack + "/lib/pipe").c_str(), 0600), 0);  // would block a reader for ever

  for (const std::size_t piece : {std::size_t{7}, std::size_t{65536}}) {
    ZipStream z(pack);
    const Result<std::string> archive = readAll(z, piece);
    ASSERT_TRUE(archive) << archive.error().Message();
    testutil::WriteAll(dir.Join("out.zip"), *archive);
    EXPECT_EQ(pythonView(dir.Join("out.zip")),
              "bad None\n"
              "a.exe 8 0x808 (1980, 0, 0, 0, 0, 0) 200000 aaaaaaaaaaaa\n"
              "b.exe 8 0x808 (1980, 0, 0, 0, 0, 0) 14 second by na\n"
              "lib/b.dll 8 0x808 (1980, 0, 0, 0, 0, 0) 9 dll bytes\n"
              "lib/pipe 8 0x808 (1980, 0, 0, 0, 0, 0) 0 \n"
              "lib.txt 8 0x808 (1980, 0, 0, 0, 0, 0) 10 after lib/\n"
              "link 8 0x808 (1980, 0, 0, 0, 0, 0) 0 \n"
              "╓╨╬─.txt 8 0x8 (1980, 0, 0, 0, 0, 0) 8 gbk name\n"  // unmarked: Python reads it in code page 437
              "名字.txt 8 0x808 (1980, 0, 0, 0, 0, 0) 9 utf8 name\n")
        << piece;
    EXPECT_EQ(archive->find("not in the pack"), std::string::npos);
    EXPECT_EQ(names(z), (std::vector<std::string>{"a.exe 200000", "b.exe 14", "lib/b.dll 9", "lib/pipe 0", "lib.txt 10",
                                                  "link 0", "\xd6\xd0\xce\xc4.txt 8", "名字.txt 9"}));
    EXPECT_TRUE(z.Unchanged());
  }
}

// Reads whose bytes do not compress go out as stored Deflate blocks, the others compressed, within one
// entry; Python's reader gets the bytes back either way.
TEST(ZipStream, ABlendOfRandomAndTextKeepsItsBytes) {
  TempDir dir;
  const std::string pack = dir.Join("p");
  ASSERT_EQ(::mkdir(pack.c_str(), 0755), 0);
  std::mt19937 random(3);
  std::string blend;
  for (int part = 0; part < 4; ++part) {
    for (int i = 0; i < 256 * 1024; ++i) {
      blend.push_back(part % 2 == 0 ? static_cast<char>(random()) : "text that deflates "[i % 19]);
    }
  }
  testutil::WriteAll(pack + "/blend.bin", blend);
  testutil::WriteAll(pack + "/text.txt", std::string(100000, 't'));
  ZipStream z(pack);
  const Result<std::string> archive = readAll(z, 65536);
  ASSERT_TRUE(archive) << archive.error().Message();
  testutil::WriteAll(dir.Join("out.zip"), *archive);
  EXPECT_EQ(pythonMatchesFolder(dir.Join("out.zip"), pack), "same\n");
  // The random half stored with a few bytes of framing per block, the text half almost gone.
  EXPECT_GT(archive->size(), 512u * 1024);
  EXPECT_LT(archive->size(), 512u * 1024 + 16 * 1024);
}

// Names as a café's packs have them: UTF-8 beyond ASCII (marked), the bytes an old Windows tool wrote
// (unmarked, so a reader takes them in its code page instead of refusing the archive), blanks around
// a name. Python's reader gets every name back byte for byte. And the walk before an archive names its
// entries as the archive does, and bounds its size, whatever its bytes.
TEST(ZipStream, NamesKeepTheirBytesAndTheWalkBoundsTheArchive) {
  TempDir dir;
  std::mt19937 random(5);
  const auto noise = [&](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  std::string alternating;  // the level changes at every read
  for (int part = 0; part < 32; ++part) alternating += part % 2 == 0 ? noise(65536) : std::string(65536, 'z');
  struct Case {
    const char* what;
    std::map<std::string, std::string> files;
  };
  Case cases[] = {
      {"names",
       {{"中文.txt", "zh"},
        {"子目录/程序.exe", "MZ"},
        {"日本語/ファイル.dll", "ja"},
        {"Кириллица.txt", "ru"},
        {"emoji 🎮.txt", "emoji"},
        {" lead.txt ", "blanks"},
        {"\xb3\xcc\xd0\xf2/\xd6\xd0\xce\xc4.txt", "gbk"},
        {"sub/.ok", "left out"}}},
      {"bytes that do not compress, and a switch of level at every read",
       {{"random.bin", noise(3 << 20)}, {"alternating.bin", alternating}, {"odd", noise(65537)}}},
      {"nothing", {}},
      {"many small files, a third of them empty", {}},
  };
  for (int i = 0; i < 600; ++i) cases[3].files["many/" + std::to_string(i)] = i % 3 == 0 ? "" : noise(i);
  for (const Case& c : cases) {
    const std::string pack = dir.Join(std::string("p") + std::to_string(&c - cases));
    ASSERT_TRUE(files::MkdirAll(pack, 0755));
    for (const auto& [name, bytes] : c.files) {
      ASSERT_TRUE(files::MkdirAll(files::Dir(pack + "/" + name), 0755));
      testutil::WriteAll(pack + "/" + name, bytes);
    }
    files::Fd folder(::open(pack.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const Result<std::vector<Archived>> walked = FolderEntries(folder.Get());
    ASSERT_TRUE(walked) << c.what << ": " << walked.error().Message();
    ZipStream z(pack);
    const Result<std::string> archive = readAll(z, 65536);
    ASSERT_TRUE(archive) << c.what << ": " << archive.error().Message();
    std::vector<std::string> walkedNames;
    for (const Archived& a : *walked) walkedNames.push_back(a.name + " " + std::to_string(a.size));
    EXPECT_EQ(walkedNames, names(z)) << c.what;
    EXPECT_LE(archive->size(), ArchiveBound(*walked)) << c.what;
    testutil::WriteAll(dir.Join("out.zip"), *archive);
    EXPECT_EQ(pythonMatchesFolder(dir.Join("out.zip"), pack), "same\n") << c.what;
  }
}

TEST(ZipStream, AFolderThatIsNoneIsAnError) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("real").c_str(), 0755), 0);
  testutil::WriteAll(dir.Join("real/a"), "a");
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  for (const std::string& root : {dir.Join("gone"), dir.Join("link")}) {
    ZipStream z(root);
    const Result<std::string> archive = readAll(z, 4096);
    ASSERT_FALSE(archive) << root;
    EXPECT_EQ(archive.error().Message(), "任务程序包目录打不开") << root;
    EXPECT_FALSE(z.Unchanged()) << root;
  }
}

// A change made once the walk has listed the top folder and opened the first file "a" (300,000 bytes,
// so its entry is under way), before the rest is read. A change that the walk meets ends the archive
// with the error; one behind it shows in Unchanged.
TEST(ZipStream, APackThatChangesWhileReadIsNeverWhole) {
  struct Case {
    const char* what;
    std::function<void(const std::string& pack, const std::string& dir)> change;
    const char* readError;       // the error of Read, "" when the archive ends whole
    const char* unchangedError;  // then the error of Unchanged, "" when it holds
  };
  const Case cases[] = {
      {"a file ahead removed", [](const std::string& p, const std::string&) { ::unlink((p + "/b").c_str()); },
       "包内条目读不到：stat b: no such file or directory", ""},
      {"the file being read cut short",
       [](const std::string& p, const std::string&) { ASSERT_EQ(::truncate((p + "/a").c_str(), 10), 0); },
       "包内文件读取时变短：a（打开时 300000 字节，只读到 10 字节）", ""},
      {"the file being read grown",
       [](const std::string& p, const std::string&) { testutil::WriteAll(p + "/a", std::string(300001, 'y')); },
       "包内文件读取时变长：a（打开时 300000 字节，已读到 300001 字节）", ""},
      {"a folder ahead swapped for a link (an empty entry, never what the link names)",
       [](const std::string& p, const std::string& d) {
         ASSERT_EQ(::rename((p + "/lib").c_str(), (d + "/moved").c_str()), 0);
         ASSERT_EQ(::symlink((d + "/moved").c_str(), (p + "/lib").c_str()), 0);
       },
       "", "打包期间包内有变：."},
      {"a file added to a listed folder",
       [](const std::string& p, const std::string&) { testutil::WriteAll(p + "/a2", "late"); }, "",
       "打包期间包内有变：."},
      {"a file ahead replaced by another of its name",
       [](const std::string& p, const std::string&) {
         testutil::WriteAll(p + "/c.new", "C");
         ASSERT_EQ(::rename((p + "/c.new").c_str(), (p + "/c").c_str()), 0);
       },
       "", "打包期间包内有变：."},
      {"nothing", [](const std::string&, const std::string&) {}, "", ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string pack = dir.Join("p");
    ASSERT_EQ(::mkdir(pack.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((pack + "/lib").c_str(), 0755), 0);
    testutil::WriteAll(pack + "/a", std::string(300000, 'x'));
    testutil::WriteAll(pack + "/b", "b");
    testutil::WriteAll(pack + "/c", "c");
    testutil::WriteAll(pack + "/lib/x.dll", "pack bytes");
    ZipStream z(pack);
    std::vector<char> buf(100);
    const Result<std::size_t> first = z.Read(buf);
    ASSERT_TRUE(first && *first > 0) << c.what;
    c.change(pack, dir.Path());
    const Result<std::string> rest = readAll(z, 4096);
    if (*c.readError != '\0') {
      ASSERT_FALSE(rest) << c.what;
      EXPECT_EQ(rest.error().Message(), c.readError) << c.what;
      EXPECT_FALSE(z.Unchanged()) << c.what;
      EXPECT_FALSE(z.Read(buf)) << c.what << ": the error stands";
      continue;
    }
    ASSERT_TRUE(rest) << c.what << ": " << rest.error().Message();
    const Result<void> unchanged = z.Unchanged();
    if (*c.unchangedError == '\0') {
      EXPECT_TRUE(unchanged) << c.what << ": " << unchanged.error().Message();
    } else {
      ASSERT_FALSE(unchanged) << c.what;
      EXPECT_EQ(unchanged.error().Message(), c.unchangedError) << c.what;
    }
  }
}

TEST(ZipStream, AChangeAfterTheLastByteShowsInUnchanged) {
  TempDir dir;
  const std::string pack = dir.Join("p");
  ASSERT_EQ(::mkdir(pack.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((pack + "/lib").c_str(), 0755), 0);
  testutil::WriteAll(pack + "/lib/x.dll", "pack bytes");
  ZipStream z(pack);
  ASSERT_TRUE(readAll(z, 4096));
  ASSERT_TRUE(z.Unchanged());
  ASSERT_EQ(::unlink((pack + "/lib/x.dll").c_str()), 0);
  const Result<void> unchanged = z.Unchanged();
  ASSERT_FALSE(unchanged);
  EXPECT_EQ(unchanged.error().Message(), "打包期间包内有变：lib");
}

}  // namespace
}  // namespace ov::clientgw
