// ov-cmd: the command interpreter that runs the agent's batch files (see batch/batch.h).
#include <string>
#include <vector>

#include "base/process.h"
#include "batch/batch.h"
#include "platform/services.h"

int main(int argc, char** argv) {
  // A script whose output reader has gone goes on, as the command interpreter it stands in for does.
  ov::proc::IgnoreBrokenPipe();
  // net start launches the service's supervisor as a process of this executable: such a process runs
  // the supervisor and never gets further.
  ov::platform::services::RunSupervisorIfMarked();
  return ov::batch::Main(std::vector<std::string>(argv + 1, argv + argc));
}
