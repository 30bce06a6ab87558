#include "runloop/runloop.h"

#include <utility>
#include <vector>

#include "gosafe/gosafe.h"
#include "housekeeping/loopstart.h"
#include "logx/logx.h"
#include "selfclean/selfclean.h"

namespace ov::runloop {

namespace {

using std::chrono::seconds;

constexpr seconds kReenrollCheck{30};
constexpr int kWaitingWarningEvery = 10;
constexpr seconds kRemoteWatchPeriod{10};
constexpr seconds kDetectorPeriod{15};
constexpr seconds kStatsPeriod{30};
constexpr std::chrono::minutes kVendorMaxAge{5};

// A whole number of seconds from a member of a raw section (a number, truncated); nullopt when it is
// absent, not a number or out of range.
std::optional<std::int64_t> secondsMember(const json::Value& section, std::string_view key) {
  const json::Object* obj = section.if_object();
  if (obj == nullptr) return std::nullopt;
  const std::optional<double> n = json::loose::Num(*obj, key);
  if (!n) return std::nullopt;
  return json::TruncToInt(*n, -(std::int64_t{1} << 40), std::int64_t{1} << 40);
}

std::string textMember(const json::Value& section, std::string_view key) {
  const json::Object* obj = section.if_object();
  return obj == nullptr ? std::string() : json::loose::Str(*obj, key);
}

json::Value member(const json::Value& section, std::string_view key) {
  const json::Object* obj = section.if_object();
  if (obj == nullptr) return nullptr;
  const auto it = obj->find(key);
  return it == obj->end() ? json::Value() : it->value();
}

std::size_t listSize(const json::Value& v) { return v.is_array() ? v.get_array().size() : 0; }

bool ended(const Context& ctx) { return ctx.Cancelled() || ctx.Expired(); }

}  // namespace

bridges::SendFn SenderOf(const ClientPtr& client) {
  return [client](const std::string& kind, json::Object fields) { return client->Send(kind, std::move(fields)); };
}

std::optional<identity::Identity> WaitForReenroll(const Context& ctx, const std::string& serial,
                                                  const std::string& agentUid, const ReenrollOptions& opts) {
  logx::Warn("设备身份已失效，暂停连接，等待管理员重新接入", "agent_uid", agentUid, "hint",
             "在后台重新添加服务器生成安装码，再到本机执行 ov-agent enroll <安装码>");
  for (int check = 0;; ++check) {
    if (!opts.clock->SleepFor(kReenrollCheck, ctx.Stop()) || ended(ctx)) return std::nullopt;
    const Result<identity::Record> record = opts.peekIdentity();
    if (!record) continue;
    const bool isNew = !record->serial.empty() && (record->serial != serial || record->agentUid != agentUid);
    if (isNew) {
      Result<identity::Identity> loaded = opts.loadIdentity();
      if (loaded) {
        logx::Info("检测到新的设备身份，恢复连接", "agent_uid", loaded->record.agentUid);
        return std::move(*loaded);
      }
      logx::Warn("新身份读取失败，继续等待", "err", loaded.error());
    }
    if (check % kWaitingWarningEvery == 0) logx::Warn("仍在等待重新接入（本机身份已被解绑，不会自行恢复）");
  }
}

Agent::Agent(identity::Identity id, RunAgentOptions opts)
    : opts_(std::move(opts)),
      clock_(*opts_.clock),
      ident_(std::move(id)),
      remoteWatch_(std::make_shared<bridges::RemoteWatchBridge>(clock_)),
      detect_(std::make_shared<bridges::DetectBridge>(clock_)),
      clgw_(std::make_shared<bridges::ClgwBridge>(clock_)) {}

identity::Identity Agent::Current() const {
  const std::lock_guard lock(identMu_);
  return ident_;
}

clientgw::GatewayPtr Agent::Gateway() const {
  const std::lock_guard lock(gatewayMu_);
  return gateway_;
}

json::Value Agent::Stats() const {
  std::shared_ptr<const json::Object> now;
  {
    const std::lock_guard lock(statsMu_);
    now = stats_;
  }
  return now ? json::Value(*now) : json::Value();
}

void Agent::StartUp(const Context& ctx) {
  const identity::Record first = Current().record;
  logx::DeclareSensitive({first.endpoint, first.wsUrl});

  if (opts_.startSelfClean) {
    opts_.startSelfClean(ctx);
  } else {
    selfclean::Start(ctx);
  }
  opts_.migratePlainSecrets ? opts_.migratePlainSecrets() : housekeeping::migratePlainSecrets();
  opts_.cleanLegacyJunk ? opts_.cleanLegacyJunk() : housekeeping::cleanLegacyJunk();

  Components& c = opts_.components;
  if (c.loopback.make) c.loopback.make();

  // Each watcher's hooks are set before its task starts: the task reads them from its first scan on.
  if (c.remoteWatch.setOnEvent) {
    c.remoteWatch.setOnEvent(
        [bridge = remoteWatch_](const std::vector<remotewatch::Event>& events) { return bridge->report(events); });
  }
  if (c.remoteWatch.run) {
    gosafe::Go("remotewatch.Run", [run = c.remoteWatch.run, ctx] { run(ctx, kRemoteWatchPeriod); });
  }

  if (c.diskless.startPeriodic) c.diskless.startPeriodic(ctx);

  if (c.detector.setVendor) {
    c.detector.setVendor([cached = c.diskless.cachedVendor]() { return cached ? cached(kVendorMaxAge) : std::string(); });
  }
  if (c.detector.setOnEvent) {
    c.detector.setOnEvent(
        [bridge = detect_](const std::vector<detector::Event>& events) { return bridge->report(events); });
  }
  if (c.detector.run) {
    gosafe::Go("detector.Run", [run = c.detector.run, ctx] { run(ctx, kDetectorPeriod); });
  }

  if (c.loopback.setOnStats) {
    c.loopback.setOnStats([weak = weak_from_this()]() {
      const std::shared_ptr<Agent> self = weak.lock();
      return self ? self->Stats() : json::Value();
    });
  }
  startStatsSampler(ctx);

  openLoopback();
}

void Agent::startStatsSampler(const Context& ctx) {
  if (!opts_.components.makeStatsSampler) return;
  gosafe::Go("stats.warmup", [self = shared_from_this(), ctx, endpoint = Current().record.endpoint] {
    const std::function<json::Object()> sample = self->opts_.components.makeStatsSampler(endpoint);
    if (!sample) return;
    while (!ended(ctx)) {
      auto next = std::make_shared<const json::Object>(sample());
      {
        const std::lock_guard lock(self->statsMu_);
        self->stats_ = std::move(next);
      }
      if (!self->clock_.SleepFor(kStatsPeriod, ctx.Stop())) return;
    }
  });
}

void Agent::openLoopback() {
  const Components::Loopback& lb = opts_.components.loopback;
  if (!lb.listen) return;
  const std::string token = lb.newToken ? lb.newToken() : std::string();
  const Result<int> port = lb.listen(token);
  if (!port) {
    logx::Warn("本机通道未启动，锁屏只能用口令解锁", "err", port.error());
    return;
  }
  if (!lb.writeInfo) return;
  if (const Result<void> written = lb.writeInfo(*port, token); !written) {
    logx::Warn("写入本机通道信息失败", "err", written.error());
  }
}

ClientPtr Agent::newClient(const identity::Identity& id) {
  link::Options lo;
  if (opts_.linkOptions) {
    lo = opts_.linkOptions();
  } else {
    lo.clock = clock_;
  }
  return link::Client::New(id, std::move(lo));
}

void Agent::attach(const ClientPtr& client) {
  if (opts_.components.loopback.attach) opts_.components.loopback.attach(client);
  remoteWatch_->attach(SenderOf(client));
  detect_->attach(SenderOf(client));
  clgw_->attach(SenderOf(client));
}

Result<void> Agent::Loop(const Context& ctx) {
  for (;;) {
    const identity::Identity id = Current();
    const ClientPtr client = newClient(id);
    if (opts_.components.taskHandler) client->OnTask = opts_.components.taskHandler(client, id);
    attach(client);
    // The hooks hold the agent and the client weakly: the client is held by the bridges.
    client->OnRaw = [weakSelf = weak_from_this(), weakClient = std::weak_ptr<link::Client>(client)](
                        std::string_view kind, const json::Object& message) {
      const std::shared_ptr<Agent> self = weakSelf.lock();
      const ClientPtr c = weakClient.lock();
      if (self && c) self->OnRaw(c, kind, message);
    };
    client->OnPolicy = [weakSelf = weak_from_this()](const link::Policy& policy) {
      if (const std::shared_ptr<Agent> self = weakSelf.lock()) self->OnPolicy(policy);
    };

    Result<void> ran = client->Run(ctx);
    if (ran || !ran.error().Is(link::ErrRevoked()) || ended(ctx)) return ran;

    const ReenrollOptions ro{opts_.clock, opts_.peekIdentity, opts_.loadIdentity};
    std::optional<identity::Identity> next = WaitForReenroll(ctx, id.record.serial, id.record.agentUid, ro);
    if (!next) return {};
    const std::lock_guard lock(identMu_);
    ident_ = std::move(*next);
  }
}

void Agent::OnPolicy(const link::Policy& policy) {
  if (opts_.components.markBootOK) opts_.components.markBootOK();
  if (policy.remoteWatch) applyRemoteWatch(*policy.remoteWatch);
  if (policy.diskless) applyDiskless(*policy.diskless);
  if (policy.detect) applyDetect(*policy.detect);
  if (policy.client) {
    clgw_->setCfg(*policy.client);
    startGatewayOnce(*policy.client);
  }
}

void Agent::applyRemoteWatch(const json::Value& section) {
  const Components::RemoteWatch& rw = opts_.components.remoteWatch;
  if (rw.setRules) rw.setRules(member(section, "rules"));
  const std::optional<std::int64_t> interval = secondsMember(section, "interval");
  if (rw.setInterval && interval && *interval > 0) rw.setInterval(seconds(*interval));
}

void Agent::applyDiskless(const json::Value& section) {
  const Components::Diskless& d = opts_.components.diskless;
  if (d.setInterval) d.setInterval(seconds(std::max<std::int64_t>(secondsMember(section, "interval").value_or(0), 0)));
  if (!d.setRules || !d.setRules(section) || !d.refresh) return;
  gosafe::Go("diskless.Refresh", [refresh = d.refresh, rev = textMember(section, "rev")] {
    const DisklessScan scan = refresh();
    logx::Info("无盘识别规则已更新并重扫", "rev", rev, "vendor", scan.vendor, "version", scan.version, "rules_ver",
               scan.rulesVer);
  });
}

void Agent::applyDetect(const json::Value& section) {
  const Components::Detector& d = opts_.components.detector;
  const std::int64_t interval = secondsMember(section, "interval").value_or(0);
  if (d.setInterval) d.setInterval(interval > 0 ? seconds(interval) : kDetectorPeriod);
  const std::optional<std::int64_t> diskInterval = secondsMember(section, "disk_interval");
  if (d.setDiskInterval && diskInterval && *diskInterval > 0) d.setDiskInterval(seconds(*diskInterval));
  if (d.setRules && d.setRules(section)) {
    logx::Info("目录文件进程监测规则已更新", "rev", textMember(section, "rev"), "rules",
               listSize(member(section, "rules")));
  }
}

// Runs at most once per process, on the thread of the first policy with a `client` section; a failed
// start is not tried again.
void Agent::startGatewayOnce(const json::Value& section) {
  std::call_once(gatewayOnce_, [&] {
    if (!opts_.components.startGateway) return;
    const GatewayStart start{Current().record.cafeId, textMember(section, "token"), clgw_};
    Result<clientgw::GatewayPtr> started = opts_.components.startGateway(start);
    if (!started) {
      logx::Warn("客户机网关启动失败", "err", started.error());
      return;
    }
    const std::lock_guard lock(gatewayMu_);
    gateway_ = std::move(*started);
  });
}

void Agent::OnRaw(const ClientPtr& client, std::string_view kind, const json::Object& message) {
  const RawCommandHandler* handler = nullptr;
  const char* task = nullptr;
  if (kind == "client.power") {
    handler = &opts_.components.handleClientPower;
    task = "handleClientPower";
  } else if (kind == "client.proc_query") {
    handler = &opts_.components.handleProcQuery;
    task = "handleProcQuery";
  }
  if (handler == nullptr || !*handler) return;
  clientgw::GatewayGetter getter = [weak = weak_from_this()]() -> clientgw::GatewayPtr {
    const std::shared_ptr<Agent> self = weak.lock();
    return self ? self->Gateway() : nullptr;
  };
  gosafe::Go(task, [run = *handler, client, message, getter = std::move(getter)] { run(client, message, getter); });
}

Result<void> RunAgent(const Context& ctx, const identity::Identity& id, RunAgentOptions opts) {
  const auto agent = std::make_shared<Agent>(id, std::move(opts));
  agent->StartUp(ctx);
  return agent->Loop(ctx);
}

}  // namespace ov::runloop
