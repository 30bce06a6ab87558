#include "lockscreen/lockscreen.h"
#include "vexoser/commands.h"
#include "vexoser/lockwindow.h"

namespace ov::cli {

// lockscreen: the lock-screen process in the user's desktop session.
int CmdLockScreen(const Args& args, Console& con) { return lockscreen::Main(args, con.out, con.err, LockWindowDeps()); }

}  // namespace ov::cli
