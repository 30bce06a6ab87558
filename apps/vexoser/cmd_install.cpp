#include "base/flag.h"
#include "vexoser/commands.h"
#include "vexoser/helpers.h"

namespace ov::cli {

// install takes no flags; its arguments are ignored.
int cmdInstall(const Args& /*args*/, Console& con) { return notProvided(con.out, "install"); }

int cmdUninstall(const Args& args, Console& con) {
  bool purge = false;
  flag::FlagSet fs("uninstall", con.err);
  fs.Bool("purge", &purge, false, "同时删除数据目录（日志与身份）");
  if (!fs.Parse(args)) return 2;
  return notProvided(con.out, "uninstall");
}

}  // namespace ov::cli
