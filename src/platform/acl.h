// Access-control stand-ins for the system tool that resets or hardens access lists.
#pragma once

#include <string_view>

#include "base/error.h"

namespace ov::platform::acl {

// In place of "icacls <path> /reset /C /Q" on one file: makes the file ours again with the log's mode
// (owner = effective user, mode 0640). The callers ignore the outcome.
Result<void> ResetFile(std::string_view path);

}  // namespace ov::platform::acl
