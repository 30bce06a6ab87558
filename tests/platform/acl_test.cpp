/*
 * Tests the file ownership and mode helpers on real files, running as root so that chown to a
 * foreign id succeeds. ResetFile gives one file the caller's owner, group and mode 0640, and
 * refuses a symbolic link. RestrictToOwner sets folders to 0700 and files to 0600 throughout a
 * tree. ResetTree gives every entry the caller's owner and leaves the modes alone. Neither tree
 * helper follows links, and both accept a Windows-form path, which the drive table maps.
 */
#include "platform/acl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace ov::platform::acl {
namespace {

using testutil::ModeOf;

TEST(AclResetFile, MakesFileOursWithMode0640) {
  testutil::TempDir tmp;
  std::string path = tmp.Join("vexoser.log");
  testutil::WriteAll(path, "log");
  // The set-user-id bit is included, and the check below masks with 07777, so ResetFile must clear
  // that bit as well.
  ASSERT_EQ(chmod(path.c_str(), 04777), 0);
  ASSERT_EQ(chown(path.c_str(), 12345, 12345), 0);  // tests run as root

  Result<void> r = ResetFile(path);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_gid, getegid());
  EXPECT_EQ(testutil::ReadAll(path), "log");
}

TEST(AclResetFile, RefusesALinkAndLeavesItsTargetAlone) {
  testutil::TempDir tmp;
  std::string target = tmp.Join("target");
  std::string link = tmp.Join("link");
  testutil::WriteAll(target, "x");
  ASSERT_EQ(chmod(target.c_str(), 0600), 0);
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);

  Result<void> r = ResetFile(link);
  ASSERT_FALSE(r.has_value());
  // An rfind at position 0 tests for a prefix: the error must come from opening the link path
  // itself.
  EXPECT_EQ(r.error().Message().rfind("open " + link + ": ", 0), 0u) << r.error().Message();
  EXPECT_EQ(ModeOf(target), 0600u);
}

TEST(AclResetFile, MissingFileIsNotFound) {
  testutil::TempDir tmp;
  Result<void> r = ResetFile(tmp.Join("absent"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Kind(), ErrKind::NotFound);
}

// lstat reads the entry itself, so a link reports its own owner and not its target's.
uid_t OwnerOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_uid;
}

// A tree with a folder, a nested folder and files, all open to everyone, and links pointing out of it.
struct Tree {
  // The parent folder holds both the tree and the "outside" file that the links point to.
  testutil::TempDir tmp;
  std::string data = tmp.Join("data");
  Tree() {
    std::filesystem::create_directories(data + "/updates/deep");
    testutil::WriteAll(data + "/identity.json", "{}");
    testutil::WriteAll(data + "/updates/deep/file", "x");
    testutil::WriteAll(tmp.Join("outside"), "not ours to change");
    // Giving the parent a known mode lets a test detect whether following the directory link
    // changed it.
    chmod(tmp.Path().c_str(), 0755);
    for (const char* p : {"", "/updates", "/updates/deep"}) chmod((data + p).c_str(), 0777);
    for (const char* p : {"/identity.json", "/updates/deep/file"}) chmod((data + p).c_str(), 0666);
    chmod(tmp.Join("outside").c_str(), 0666);
    // If the helpers followed either link, they would change "outside" or the parent folder, and
    // the later checks would catch this.
    std::filesystem::create_symlink(tmp.Join("outside"), data + "/link");
    std::filesystem::create_directory_symlink(tmp.Path(), data + "/updates/dirlink");
  }
};

TEST(AclRestrictToOwner, OnlyTheOwnerKeepsAccessAndLinksAreNotFollowed) {
  Tree t;
  Result<void> r = RestrictToOwner(t.data);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  for (const char* p : {"", "/updates", "/updates/deep"}) EXPECT_EQ(ModeOf(t.data + p), 0700u) << p;
  for (const char* p : {"/identity.json", "/updates/deep/file"}) EXPECT_EQ(ModeOf(t.data + p), 0600u) << p;
  EXPECT_EQ(ModeOf(t.tmp.Join("outside")), 0666u);
  EXPECT_EQ(ModeOf(t.tmp.Path()), 0755u);  // the folder a link inside points to
}

TEST(AclRestrictToOwner, AMissingFolderOrALinkInItsPlaceFails) {
  testutil::TempDir tmp;
  EXPECT_FALSE(RestrictToOwner(tmp.Join("missing")).has_value());
  std::filesystem::create_directory(tmp.Join("real"));
  chmod(tmp.Join("real").c_str(), 0777);
  std::filesystem::create_directory_symlink(tmp.Join("real"), tmp.Join("link"));
  // A link standing in place of the top folder is refused, and the real folder keeps its mode
  // 0777.
  EXPECT_FALSE(RestrictToOwner(tmp.Join("link")).has_value());
  EXPECT_EQ(ModeOf(tmp.Join("real")), 0777u);
}

TEST(AclResetTree, EveryEntryIsOursAgainAndLinksKeepTheirTargets) {
  Tree t;
  for (const char* p : {"", "/updates", "/identity.json", "/updates/deep/file"}) {
    // "/updates/deep" is left out of this loop, so it keeps its original owner.
    ASSERT_EQ(chown((t.data + p).c_str(), 12345, 12345), 0);  // tests run as root
  }
  ASSERT_EQ(chown(t.tmp.Join("outside").c_str(), 12345, 12345), 0);
  Result<void> r = ResetTree(t.data);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  for (const char* p : {"", "/updates", "/identity.json", "/updates/deep/file"}) {
    EXPECT_EQ(OwnerOf(t.data + p), geteuid()) << p;
  }
  // Tree set this file to 0666, and ResetTree does not touch it.
  EXPECT_EQ(ModeOf(t.data + "/identity.json"), 0666u);  // the reset leaves the modes alone
  // The file that "/link" points to keeps its foreign owner, so links were not followed.
  EXPECT_EQ(OwnerOf(t.tmp.Join("outside")), 12345u);
}

TEST(AclResetTree, AWindowsFormFolderIsMappedThroughTheDriveTable) {
  Tree t;
  testutil::TempDir platform;
  testutil::ScopedEnv env("OV_PLATFORM_DIR", platform.Path());
  // D: maps to the tree's parent folder, so D:\data names t.data.
  testutil::WriteAll(platform.Join("drives.json"), R"({"D": ")" + t.tmp.Path() + R"("})");
  ASSERT_EQ(chown((t.data + "/identity.json").c_str(), 12345, 12345), 0);
  ASSERT_TRUE(ResetTree("D:\\data").has_value());
  EXPECT_EQ(OwnerOf(t.data + "/identity.json"), geteuid());
  ASSERT_TRUE(RestrictToOwner("D:\\data").has_value());
  EXPECT_EQ(ModeOf(t.data + "/identity.json"), 0600u);
}

}  // namespace
}  // namespace ov::platform::acl
