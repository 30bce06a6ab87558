/*
 * Implements the service manager calls on top of files in a registry folder, one set per service
 * name. An entry JSON holds the configuration written by Create and SetRecovery. A status JSON
 * holds the runtime state. Lock files serialise changes and show whether a supervisor process is
 * running. Start, Control and Query work from the status record and from whether that supervisor
 * lock is held, and Start launches this same executable in its supervisor role. Every change to a
 * service's files is made while holding the per-name lock from RegistryLock::Take, which stays
 * held until the lock object goes out of scope.
 */
#include "platform/services.h"

#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "base/files.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/process.h"
#include "platform/elevation.h"
#include "platform/linux/services_files.h"
#include "platform/platformdir.h"
#include "platform/process.h"

namespace ov::platform::services {

namespace {

using detail::StatusRecord;
using detail::WinError;

constexpr int kErrFileNotFound = 2;
// kErrServiceRequestTimeout has no text in the WinError table, so WinError gives it the generic
// "Errno" message with kind Other.
constexpr int kErrServiceRequestTimeout = 1053;
// How long Start waits for the supervisor to report its first launch.
constexpr std::chrono::seconds kSupervisorStartLimit{30};
// A service that has reported stopped is still ending until its supervisor has reaped it; a start in
// that moment waits for the supervisor, checking this often, at most this long.
constexpr std::chrono::milliseconds kEndingPoll{50};
// The Ending loop in Start gives up after this long and then reports the service as already
// running.
constexpr std::chrono::seconds kEndingLimit{30};

// These are the words for states in both the entry and status files. StateWord and ParseStateWord
// search this table in opposite directions, and each word appears once.
constexpr std::array<std::pair<State, std::string_view>, 7> kStateWords{{
    {State::Stopped, "stopped"},
    {State::StartPending, "start_pending"},
    {State::StopPending, "stop_pending"},
    {State::Running, "running"},
    {State::ContinuePending, "continue_pending"},
    {State::PausePending, "pause_pending"},
    {State::Paused, "paused"},
}};

// Create writes "demand" for a start type missing here. ReadConfig leaves the Config default in
// place for a word missing here.
constexpr std::array<std::pair<StartType, std::string_view>, 5> kStartTypeWords{{
    {StartType::Boot, "boot"},
    {StartType::System, "system"},
    {StartType::Auto, "auto"},
    {StartType::Demand, "demand"},
    {StartType::Disabled, "disabled"},
}};

// Create stores this when no account is given, and ReadConfig turns it back into an empty account.
// An explicit "LocalSystem" therefore reads back as empty.
constexpr std::string_view kLocalSystem = "LocalSystem";

// Runs before any path is built from the name, so a rejected name never touches the file system.
Result<void> checkName(std::string_view name) {
  if (!detail::IsPlainName(name)) return Fail(detail::InvalidName(name));
  return {};
}

// Keeps a failed check, returned as its own error, apart from a missing entry, which becomes
// kErrServiceDoesNotExist.
Result<void> requireRegistered(std::string_view name) {
  Result<bool> registered = detail::Registered(name);
  if (!registered) return Fail(registered.error());
  if (!*registered) return Fail(WinError(kErrServiceDoesNotExist));
  return {};
}

// A missing member or one of another JSON type reads as empty with no error, so ReadConfig
// tolerates a partly wrong entry.
std::string textMember(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->as_string().data(), v->as_string().size());
}

// Unsigned values above INT64_MAX clamp to INT64_MAX. A missing member, a double or any other type
// reads as 0.
std::int64_t intMember(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(v->as_uint64(), INT64_MAX));
  return 0;
}

// Only a real JSON true gives true; the string "true" or the number 1 give false.
bool boolMember(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->as_bool();
}

// The state of a service that has no runtime status: the entry's own "state" member, default stopped.
Result<State> stateOfEntry(std::string_view name, const json::Object& entry) {
  const json::Value* state = entry.if_contains("state");
  if (state == nullptr) return State::Stopped;
  // Unlike the tolerant member helpers above, a state of the wrong type makes the whole read fail.
  if (!state->is_string()) return Fail(detail::Malformed(name, "state is not a text"));
  std::string_view word(state->as_string().data(), state->as_string().size());
  std::optional<State> parsed = ParseStateWord(word);
  if (!parsed) return Fail(detail::Malformed(name, "unknown state " + gotext::Quote(word)));
  return *parsed;
}

// nullopt when not registered.
Result<std::optional<RuntimeStatus>> readRuntime(std::string_view name) {
  if (auto ok = checkName(name); !ok) return Fail(ok.error());
  Result<bool> registered = detail::Registered(name);
  if (!registered) return Fail(registered.error());
  if (!*registered) return std::optional<RuntimeStatus>();
  Result<json::Object> entry = detail::ReadEntry(name);
  if (!entry) {
    // The entry can vanish between Registered and ReadEntry if Delete runs meanwhile; that counts
    // as not registered rather than as an error.
    if (entry.error().SysCode() == kErrServiceDoesNotExist) return std::optional<RuntimeStatus>();
    return Fail(entry.error());
  }
  Result<std::optional<StatusRecord>> status = detail::ReadStatus(name);
  if (!status) return Fail(status.error());
  RuntimeStatus runtime;
  // With no status file, the entry gives only the state; pids, exit code and failure counts keep
  // their defaults.
  if (!*status) {
    Result<State> state = stateOfEntry(name, *entry);
    if (!state) return Fail(state.error());
    runtime.status.state = *state;
    return std::optional<RuntimeStatus>(runtime);
  }
  runtime = (*status)->runtime;
  // Whatever state the file records, a missing supervisor turns it into stopped, keeping only the
  // recorded exit code.
  if (!detail::SupervisorAlive(name)) {
    // The manager of this service is gone: nothing of it runs any more.
    runtime.status = Status{State::Stopped, false, false, runtime.status.exitCode};
    runtime.pid = 0;
    runtime.supervisorPid = 0;
  }
  return std::optional<RuntimeStatus>(runtime);
}

// Each delay becomes one restart action, in order. For example, delays {1000 ms, 5000 ms} with a
// reset of 86400 s give two actions with delay_ms 1000 and 5000, and reset_period_s 86400.
json::Object recoveryObject(const Recovery& r) {
  json::Array actions;
  for (std::chrono::milliseconds d : r.restartDelays) {
    json::Object a;
    a["type"] = "restart";
    a["delay_ms"] = d.count();
    actions.emplace_back(std::move(a));
  }
  json::Object o;
  o["actions"] = std::move(actions);
  o["reset_period_s"] = r.resetPeriod.count();
  return o;
}

// Launches the supervisor and waits for its first launch of the service.
Result<void> launchSupervisor(std::string_view name) {
  // The child gets only its own executable path as argv. The kSupervisorEnv variable set to the
  // name is what sends it into the supervisor role.
  Result<std::string> exe = process::SelfExe();
  if (!exe) return Fail(exe.error());
  proc::SpawnOptions opts;
  opts.argv = {*exe};
  opts.setEnv = {{std::string(kSupervisorEnv), std::string(name)}};
  // The new session and null stdio detach the child from the caller's terminal and output.
  opts.newSession = true;
  opts.nullStdio = true;
  Result<pid_t> pid = proc::Spawn(opts);
  if (!pid) return Fail(pid.error());
  // A nullopt status means the child was still running when kSupervisorStartLimit ran out.
  Result<std::optional<int>> status = proc::WaitFor(*pid, kSupervisorStartLimit);
  if (!status) return Fail(status.error());
  // On timeout the child is killed and reaped so it leaves no zombie behind.
  if (!*status) {
    ::kill(*pid, SIGKILL);
    (void)proc::Wait(*pid);  // reaps the killed child; its status is of no use
    return Fail(WinError(kErrServiceRequestTimeout));
  }
  const int st = **status;
  // Exit 0 is success, and exit 2 becomes a NotFound error carrying kErrFileNotFound. Any other
  // exit code, or death by a signal, is reported as kErrServiceRequestTimeout.
  if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
  if (WIFEXITED(st) && WEXITSTATUS(st) == 2)
    return Fail(Error("系统找不到指定的文件。", ErrKind::NotFound, kErrFileNotFound));
  return Fail(WinError(kErrServiceRequestTimeout));
}

}  // namespace

// Every service's entry, status and lock files sit directly in this folder.
std::string RegistryDir() { return files::Join(PlatformDir(), "services"); }

// An enum value missing from the table reads as "stopped".
std::string_view StateWord(State state) {
  for (const auto& [s, word] : kStateWords) {
    if (s == state) return word;
  }
  return "stopped";
}

std::optional<State> ParseStateWord(std::string_view word) {
  for (const auto& [s, w] : kStateWords) {
    if (w == word) return s;
  }
  return std::nullopt;
}

// The variable must parse completely as a finite, positive double. For example, "0.5" gives 0.5,
// but "2x", "0", "-1", "inf", an empty value or no variable at all each give 1.
double TimeScale() {
  const char* text = std::getenv(std::string(kTimeScaleEnv).c_str());
  if (text == nullptr || *text == '\0') return 1;
  char* end = nullptr;
  const double scale = std::strtod(text, &end);
  if (end == text || *end != '\0' || !std::isfinite(scale) || scale <= 0) return 1;
  return scale;
}

// An empty variable still yields an empty name; nullopt means only that the variable is unset.
std::optional<std::string> ServiceNameOfThisProcess() {
  const char* name = std::getenv(std::string(kServiceNameEnv).c_str());
  if (name == nullptr) return std::nullopt;
  return std::string(name);
}

// This only checks elevation; it opens and touches no registry file.
Result<void> Connect() {
  if (!elevation::CanManageServices()) return Fail(WinError(kErrAccessDenied));
  return {};
}

// The lock is held from the Registered check through the write, so two concurrent Creates of one
// name cannot both succeed; the second one fails with kErrServiceExists.
Result<void> Create(std::string_view name, const Config& config) {
  if (auto ok = checkName(name); !ok) return Fail(ok.error());
  Result<detail::RegistryLock> lock = detail::RegistryLock::Take(name);
  if (!lock) return Fail(lock.error());
  Result<bool> registered = detail::Registered(name);
  if (!registered) return Fail(registered.error());
  if (*registered) return Fail(WinError(kErrServiceExists));
  json::Object entry;
  entry["display_name"] = config.displayName;
  entry["description"] = config.description;
  entry["command_line"] = config.commandLine;
  entry["type"] = "own_process";
  std::string_view startWord = "demand";
  for (const auto& [t, w] : kStartTypeWords) {
    if (t == config.startType) startWord = w;
  }
  entry["start_type"] = startWord;
  entry["delayed_auto_start"] = config.delayedAutoStart;
  // Stored as an integer; ReadConfig accepts only 0 to 3 back.
  entry["error_control"] = static_cast<int>(config.errorControl);
  entry["account"] = config.account.empty() ? std::string(kLocalSystem) : config.account;
  // A status left by an earlier registration of the name does not belong to this one.
  (void)files::Remove(detail::StatusPath(name));  // usually absent
  // Readers that take no lock see either the old file or the new one, never a partial one.
  return detail::WriteEntry(name, entry);
}

// Validates and checks registration only; it returns no handle and keeps no lock.
Result<void> Open(std::string_view name) {
  if (auto ok = checkName(name); !ok) return Fail(ok.error());
  return requireRegistered(name);
}

// This is a read-modify-write under the lock, so every other member of the entry is kept while the
// whole recovery object is replaced. A missing entry fails with kErrServiceDoesNotExist from
// ReadEntry.
Result<void> SetRecovery(std::string_view name, const Recovery& recovery) {
  if (auto ok = checkName(name); !ok) return Fail(ok.error());
  Result<detail::RegistryLock> lock = detail::RegistryLock::Take(name);
  if (!lock) return Fail(lock.error());
  Result<json::Object> entry = detail::ReadEntry(name);
  if (!entry) return Fail(entry.error());
  (*entry)["recovery"] = recoveryObject(recovery);
  (*entry)["failure_actions_on_non_crash"] = recovery.failureActionsOnNonCrash;
  return detail::WriteEntry(name, *entry);
}

// Reads without the lock. Missing or ill-typed members give empty text, false or 0 rather than an
// error.
Result<Config> ReadConfig(std::string_view name) {
  if (auto ok = checkName(name); !ok) return Fail(ok.error());
  Result<json::Object> entry = detail::ReadEntry(name);
  if (!entry) return Fail(entry.error());
  Config c;
  c.displayName = textMember(*entry, "display_name");
  c.description = textMember(*entry, "description");
  c.commandLine = textMember(*entry, "command_line");
  const std::string startWord = textMember(*entry, "start_type");
  for (const auto& [t, w] : kStartTypeWords) {
    if (w == startWord) c.startType = t;
  }
  c.delayedAutoStart = boolMember(*entry, "delayed_auto_start");
  const std::int64_t ec = intMember(*entry, "error_control");
  // An out-of-range value falls back to Normal; for example, a stored 7 reads as Normal.
  c.errorControl = (ec >= 0 && ec <= 3) ? static_cast<ErrorControl>(ec) : ErrorControl::Normal;
  c.account = textMember(*entry, "account");
  if (c.account == kLocalSystem) c.account.clear();
  return c;
}

Result<Recovery> ReadRecovery(std::string_view name) {
  if (auto ok = checkName(name); !ok) return Fail(ok.error());
  Result<json::Object> entry = detail::ReadEntry(name);
  if (!entry) return Fail(entry.error());
  Recovery r;
  r.failureActionsOnNonCrash = boolMember(*entry, "failure_actions_on_non_crash");
  const json::Value* rec = entry->if_contains("recovery");
  // Parsing stops at the first missing or ill-typed part and returns what it has so far, with
  // failureActionsOnNonCrash already set.
  if (rec == nullptr || !rec->is_object()) return r;
  r.resetPeriod = std::chrono::seconds(intMember(rec->as_object(), "reset_period_s"));
  const json::Value* actions = rec->as_object().if_contains("actions");
  if (actions == nullptr || !actions->is_array()) return r;
  for (const json::Value& a : actions->as_array()) {
    // Actions that are not objects, or whose type is anything other than "restart", are skipped.
    if (!a.is_object() || textMember(a.as_object(), "type") != "restart") continue;
    r.restartDelays.emplace_back(intMember(a.as_object(), "delay_ms"));
  }
  return r;
}

namespace {

// What a start found under the registry lock.
enum class StartStep {
  Launch,  // no supervisor: the status reads starting, a supervisor is to be launched
  Told,    // a supervisor waiting to restart the service was told to start it now
  Ending,  // the service has stopped, but its supervisor has not yet ended
};

// Makes one decision under the lock per call; Start calls it repeatedly while it answers Ending. A
// status that fails to read is treated as a fresh record.
Result<StartStep> prepareStart(std::string_view name) {
  Result<detail::RegistryLock> lock = detail::RegistryLock::Take(name);
  if (!lock) return Fail(lock.error());
  if (auto ok = requireRegistered(name); !ok) return Fail(ok.error());
  Result<std::optional<StatusRecord>> current = detail::ReadStatus(name);
  StatusRecord rec = (current && *current) ? **current : StatusRecord{};
  if (detail::SupervisorAlive(name)) {
    // With a live supervisor, any recorded state other than stopped means the service is already
    // active.
    if (rec.runtime.status.state != State::Stopped) return Fail(WinError(kErrServiceAlreadyRunning));
    // Stopped, and the supervisor has not reaped the process yet, is about to end after a stop, or has
    // recorded its end: it will not start the service again, a new one will.
    if (rec.runtime.pid != 0 || rec.stopRequested || rec.runtime.supervisorPid == 0) return StartStep::Ending;
    // A supervisor waiting to restart the service after a failure starts it at once instead.
    // It reads as starting from now on, as the manager reports a service it is about to start.
    rec.startRequested = true;
    // The exit code is reset to 0 here, and pid and supervisorPid are kept.
    rec.runtime.status = Status{State::StartPending, false, false, 0};
    if (auto written = detail::WriteStatus(name, rec); !written) return Fail(written.error());
    return StartStep::Told;
  }
  // With no supervisor, the record is reset for a fresh launch. The failure count and last failure
  // time carry over from the old record.
  rec.runtime.status = Status{State::StartPending, false, false, 0};
  rec.runtime.pid = 0;
  rec.runtime.supervisorPid = 0;
  rec.stopRequested = false;
  rec.startRequested = false;
  if (auto written = detail::WriteStatus(name, rec); !written) return Fail(written.error());
  return StartStep::Launch;
}

}  // namespace

// The Ending wait polls every kEndingPoll up to kEndingLimit, which is at most about 600 tries of
// 50 ms within 30 s.
Result<void> Start(std::string_view name) {
  if (auto ok = checkName(name); !ok) return Fail(ok.error());
  // A stopped service is started even while its last process is still ending, as the manager does:
  // the start waits until the supervisor has taken note of that end.
  const Clock::SteadyTime giveUp = Clock::Real().Steady() + kEndingLimit;
  Result<StartStep> step = prepareStart(name);
  while (step && *step == StartStep::Ending && Clock::Real().Steady() < giveUp) {
    (void)Clock::Real().SleepFor(kEndingPoll, {});  // never stopped early: the wait is bounded
    step = prepareStart(name);
  }
  if (!step) return Fail(step.error());
  // If the service is still ending when the deadline passes, Start reports it as already running.
  if (*step == StartStep::Ending) return Fail(WinError(kErrServiceAlreadyRunning));
  // Told returns at once, without waiting for the supervisor to actually start the service.
  if (*step == StartStep::Told) return {};
  Result<void> launched = launchSupervisor(name);
  // A failed launch resets the StartPending record to stopped so it does not stay in a starting
  // state. If a supervisor is alive despite the error, the record is left to that supervisor.
  if (!launched && !detail::SupervisorAlive(name)) {
    // The launch error is what the caller gets.
    (void)detail::UpdateStatus(name, [](StatusRecord& r) {
      r.runtime.status = Status{State::Stopped, false, false, r.runtime.status.exitCode};
      r.runtime.pid = 0;
      r.runtime.supervisorPid = 0;
      return true;
    });
  }
  return launched;
}

// A service counts as active only if it has a status file, a live supervisor, a pid above zero and
// a state other than stopped; otherwise the result is kErrServiceNotActive. The lock is held
// throughout, so the record cannot change between the check and the write.
Result<Status> Control(std::string_view name, Cmd cmd) {
  if (auto ok = checkName(name); !ok) return Fail(ok.error());
  Result<detail::RegistryLock> lock = detail::RegistryLock::Take(name);
  if (!lock) return Fail(lock.error());
  if (auto ok = requireRegistered(name); !ok) return Fail(ok.error());
  Result<std::optional<StatusRecord>> current = detail::ReadStatus(name);
  if (!current) return Fail(current.error());
  const bool active = *current && detail::SupervisorAlive(name) && (*current)->runtime.pid > 0 &&
                      (*current)->runtime.status.state != State::Stopped;
  if (!active) return Fail(WinError(kErrServiceNotActive));
  StatusRecord rec = **current;
  const Status status = rec.runtime.status;
  switch (cmd) {
    case Cmd::Interrogate:
      // Returns the recorded status without contacting the service process.
      return status;
    case Cmd::Stop:
    case Cmd::Shutdown: {
      const bool accepted = cmd == Cmd::Stop ? status.acceptStop : status.acceptShutdown;
      // A second stop while the service is stop-pending is refused, as is any control whose accept
      // flag the service did not report.
      if (!accepted || status.state == State::StopPending) return Fail(WinError(kErrServiceCannotAcceptCtrl));
      // The stop is recorded before the signal, so stopRequested is already set whenever the
      // process ends because of it.
      rec.stopRequested = true;
      if (auto written = detail::WriteStatus(name, rec); !written) return Fail(written.error());
      if (::kill(rec.runtime.pid, SIGTERM) != 0) {
        // ESRCH means the process is gone. The stopRequested already written stays in the file.
        if (errno == ESRCH) return Fail(WinError(kErrServiceNotActive));
        return Fail(SysError("kill", errno));
      }
      // This returns the status from before the signal, not a new one.
      return status;
    }
    case Cmd::Pause:
    case Cmd::Continue:
      break;
  }
  // Pause and Continue reach here and are always refused.
  return Fail(WinError(kErrServiceCannotAcceptCtrl));
}

// An unregistered service gives nullopt rather than an error.
Result<std::optional<State>> Query(std::string_view name) {
  Result<std::optional<RuntimeStatus>> runtime = readRuntime(name);
  if (!runtime) return Fail(runtime.error());
  if (!*runtime) return std::optional<State>();
  return std::optional<State>((*runtime)->status.state);
}

Result<RuntimeStatus> QueryStatus(std::string_view name) {
  Result<std::optional<RuntimeStatus>> runtime = readRuntime(name);
  if (!runtime) return Fail(runtime.error());
  // Unlike Query, an unregistered service is an error here.
  if (!*runtime) return Fail(WinError(kErrServiceDoesNotExist));
  return **runtime;
}

// Removes only the entry and status files; it sends no signal to a running service or supervisor,
// and the lock files stay.
Result<void> Delete(std::string_view name) {
  if (auto ok = checkName(name); !ok) return Fail(ok.error());
  Result<detail::RegistryLock> lock = detail::RegistryLock::Take(name);
  if (!lock) return Fail(lock.error());
  if (auto ok = requireRegistered(name); !ok) return Fail(ok.error());
  // The entry goes first. If removing the status then fails, the service already reads as
  // unregistered while the error is returned.
  if (auto removed = files::Remove(detail::EntryPath(name)); !removed) return Fail(removed.error());
  if (auto removed = files::Remove(detail::StatusPath(name)); !removed && !removed.error().IsKind(ErrKind::NotFound)) {
    return Fail(removed.error());
  }
  return {};
}

}  // namespace ov::platform::services
