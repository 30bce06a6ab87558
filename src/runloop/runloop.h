// The agent's main loop: starts the long-lived components once per process, runs a center link client
// for the current identity, hands the center's policy sections and raw messages to the components and,
// after a revocation, waits for the server to be enrolled again.
//
// The components (the loopback channel with the lock bridge, the remote-access watcher, the diskless
// rescan, the detector, the statistics sampler, the client gateway, the task dispatcher, the client-PC
// commands and the boot confirmation of the self-upgrade) plug in through the hooks of Components,
// which the program's wiring fills; an empty hook means the component is absent, and nothing is done
// or logged for it.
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

// What the gateway start receives besides the bridge's getters and sinks.
struct GatewayStart {
  std::int64_t cafeId = 0;  // of the identity current at the start
  std::string token;        // of the `client` section that starts the gateway
  std::shared_ptr<bridges::ClgwBridge> bridge;
};

// The result of a diskless rescan, as its log line names it.
struct DisklessScan {
  std::string vendor, version, rulesVer;
};

// A handler of a client-PC command (client.power, client.proc_query) with the client whose raw hook
// was called, the whole message and the gateway getter.
using RawCommandHandler =
    std::function<void(const ClientPtr&, const json::Object& message, const clientgw::GatewayGetter&)>;

// The lock-screen statistics map (cpu_usage, mem_usage, nic_speed, uptime_sec); null before the first
// sample.
using StatsGetter = std::function<json::Value()>;

struct Components {
  // The loopback channel for the lock screen and the lock bridge that holds its handler.
  struct Loopback {
    std::function<void()> make;                                          // handler + lock bridge
    std::function<void(StatsGetter)> setOnStats;                         // the handler's OnStats
    std::function<std::string()> newToken;                               // ipc.NewToken
    std::function<Result<int>(const std::string& token)> listen;         // the handler's Listen: port
    std::function<Result<void>(int port, const std::string& token)> writeInfo;  // ipc.WriteInfo
    std::function<void(const ClientPtr&)> attach;                        // the lock bridge's attach
  } loopback;

  // The remote-access watcher (made with empty state).
  struct RemoteWatch {
    std::function<void(std::function<Result<void>(const std::vector<remotewatch::Event>&)>)> setOnEvent;
    std::function<void(const Context&, std::chrono::seconds period)> run;  // scans until the context ends
    std::function<void(const json::Value& rules)> setRules;                // the section's `rules`
    std::function<void(std::chrono::seconds)> setInterval;
  } remoteWatch;

  // The diskless-system detection.
  struct Diskless {
    std::function<void(const Context&)> startPeriodic;
    std::function<void(std::chrono::seconds)> setInterval;
    std::function<bool(const json::Value& section)> setRules;  // true when it applied them
    std::function<DisklessScan()> refresh;
    std::function<std::string(std::chrono::minutes maxAge)> cachedVendor;
  } diskless;

  // The detector (made with empty state).
  struct Detector {
    std::function<void(std::function<std::string()>)> setVendor;
    std::function<void(std::function<Result<void>(const std::vector<detector::Event>&)>)> setOnEvent;
    std::function<void(const Context&, std::chrono::seconds period)> run;
    std::function<void(std::chrono::seconds)> setInterval;
    std::function<void(std::chrono::seconds)> setDiskInterval;
    std::function<bool(const json::Value& section)> setRules;  // true when it applied them
  } detector;

  // The statistics sampler: makes a collector whose peer is the host of the endpoint, warms it up
  // and returns the sampling of one statistics map.
  std::function<std::function<json::Object()>(const std::string& endpoint)> makeStatsSampler;

  // clientgw.Start with the options wired from the start values and the bridge.
  std::function<Result<clientgw::GatewayPtr>(const GatewayStart&)> startGateway;

  // The task dispatcher for a new client and the identity current then; empty: the link's default.
  std::function<TaskHandler(const ClientPtr&, const identity::Identity&)> taskHandler;
  RawCommandHandler handleClientPower;
  RawCommandHandler handleProcQuery;

  // The self-upgrade's boot confirmation, first step of every policy.
  std::function<void()> markBootOK;
};

struct RunAgentOptions {
  Clock* clock = &Clock::Real();
  // The link options of every new client; empty: the link's own defaults (the real WebSocket dial)
  // with this clock.
  std::function<link::Options()> linkOptions;
  // The identity files, read while waiting for re-enrollment.
  std::function<Result<identity::Record>()> peekIdentity = [] { return identity::Peek(); };
  std::function<Result<identity::Identity>()> loadIdentity = [] { return identity::Load(); };
  // Start-up housekeeping (step 3).
  std::function<void(const Context&)> startSelfClean;  // empty: selfclean::Start
  std::function<void()> migratePlainSecrets;           // empty: the real one
  std::function<void()> cleanLegacyJunk;               // empty: the real one
  Components components;
};

// The main loop's state for the life of the process: the current identity, the bridges, the gateway
// holder and the statistics holder, and the hooks set on every new client.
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
  void startStatsSampler(const Context& ctx);
  void openLoopback();
  void applyRemoteWatch(const json::Value& section);
  void applyDiskless(const json::Value& section);
  void applyDetect(const json::Value& section);
  void startGatewayOnce(const json::Value& section);

  RunAgentOptions opts_;
  Clock& clock_;
  mutable std::mutex identMu_;
  identity::Identity ident_;
  std::shared_ptr<bridges::RemoteWatchBridge> remoteWatch_;
  std::shared_ptr<bridges::DetectBridge> detect_;
  std::shared_ptr<bridges::ClgwBridge> clgw_;
  mutable std::mutex gatewayMu_;
  clientgw::GatewayPtr gateway_;
  std::once_flag gatewayOnce_;
  mutable std::mutex statsMu_;
  std::shared_ptr<const json::Object> stats_;
};

// Runs the main loop. Returns the result of the last link run when it was not a revocation (success
// after an orderly end), or success when the context ends while waiting for re-enrollment.
Result<void> RunAgent(const Context& ctx, const identity::Identity& id, RunAgentOptions opts);

struct ReenrollOptions {
  Clock* clock = &Clock::Real();
  std::function<Result<identity::Record>()> peekIdentity = [] { return identity::Peek(); };
  std::function<Result<identity::Identity>()> loadIdentity = [] { return identity::Load(); };
};
// Checks the identity files every 30 s until a record with a serial other than the given serial or
// agent UID loads in full; nullopt when the context ends first.
std::optional<identity::Identity> WaitForReenroll(const Context& ctx, const std::string& serial,
                                                  const std::string& agentUid, const ReenrollOptions& opts);

}  // namespace ov::runloop
