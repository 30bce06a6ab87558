#include "enrollflow/enrollflow.h"
#include "vexoser/commands.h"

namespace ov::cli {

// enroll: the enrollment dialogue with the real calls.
int CmdEnroll(const Args& args, Console& con) {
  return enrollflow::RunEnroll(args, con, *enrollflow::HttpsCenterApi(), *enrollflow::MachineSystem());
}

// enroll-check: the read-only pre-check, one JSON line.
int CmdEnrollCheck(const Args& args, Console& con) {
  return enrollflow::RunEnrollCheck(args, con, *enrollflow::HttpsCenterApi());
}

}  // namespace ov::cli
