/*
 * Checks how Dir picks its folder. It reads the ProgramData variable under either spelling and
 * appends lydesk using the separator style the value already has. When the variable is empty or
 * unset, it falls back to a fixed Windows path.
 */
#include "viruri/viruri.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace ov::viruri {
namespace {

using testutil::ScopedEnv;

TEST(ViruriDir, ProgramDataJoinedWithLydesk) {
  // Clears the upper-case spelling so that only the mixed-case variable can be matched.
  ScopedEnv upper("PROGRAMDATA", std::nullopt);
  ScopedEnv env("ProgramData", "/srv/pd");
  EXPECT_EQ(Dir(), "/srv/pd/lydesk");
}

TEST(ViruriDir, WindowsFormFolderKeepsBackslashes) {
  ScopedEnv upper("PROGRAMDATA", std::nullopt);
  ScopedEnv env("ProgramData", "D:\\Data");
  EXPECT_EQ(Dir(), "D:\\Data\\lydesk");
}

TEST(ViruriDir, NameMatchedWithoutRegardToCase) {
  ScopedEnv mixed("ProgramData", std::nullopt);
  ScopedEnv upper("PROGRAMDATA", "/srv/upper");
  EXPECT_EQ(Dir(), "/srv/upper/lydesk");
}

TEST(ViruriDir, EmptyOrMissingFallsBackToTheWindowsDefault) {
  ScopedEnv upper("PROGRAMDATA", std::nullopt);
  {
    ScopedEnv env("ProgramData", "");
    EXPECT_EQ(Dir(), "C:\\ProgramData\\lydesk");
  }
  ScopedEnv env("ProgramData", std::nullopt);
  EXPECT_EQ(Dir(), "C:\\ProgramData\\lydesk");
}

}  // namespace
}  // namespace ov::viruri
