// The agent's half of the installer hand-off: the installer names its own executable in selfdel.txt of
// the LangyueSetup.state folder under %ProgramData%; this task deletes that installer (up to 20 tries,
// 30 s apart) and then the whole state folder.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/files.h"

namespace ov::selfclean {

// Deletes the file (never through a link) unless a running installer holds it: the installer keeps a
// shared flock on its own executable while it runs, so that, as on the home platform, a program in use
// is not deleted under it; then the error is "remove <path>: text file busy".
Result<void> RemoveUnlessRunning(const std::string& path);

struct Options {
  Clock* clock = &Clock::Real();       // paces the tries
  std::string programData;             // the ProgramData folder, maybe in Windows form; empty: nothing to do
  std::optional<std::string> selfExe;  // the running executable; nullopt: unknown
  // Deletes the installer file (a host path); tests make it fail as a busy file would.
  std::function<Result<void>(const std::string&)> remove = RemoveUnlessRunning;
};

// %ProgramData% when set (platform/knownfolders.h; unset: empty, so nothing to do), the running
// executable (platform::process::SelfExe) and the real clock.
Options DefaultOptions();

// The clean-up on the calling thread; returns when it is done or the context has ended.
//
// selfdel.txt is trusted only when neither it nor the state folder is a symbolic link, the folder is a
// folder and the file a regular file, and both are owned by root and writable by no group or other
// user; otherwise (or when it cannot be read) nothing happens. Its trimmed content must be an absolute
// path of an installer (a name ending in ".exe", any case, or the installer program vexoser-install)
// that is not the running executable (compared without regard to case) and that is a regular file, not
// a link; otherwise the warning "selfclean 标记内容不合法，已清除" is logged and the state folder
// deleted. Deletions never follow links. An unexpected failure is caught and logged as the warning
// "selfclean 异常退出".
void Run(const Context& ctx, const Options& opts);

// Starts Run with DefaultOptions on a plain detached thread that ends with the context; returns at once.
void Start(const Context& ctx);

}  // namespace ov::selfclean
