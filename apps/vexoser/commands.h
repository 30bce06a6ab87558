// The commands of the agent program. Each takes the arguments after its command word and returns the
// process's exit code.
#pragma once

#include "console/console.h"

namespace ov::cli {

using console::Args;
using console::Console;

int CmdRun(const Args& args, Console& con);
int CmdEnroll(const Args& args, Console& con);
int CmdEnrollCheck(const Args& args, Console& con);
int CmdStatus(const Args& args, Console& con);
int CmdInstall(const Args& args, Console& con);
int CmdUninstall(const Args& args, Console& con);
int CmdLockScreen(const Args& args, Console& con);

}  // namespace ov::cli
