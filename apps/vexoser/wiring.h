// The wiring of this build: which components the main loop runs with and what the task dispatcher
// forwards to.
#pragma once

#include "base/context.h"
#include "clientgw/gateway.h"
#include "base/error.h"
#include "dispatch/dispatch.h"
#include "identity/identity.h"
#include "runloop/runloop.h"

namespace ov::cli {

// The dispatcher's workers of this build: the log tail of this program and the self-upgrade with the
// log passphrase of the stored identity.
dispatch::TaskWorkers builtTaskWorkers();
// The options of the client gateway: the start values and the gateway bridge's getters and sinks.
clientgw::Options gatewayOptions(const runloop::GatewayStart& start);
// The components of this build: the task dispatcher, the client-PC commands, the client gateway and
// the boot confirmation of the self-upgrade.
runloop::Components builtComponents();

// The main loop with the components of this build.
Result<void> runAgent(const Context& ctx, const identity::Identity& id);

}  // namespace ov::cli
