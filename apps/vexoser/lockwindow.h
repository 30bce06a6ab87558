// The lock window of this program: the X11 window and the session's idle time. Built into the
// executable only (lockwindow.cpp), so that the command code and its tests link no display library.
#pragma once

#include "lockscreen/lockscreen.h"

namespace ov::cli {

// The lock-screen process's dependencies with this program's window.
lockscreen::Deps LockWindowDeps();

}  // namespace ov::cli
