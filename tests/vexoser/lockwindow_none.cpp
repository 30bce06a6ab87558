// The command code's tests run without a display library: the lock window is absent here.
#include "vexoser/lockwindow.h"

namespace ov::cli {

lockscreen::Deps LockWindowDeps() { return {}; }

}  // namespace ov::cli
