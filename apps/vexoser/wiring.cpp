// The adapters that make this build's modules the main loop's parts, the dispatcher's workers, the
// collectors' backends and the link's upkeep.
#include "vexoser/wiring.h"

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/buildinfo.h"
#include "base/unexpected.h"
#include "clientcmd/clientcmd.h"
#include "clientgw/clientgw.h"
#include "clientgw/gateway.h"
#include "collect/collect.h"
#include "detector/detector.h"
#include "diskless/diskless.h"
#include "housekeeping/housekeeping.h"
#include "ipc/ipc.h"
#include "lock/lock.h"
#include "lockctl/lockctl.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "remotepkg/remotepkg.h"
#include "remotewatch/remotewatch.h"
#include "upgrade/upgrade.h"
#include "vexoser/clientupkeep.h"
#include "vexoser/helpers.h"
#include "viruri/viruri.h"

namespace ov::cli {

namespace {

// The report of the link (a collector per client, warmed at the start of every connection), the client
// program and task files of the process, and the remote-desktop program's package, rendezvous list and
// fixed-ID file through the process's keeper.
class ReportUpkeep final : public ClientUpkeep {
 public:
  explicit ReportUpkeep(std::shared_ptr<collect::Collector> c) : collector_(std::move(c)) {}
  void Warmup() override { collector_->Warmup(); }
  json::Object Sample(std::string_view agentVersion) override { return collector_->Sample(agentVersion).ToJSON(); }

  void SetRemoteEventHook(link::EventHook hook) override { remotepkg::SetEventHook(std::move(hook)); }
  void ApplyRendezvousCfg(const std::vector<std::string>& servers) override { remotepkg::ApplyRendezvousCfg(servers); }
  void EnsureRemote(const std::optional<json::Value>& remote) override { remotepkg::Ensure(remote); }
  void HealFixedID() override { viruri::HealFixedID(); }

 private:
  std::shared_ptr<collect::Collector> collector_;
};

// A collector whose peer is the host of the center endpoint.
std::shared_ptr<collect::Collector> collectorFor(const std::string& endpoint) {
  std::shared_ptr<collect::Collector> c = collect::New(ReportBackends());
  c->SetPeer(collect::HostOf(endpoint));
  return c;
}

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
  w.reallyLocked = [&s] { return s.control.ReallyLocked(); };
  w.uiProcessCount = [&s] { return s.control.UIProcessCount(); };
  w.startUI = [&s] { return s.control.StartUI(); };
  w.forceLockWatchdog = [&s] { s.control.ForceLockWatchdog(); };
  w.forceUnlockWatchdog = [&s] { s.control.ForceUnlockWatchdog(); };
  w.setCommand = [&s](std::string_view command) { s.control.SetCommand(std::string(command)); };
  w.save = [](const lock::Config& c) { return lock::Save(c); };
  return w;
}

}  // namespace

collect::Backends ReportBackends() {
  collect::Backends b = collect::SystemBackends();
  b.diskless = [](std::chrono::seconds maxAge) -> std::optional<json::Value> {
    return json::Value(diskless::Cached(maxAge).ToJSON());
  };
  b.remoteDesktop = []() -> std::optional<json::Object> {
    Result<std::optional<viruri::Status>> status = viruri::Read();
    if (!status || !*status) return std::nullopt;
    viruri::Status s = std::move(**status);
    if (Result<std::optional<viruri::DeployInfo>> d = viruri::ReadDeploy(); d && *d) s.pkgVersion = (*d)->version;
    return s.ToJSON();
  };
  return b;
}

std::shared_ptr<link::Upkeep> BuiltUpkeep(collect::Backends backends) {
  return std::make_shared<ReportUpkeep>(collect::New(std::move(backends)));
}

dispatch::TaskWorkers BuiltTaskWorkers() {
  dispatch::TaskWorkers w;
  w.makeCollector = [](const std::string& endpoint) -> std::function<json::Object()> {
    return [c = collectorFor(endpoint)] {
      c->Warmup();
      return collect::CollectNowOutput(c->Sample(build::Version()));
    };
  };
  w.lock = lockWorkers();
  w.tailLog = [](int lines) { return TailLog(lines); };
  w.upgrade = [](const std::vector<std::string>& urls, const std::string& sha256) {
    upgrade::UpgradeDeps deps;
    deps.passphrase = housekeeping::LogPassphrase;
    return upgrade::UpgradeSelf(urls, sha256, deps);
  };
  w.disklessRefresh = [] { return json::Value(diskless::Refresh().ToJSON()); };
  w.resetRemote = [] { return remotepkg::ResetService(); };
  return w;
}

clientgw::Options GatewayOptions(const runloop::GatewayStart& start,
                                 std::shared_ptr<bridges::CmdReceiptOrder> receipts) {
  clientgw::Options o;
  o.CafeID = start.cafeId;
  // Empty: the gateway's own ":8444". OV_GATEWAY_LISTEN ("host:port") moves it, for a second agent on
  // one machine or a test.
  if (const char* listen = std::getenv("OV_GATEWAY_LISTEN"); listen != nullptr) o.Listen = listen;
  o.Token = start.token;
  o.DataDir = paths::DataDir();
  WireClientFiles(o);
  o.RemotePkg = [] {
    const std::string version = remotepkg::LocalVersion();
    if (version.empty()) return std::pair<std::string, std::string>();
    return std::pair<std::string, std::string>(remotepkg::LocalPath(version), version);
  };
  if (const std::shared_ptr<bridges::ClgwBridge> b = start.bridge) {
    o.Metrics = [b] { return b->Metrics(); };
    o.Rules = [b] { return b->Rules(); };
    o.Tasks = [b] { return b->Tasks(); };
    o.Wallpapers = [b] { return b->Wallpapers(); };
    o.Seatmap = [b] { return b->Seatmap(); };
    o.SuperRules = [b] { return b->Super(); };
    o.OnSnap = [b](const clientgw::Snap& s) { b->Snap(s); };
    o.OnEvt = [b](const clientgw::EvtBatch& e) { b->Evt(e); };
    o.OnRslt = [b](const clientgw::Rslt& r) { b->Rslt(r); };
    o.OnCmdRslt = [b, receipts](const clientgw::CmdRslt& r) {
      if (receipts) receipts->AwaitReceipt(r.id);
      b->CmdRslt(r);
    };
    o.OnWallpaperRslt = [b](const clientgw::WallpaperRslt& r) { b->WallpaperRslt(r); };
  }
  return o;
}

namespace {

// The loopback channel of the service process and the lock control that takes its state reports.
class LoopbackPart final : public runloop::LoopbackChannel {
 public:
  void Prepare() override {
    LockService& s = lockService();
    s.hub.OnState = [&s](bool locked, const std::string& via, const std::string& message) {
      s.control.OnState(locked, via, message);
    };
  }
  void SetOnStats(runloop::StatsGetter stats) override { lockService().hub.OnStats = std::move(stats); }
  std::string NewToken() override { return ipc::NewToken(); }
  Result<int> Listen(const std::string& token) override { return lockService().hub.Listen(token); }
  Result<void> WriteInfo(int port, const std::string& token) override { return ipc::WriteInfo(port, token); }
  void Attach(const runloop::ClientPtr& client) override { lockService().control.Attach(runloop::SenderOf(client)); }
};

// The remote-access watcher as the main loop drives it; it holds the watcher for the main loop and its
// scan task.
class RemoteWatcherPart final : public runloop::RemoteWatcher {
 public:
  explicit RemoteWatcherPart(std::shared_ptr<remotewatch::Watcher> w) : w_(std::move(w)) {}
  void SetOnEvent(Sink sink) override { w_->OnEvent = std::move(sink); }
  void Run(const Context& ctx, std::chrono::seconds period) override { w_->Run(ctx, period); }
  bool SetRules(const json::Value& section) override {
    const json::Object* members = section.if_object();
    const json::Value* rules = members == nullptr ? nullptr : members->if_contains("rules");
    w_->SetRulesJSON(rules == nullptr ? json::Value() : *rules);
    return true;
  }
  void SetInterval(std::chrono::seconds period) override { w_->SetInterval(period.count()); }

 private:
  std::shared_ptr<remotewatch::Watcher> w_;
};

// The detector as the main loop drives it.
class DetectorPart final : public runloop::Detector {
 public:
  explicit DetectorPart(std::shared_ptr<detector::Watcher> w) : w_(std::move(w)) {}
  void SetOnEvent(Sink sink) override { w_->OnEvent = std::move(sink); }
  void SetVendor(std::function<std::string()> vendor) override { w_->Vendor = std::move(vendor); }
  void Run(const Context& ctx, std::chrono::seconds period) override { w_->Run(ctx, period); }
  bool SetRules(const json::Value& section) override { return w_->SetRulesJSON(section); }
  void SetInterval(std::chrono::seconds period) override { w_->SetInterval(period.count()); }
  void SetDiskInterval(std::chrono::seconds period) override { w_->SetDiskInterval(period.count()); }

 private:
  std::shared_ptr<detector::Watcher> w_;
};

// The process's diskless detection.
class DisklessPart final : public runloop::DisklessDetection {
 public:
  void StartPeriodic(const Context& ctx) override { diskless::StartPeriodic(ctx); }
  void SetInterval(std::chrono::seconds period) override { diskless::SetInterval(period.count()); }
  bool SetRules(const json::Value& section) override { return diskless::SetRules(section); }
  runloop::DisklessScan Refresh() override {
    const diskless::Info info = diskless::Refresh();
    return runloop::DisklessScan{info.vendor, info.version, info.rulesVer};
  }
  std::string CachedVendor(std::chrono::minutes maxAge) override { return diskless::Cached(maxAge).vendor; }
};

// clientgw.Start with the options of this build.
class GatewayPart final : public runloop::GatewayStarter {
 public:
  explicit GatewayPart(std::shared_ptr<bridges::CmdReceiptOrder> receipts) : receipts_(std::move(receipts)) {}
  Result<clientgw::GatewayPtr> Start(const runloop::GatewayStart& start) override {
    Result<std::shared_ptr<clientgw::Running>> gw = clientgw::Start(GatewayOptions(start, receipts_));
    if (!gw) return std::unexpected(gw.error());
    return clientgw::GatewayPtr(*gw);
  }

 private:
  std::shared_ptr<bridges::CmdReceiptOrder> receipts_;
};

}  // namespace

std::shared_ptr<runloop::RemoteWatcher> MakeRemoteWatcherPart(std::shared_ptr<remotewatch::Watcher> watcher) {
  return std::make_shared<RemoteWatcherPart>(std::move(watcher));
}

runloop::Components BuiltComponents() {
  runloop::Components c;
  c.loopback = std::make_shared<LoopbackPart>();
  // The watchers are made once, with empty state, and live as long as the main loop holds them.
  c.remoteWatch = MakeRemoteWatcherPart(std::make_shared<remotewatch::Watcher>());
  c.diskless = std::make_shared<DisklessPart>();
  c.detector = std::make_shared<DetectorPart>(std::make_shared<detector::Watcher>());
  // One order for the process: the gateway's sink of the PCs' answers and the command handlers share it.
  auto receipts = std::make_shared<bridges::CmdReceiptOrder>();
  c.gateway = std::make_shared<GatewayPart>(receipts);
  c.taskHandler = [](const runloop::ClientPtr& client, const identity::Identity& id) {
    return dispatch::BuildTaskHandler(client, BuiltTaskWorkers(), id.record.serverType, id.record.endpoint);
  };
  c.handleClientPower = [receipts](const runloop::ClientPtr& client, const json::Object& message,
                                   const clientgw::GatewayGetter& gateway) {
    clientcmd::ClientCmdDeps deps;
    deps.receipts = receipts.get();
    clientcmd::HandleClientPower(runloop::SenderOf(client), message, gateway, deps);
  };
  c.handleProcQuery = [](const runloop::ClientPtr& client, const json::Object& message,
                         const clientgw::GatewayGetter& gateway) {
    clientcmd::HandleProcQuery(runloop::SenderOf(client), message, gateway);
  };
  c.makeStatsSampler = [](const std::string& endpoint) -> std::function<json::Object()> {
    std::shared_ptr<collect::Collector> collector = collectorFor(endpoint);
    collector->Warmup();
    return [collector] { return collect::StatsMap(collector->Sample(build::Version())); };
  };
  c.markBootOK = upgrade::MarkBootOK;
  return c;
}

Result<void> RunAgent(const Context& ctx, const identity::Identity& id) {
  // Before any of the agent's work starts: what fails unexpectedly in a worker is a warning in the log.
  SetUnexpectedReporter([](std::string_view where, std::string_view what) noexcept {
    logx::Warn("后台工作意外失败（已捕获）", "where", where, "err", what);
  });
  runloop::RunAgentOptions opts;
  opts.components = BuiltComponents();
  opts.linkOptions = [] {
    link::Options lo;
    lo.upkeep = BuiltUpkeep();
    return lo;
  };
  return runloop::RunAgent(ctx, id, std::move(opts));
}

}  // namespace ov::cli
