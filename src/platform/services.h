// The service control manager, in place of OpenSCManager / CreateService / OpenService /
// StartService / ControlService / QueryServiceStatus / DeleteService / ChangeServiceConfig2 (recovery)
// on the caller's side and StartServiceCtrlDispatcher / RegisterServiceCtrlHandlerEx /
// SetServiceStatus inside the service process.
//
// The stand-in keeps a file-backed registry in $OV_PLATFORM_DIR/services/ (RegistryDir):
//   <name>.json         the registration (Config and Recovery), written by Create and SetRecovery.
//   <name>.status.json  the runtime status: state, accepted controls, pid of the service process, pid
//                       of its supervisor, last exit code, failure count, time of the last failure,
//                       and the pending stop/start requests. Written by the supervisor, by the
//                       service process through its dispatcher and by Control/Start.
//   <name>.lock         an advisory lock (flock) held around every change of these files.
//   <name>.supervisor.lock  held (flock) by the supervisor for its whole life: "a supervisor runs".
// The lock files stay when a service is deleted (removing a lock file that someone waits on would
// give two holders).
// Every file is replaced atomically (files::ReplaceAtomic).
//
// Start launches a supervisor, the manager's stand-in for one service: a process of the calling
// executable, started detached (new session, standard streams on /dev/null) with the environment
// marker OV_PLATFORM_SUPERVISE=<name> (kSupervisorEnv). The program's entry calls
// RunSupervisorIfMarked() first thing; a marked process runs the supervisor and ends there, so the
// marker never reaches the program's command line. The supervisor reads the registered command line
// back into an argument vector, starts it with OV_SERVICE_NAME=<name> (kServiceNameEnv, the marker by
// which a program learns that it runs as a service), waits for it, records its exit and applies the
// recovery actions (see Supervise). It ends when the service stopped for good. The supervisor and the
// service inherit the environment of the process that called Start (OV_PLATFORM_DIR and the data
// directory's variable among it), which stands in for the machine a real manager would share.
//
// Delays of the recovery actions are scaled by $OV_PLATFORM_TIME_SCALE (a positive float, default 1),
// so tests run the restart schedule in a fraction of the time.
//
// Errors carry the Windows error codes (Error::SysCode()) that callers tell apart, with the texts of
// the system's messages.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace ov::platform::services {

// The service states of the service control manager.
enum class State {
  Stopped,
  StartPending,
  StopPending,
  Running,
  ContinuePending,
  PausePending,
  Paused,
};

// The environment variable that marks a process started as a service; its value is the service name.
inline constexpr std::string_view kServiceNameEnv = "OV_SERVICE_NAME";
// The environment variable that marks the supervisor process; its value is the service name.
inline constexpr std::string_view kSupervisorEnv = "OV_PLATFORM_SUPERVISE";
// The scale of the recovery delays.
inline constexpr std::string_view kTimeScaleEnv = "OV_PLATFORM_TIME_SCALE";

// Windows error codes reported by the stand-in.
inline constexpr int kErrAccessDenied = 5;                       // "拒绝访问。"
inline constexpr int kErrServiceAlreadyRunning = 1056;           // "服务的实例已在运行中。"
inline constexpr int kErrServiceDoesNotExist = 1060;             // "指定的服务未安装。"
inline constexpr int kErrServiceCannotAcceptCtrl = 1061;         // "服务此时无法接受控制信息。"
inline constexpr int kErrServiceNotActive = 1062;                // "服务尚未启动。"
inline constexpr int kErrFailedServiceControllerConnect = 1063;  // "服务进程无法连接到服务控制器上。"
inline constexpr int kErrServiceExists = 1073;                   // "指定的服务已存在。"

enum class StartType { Boot, System, Auto, Demand, Disabled };
enum class ErrorControl { Ignore = 0, Normal = 1, Severe = 2, Critical = 3 };

// The registration of a service (CreateService's arguments).
struct Config {
  std::string displayName;
  std::string description;
  // The command line as the manager stores it: the executable path, in double quotes when it holds a
  // blank, then the arguments ("\"/opt/ov agent/vexoser\" run").
  std::string commandLine;
  StartType startType = StartType::Demand;
  bool delayedAutoStart = false;
  ErrorControl errorControl = ErrorControl::Normal;
  std::string account;  // empty: LocalSystem
};

// The recovery actions (SERVICE_FAILURE_ACTIONS with restart actions only, and the failure-actions
// flag SERVICE_FAILURE_ACTIONS_FLAG).
struct Recovery {
  // Restart delays for the first, second, ... failure; the last one also serves every later failure.
  // Empty: no restart.
  std::vector<std::chrono::milliseconds> restartDelays;
  // The failure count starts again after this long without a failure (0: never reset).
  std::chrono::seconds resetPeriod{0};
  // Set: a stop with a non-zero exit code is a failure too, not only a crash of the process.
  bool failureActionsOnNonCrash = false;
};

// What the service reports of itself (SERVICE_STATUS).
struct Status {
  State state = State::Stopped;
  bool acceptStop = false;
  bool acceptShutdown = false;
  std::uint32_t exitCode = 0;  // Win32 exit code, meaningful with Stopped
};

// The runtime status as Query reads it.
struct RuntimeStatus {
  Status status;
  pid_t pid = 0;            // the service process; 0 when none runs
  pid_t supervisorPid = 0;  // 0 when none runs
  int failures = 0;         // failures counted toward the recovery actions
  std::int64_t lastFailureUnix = 0;
};

// Control requests (ControlService's codes, as the dispatcher's handler receives them).
enum class Cmd { Stop, Pause, Continue, Interrogate, Shutdown };

// The registry folder: $OV_PLATFORM_DIR/services.
std::string RegistryDir();

// ---- The caller's side -----------------------------------------------------------------------------

// OpenSCManager with the right to create services: fails with "拒绝访问。" (kErrAccessDenied) when the
// elevation stand-in says this process may not manage services (platform/elevation.h). The
// operations below are the calls made on an open manager: callers connect first, as they would.
Result<void> Connect();

// CreateService: registers name with the configuration (no recovery actions). Fails with
// kErrServiceExists when the name is registered, and when the name is not a plain file name.
Result<void> Create(std::string_view name, const Config& config);
// OpenService: succeeds when name is registered; kErrServiceDoesNotExist otherwise.
Result<void> Open(std::string_view name);
// ChangeServiceConfig2 with the failure actions and the failure-actions flag.
Result<void> SetRecovery(std::string_view name, const Recovery& recovery);
// The registration (QueryServiceConfig and the recovery actions).
Result<Config> ReadConfig(std::string_view name);
Result<Recovery> ReadRecovery(std::string_view name);

// StartService: launches the supervisor (see above) and returns once it runs. Fails with
// kErrServiceAlreadyRunning when the service is not stopped; a supervisor that is waiting to restart
// a failed service is told to start it now instead. A service that has reported stopped but whose
// process is still ending is waited for (bounded) until its supervisor has taken note of the end.
Result<void> Start(std::string_view name);

// ControlService. Stop (and Shutdown): marks the stop as requested, so that the supervisor restarts
// nothing, and sends SIGTERM to the service process, which its dispatcher turns into the Stop
// control; fails with kErrServiceNotActive when no service process runs, and with
// kErrServiceCannotAcceptCtrl when the service does not accept stop. Interrogate: reports the
// current status again. Pause, Continue: kErrServiceCannotAcceptCtrl.
Result<Status> Control(std::string_view name, Cmd cmd);

// The state of a registered service; nullopt when no service of that name is registered. A status
// whose supervisor no longer runs reads as stopped; a service without any runtime status reads as
// the registration's own "state" member (a machine prepared by hand), default stopped. Fails when the
// name is not a plain file name, or when an entry cannot be read or does not parse (kind Invalid).
Result<std::optional<State>> Query(std::string_view name);
// The full runtime status, with the same rules.
Result<RuntimeStatus> QueryStatus(std::string_view name);

// DeleteService: removes the registration and the runtime status. A running service keeps running
// (as a service marked for deletion does); its supervisor restarts nothing afterwards.
Result<void> Delete(std::string_view name);

// The registry word of a state ("running", ...) and back; nullopt for an unknown word.
std::string_view StateWord(State state);
std::optional<State> ParseStateWord(std::string_view word);

// The recovery delay scale from $OV_PLATFORM_TIME_SCALE (1 when unset or not a positive number).
double TimeScale();

// The name of the service this process runs as (the marker kServiceNameEnv that the supervisor sets);
// nullopt when the manager did not start this process.
std::optional<std::string> ServiceNameOfThisProcess();

// ---- The supervisor ----------------------------------------------------------------------------

// Called first thing by the program's entry (before any other work, with one thread): when the
// environment marks this process as a supervisor, removes the marker, runs Supervise for the named
// service on the real clock and ends the process; otherwise returns at once.
void RunSupervisorIfMarked();

// Starts one service process: its command line as argument vector and its extra environment.
// Returns the pid; Wait returns the waitpid status.
struct Launcher {
  std::function<Result<pid_t>(const std::vector<std::string>& argv,
                              const std::vector<std::pair<std::string, std::string>>& env)>
      spawn;
  std::function<Result<int>(pid_t pid)> wait;
};
// The launcher of the running system (ov::proc::Spawn in a new session with /dev/null streams,
// ov::proc::Wait).
Launcher RealLauncher();

// The supervisor's loop for name, in this process: records its own pid, starts the service's command
// line, waits for it and records the exit. A stop that was requested, or an exit without failure,
// ends the loop with the service stopped. A failure (the process died by a signal, or ended with a
// non-zero code without reporting stopped, or - with the failure-actions flag - reported stopped with
// a non-zero exit code) is counted and, after the delay of the recovery action for that count
// (scaled by scale, waited on clock), the service is started again; the count starts again after
// the reset period without failure. A registration that disappears, or a stop requested during the
// delay, ends the loop; a start requested during the delay cuts it short. Returns the error that ended
// supervision early (status not writable, command line unusable).
// ready, when given, is called once with the outcome of the first launch (true: the service process
// was started), or with false when supervision ends before it.
Result<void> Supervise(std::string_view name, Clock& clock, const Launcher& launcher, double scale,
                       const std::function<void(bool launched)>& ready = {});

// ---- The service's side (the dispatcher) -----------------------------------------------------------

// What the service's main function has of the manager (the SERVICE_STATUS_HANDLE).
class StatusReporter {
 public:
  virtual ~StatusReporter() = default;
  virtual Result<void> SetStatus(const Status& status) = 0;
};

// StartServiceCtrlDispatcher for one service: connects this process to the manager as name (fails
// with kErrFailedServiceControllerConnect unless the process was started by the supervisor of that
// service), runs serviceMain on a thread of its own, and on the calling thread delivers control
// requests to handler: SIGTERM becomes Stop (the signal is blocked and read from a signalfd; no work
// happens in a signal handler). Returns when serviceMain has returned. Call it before starting other
// threads, so that SIGTERM is blocked in all of them; it stays blocked after the return, as the
// process is about to end.
using ControlHandler = std::function<void(Cmd)>;
using ServiceMain = std::function<void(StatusReporter&)>;
Result<void> RunDispatcher(std::string_view name, const ControlHandler& handler, const ServiceMain& serviceMain);

}  // namespace ov::platform::services
