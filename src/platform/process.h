// Facts about the running process. The system's folders are in platform/knownfolders.h.
#pragma once

#include <string>

#include "base/error.h"

namespace ov::platform::process {

// Absolute path of the running executable (/proc/self/exe).
Result<std::string> SelfExe();

}  // namespace ov::platform::process
