// The supervisor: the service manager's stand-in for one running service (see platform/services.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/process.h"
#include "base/timefmt.h"
#include "platform/cmdline.h"
#include "platform/drives.h"
#include "platform/linux/services_files.h"
#include "platform/services.h"

namespace ov::platform::services {

namespace {

using detail::StatusRecord;

constexpr std::uint32_t kErrFileNotFound = 2;
constexpr std::uint32_t kErrProcessAborted = 1067;
// The restart delay is waited in slices, so that a stop, a start or a deletion during it is noticed.
constexpr std::chrono::milliseconds kDelaySlice{250};

// What one run of the service process left behind.
struct ExitFacts {
  int waitStatus = 0;
  bool reportedStopped = false;  // the service reported stopped before it ended
  std::uint32_t reportedCode = 0;
};

// A crash (death by a signal, or an end with a non-zero code without reporting stopped) is always a
// failure; a reported stop with a non-zero exit code is one when the failure-actions flag is set.
bool isFailure(const ExitFacts& f, bool failureActionsOnNonCrash) {
  if (f.reportedStopped) return failureActionsOnNonCrash && f.reportedCode != 0;
  if (WIFSIGNALED(f.waitStatus)) return true;
  return WIFEXITED(f.waitStatus) && WEXITSTATUS(f.waitStatus) != 0;
}

std::uint32_t exitCodeOf(const ExitFacts& f) {
  if (f.reportedStopped) return f.reportedCode;
  if (WIFEXITED(f.waitStatus)) return static_cast<std::uint32_t>(WEXITSTATUS(f.waitStatus));
  return kErrProcessAborted;
}

Clock::Duration scaled(std::chrono::milliseconds d, double scale) {
  return std::chrono::duration_cast<Clock::Duration>(
      std::chrono::duration<double, std::milli>(static_cast<double>(d.count()) * scale));
}

std::int64_t unixNow(Clock& clock) { return timefmt::UnixSeconds(clock.Now()); }

// Marks the service stopped for good and this supervisor gone (a start that finds it so waits until
// this supervisor has exited).
void markEnded(StatusRecord& r, std::uint32_t exitCode) {
  r.runtime.status = Status{State::Stopped, false, false, exitCode};
  r.runtime.pid = 0;
  r.runtime.supervisorPid = 0;
  r.stopRequested = false;
  r.startRequested = false;
}

void recordEnd(std::string_view name, std::uint32_t exitCode) {
  // The supervisor ends either way; a reader then sees it gone.
  (void)detail::UpdateStatus(name, [&](StatusRecord& r) {
    markEnded(r, exitCode);
    return true;
  });
}

// What to do at the end of a restart delay slice.
enum class DelayOutcome { Waiting, StartNow, End };

DelayOutcome checkDuringDelay(std::string_view name) {
  DelayOutcome outcome = DelayOutcome::End;
  Result<bool> registered = detail::UpdateStatus(name, [&](StatusRecord& r) {
    if (r.stopRequested) {
      outcome = DelayOutcome::End;
      return false;
    }
    outcome = r.startRequested ? DelayOutcome::StartNow : DelayOutcome::Waiting;
    r.startRequested = false;
    return outcome == DelayOutcome::StartNow;
  });
  if (!registered || !*registered) return DelayOutcome::End;
  return outcome;
}

// Waits the restart delay; false when supervision should end.
bool waitRestartDelay(std::string_view name, Clock& clock, Clock::Duration delay) {
  const Clock::SteadyTime until = clock.Steady() + delay;
  for (;;) {
    const Clock::Duration left = until - clock.Steady();
    if (left <= Clock::Duration::zero()) return checkDuringDelay(name) != DelayOutcome::End;
    clock.SleepFor(std::min<Clock::Duration>(left, kDelaySlice), {});
    switch (checkDuringDelay(name)) {
      case DelayOutcome::Waiting:
        break;
      case DelayOutcome::StartNow:
        return true;
      case DelayOutcome::End:
        return false;
    }
  }
}

// The command line of the registration, or nullopt when the service is no longer registered (or a
// stop was requested before the launch).
Result<std::optional<std::vector<std::string>>> nextCommand(std::string_view name) {
  Result<Config> config = ReadConfig(name);
  if (!config) {
    if (config.error().SysCode() == kErrServiceDoesNotExist) return std::optional<std::vector<std::string>>();
    return Fail(config.error());
  }
  Result<std::optional<StatusRecord>> status = detail::ReadStatus(name);
  if (status && *status && (*status)->stopRequested) return std::optional<std::vector<std::string>>();
  std::vector<std::string> argv = ParseCommandLine(config->commandLine);
  if (argv.empty() || argv[0].empty()) {
    return Fail(detail::Malformed(name, "empty command line"));
  }
  return std::optional<std::vector<std::string>>(std::move(argv));
}

}  // namespace

Launcher RealLauncher() {
  Launcher l;
  l.spawn = [](const std::vector<std::string>& argv,
               const std::vector<std::pair<std::string, std::string>>& env) -> Result<pid_t> {
    proc::SpawnOptions opts;
    opts.argv = argv;
    // A registered command line may name its program in Windows form.
    if (!opts.argv.empty()) opts.argv[0] = drives::HostPath(opts.argv[0]);
    opts.setEnv = env;
    opts.nullStdio = true;
    return proc::Spawn(opts);
  };
  l.wait = [](pid_t pid) { return proc::Wait(pid); };
  return l;
}

Result<void> Supervise(std::string_view name, Clock& clock, const Launcher& launcher, double scale,
                       const std::function<void(bool launched)>& ready) {
  bool told = false;
  auto tell = [&](bool launched) {
    if (!told && ready) ready(launched);
    told = true;
  };
  Result<files::Fd> held = detail::TakeSupervisorLock(name);
  if (!held) {
    tell(false);
    return Fail(held.error());
  }
  const pid_t self = ::getpid();
  Result<bool> registered = detail::UpdateStatus(name, [&](StatusRecord& r) {
    r.runtime.supervisorPid = self;
    return true;
  });
  if (!registered) {
    tell(false);
    return Fail(registered.error());
  }

  for (;;) {
    Result<std::optional<std::vector<std::string>>> argv = nextCommand(name);
    if (!argv || !*argv) {
      recordEnd(name, 0);
      tell(false);
      if (!argv) return Fail(argv.error());
      return {};
    }
    Result<pid_t> pid = launcher.spawn(**argv, {{std::string(kServiceNameEnv), std::string(name)}});
    if (!pid) {
      // A service that cannot be started is not a failure of a running service: no recovery.
      recordEnd(name, kErrFileNotFound);
      tell(false);
      return {};
    }
    // The next update writes the status again.
    (void)detail::UpdateStatus(name, [&](StatusRecord& r) {
      // The service runs from the spawn on: a report it has made already (with its own pid) stands.
      if (r.runtime.pid != *pid) r.runtime.status = Status{State::StartPending, false, false, 0};
      r.runtime.pid = *pid;
      r.runtime.supervisorPid = self;
      return true;
    });
    tell(true);

    Result<int> waited = launcher.wait(*pid);
    ExitFacts facts;
    facts.waitStatus = waited ? *waited : SIGKILL;  // an end that cannot be learnt counts as a crash
    Result<Recovery> recovery = ReadRecovery(name);
    const Recovery rules = recovery ? *recovery : Recovery{};

    bool restart = false;
    Clock::Duration delay{0};
    Result<bool> stillRegistered = detail::UpdateStatus(name, [&](StatusRecord& r) {
      facts.reportedStopped = r.runtime.status.state == State::Stopped;
      facts.reportedCode = r.runtime.status.exitCode;
      const std::uint32_t code = exitCodeOf(facts);
      r.runtime.status = Status{State::Stopped, false, false, code};
      r.runtime.pid = 0;
      if (r.stopRequested || !isFailure(facts, rules.failureActionsOnNonCrash) || rules.restartDelays.empty()) {
        // The end is recorded in the same update that notes the process's end, so that no start
        // comes between them and takes this supervisor for one that waits to restart the service.
        markEnded(r, code);
        return true;
      }
      const std::int64_t now = unixNow(clock);
      if (rules.resetPeriod.count() > 0 && r.runtime.lastFailureUnix != 0 &&
          now - r.runtime.lastFailureUnix >= rules.resetPeriod.count()) {
        r.runtime.failures = 0;
      }
      r.runtime.failures += 1;
      r.runtime.lastFailureUnix = now;
      const std::size_t index =
          std::min<std::size_t>(static_cast<std::size_t>(r.runtime.failures - 1), rules.restartDelays.size() - 1);
      delay = scaled(rules.restartDelays[index], scale);
      restart = true;
      return true;
    });
    if (!stillRegistered || !*stillRegistered) return {};  // deleted: nothing more to manage
    if (!restart) return {};
    if (!waitRestartDelay(name, clock, delay)) {
      recordEnd(name, exitCodeOf(facts));
      return {};
    }
  }
}

void RunSupervisorIfMarked() {
  const std::string marker(kSupervisorEnv);
  const char* value = std::getenv(marker.c_str());
  if (value == nullptr) return;
  const std::string name(value);
  ::unsetenv(marker.c_str());

  // The process that Start launched ends as soon as the supervisor, its child, has started the
  // service (or failed to): its exit code tells Start the outcome, and the supervisor is left to
  // the system to reap, whoever called Start.
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ::_exit(1);
  const pid_t child = ::fork();
  if (child < 0) ::_exit(1);
  if (child > 0) {
    ::close(fds[1]);
    char outcome = 0;
    ssize_t n = 0;
    while ((n = ::read(fds[0], &outcome, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) ::_exit(1);
    ::_exit(outcome == '1' ? 0 : 2);
  }
  ::close(fds[0]);
  files::Fd readyFd(fds[1]);
  auto ready = [&](bool launched) {
    const char outcome = launched ? '1' : '0';
    ssize_t ignored = ::write(readyFd.Get(), &outcome, 1);
    (void)ignored;
    readyFd.Reset();
  };
  Result<void> supervised = Supervise(name, Clock::Real(), RealLauncher(), TimeScale(), ready);
  ::_exit(supervised ? 0 : 1);
}

}  // namespace ov::platform::services
