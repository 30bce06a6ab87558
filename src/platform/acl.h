// Access-control stand-ins for the system tool that resets or hardens access lists (icacls).
//
// Linux stand-in: owner and mode changes. Paths may be in Windows form (mapped through
// platform/drives.h). Links are never followed and never changed: a link planted inside a tree, or in
// place of the path itself, leaves its target alone.
#pragma once

#include <string_view>

#include "base/error.h"

namespace ov::platform::acl {

// In place of "icacls <path> /reset /C /Q" on one file: makes the file ours again with the log's mode
// (owner = effective user, mode 0640). The callers ignore the outcome.
Result<void> ResetFile(std::string_view path);

// In place of "icacls <dir> /reset /T /C /Q": every entry of the tree, the folder included, belongs to
// the effective user again. Goes on after a failure (as /C does) and returns the first one.
Result<void> ResetTree(std::string_view dir);

// In place of "icacls <dir> /inheritance:r /grant:r SYSTEM:(OI)(CI)F /grant:r
// Administrators:(OI)(CI)F": every entry of the tree, the folder included, belongs to the effective
// user and keeps the owner's permission bits only (group and others lose every access). Goes on
// after a failure and returns the first one; a missing folder or a link in its place fails.
Result<void> RestrictToOwner(std::string_view dir);

}  // namespace ov::platform::acl
