// The two ways the main loop runs: as the service OvAgent (ServiceMain) and in the foreground (run).
#pragma once

#include <functional>

#include "base/context.h"
#include "base/error.h"
#include "console/console.h"
#include "identity/identity.h"

namespace ov::cli {

using console::Args;
using console::Console;

// The main loop: runs for the identity until the context is cancelled (it then returns the
// cancellation error) or it fails.
using MainLoop = std::function<Result<void>(const Context&, const identity::Identity&)>;

// The main loop of this build.
MainLoop DefaultMainLoop();

// The service entry: log, identity, single-instance mutex, then the service dispatcher with the main
// loop as the service's body. Returns the process's exit code; the caller ends the process at once
// (the body may still run on its own thread after a stop that it did not obey within 5 s).
int ServiceMain();
int ServiceMain(const MainLoop& loop);

struct RunOptions {
  MainLoop loop;
  // End the process (flush and _exit) once the main loop ran, as background work of the loop may
  // still run; off for tests, which only want the exit code.
  bool exitProcess = false;
};
// The run command with the given main loop.
int CmdRunWith(const Args& args, Console& con, const RunOptions& opts);

}  // namespace ov::cli
