#include "vexoser/commands.h"
#include "vexoser/helpers.h"

namespace ov::cli {

// lockscreen: the lock-screen process in the user's desktop session.
int cmdLockScreen(const Args& /*args*/, Console& con) { return notProvided(con.out, "lockscreen"); }

}  // namespace ov::cli
