#include "platform/acl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil/testutil.h"

namespace ov::platform::acl {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(AclResetFile, MakesFileOursWithMode0640) {
  testutil::TempDir tmp;
  std::string path = tmp.Join("vexoser.log");
  testutil::WriteAll(path, "log");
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
  EXPECT_EQ(r.error().Message().rfind("open " + link + ": ", 0), 0u) << r.error().Message();
  EXPECT_EQ(ModeOf(target), 0600u);
}

TEST(AclResetFile, MissingFileIsNotFound) {
  testutil::TempDir tmp;
  Result<void> r = ResetFile(tmp.Join("absent"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Kind(), ErrKind::NotFound);
}

}  // namespace
}  // namespace ov::platform::acl
