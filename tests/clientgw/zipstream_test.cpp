#include "clientgw/zipstream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "clientgw/pyzip.h"
#include "testutil/testutil.h"

namespace ov::clientgw {
namespace {

using testutil::TempDir;

std::string readAll(ZipStream& z, std::size_t piece) {
  std::string out;
  std::vector<char> buf(piece);
  for (;;) {
    const std::size_t n = z.Read(buf);
    if (n == 0) return out;
    out.append(buf.data(), n);
  }
}

// The archive read in two parts with the change made between them, once the walk has listed the top
// folder and begun its first entry; what Python's zip reader makes of it.
std::string viewWithChangeMidWalk(ZipStream& z, const std::string& dir, const std::function<void()>& change) {
  std::vector<char> buf(100);
  const std::size_t first = z.Read(buf);
  EXPECT_GT(first, 0u);
  change();
  std::string archive(buf.data(), first);
  archive += readAll(z, 4096);
  EXPECT_EQ(archive.find("outside bytes"), std::string::npos);
  const std::string path = dir + "/mid-walk.zip";
  testutil::WriteAll(path, archive);
  return pythonView(path);
}

TEST(ZipStream, AFolderAsPythonReadsIt) {
  TempDir dir;
  const std::string pack = dir.Join("pack");
  ASSERT_EQ(::mkdir(pack.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((pack + "/lib").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((pack + "/lib/empty").c_str(), 0755), 0);
  testutil::WriteAll(pack + "/b.exe", "second by name");
  testutil::WriteAll(pack + "/a.exe", std::string(200000, 'a'));
  testutil::WriteAll(pack + "/lib/b.dll", "dll bytes");
  testutil::WriteAll(pack + "/lib/.ok", "manifest");
  testutil::WriteAll(pack + "/.ok", "manifest");
  testutil::WriteAll(pack + "/名字.txt", "utf8 name");
  testutil::WriteAll(dir.Join("secret"), "not in the pack");
  ASSERT_EQ(::symlink(dir.Join("secret").c_str(), (pack + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((pack + "/lib/pipe").c_str(), 0600), 0);  // would block a reader for ever

  for (const std::size_t piece : {std::size_t{7}, std::size_t{65536}}) {
    ZipStream z(pack);
    const std::string archive = readAll(z, piece);
    testutil::WriteAll(dir.Join("out.zip"), archive);
    EXPECT_EQ(pythonView(dir.Join("out.zip")),
              "bad None\n"
              "a.exe 8 0x808 (1980, 0, 0, 0, 0, 0) 200000 aaaaaaaaaaaa\n"
              "b.exe 8 0x808 (1980, 0, 0, 0, 0, 0) 14 second by na\n"
              "lib/b.dll 8 0x808 (1980, 0, 0, 0, 0, 0) 9 dll bytes\n"
              "lib/pipe 8 0x808 (1980, 0, 0, 0, 0, 0) 0 \n"
              "link 8 0x808 (1980, 0, 0, 0, 0, 0) 0 \n"
              "名字.txt 8 0x808 (1980, 0, 0, 0, 0, 0) 9 utf8 name\n")
        << piece;
    EXPECT_EQ(archive.find("not in the pack"), std::string::npos);
  }
}

TEST(ZipStream, EmptyOrMissingFolderIsAnEmptyArchive) {
  TempDir dir;
  ZipStream z(dir.Join("gone"));
  const std::string archive = readAll(z, 4096);
  ASSERT_EQ(archive.size(), 22u);  // the end record alone
  testutil::WriteAll(dir.Join("e.zip"), archive);
  EXPECT_EQ(pythonView(dir.Join("e.zip")), "bad None\n");
}

TEST(ZipStream, AFileThatVanishesMidWalkIsSkipped) {
  TempDir dir;
  const std::string pack = dir.Join("p");
  ASSERT_EQ(::mkdir(pack.c_str(), 0755), 0);
  testutil::WriteAll(pack + "/a", std::string(300000, 'x'));
  testutil::WriteAll(pack + "/b", "b");
  testutil::WriteAll(pack + "/c", "c");
  ZipStream z(pack);
  EXPECT_EQ(viewWithChangeMidWalk(z, dir.Path(), [&] { ASSERT_EQ(::unlink((pack + "/b").c_str()), 0); }),
            "bad None\n"
            "a 8 0x808 (1980, 0, 0, 0, 0, 0) 300000 xxxxxxxxxxxx\n"
            "c 8 0x808 (1980, 0, 0, 0, 0, 0) 1 c\n");
}

TEST(ZipStream, AFolderSwappedForALinkDuringTheWalkLeadsNowhereElse) {
  TempDir dir;
  const std::string pack = dir.Join("p");
  ASSERT_EQ(::mkdir(pack.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((pack + "/lib").c_str(), 0755), 0);
  testutil::WriteAll(pack + "/lib/big", std::string(300000, 'x'));
  testutil::WriteAll(pack + "/lib/x.dll", "pack bytes");
  ASSERT_EQ(::mkdir(dir.Join("outside").c_str(), 0755), 0);
  testutil::WriteAll(dir.Join("outside/x.dll"), "outside bytes");
  ZipStream z(pack);
  // The walk is inside lib, in the entry of "big": lib moves away and a link to another folder takes
  // its name before x.dll is reached.
  const auto swap = [&] {
    ASSERT_EQ(::rename((pack + "/lib").c_str(), dir.Join("moved").c_str()), 0);
    ASSERT_EQ(::symlink(dir.Join("outside").c_str(), (pack + "/lib").c_str()), 0);
  };
  EXPECT_EQ(viewWithChangeMidWalk(z, dir.Path(), swap),
            "bad None\n"
            "lib/big 8 0x808 (1980, 0, 0, 0, 0, 0) 300000 xxxxxxxxxxxx\n"
            "lib/x.dll 8 0x808 (1980, 0, 0, 0, 0, 0) 10 pack bytes\n");
}

TEST(ZipStream, APackThatIsALinkIsAnEmptyArchive) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.Join("real").c_str(), 0755), 0);
  testutil::WriteAll(dir.Join("real/a"), "a");
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  ZipStream z(dir.Join("link"));
  EXPECT_EQ(readAll(z, 4096).size(), 22u);  // the end record alone
}

}  // namespace
}  // namespace ov::clientgw
