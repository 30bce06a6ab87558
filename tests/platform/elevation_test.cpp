// The elevation stand-in: the answers of a process started elevated, and the start itself (refused
// as a declined prompt, or a detached program marked as elevated).
#include "platform/elevation.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::platform::elevation {
namespace {

// A marked process reads only the elevated_child object: in the third case the top-level
// can_manage_services false does not carry over. A member missing there gives the answer these
// cases expect for a missing member, which is true. An unmarked process ignores elevated_child, as
// the last case shows.
TEST(Elevation, AProcessStartedElevatedAnswersFromItsOwnSetting) {
  struct Case {
    const char* setting;
    bool marked;
    bool elevated, canManage;
  };
  const Case cases[] = {
      {R"({"can_manage_services": false, "elevated_child": {"can_manage_services": true}})", false, true, false},
      {R"({"can_manage_services": false, "elevated_child": {"can_manage_services": true}})", true, true, true},
      {R"({"can_manage_services": false})", true, true, true},  // no child setting: the uid's answer
      {R"({"elevated_child": {"elevated": false, "can_manage_services": false}})", true, false, false},
      {R"({"elevated_child": {"elevated": false}})", false, true, true},
  };
  for (const Case& c : cases) {
    // Each case gets its own folder and setting file, so no earlier case's file is read.
    testutil::TempDir tmp;
    testutil::ScopedEnv dir("OV_PLATFORM_DIR", tmp.Path());
    // nullopt unsets the mark and "1" sets it; only these two states are tested.
    testutil::ScopedEnv mark("OV_PLATFORM_ELEVATED", c.marked ? std::optional<std::string>("1") : std::nullopt);
    testutil::WriteAll(tmp.Join("elevation.json"), c.setting);
    EXPECT_EQ(IsElevated(), c.elevated) << c.setting << c.marked;
    EXPECT_EQ(CanManageServices(), c.canManage) << c.setting << c.marked;
  }
}

TEST(Elevation, StartElevatedStartsAMarkedDetachedProgramUnlessThePromptIsDeclined) {
  testutil::TempDir tmp;
  testutil::ScopedEnv dir("OV_PLATFORM_DIR", tmp.Path());
  testutil::ScopedEnv mark("OV_PLATFORM_ELEVATED", std::nullopt);
  const std::string out = tmp.Join("env.txt");
  // The output is written to a .tmp file and then moved into place, so the wait below never sees a
  // half-written file.
  ASSERT_TRUE(StartElevated({"/bin/sh", "-c", "env > '" + out + ".tmp' && mv '" + out + ".tmp' '" + out + "'"}));
  ASSERT_TRUE(testutil::WaitUntil([&] { return files::Exists(out); }));
  // The mark was unset in this test, so this line can only come from StartElevated adding it for
  // the started program.
  EXPECT_NE(testutil::ReadAll(out).find("OV_PLATFORM_ELEVATED=1\n"), std::string::npos);

  // A declined prompt must fail with the Cancelled kind and its message, and must not run the
  // command.
  testutil::WriteAll(tmp.Join("elevation.json"), R"({"runas": "declined"})");
  const std::string never = tmp.Join("never");
  Result<void> declined = StartElevated({"/bin/sh", "-c", "touch '" + never + "'"});
  ASSERT_FALSE(declined);
  EXPECT_EQ(declined.error().Message(), "操作已被用户取消。");
  EXPECT_EQ(declined.error().Kind(), ErrKind::Cancelled);
  EXPECT_FALSE(files::Exists(never));

  testutil::WriteAll(tmp.Join("elevation.json"), "{}");
  // With a neutral setting, a program path that does not exist still makes the start fail, so a
  // failed launch is not hidden by detaching.
  EXPECT_FALSE(StartElevated({"/nonexistent/install-ui", "-elevated"}));
}

}  // namespace
}  // namespace ov::platform::elevation
