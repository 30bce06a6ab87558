#include "vexoser/wiring.h"

#include <string>
#include <utility>
#include <vector>

#include "base/buildinfo.h"
#include "clientcmd/clientcmd.h"
#include "collect/collect.h"
#include "clientgw/clientgw.h"
#include "housekeeping/housekeeping.h"
#include "upgrade/upgrade.h"
#include "vexoser/helpers.h"

namespace ov::cli {

namespace {

// The report of the link: a collector per client, warmed at the start of every connection.
class ReportUpkeep final : public link::Upkeep {
 public:
  explicit ReportUpkeep(std::shared_ptr<collect::Collector> c) : collector_(std::move(c)) {}
  void Warmup() override { collector_->Warmup(); }
  json::Object Sample(std::string_view agentVersion) override { return collector_->Sample(agentVersion).ToJSON(); }

 private:
  std::shared_ptr<collect::Collector> collector_;
};

// A collector whose peer is the host of the center endpoint.
std::shared_ptr<collect::Collector> collectorFor(const std::string& endpoint) {
  std::shared_ptr<collect::Collector> c = collect::New(reportBackends());
  c->SetPeer(collect::HostOf(endpoint));
  return c;
}

}  // namespace

collect::Backends reportBackends() { return collect::SystemBackends(); }

std::shared_ptr<link::Upkeep> builtUpkeep(collect::Backends backends) {
  return std::make_shared<ReportUpkeep>(collect::New(std::move(backends)));
}

dispatch::TaskWorkers builtTaskWorkers() {
  dispatch::TaskWorkers w;
  w.makeCollector = [](const std::string& endpoint) -> std::function<json::Object()> {
    return [c = collectorFor(endpoint)] {
      c->Warmup();
      return collect::CollectNowOutput(c->Sample(build::Version()));
    };
  };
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
  c.makeStatsSampler = [](const std::string& endpoint) -> std::function<json::Object()> {
    std::shared_ptr<collect::Collector> collector = collectorFor(endpoint);
    collector->Warmup();
    return [collector] { return collect::StatsMap(collector->Sample(build::Version())); };
  };
  c.markBootOK = upgrade::markBootOK;
  return c;
}

Result<void> runAgent(const Context& ctx, const identity::Identity& id) {
  runloop::RunAgentOptions opts;
  opts.components = builtComponents();
  opts.linkOptions = [] {
    link::Options lo;
    lo.upkeep = builtUpkeep();
    return lo;
  };
  return runloop::runAgent(ctx, id, std::move(opts));
}

}  // namespace ov::cli
