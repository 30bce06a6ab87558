#include "vexoser/wiring.h"

#include <string>
#include <utility>
#include <vector>

#include "clientcmd/clientcmd.h"
#include "ipc/ipc.h"
#include "lock/lock.h"
#include "lockctl/lockctl.h"
#include "clientgw/clientgw.h"
#include "housekeeping/housekeeping.h"
#include "upgrade/upgrade.h"
#include "vexoser/helpers.h"

namespace ov::cli {

namespace {

// The loopback channel's handler and the lock control that holds it: one per service process, made
// at the main loop's start and never destroyed (the channel's server and the watchdogs use them to
// the end of the process).
struct LockService {
  ipc::Handler hub;
  lockctl::Control control{hub, lockctl::RealDeps()};
};

LockService& lockService() {
  static LockService* s = new LockService();
  return *s;
}

dispatch::LockWorkers lockWorkers() {
  LockService& s = lockService();
  dispatch::LockWorkers w;
  w.reallyLocked = [&s] { return s.control.reallyLocked(); };
  w.uiProcessCount = [&s] { return s.control.uiProcessCount(); };
  w.startUI = [&s] { return s.control.startUI(); };
  w.forceLockWatchdog = [&s] { s.control.forceLockWatchdog(); };
  w.forceUnlockWatchdog = [&s] { s.control.forceUnlockWatchdog(); };
  w.setCommand = [&s](std::string_view command) { s.control.setCommand(std::string(command)); };
  w.save = [](const lock::Config& c) { return lock::Save(c); };
  return w;
}

}  // namespace

dispatch::TaskWorkers builtTaskWorkers() {
  dispatch::TaskWorkers w;
  w.lock = lockWorkers();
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
  c.loopback.make = [] {
    LockService& s = lockService();
    s.hub.OnState = [&s](bool locked, const std::string& via, const std::string& message) {
      s.control.onState(locked, via, message);
    };
  };
  c.loopback.setOnStats = [](runloop::StatsGetter stats) { lockService().hub.OnStats = std::move(stats); };
  c.loopback.newToken = ipc::NewToken;
  c.loopback.listen = [](const std::string& token) { return lockService().hub.Listen(token); };
  c.loopback.writeInfo = ipc::WriteInfo;
  c.loopback.attach = [](const runloop::ClientPtr& client) { lockService().control.attach(runloop::SenderOf(client)); };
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
