// The agent program: one executable that is the service OvAgent, the operator's command-line tool and
// the lock-screen process.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/memory.h"
#include "base/process.h"
#include "housekeeping/housekeeping.h"
#include "platform/services.h"
#include "vexoser/cli.h"
#include "vexoser/service_host.h"
#include "winsvc/winsvc.h"

int main(int argc, char** argv) {
  // A client PC that resets mid-download, or a center link that breaks, fails its own write only.
  ov::proc::IgnoreBrokenPipe();
  // The allocator's settings before any thread starts: what a burst of client-PC posts took goes back
  // to the system after it (the gateway gives back when its sinks have gone quiet).
  (void)ov::memory::Apply();  // a setting refused leaves glibc's default for it; the agent runs the same
  // A process started by the service manager's stand-in to supervise a service never gets here.
  ov::platform::services::RunSupervisorIfMarked();

  // The gateway's idle connections must not use up a low default (1,024) and leave nothing to answer
  // anyone with.
  ov::proc::RaiseDescriptorLimit();
  // The console code pages need no setting here: the console speaks UTF-8 already.
  ov::housekeeping::MigrateLegacyDataDir();

  if (ov::Result<bool> service = ov::winsvc::IsService(); service && *service) {
    const int code = ov::cli::ServiceMain();
    // The service's body may still run on its own thread: end without running destructors.
    std::cout.flush();
    ::_exit(code);
  }

  std::vector<std::string> args(argv + 1, argv + argc);
  ov::console::Console con{std::cin, std::cout, std::cerr};
  return ov::cli::Dispatch(args, con);
}
