#include "vexoser/wiring.h"

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "clientcmd/clientcmd.h"
#include "clientgw/clientgw.h"
#include "clientgw/gateway.h"
#include "housekeeping/housekeeping.h"
#include "paths/paths.h"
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

clientgw::Options gatewayOptions(const runloop::GatewayStart& start) {
  clientgw::Options o;
  o.CafeID = start.cafeId;
  // Empty: the gateway's own ":8444". OV_GATEWAY_LISTEN ("host:port") moves it, for a second agent on
  // one machine or a test.
  if (const char* listen = std::getenv("OV_GATEWAY_LISTEN"); listen != nullptr) o.Listen = listen;
  o.Token = start.token;
  o.DataDir = paths::DataDir();
  // No task-file cache in this build: the gateway's own folder (clfiles in the data directory) serves.
  if (const std::shared_ptr<bridges::ClgwBridge> b = start.bridge) {
    o.Metrics = [b] { return b->metrics(); };
    o.Rules = [b] { return b->rules(); };
    o.Tasks = [b] { return b->tasks(); };
    o.Wallpapers = [b] { return b->wallpapers(); };
    o.Seatmap = [b] { return b->seatmap(); };
    o.SuperRules = [b] { return b->super(); };
    o.OnSnap = [b](const clientgw::Snap& s) { b->snap(s); };
    o.OnEvt = [b](const clientgw::EvtBatch& e) { b->evt(e); };
    o.OnRslt = [b](const clientgw::Rslt& r) { b->rslt(r); };
    o.OnCmdRslt = [b](const clientgw::CmdRslt& r) { b->cmdRslt(r); };
    o.OnWallpaperRslt = [b](const clientgw::WallpaperRslt& r) { b->wallpaperRslt(r); };
  }
  return o;
}

runloop::Components builtComponents() {
  runloop::Components c;
  c.startGateway = [](const runloop::GatewayStart& start) -> Result<clientgw::GatewayPtr> {
    Result<std::shared_ptr<clientgw::Running>> gw = clientgw::Start(gatewayOptions(start));
    if (!gw) return std::unexpected(gw.error());
    return clientgw::GatewayPtr(*gw);
  };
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
