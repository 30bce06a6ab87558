// Where the command interpreter is: COMSPEC, else ov-cmd beside the running executable.
#include "platform/cmdexe.h"

#include <cstdlib>

#include "base/files.h"
#include "platform/drives.h"
#include "platform/process.h"

namespace ov::platform::cmdexe {

std::string InterpreterPath() {
  const char* comspec = std::getenv("COMSPEC");
  if (comspec != nullptr && *comspec != '\0') return drives::HostPath(comspec);
  Result<std::string> self = process::SelfExe();
  if (!self) return "ov-cmd";
  return files::Join(files::Dir(*self), "ov-cmd");
}

}  // namespace ov::platform::cmdexe
