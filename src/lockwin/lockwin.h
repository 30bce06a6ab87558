// The lock window on the console's display: the lock window's view (lockui) in the X11 shell, with
// its three pollers, and the session's idle time.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "lockui/lockui.h"

namespace ov::lockwin {

// Runs the window until it ends; the reason: "password", "remote", "selftest", "panic", or "" after
// a failure inside the password box's handling. Errors when the window cannot be made.
Result<std::string> Run(const lockui::Options& options);

// Seconds since the session's last keyboard or mouse input; 0 when that cannot be asked.
std::int64_t IdleSeconds();

}  // namespace ov::lockwin
