#include "vexoser/wiring.h"

#include <string>
#include <utility>
#include <vector>

#include "clientcmd/clientcmd.h"
#include "clientgw/clientgw.h"
#include "housekeeping/housekeeping.h"
#include "upgrade/upgrade.h"
#include "vexoser/helpers.h"

namespace ov::cli {

dispatch::TaskWorkers builtTaskWorkers() {
  dispatch::TaskWorkers w;
  w.tailLog = [](int lines) { return tailLog(lines); };
  w.upgrade = [](const std::vector<std::string>& urls, const std::string& sha256) {
    upgrade::UpgradeDeps deps;
    deps.passphrase = housekeeping::logPassphrase;
    return upgrade::upgradeSelf(urls, sha256, deps);
  };
  return w;
}

runloop::Components builtComponents() {
  runloop::Components c;
  c.taskHandler = [](const runloop::ClientPtr& client, const identity::Identity& id) {
    return dispatch::buildTaskHandler(client, builtTaskWorkers(), id.record.serverType, id.record.endpoint);
  };
  c.handleClientPower = [](const runloop::ClientPtr& client, const json::Object& message,
                           const clientgw::GatewayGetter& gateway) {
    clientcmd::handleClientPower(runloop::SenderOf(client), message, gateway);
  };
  c.handleProcQuery = [](const runloop::ClientPtr& client, const json::Object& message,
                         const clientgw::GatewayGetter& gateway) {
    clientcmd::handleProcQuery(runloop::SenderOf(client), message, gateway);
  };
  c.markBootOK = upgrade::markBootOK;
  return c;
}

Result<void> runAgent(const Context& ctx, const identity::Identity& id) {
  runloop::RunAgentOptions opts;
  opts.components = builtComponents();
  return runloop::runAgent(ctx, id, std::move(opts));
}

}  // namespace ov::cli
