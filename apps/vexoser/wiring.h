// The wiring of this build: which components the main loop runs with and what the task dispatcher
// forwards to.
#pragma once

#include "base/context.h"
#include "base/error.h"
#include "dispatch/dispatch.h"
#include "identity/identity.h"
#include "runloop/runloop.h"

namespace ov::cli {

// The dispatcher's workers of this build: the log tail of this program, the self-upgrade with the
// log passphrase of the stored identity and the diskless rescan.
dispatch::TaskWorkers builtTaskWorkers();
// The components of this build: the task dispatcher, the client-PC commands, the boot confirmation of
// the self-upgrade, the remote-access watcher, the diskless detection and the detector.
runloop::Components builtComponents();

// The main loop with the components of this build.
Result<void> runAgent(const Context& ctx, const identity::Identity& id);

}  // namespace ov::cli
