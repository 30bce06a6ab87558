// The remote-desktop package on the server: the center's `remote` section keeps the program's
// installer downloaded and verified in the program's pkg folder, installed as the service `viruri`
// and running (its heartbeat is status.json); the rendezvous list is kept in the program's
// configuration; the task remote.reset restarts the service and ends leftover instances.
//
// Progress goes to the center as remote.log stages through the event hook. Nothing here fails its
// caller: failures are logged, sent as stages and retried by a later run.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "download/transport.h"
#include "platform/services.h"

namespace ov::remotepkg {

// The policy section `remote`.
struct Pkg {
  std::string version;
  std::string url;
  std::vector<std::string> urls;  // used instead of url when not empty
  std::string sha256;
  std::int64_t size = 0;            // 0 or less: unknown
  std::string rendezvous;           // carried by the center, not used here
  std::string key;                  // carried by the center, not used here
  std::optional<bool> autoInstall;  // false: downloaded and cached, never installed
};
Result<void> FromJSON(const json::Value& v, Pkg& out);

// The service of the remote-desktop program and its image name.
inline constexpr std::string_view kServiceName = "viruri";
inline constexpr std::string_view kImageName = "viruri.exe";

// Sends remote.log {stage, message}; its error is ignored.
using EventHook = std::function<Result<void>(std::string_view stage, std::string_view message)>;

// Every wait and back-off, with the defaults of the running agent (tests shorten them).
struct Settings {
  std::chrono::milliseconds downloadTimeout = std::chrono::seconds(360);
  std::int64_t maxBytes = 512ll << 20;
  std::chrono::milliseconds downloadBackoff = std::chrono::minutes(30);
  std::chrono::milliseconds installBackoff = std::chrono::minutes(10);
  std::chrono::milliseconds settleWindow = std::chrono::minutes(3);
  std::chrono::milliseconds installTimeout = std::chrono::minutes(3);
  std::chrono::milliseconds heartbeatWait = std::chrono::seconds(45);
  std::chrono::milliseconds heartbeatPoll = std::chrono::seconds(2);
  std::chrono::milliseconds stopWait = std::chrono::seconds(15);
  std::chrono::milliseconds startWait = std::chrono::seconds(20);
  std::chrono::milliseconds servicePoll = std::chrono::milliseconds(300);
  std::chrono::milliseconds resetHeartbeatWait = std::chrono::seconds(20);
  std::chrono::milliseconds resetHeartbeatPoll = std::chrono::milliseconds(500);
  std::chrono::milliseconds listTimeout = std::chrono::seconds(15);
};

// ---- The output of the system tools (their Windows form) -------------------------------------------

// netstat -ano: whether a line's fourth field is "ESTABLISHED" and its fifth the pid (fields split on
// white space; lines with fewer than five fields skipped).
bool NetstatHasEstablished(std::string_view output, std::uint32_t pid);
// The instance listing (process ids joined with ",", or "NONE"): a leading byte-order mark dropped,
// trimmed; each entry trimmed, empty ones skipped, every other one a whole number, else an error.
Result<std::vector<std::uint32_t>> ParseInstanceList(std::string_view output);
// taskkill /IM: the lines that hold "SUCCESS" or "成功", at least 1.
int TaskkillSuccessCount(std::string_view output);
// taskkill's output telling that no such process exists ("not found", "没有找到", "не найден").
bool TaskkillNotFound(std::string_view output);

// One run of a system tool: its error (none on success) and its captured output.
struct ToolRun {
  std::optional<Error> err;
  std::string output;
};

// What a run of the installer gave.
struct InstallerRun {
  std::optional<int> status;  // waitpid() status; none when it did not start
  std::string output;
  bool timedOut = false;
};

// The system tools and the installer run, as the reset and the install use them. RealTools() gives
// this machine's (linux/: the TCP table, the process snapshot and its termination, the process runner).
struct Tools {
  // netstat -ano, for a check of the connections of pid.
  std::function<Result<std::string>(std::uint32_t pid)> netstat;
  // The instances of kImageName with a command line that does not match "--serve", in the listing's
  // output form.
  std::function<Result<std::string>(std::chrono::milliseconds timeout)> listInstances;
  // taskkill with these arguments ("/IM", name, "/T", "/F" or "/PID", pid, "/T", "/F").
  std::function<ToolRun(const std::vector<std::string>& args)> taskkill;
  // Runs the installer hidden with the arguments, output combined, killed at the time-out.
  std::function<Result<InstallerRun>(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout)>
      runInstaller;
  // Makes the package folder writable by the service alone (created 0755 when missing) and hashes
  // the package from there: lower-case hex of its SHA-256.
  std::function<Result<void>(const std::string& dir)> secureFolder;
  std::function<Result<std::string>(const std::string& path)> hashFile;
};
Tools RealTools();

// The service `viruri` as the reset and the install see it.
struct ServiceState {
  bool exists = false;
  bool running = false;
  std::uint32_t pid = 0;
};

// The keeper of the package: the module state (one run at a time, failure times, verified hashes,
// the settle time) under one lock.
struct Deps {
  Clock* clock = nullptr;                    // null: the real clock
  download::Transport* transport = nullptr;  // null: the libcurl transport
  Tools tools;                               // members left empty: RealTools()'s
  // Starts a run in the background; empty: a guarded background task.
  std::function<void(std::function<void()>)> start;
  Settings settings;
};

// Any thread may call. A run goes on a background task of deps.start; ResetService runs on its
// caller's thread without the module lock. The event hook runs on the run's or the caller's thread
// with no lock of the keeper held. The clock and transport of the deps must outlive the keeper, whose
// destructor waits for a run in progress.
class Keeper {
 public:
  explicit Keeper(Deps deps = {});
  // Waits for a run in progress.
  ~Keeper();
  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

  void SetEventHook(EventHook hook);
  // Stores the normalised list when it differs from the stored one (or that cannot be read); an
  // empty list changes nothing.
  void ApplyRendezvousCfg(const std::vector<std::string>& servers);
  // Starts a run for the section unless it lacks url, version or sha256, a run is in progress, or a
  // download of this version failed within the back-off; returns at once.
  void Ensure(const std::optional<Pkg>& pkg);
  void Ensure(const std::optional<json::Value>& section);
  // The task remote.reset: restarts the service, ends leftover instances, waits for a fresh status.
  json::Object ResetService();
  // Whether a run is in progress.
  bool Running() const;

 private:
  struct State;
  void run(const Pkg& p);
  bool deployed(const Pkg& p);
  bool online();
  void markSettled();
  Result<std::string> download(const Pkg& p);
  void ensureService(const Pkg& p, const std::string& path);
  bool busy();
  std::optional<std::string> verifyBeforeRun(const Pkg& p, const std::string& path);
  void installFailed(const std::string& version, const std::string& detail);
  bool waitOnline(std::chrono::milliseconds limit, std::chrono::milliseconds poll);
  void cleanupPackages(const std::string& keep);
  void send(std::string_view stage, const std::string& message);
  // The reset (reset.cpp).
  Result<void> stopAndWait();
  Result<void> startAndWait();
  // Whether the service reached the state within the limit, queried every servicePoll.
  bool waitState(platform::services::State want, std::chrono::milliseconds limit);
  int killServerInstances();
  ServiceState queryService();
  Clock& clock() const;

  Deps deps_;
  std::unique_ptr<State> st_;
};

// The process's keeper and the calls of the link, the dispatcher and the gateway.
Keeper& Default();
void SetEventHook(EventHook hook);
void ApplyRendezvousCfg(const std::vector<std::string>& servers);
void Ensure(const std::optional<json::Value>& section);
json::Object ResetService();

// "vexo-remote-<version>.exe" with the version trimmed.
std::string FileName(std::string_view version);
// That file in the package folder.
std::string LocalPath(std::string_view version);
// The greatest version of the cached packages in plain text order (byte by byte); "" when none.
std::string LocalVersion();

}  // namespace ov::remotepkg
