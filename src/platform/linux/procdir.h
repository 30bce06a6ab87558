// The folder read as /proc by the process list and the TCP table (a test may point it elsewhere
// through process::SetProcDirForTesting).
#pragma once

#include <string>

namespace ov::platform::linux_impl {

std::string ProcDir();

}  // namespace ov::platform::linux_impl
