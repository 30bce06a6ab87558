// The agent program: one executable that is the service OvAgent, the operator's command-line tool and
// the lock-screen process.
#include <iostream>
#include <string>
#include <vector>

#include "vexoser/cli.h"
#include "vexoser/housekeeping.h"
#include "winsvc/winsvc.h"

int main(int argc, char** argv) {
  // The console code pages need no setting here: the console speaks UTF-8 already.
  ov::cli::migrateLegacyDataDir();

  // A start by the service manager runs the service host, which comes with the service manager
  // itself; this build has neither, so such a start ends at once with a failure.
  if (ov::Result<bool> service = ov::winsvc::IsService(); service && *service) return 1;

  std::vector<std::string> args(argv + 1, argv + argc);
  ov::cli::Console con{std::cin, std::cout, std::cerr};
  return ov::cli::Dispatch(args, con);
}
