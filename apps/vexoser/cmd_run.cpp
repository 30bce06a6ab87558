#include "base/flag.h"
#include "vexoser/commands.h"
#include "vexoser/helpers.h"

namespace ov::cli {

// run: the main loop in the foreground. It takes no flags; positional arguments are ignored.
int cmdRun(const Args& args, Console& con) {
  flag::FlagSet fs("run", con.err);
  if (!fs.Parse(args)) return 2;
  return notProvided(con.out, "run");
}

}  // namespace ov::cli
