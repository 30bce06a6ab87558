#include "lockscreen/lockscreen.h"
#include "vexoser/commands.h"
#include "vexoser/lockwindow.h"

namespace ov::cli {

// lockscreen: the lock-screen process in the user's desktop session.
int cmdLockScreen(const Args& args, Console& con) { return lockscreen::Main(args, con.out, con.err, lockWindowDeps()); }

}  // namespace ov::cli
