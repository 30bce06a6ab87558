// Facts about the running process and the system folders it uses.
#pragma once

#include <string>

#include "base/error.h"

namespace ov::platform::process {

// Absolute path of the running executable (/proc/self/exe).
Result<std::string> SelfExe();
// The system's temporary folder: $TMPDIR, else /tmp (in place of %TEMP%).
std::string TempDir();

}  // namespace ov::platform::process
