// The agent's main loop: starts the long-lived components once per process, runs a center link client
// for the current identity, hands the center's policy sections and raw messages to the components and,
// after a revocation, waits for the server to be enrolled again.
//
// The components plug in through Components, which the program's wiring fills. The loopback channel,
// the two watchers, the diskless detection and the gateway start are each a small interface below,
// held whole or not at all: a null part is absent, and nothing is done or logged for it. The few
// single hooks (the task dispatcher, the client-PC commands, the statistics sampler, the boot
// confirmation) are plain functions with the same rule for an empty one.
//
// Threads, as the methods below refer to them: "the main loop's thread" runs RunAgent (start-up, then
// each client's Run with its connection loop, so the policy hook of a handshake runs there too); "the
// policy hook's thread" is that thread or the link's read task (policy.update); every part's task
// started here ("remotewatch.Run", "detector.Run", "stats.warmup", "diskless.Refresh", the client-PC
// commands) is a guarded task of its own. The main loop never holds one of its mutexes while it calls
// a part.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/threadcheck.h"
#include "bridges/bridges.h"
#include "clientgw/clientgw.h"
#include "detector/detector.h"
#include "identity/identity.h"
#include "link/link.h"
#include "remotewatch/remotewatch.h"

namespace ov::runloop {

using ClientPtr = std::shared_ptr<link::Client>;
// The OnTask hook of a client.
using TaskHandler = std::function<link::TaskOutcome(const link::Task&)>;

// The sender of a client's messages, as the bridges and the client-PC commands take it.
bridges::SendFn SenderOf(const ClientPtr& client);

// The lock-screen statistics map (cpu_usage, mem_usage, nic_speed, uptime_sec); null before the first
// sample.
using StatsGetter = std::function<json::Value()>;

// ---- The parts ----------------------------------------------------------------------------------

// The loopback channel for the lock screen and the lock bridge that holds its handler. Prepare,
// SetOnStats, NewToken, Listen and WriteInfo run once each, in this order, on the main loop's thread
// during start-up; Attach runs there for every new client. The channel serves the lock screen on
// threads of its own until the process ends (its server is never shut down).
class LoopbackChannel {
 public:
  virtual ~LoopbackChannel() = default;

  // Makes the handler and hands its state reports to the lock bridge.
  virtual void Prepare() = 0;
  // The getter the channel serves the statistics with, called on the channel's threads; it returns
  // at once (a copy taken under the main loop's statistics mutex), null once the main loop is gone.
  virtual void SetOnStats(StatsGetter stats) = 0;
  // A fresh random token for the channel; returns at once.
  virtual std::string NewToken() = 0;
  // Opens the channel on 127.0.0.1 with a port the system chooses and returns that port; returns as
  // soon as the channel listens.
  virtual Result<int> Listen(const std::string& token) = 0;
  // Publishes port and token for the lock screen (ipc.json); only after a successful Listen.
  virtual Result<void> WriteInfo(int port, const std::string& token) = 0;
  // Swaps the lock bridge's client (under the bridge's own mutex) before the client runs.
  virtual void Attach(const ClientPtr& client) = 0;
};

// A watcher that raises events for the center: the remote-access watcher and the detector.
// SetOnEvent runs once on the main loop's thread before the main loop starts Run on a guarded task of
// its own; SetRules and SetInterval then come on the policy hook's thread while Run goes on, so the
// watcher guards its rules with its own lock and keeps its period atomic. The main loop and the Run
// task share the watcher for the life of the process.
template <class EventT>
class Watcher {
 public:
  using Event = EventT;
  // Takes a scan's new events; an error means they did not reach the center and are to be raised
  // again by a later scan.
  using Sink = std::function<Result<void>(const std::vector<Event>&)>;

  virtual ~Watcher() = default;

  // The sink, called on the watcher's own threads with no lock of the watcher's held; it takes a
  // bridge's mutex only to copy the attached client and may then wait as long as a link send.
  virtual void SetOnEvent(Sink sink) = 0;
  // Scans every period until the context ends, then returns; the first scan one period after the
  // start.
  virtual void Run(const Context& ctx, std::chrono::seconds period) = 0;
  // The watcher's section of the policy as the center sent it; true when a new rule set was applied.
  // Returns promptly: no scan runs under it.
  virtual bool SetRules(const json::Value& section) = 0;
  // A positive scan period, taken from the next wait on; returns at once.
  virtual void SetInterval(std::chrono::seconds period) = 0;
};

// The remote-access watcher. Its rules carry no revision: every `remote_watch` section replaces the
// rules with its `rules` list, and SetRules returns true.
using RemoteWatcher = Watcher<remotewatch::Event>;

// The detector: a watcher that also asks for the café's diskless vendor and has a period of its own
// for the low-disk scan.
class Detector : public Watcher<detector::Event> {
 public:
  // Once, with SetOnEvent, before Run. The function is called on the detector's threads and may wait
  // for a diskless scan (it reads the detection's cache with a maximum age).
  virtual void SetVendor(std::function<std::string()> vendor) = 0;
  // A positive period of the low-disk scan, as SetInterval.
  virtual void SetDiskInterval(std::chrono::seconds period) = 0;
};

// The result of a diskless rescan, as its log line names it.
struct DisklessScan {
  std::string vendor, version, rulesVer;
};

// The detection of the café's diskless-boot system. StartPeriodic runs once on the main loop's thread
// during start-up; SetInterval and SetRules on the policy hook's thread; Refresh on the guarded task
// "diskless.Refresh"; CachedVendor on the detector's threads. The detection serialises its scans
// itself.
class DisklessDetection {
 public:
  virtual ~DisklessDetection() = default;

  // Starts the periodic rescan on a thread of its own, which ends with the context; returns at once.
  virtual void StartPeriodic(const Context& ctx) = 0;
  // The period of the periodic rescan (0: none); returns at once.
  virtual void SetInterval(std::chrono::seconds period) = 0;
  // The `diskless` section; true when a new rule set was applied. Returns promptly.
  virtual bool SetRules(const json::Value& section) = 0;
  // A new scan, cached; takes as long as a scan.
  virtual DisklessScan Refresh() = 0;
  // The vendor of the cached result when it is at most maxAge old, else of a new scan.
  virtual std::string CachedVendor(std::chrono::minutes maxAge) = 0;
};

// What the gateway start receives besides the bridge's getters and sinks.
struct GatewayStart {
  std::int64_t cafeId = 0;  // of the identity current at the start
  std::string token;        // of the `client` section that starts the gateway
  std::shared_ptr<bridges::ClgwBridge> bridge;
};

// The start of the client gateway: called at most once per process, on the policy hook's thread,
// inside the main loop's once-only flag (a second policy hook waits there for it to end). The gateway
// then calls the bridge's getters and sinks on its own threads; start.bridge keeps the bridge alive
// for them.
class GatewayStarter {
 public:
  virtual ~GatewayStarter() = default;

  // Starts the gateway and returns it once it listens; it serves on threads of its own until the
  // process ends.
  virtual Result<clientgw::GatewayPtr> Start(const GatewayStart& start) = 0;
};

// A handler of a client-PC command (client.power, client.proc_query) with the client whose raw hook
// was called, the whole message and the gateway getter; runs on a guarded task of its own.
using RawCommandHandler =
    std::function<void(const ClientPtr&, const json::Object& message, const clientgw::GatewayGetter&)>;

struct Components {
  std::shared_ptr<LoopbackChannel> loopback;
  std::shared_ptr<RemoteWatcher> remoteWatch;  // made with empty state
  std::shared_ptr<DisklessDetection> diskless;
  std::shared_ptr<Detector> detector;  // made with empty state
  std::shared_ptr<GatewayStarter> gateway;

  // The statistics sampler, on the guarded task "stats.warmup": makes a collector whose peer is the
  // host of the endpoint, warms it up (which may take seconds) and returns the sampling of one
  // statistics map, called every 30 s on that task.
  std::function<std::function<json::Object()>(const std::string& endpoint)> makeStatsSampler;

  // The task dispatcher for a new client and the identity current then, made on the main loop's
  // thread before the client runs; empty: the link's default.
  std::function<TaskHandler(const ClientPtr&, const identity::Identity&)> taskHandler;
  RawCommandHandler handleClientPower;
  RawCommandHandler handleProcQuery;

  // The self-upgrade's boot confirmation, first step of every policy, on the policy hook's thread.
  std::function<void()> markBootOK;
};

// ---- The main loop's own seams ------------------------------------------------------------------

// The identity files as the wait for re-enrollment reads them, on the main loop's thread.
class IdentityFiles {
 public:
  virtual ~IdentityFiles() = default;
  virtual Result<identity::Record> Peek() = 0;    // the record only
  virtual Result<identity::Identity> Load() = 0;  // the full identity, key included
};
// identity::Peek and identity::Load of the data directory.
std::shared_ptr<IdentityFiles> SystemIdentityFiles();

// The start-up housekeeping, run once, in this order, on the main loop's thread.
class Housekeeping {
 public:
  virtual ~Housekeeping() = default;
  virtual void StartSelfClean(const Context& ctx) = 0;  // starts the installer clean-up task
  virtual void MigratePlainSecrets() = 0;
  virtual void CleanLegacyJunk() = 0;
};
// selfclean::Start and the housekeeping module's two steps.
std::shared_ptr<Housekeeping> SystemHousekeeping();

struct RunAgentOptions {
  // Must outlive the main loop and every task it starts (the statistics sampler waits on it until the
  // context ends).
  Clock* clock = &Clock::Real();
  // The link options of every new client, made on the main loop's thread; empty: the link's own
  // defaults (the real WebSocket dial) with this clock.
  std::function<link::Options()> linkOptions;
  std::shared_ptr<IdentityFiles> identityFiles = SystemIdentityFiles();  // never null
  std::shared_ptr<Housekeeping> housekeeping = SystemHousekeeping();     // never null
  Components components;
};

// The main loop's state for the life of the process: the current identity, the bridges, the gateway
// holder and the statistics holder, and the hooks set on every new client. StartUp and then Loop run
// on the main loop's thread; OnPolicy on the policy hook's thread; OnRaw on the link's read task; the
// getters on any thread. The clock of the options must outlive it; the tasks it starts hold it (the
// statistics sampler) or its parts (the watchers' tasks) for as long as they run.
class Agent : public std::enable_shared_from_this<Agent> {
 public:
  Agent(identity::Identity id, RunAgentOptions opts);

  // Start-up steps 1 to 10, in order.
  void StartUp(const Context& ctx);
  // The main loop (step 11): runs clients until the context ends or a run ends without revocation.
  Result<void> Loop(const Context& ctx);

  // The hooks of every client.
  void OnPolicy(const link::Policy& policy);
  void OnRaw(const ClientPtr& client, std::string_view kind, const json::Object& message);

  clientgw::GatewayPtr Gateway() const;
  json::Value Stats() const;
  identity::Identity Current() const;
  const std::shared_ptr<bridges::RemoteWatchBridge>& RemoteWatchBridge() const { return remoteWatch_; }
  const std::shared_ptr<bridges::DetectBridge>& DetectBridge() const { return detect_; }
  const std::shared_ptr<bridges::ClgwBridge>& ClgwBridge() const { return clgw_; }

 private:
  ClientPtr newClient(const identity::Identity& id);
  void attach(const ClientPtr& client);
  void startWatchers(const Context& ctx);
  void startStatsSampler(const Context& ctx);
  void openLoopback();
  void applyRemoteWatch(const json::Value& section);
  void applyDiskless(const json::Value& section);
  void applyDetect(const json::Value& section);
  void startGatewayOnce(const json::Value& section);

  RunAgentOptions opts_;
  Clock& clock_;
  mutable Mutex identMu_;
  identity::Identity ident_ OV_GUARDED_BY(identMu_);
  std::shared_ptr<bridges::RemoteWatchBridge> remoteWatch_;
  std::shared_ptr<bridges::DetectBridge> detect_;
  std::shared_ptr<bridges::ClgwBridge> clgw_;
  mutable Mutex gatewayMu_;
  clientgw::GatewayPtr gateway_ OV_GUARDED_BY(gatewayMu_);
  std::once_flag gatewayOnce_;
  mutable Mutex statsMu_;
  std::shared_ptr<const json::Object> stats_ OV_GUARDED_BY(statsMu_);  // swapped whole
};

// Runs the main loop. Returns the result of the last link run when it was not a revocation (success
// after an orderly end), or success when the context ends while waiting for re-enrollment.
Result<void> RunAgent(const Context& ctx, const identity::Identity& id, RunAgentOptions opts);

struct ReenrollOptions {
  Clock* clock = &Clock::Real();
  std::shared_ptr<IdentityFiles> identityFiles = SystemIdentityFiles();  // never null
};
// Checks the identity files every 30 s until a record with a serial other than the given serial or
// agent UID loads in full; nullopt when the context ends first.
std::optional<identity::Identity> WaitForReenroll(const Context& ctx, const std::string& serial,
                                                  const std::string& agentUid, const ReenrollOptions& opts);

}  // namespace ov::runloop
