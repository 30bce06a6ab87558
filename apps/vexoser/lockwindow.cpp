/*
 * Fills the lock-screen dependencies with the lockwin window and idle-time functions.
 */
#include "vexoser/lockwindow.h"

#include "lockwin/lockwin.h"

namespace ov::cli {

lockscreen::Deps LockWindowDeps() {
  lockscreen::Deps d;
  d.runWindow = lockwin::Run;
  d.idleSeconds = lockwin::IdleSeconds;
  return d;
}

}  // namespace ov::cli
