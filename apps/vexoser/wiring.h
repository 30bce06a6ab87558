// The wiring of this build: which components the main loop runs with and what the task dispatcher
// forwards to.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "clientgw/gateway.h"
#include "collect/collect.h"
#include "dispatch/dispatch.h"
#include "identity/identity.h"
#include "remotewatch/remotewatch.h"
#include "runloop/runloop.h"

namespace ov::cli {

// Where the collectors of this build read: this machine, with the diskless detection's cached result
// and the remote-desktop program's status (its pkg_version from the deployment record when that has
// one).
collect::Backends ReportBackends();

// The link's upkeep of this build: the report of a collector of its own (no peer), the client program
// and task files of the process, and the remote-desktop program: its event hook, rendezvous list,
// package and fixed-ID file.
std::shared_ptr<link::Upkeep> BuiltUpkeep(collect::Backends backends = ReportBackends());

// The dispatcher's workers of this build: the log tail of this program, the self-upgrade with the
// log passphrase of the stored identity, collect_now's collector, the diskless rescan and the reset of
// the remote-desktop service.
dispatch::TaskWorkers BuiltTaskWorkers();
// The options of the client gateway: the start values, the gateway bridge's getters and sinks, and
// the cached remote-desktop package. With receipts, a client PC's answer to a command waits for the
// command's own receipt (the client-PC command handlers hold the same order).
clientgw::Options GatewayOptions(const runloop::GatewayStart& start,
                                 std::shared_ptr<bridges::CmdReceiptOrder> receipts = nullptr);
// The remote-access watcher as the main loop's part: SetRules hands the section's `rules` list (null
// when absent) to the watcher.
std::shared_ptr<runloop::RemoteWatcher> MakeRemoteWatcherPart(std::shared_ptr<remotewatch::Watcher> watcher);
// The components of this build, each part an adapter over its module: the loopback channel and the
// lock control of the service process, the remote-access watcher, the diskless detection, the
// detector and the client gateway; then the task dispatcher, the client-PC commands, the statistics
// sampler and the boot confirmation of the self-upgrade.
runloop::Components BuiltComponents();

// The main loop with the components of this build.
Result<void> RunAgent(const Context& ctx, const identity::Identity& id);

}  // namespace ov::cli
