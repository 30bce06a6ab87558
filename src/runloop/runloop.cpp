// The main loop: start-up of the parts in their order, one link client per identity with its hooks and
// bridges, the policy and raw hooks, the gateway start and the wait for re-enrollment.
#include "runloop/runloop.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "gosafe/gosafe.h"
#include "housekeeping/loopstart.h"
#include "logx/logx.h"
#include "selfclean/selfclean.h"

namespace ov::runloop {

namespace {

using std::chrono::seconds;

// The wait between two looks at the identity files during re-enrollment; with kWaitingWarningEvery
// the still-waiting warning repeats every 10 × 30 s = 300 s.
constexpr seconds kReenrollCheck{30};
constexpr int kWaitingWarningEvery = 10;
constexpr seconds kRemoteWatchPeriod{10};
constexpr seconds kDetectorPeriod{15};
constexpr seconds kStatsPeriod{30};
// The detector's vendor function accepts a cached diskless result up to this age before
// CachedVendor scans again.
constexpr std::chrono::minutes kVendorMaxAge{5};

// A whole number of seconds from a member of a raw section (a number, truncated); nullopt when it is
// absent, not a number or out of range.
std::optional<std::int64_t> secondsMember(const json::Value& section, std::string_view key) {
  const json::Object* obj = section.if_object();
  if (obj == nullptr) return std::nullopt;
  const std::optional<double> n = json::loose::Num(*obj, key);
  if (!n) return std::nullopt;
  // Truncates toward zero within ±2^40, so 12.9 gives 12; a larger magnitude counts as out of
  // range and yields nullopt.
  return json::TruncToInt(*n, -(std::int64_t{1} << 40), std::int64_t{1} << 40);
}

std::string textMember(const json::Value& section, std::string_view key) {
  const json::Object* obj = section.if_object();
  return obj == nullptr ? std::string() : json::loose::Str(*obj, key);
}

// Gives a null value both for a non-object section and for a missing key, so listSize of the
// result counts 0.
json::Value member(const json::Value& section, std::string_view key) {
  const json::Object* obj = section.if_object();
  if (obj == nullptr) return nullptr;
  const auto it = obj->find(key);
  return it == obj->end() ? json::Value() : it->value();
}

std::size_t listSize(const json::Value& v) { return v.is_array() ? v.get_array().size() : 0; }

// Each loop here checks this after waking, so it stops once the context is cancelled or past its
// deadline.
bool ended(const Context& ctx) { return ctx.Cancelled() || ctx.Expired(); }

class SystemIdentityFilesImpl final : public IdentityFiles {
 public:
  Result<identity::Record> Peek() override { return identity::Peek(); }
  Result<identity::Identity> Load() override { return identity::Load(); }
};

class SystemHousekeepingImpl final : public Housekeeping {
 public:
  void StartSelfClean(const Context& ctx) override { selfclean::Start(ctx); }
  void MigratePlainSecrets() override { housekeeping::MigratePlainSecrets(); }
  void CleanLegacyJunk() override { housekeeping::CleanLegacyJunk(); }
};

}  // namespace

std::shared_ptr<IdentityFiles> SystemIdentityFiles() { return std::make_shared<SystemIdentityFilesImpl>(); }

std::shared_ptr<Housekeeping> SystemHousekeeping() { return std::make_shared<SystemHousekeepingImpl>(); }

bridges::SendFn SenderOf(const ClientPtr& client) {
  // The lambda holds the client by value, so a bridge keeps its current client alive until the
  // next Attach replaces the sender.
  return [client](const std::string& kind, json::Object fields) { return client->Send(kind, std::move(fields)); };
}

std::optional<identity::Identity> WaitForReenroll(const Context& ctx, const std::string& serial,
                                                  const std::string& agentUid, const ReenrollOptions& opts) {
  logx::Warn("设备身份已失效，暂停连接，等待管理员重新接入", "agent_uid", agentUid, "hint",
             "在后台重新添加服务器生成安装码，再到本机执行 ov-agent enroll <安装码>");
  // The loop sleeps first, so the files are first read 30 s after the revocation; a false from
  // SleepFor or an ended context gives nullopt.
  for (int check = 0;; ++check) {
    if (!opts.clock->SleepFor(kReenrollCheck, ctx.Stop()) || ended(ctx)) return std::nullopt;
    const Result<identity::Record> record = opts.identityFiles->Peek();
    // An unreadable record is skipped without a warning and read again on the next round.
    if (!record) continue;
    // A record counts as new only when its serial is non-empty and the serial or the agent UID
    // differs; e.g. revoked A/u1 with A/u1 still on disk keeps waiting, while A/u2 is loaded.
    const bool isNew = !record->serial.empty() && (record->serial != serial || record->agentUid != agentUid);
    if (isNew) {
      Result<identity::Identity> loaded = opts.identityFiles->Load();
      if (loaded) {
        logx::Info("检测到新的设备身份，恢复连接", "agent_uid", loaded->record.agentUid);
        return std::move(*loaded);
      }
      // A failed load falls through to the periodic warning, and the next round tries again.
      logx::Warn("新身份读取失败，继续等待", "err", loaded.error());
    }
    // Check 0 warns right after the first look, then checks 10, 20 and so on.
    if (check % kWaitingWarningEvery == 0) logx::Warn("仍在等待重新接入（本机身份已被解绑，不会自行恢复）");
  }
}

// clock_ binds to the clock in opts_ after the move, which works only because opts_ is declared
// before clock_. The three bridges live as long as the agent, so sinks set at start-up keep
// working across every new client.
Agent::Agent(identity::Identity id, RunAgentOptions opts)
    : opts_(std::move(opts)),
      clock_(*opts_.clock),
      ident_(std::move(id)),
      remoteWatch_(std::make_shared<bridges::RemoteWatchBridge>(clock_)),
      detect_(std::make_shared<bridges::DetectBridge>(clock_)),
      clgw_(std::make_shared<bridges::ClgwBridge>(clock_)) {}

// Returns a copy, so no caller holds identMu_ while Loop swaps in a re-enrolled identity.
identity::Identity Agent::Current() const {
  const std::lock_guard lock(identMu_);
  return ident_;
}

clientgw::GatewayPtr Agent::Gateway() const {
  const std::lock_guard lock(gatewayMu_);
  return gateway_;
}

// Only the pointer is copied under the lock; the map is copied outside it, so the sampler's swap
// never waits on that copy. Null before the first sample.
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
  // Uses the identity current at start-up, before the housekeeping and the parts run.
  logx::DeclareSensitive({first.endpoint, first.wsUrl});

  opts_.housekeeping->StartSelfClean(ctx);
  opts_.housekeeping->MigratePlainSecrets();
  opts_.housekeeping->CleanLegacyJunk();

  const std::shared_ptr<LoopbackChannel>& loopback = opts_.components.loopback;
  // Prepare comes before the watchers start and SetOnStats comes after, in the order the channel's
  // contract gives.
  if (loopback) loopback->Prepare();
  startWatchers(ctx);
  if (loopback) {
    // Held weakly, so the channel's threads never keep the agent alive; they get null once it is
    // gone.
    loopback->SetOnStats([weak = weak_from_this()]() {
      const std::shared_ptr<Agent> self = weak.lock();
      return self ? self->Stats() : json::Value();
    });
  }
  startStatsSampler(ctx);
  // Opened last, after the statistics task exists, so the channel's getter can already return
  // samples.
  openLoopback();
}

// Each watcher's hooks are set before its task starts: the task reads them from its first scan on.
void Agent::startWatchers(const Context& ctx) {
  const Components& c = opts_.components;
  if (const std::shared_ptr<RemoteWatcher> rw = c.remoteWatch) {
    rw->SetOnEvent(
        [bridge = remoteWatch_](const std::vector<remotewatch::Event>& events) { return bridge->Report(events); });
    // The task holds rw and a copy of ctx, so the watcher lives as long as its scans.
    gosafe::Go("remotewatch.Run", [rw, ctx] { rw->Run(ctx, kRemoteWatchPeriod); });
  }

  if (c.diskless) c.diskless->StartPeriodic(ctx);

  if (const std::shared_ptr<Detector> det = c.detector) {
    det->SetVendor(
        [diskless = c.diskless]() { return diskless ? diskless->CachedVendor(kVendorMaxAge) : std::string(); });
    det->SetOnEvent([bridge = detect_](const std::vector<detector::Event>& events) { return bridge->Report(events); });
    gosafe::Go("detector.Run", [det, ctx] { det->Run(ctx, kDetectorPeriod); });
  }
}

void Agent::startStatsSampler(const Context& ctx) {
  // Without a sampler no task starts and Stats stays null.
  if (!opts_.components.makeStatsSampler) return;
  // The endpoint is read once here, so a later re-enrollment does not change the sampler's peer.
  // The task holds the agent strongly until the context ends.
  gosafe::Go("stats.warmup", [self = shared_from_this(), ctx, endpoint = Current().record.endpoint] {
    const std::function<json::Object()> sample = self->opts_.components.makeStatsSampler(endpoint);
    // An empty sampling function ends the task with no sample, so Stats stays null.
    if (!sample) return;
    while (!ended(ctx)) {
      // Each map is built outside the lock and then swapped in whole, so Stats readers only see
      // complete samples.
      auto next = std::make_shared<const json::Object>(sample());
      {
        const std::lock_guard lock(self->statsMu_);
        self->stats_ = std::move(next);
      }
      // A false from SleepFor ends the task; otherwise the loop checks ended again before
      // sampling.
      if (!self->clock_.SleepFor(kStatsPeriod, ctx.Stop())) return;
    }
  });
}

void Agent::openLoopback() {
  const std::shared_ptr<LoopbackChannel>& loopback = opts_.components.loopback;
  if (!loopback) return;
  const std::string token = loopback->NewToken();
  const Result<int> port = loopback->Listen(token);
  // A failed Listen skips WriteInfo, so no port or token is published; a failed WriteInfo is only
  // logged.
  if (!port) {
    logx::Warn("本机通道未启动，锁屏只能用口令解锁", "err", port.error());
    return;
  }
  if (const Result<void> written = loopback->WriteInfo(*port, token); !written) {
    logx::Warn("写入本机通道信息失败", "err", written.error());
  }
}

ClientPtr Agent::newClient(const identity::Identity& id) {
  link::Options lo;
  if (opts_.linkOptions) {
    // Options from the hook are used as given; the agent's clock is set only on the default
    // options.
    lo = opts_.linkOptions();
  } else {
    lo.clock = clock_;
  }
  return link::Client::New(id, std::move(lo));
}

// Runs before the client's Run, so the bridges and the lock bridge send through the new client
// from its first connection on.
void Agent::attach(const ClientPtr& client) {
  if (opts_.components.loopback) opts_.components.loopback->Attach(client);
  remoteWatch_->Attach(SenderOf(client));
  detect_->Attach(SenderOf(client));
  clgw_->Attach(SenderOf(client));
}

Result<void> Agent::Loop(const Context& ctx) {
  for (;;) {
    // A fresh copy each round, so after a re-enrollment the next client is built for the new
    // identity.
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
    // Returns on success, on any error other than a revocation, and on a revocation once the
    // context has ended. Only a revocation with a live context leads to the wait.
    if (ran || !ran.error().Is(link::ErrRevoked()) || ended(ctx)) return ran;

    const ReenrollOptions ro{opts_.clock, opts_.identityFiles};
    std::optional<identity::Identity> next = WaitForReenroll(ctx, id.record.serial, id.record.agentUid, ro);
    // A wait ended by the context is reported as success.
    if (!next) return {};
    const std::lock_guard lock(identMu_);
    // The lock covers only the swap; the next round reads the new identity through Current.
    ident_ = std::move(*next);
  }
}

void Agent::OnPolicy(const link::Policy& policy) {
  // Runs for every policy, before any section is applied.
  if (opts_.components.markBootOK) opts_.components.markBootOK();
  if (policy.remoteWatch) applyRemoteWatch(*policy.remoteWatch);
  if (policy.diskless) applyDiskless(*policy.diskless);
  if (policy.detect) applyDetect(*policy.detect);
  if (policy.client) {
    // The bridge's configuration follows every `client` section; the gateway itself starts only
    // once.
    clgw_->SetCfg(*policy.client);
    startGatewayOnce(*policy.client);
  }
}

void Agent::applyRemoteWatch(const json::Value& section) {
  const std::shared_ptr<RemoteWatcher>& rw = opts_.components.remoteWatch;
  if (!rw) return;
  (void)rw->SetRules(section);  // the remote-access rules carry no revision and log nothing here
  const std::optional<std::int64_t> interval = secondsMember(section, "interval");
  // A missing or non-positive interval keeps the watcher's previous period.
  if (interval && *interval > 0) rw->SetInterval(seconds(*interval));
}

void Agent::applyDiskless(const json::Value& section) {
  const std::shared_ptr<DisklessDetection>& d = opts_.components.diskless;
  if (!d) return;
  // A missing or negative interval becomes 0, which turns off the periodic rescan; e.g. -5 → 0, 60
  // → 60 s.
  d->SetInterval(seconds(std::max<std::int64_t>(secondsMember(section, "interval").value_or(0), 0)));
  if (!d->SetRules(section)) return;
  // The rescan runs only when a new rule set was applied. It runs on its own task because it lasts
  // as long as a scan; rev is copied in for the log line.
  gosafe::Go("diskless.Refresh", [d, rev = textMember(section, "rev")] {
    const DisklessScan scan = d->Refresh();
    logx::Info("无盘识别规则已更新并重扫", "rev", rev, "vendor", scan.vendor, "version", scan.version, "rules_ver",
               scan.rulesVer);
  });
}

void Agent::applyDetect(const json::Value& section) {
  const std::shared_ptr<Detector>& d = opts_.components.detector;
  if (!d) return;
  const std::int64_t interval = secondsMember(section, "interval").value_or(0);
  // A missing, zero or negative interval resets the period to 15 s rather than keeping the
  // previous one; e.g. 40 → 40 s, 0 → 15 s.
  d->SetInterval(interval > 0 ? seconds(interval) : kDetectorPeriod);
  const std::optional<std::int64_t> diskInterval = secondsMember(section, "disk_interval");
  if (diskInterval && *diskInterval > 0) d->SetDiskInterval(seconds(*diskInterval));
  if (d->SetRules(section)) {
    // Counts 0 when `rules` is missing or not a list.
    logx::Info("目录文件进程监测规则已更新", "rev", textMember(section, "rev"), "rules",
               listSize(member(section, "rules")));
  }
}

// Runs at most once per process, on the thread of the first policy with a `client` section; a failed
// start is not tried again.
void Agent::startGatewayOnce(const json::Value& section) {
  // The flag is spent even when no starter is set or the start fails, because the lambda returns
  // normally in every case.
  std::call_once(gatewayOnce_, [&] {
    if (!opts_.components.gateway) return;
    // cafeId comes from the identity current when the first `client` section arrives.
    const GatewayStart start{Current().record.cafeId, textMember(section, "token"), clgw_};
    Result<clientgw::GatewayPtr> started = opts_.components.gateway->Start(start);
    if (!started) {
      logx::Warn("客户机网关启动失败", "err", started.error());
      return;
    }
    const std::lock_guard lock(gatewayMu_);
    // Stored under gatewayMu_ for Gateway() readers on other threads; it stays null until a start
    // succeeds.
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
  // Other kinds, and a kind whose handler is empty, are ignored.
  if (handler == nullptr || !*handler) return;
  // The handler calls the getter when it needs the gateway, so it can see one that started after
  // the message; null once the agent is gone.
  clientgw::GatewayGetter getter = [weak = weak_from_this()]() -> clientgw::GatewayPtr {
    const std::shared_ptr<Agent> self = weak.lock();
    return self ? self->Gateway() : nullptr;
  };
  // The handler and the message are copied into the task, which runs apart from the link's read
  // task.
  gosafe::Go(task, [run = *handler, client, message, getter = std::move(getter)] { run(client, message, getter); });
}

Result<void> RunAgent(const Context& ctx, const identity::Identity& id, RunAgentOptions opts) {
  // A shared_ptr is required: StartUp and Loop call shared_from_this and weak_from_this.
  const auto agent = std::make_shared<Agent>(id, std::move(opts));
  agent->StartUp(ctx);
  return agent->Loop(ctx);
}

}  // namespace ov::runloop
