// Where the modules find the command interpreter: COMSPEC, else ov-cmd beside the running program.
#include "platform/cmdexe.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "platform/process.h"
#include "testutil/testutil.h"

namespace ov::platform::cmdexe {
namespace {

using testutil::ScopedEnv;

TEST(InterpreterPath, IsComspecOrTheProgramBesideThisOne) {
  {
    ScopedEnv comspec("COMSPEC", "/opt/tools/my-cmd");
    EXPECT_EQ(InterpreterPath(), "/opt/tools/my-cmd");
  }
  ScopedEnv comspec("COMSPEC", "");
  EXPECT_EQ(InterpreterPath(), files::Join(files::Dir(*process::SelfExe()), "ov-cmd"));
}

}  // namespace
}  // namespace ov::platform::cmdexe
