// The wiring of this build: which components the main loop runs with and what the task dispatcher
// forwards to.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "collect/collect.h"
#include "dispatch/dispatch.h"
#include "identity/identity.h"
#include "runloop/runloop.h"

namespace ov::cli {

// Where the collectors of this build read: this machine, without a diskless detection or a
// remote-desktop status until those modules plug in here.
collect::Backends reportBackends();

// The link's upkeep of this build: the report of a collector of its own (no peer).
std::shared_ptr<link::Upkeep> builtUpkeep(collect::Backends backends = reportBackends());

// The dispatcher's workers of this build: the log tail of this program, the self-upgrade with the
// log passphrase of the stored identity and collect_now's collector.
dispatch::TaskWorkers builtTaskWorkers();
// The components of this build: the task dispatcher, the client-PC commands, the statistics sampler
// and the boot confirmation of the self-upgrade.
runloop::Components builtComponents();

// The main loop with the components of this build.
Result<void> runAgent(const Context& ctx, const identity::Identity& id);

}  // namespace ov::cli
