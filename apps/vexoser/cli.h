// The command line: usage and version texts and the dispatch of the command word.
#pragma once

#include <string>

#include "console/console.h"

namespace ov::cli {

using console::Args;
using console::Console;

// The usage text, 26 lines each ended by a line break.
const std::string& UsageText();
// "ov-agent <long version>  <os>/<arch>  endpoint=<default endpoint>" and a line break.
std::string VersionLine();

// Runs the command named by args[0] (matched without regard to ASCII case) with the rest of the
// arguments and returns the process's exit code. No argument or an unknown word prints the usage
// text and returns 0.
int Dispatch(const Args& args, Console& con);

}  // namespace ov::cli
