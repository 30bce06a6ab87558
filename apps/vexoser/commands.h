// The commands of the agent program. Each takes the arguments after its command word and returns the
// process's exit code.
#pragma once

#include "console/console.h"

namespace ov::cli {

using console::Args;
using console::Console;

int cmdRun(const Args& args, Console& con);
int cmdEnroll(const Args& args, Console& con);
int cmdEnrollCheck(const Args& args, Console& con);
int cmdStatus(const Args& args, Console& con);
int cmdInstall(const Args& args, Console& con);
int cmdUninstall(const Args& args, Console& con);
int cmdLockScreen(const Args& args, Console& con);

}  // namespace ov::cli
