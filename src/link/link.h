// The center link: one outbound WebSocket connection per device identity. It dials with the device
// certificate, accepts the center by its public-key pin, exchanges hello / hello.ack, keeps the center's
// policy, runs the package upkeep, sends reports and pings, dispatches the center's messages and tasks,
// renews the certificate, and reconnects with back-off until stopped or revoked.
//
// The link is the only writer on the connection: every other part of the agent sends through Send.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/threadcheck.h"
#include "identity/identity.h"
#include "netx/netx.h"
#include "netx/ws.h"

namespace ov::link {

// "设备身份已失效，需要重新授权接入": the identity was revoked; Run returns it.
const Error& ErrRevoked();
// "尚未连接中心": every send fails with it while no connection is up.
const Error& ErrNotConnected();

// A center task, decoded from task.new.
struct Task {
  std::string taskNo;    // task_no
  std::string kind;      // kind
  json::Object payload;  // payload, read loosely by the handlers
  std::string nonce;     // nonce, carried to the handler unchecked
  std::int64_t exp = 0;  // exp: Unix seconds; 0 or less means no expiry
};
Result<void> FromJSON(const json::Value& v, Task& out);

// The center's policy. The sections that later modules own stay raw JSON objects (nullopt = absent).
struct Policy {
  std::int64_t reportInterval = 0;         // report_interval, seconds
  std::vector<std::string> collect;        // collect (carried)
  bool relayEnabled = false;               // relay_enabled (carried)
  std::int64_t relayPort = 0;              // relay_port (carried)
  std::vector<std::string> relayServers;   // relay_servers
  std::optional<json::Value> remote;       // remote
  std::optional<json::Value> remoteWatch;  // remote_watch
  std::optional<json::Value> diskless;     // diskless
  std::optional<json::Value> detect;       // detect
  std::optional<json::Value> client;       // client
  std::optional<json::Value> clientPkg;    // client_pkg

  // The policy as JSON, keys in the order above; absent sections left out.
  json::Value ToJSON() const;
};
// Decodes a policy (Go's rules); a section that is neither an object nor null fails the decode.
Result<void> FromJSON(const json::Value& v, Policy& out);
// The policy of a new client: report_interval 30, collect cpu, mem, disk, net, no sections.
Policy InitialPolicy();
// Applied to every policy received: report_interval below 5 becomes 30, above 600 becomes 600; with
// both client and client_pkg present, client_pkg's token is replaced by client's (also when empty).
Policy Normalize(Policy p);

// One file the task-file cache must hold, derived from the policy's client section.
struct TaskFile {
  std::string url;
  std::vector<std::string> urls;
  std::string sha;  // lower case
  std::int64_t size = 0;
  std::string pack, entry;
  std::string kind;  // "wallpaper" for wallpapers and seat-map assets, empty for task programs
};
// The task files of a client section: client tasks of kind "exe" with a 64-character sha, then the
// wallpapers, then the seat-map assets whose trimmed sha has 64 characters; the first record of a SHA
// wins. An absent section gives an empty list.
std::vector<TaskFile> TaskFilesFromClient(const std::optional<json::Value>& client);

// A module-level progress hook of a package module: sends remote.log {stage, message}.
using EventHook = std::function<Result<void>(std::string_view stage, std::string_view message)>;

// What the link calls of the modules that collect the report and keep the packages. Every default does
// nothing; the modules of that work implement it.
class Upkeep {
 public:
  virtual ~Upkeep() = default;

  // The report: warm-up at the start of a session, then the report's payload (the link adds
  // fingerprint, client_pkg_ver and client_land).
  virtual void Warmup() {}
  virtual json::Object Sample(std::string_view /*agentVersion*/) { return {}; }

  // The remote-desktop program and its package.
  virtual void SetRemoteEventHook(EventHook /*hook*/) {}
  virtual void ApplyRendezvousCfg(const std::vector<std::string>& /*servers*/) {}
  virtual void EnsureRemote(const std::optional<json::Value>& /*remote*/) {}
  virtual void HealFixedID() {}

  // The client program, its landing and the task-file cache.
  virtual void SetClientEventHook(EventHook /*hook*/) {}
  virtual void EnsureClient(const std::optional<json::Value>& /*clientPkg*/) {}
  virtual void SyncTaskLand(const std::optional<json::Value>& /*clientPkg*/) {}
  virtual void EnsureFiles(const std::vector<TaskFile>& /*files*/) {}
  // The staged client program's version ("" when none) and its landing state (an object with
  // "state"; added to the report only when that is not empty).
  virtual std::string ClientLocalVersion() { return {}; }
  virtual json::Object ClientStatus() { return {}; }
};

// What a task handler returns: the output map (nullopt = null) and, on failure, the error. The output
// is sent also on failure when the handler returned one.
struct TaskOutcome {
  std::optional<json::Object> output;
  std::optional<Error> err;

  static TaskOutcome Ok(std::optional<json::Object> output = std::nullopt) { return {std::move(output), std::nullopt}; }
  static TaskOutcome Failed(Error e, std::optional<json::Object> output = std::nullopt) {
    return {std::move(output), std::move(e)};
  }
};

using Dialer = std::function<Result<std::shared_ptr<netx::WsConn>>(const Context&, const netx::WsDialOptions&)>;
using Poster = std::function<Result<netx::PostResult>(
    const Context&, std::string_view url, const std::vector<std::pair<std::string, std::string>>& headers,
    std::string_view body, const netx::TlsOptions&, const netx::Timeouts&, std::size_t bodyLimit)>;
// Bytes from the secure random source.
using RandomSource = std::function<Result<std::string>(std::size_t n)>;

struct Options {
  // The link's own times and waits: the back-off, the session loop's report and ping periods, the
  // password watcher's polls, the hour between renewal tries, task expiry and message times. The
  // connection's deadlines are durations that netx counts on the steady clock.
  std::reference_wrapper<Clock> clock = Clock::Real();
  Dialer dial;                     // empty: netx::DialWebSocket
  Poster post;                     // empty: netx::Post (renewal)
  RandomSource random;             // empty: ossl::RandomBytes (nonce, back-off factor)
  std::shared_ptr<Upkeep> upkeep;  // empty: nothing is collected or kept
};

// One identity's link. Run runs on one thread at a time (the owner's); every other public method may
// be called from any thread, also while Run is going on; the hooks are set before Run. The hooks run
// on the link's own threads (each says which), with none of the client's locks held. The clock of its
// options must outlive the client (the Upkeep is shared with it); the tasks of a session hold the
// client themselves, so it lives until they end.
class Client : public std::enable_shared_from_this<Client> {
 public:
  // A client for the identity with the initial policy and a default OnTask that refuses every task
  // with "不支持的任务类型：%s".
  static std::shared_ptr<Client> New(identity::Identity ident, Options opts = {});

  // Hooks, set by the owner before Run.
  // Called with the normalised policy at every handshake (on Run's thread) and for every policy.update
  // (on the read task); must return promptly.
  std::function<void(const Policy&)> OnPolicy;
  // Runs one accepted center task, on a task thread of its own.
  std::function<TaskOutcome(const Task&)> OnTask;
  // Every other downlink type, with the whole message (type included); on the read task.
  std::function<void(std::string_view kind, const json::Object& msg)> OnRaw;

  // The reconnect loop on the caller's thread: success when the context ends, ErrRevoked on
  // revocation, a cancellation error when a session ended with one.
  Result<void> Run(const Context& ctx);
  // Sends one message {type: kind, fields...}; ErrNotConnected without a connection.
  Result<void> Send(std::string_view kind, json::Object fields);
  // Asks the session loop for an immediate report; a pending request absorbs it.
  void NudgeReport();
  // Forced renewal (task agent.renew): the output map, or "强制续期失败：%w".
  Result<json::Object> RenewNow(const Context& ctx);

  identity::Identity Identity() const;
  Policy CurrentPolicy() const;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

 private:
  struct Private {};

 public:
  Client(Private, identity::Identity ident, Options opts);

 private:
  class Wakeup;    // wakes the session loop's wait
  class Signal;    // a signal queue with room for one
  struct Session;  // the tasks of one session

  void setIdentity(identity::Identity ident);
  Clock& clock() const { return opts_.clock.get(); }

  // Connection and session (session.cpp).
  Result<std::shared_ptr<netx::WsConn>> dial(const Context& ctx);
  Result<void> session(const Context& ctx);
  Result<void> handshake(const std::shared_ptr<netx::WsConn>& conn);
  void upkeepAtHandshake();
  void upkeepAtTick();
  Result<void> loop(const Context& ctx, const std::shared_ptr<netx::WsConn>& conn);
  std::shared_ptr<Session> startTasks(const std::shared_ptr<netx::WsConn>& conn, std::stop_token stop);
  Result<void> tickLoop(const Context& ctx, const std::shared_ptr<netx::WsConn>& conn, Session& tasks);
  void closeSession(const std::shared_ptr<netx::WsConn>& conn);
  void reportTick(Clock::SteadyTime now, Clock::SteadyTime& nextReport, Clock::Duration& period);
  Result<void> sendPing(const std::shared_ptr<netx::WsConn>& conn);
  void takeSignals();
  void watchPassword(std::stop_token stop);
  void releaseConn(const std::shared_ptr<netx::WsConn>& conn);
  EventHook remoteLogSender();
  Result<void> sendRemoteLog(std::string_view stage, std::string_view message);
  Result<void> sendText(std::string_view text);  // the write of one message, without the catch
  std::chrono::nanoseconds backoffWait(std::chrono::nanoseconds backoff);

  // Downlink, tasks and reports (dispatch.cpp).
  Result<void> readLoop(const std::shared_ptr<netx::WsConn>& conn);
  void onTaskNew(const json::Value& msg);
  void onPolicyUpdate(const json::Value& msg);
  void runTask(const Task& task);
  void sendTaskResult(const std::string& taskNo, std::string_view status, std::string_view message,
                      const std::optional<json::Object>& output, int exitCode);
  void report(bool first);

  // Renewal (renew.cpp).
  void maybeRenew(const Context& ctx);
  Result<identity::Identity> renewIdentity(const Context& ctx, const identity::Identity& id);

  // Readers copy ident_ under a shared hold, setIdentity swaps it holding the lock alone.
  mutable SharedMutex identMu_;
  identity::Identity ident_ OV_GUARDED_BY(identMu_);

  // Held only to read or write these three, never across network work or a hook.
  mutable Mutex mu_;
  std::shared_ptr<netx::WsConn> conn_ OV_GUARDED_BY(mu_);
  Policy policy_ OV_GUARDED_BY(mu_);
  std::optional<Clock::SteadyTime> lastRenewTry_ OV_GUARDED_BY(mu_);

  std::unique_ptr<Wakeup> wake_;
  std::unique_ptr<Signal> pwdCh_;
  std::unique_ptr<Signal> kickCh_;

  // Sends share it while they write (the connection keeps their frames whole and in call order); the
  // hello with the publication of the connection, and the closing handshake, hold it alone. It
  // guards no member: it orders the writes on the connection.
  SharedMutex writeMu_;
  // Renewals one at a time, from the identity copy to its installation; it guards no member (the
  // identity has identMu_).
  Mutex renewMu_;

  Options opts_;
};

}  // namespace ov::link
