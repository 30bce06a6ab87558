// The service side of the lock screen: the service's view of the lock (an atomic "locked" flag), the
// state reports of the lock-screen process turned into `lock.state` for the center, the lock-screen
// processes (found, counted, killed, started) and the two watchdogs that enforce a lock or an unlock
// the window did not carry out in time. The dispatcher's lock kinds are built from these operations.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "ipc/ipc.h"
#include "lock/lock.h"
#include "platform/procsnap.h"

namespace ov::lockctl {

// Sends one message of the given type with the given members through the current center link.
using SendFn = std::function<Result<void>(const std::string& kind, json::Object fields)>;

// The lock-screen processes of a snapshot: processes other than `self` (and pid 0) of the agent's
// executable (its base name compared without regard to case) whose first argument is `lockscreen`.
std::vector<platform::procsnap::Entry> LockScreens(const std::vector<platform::procsnap::Entry>& all,
                                                   const std::string& selfExe, pid_t self);

struct Deps {
  Clock* clock = &Clock::Real();
  std::function<Result<lock::Config>()> loadConfig = [] { return lock::Load(); };
  // The lock-screen processes now; an error when none can be looked for.
  std::function<Result<std::vector<platform::procsnap::Entry>>()> findUI;
  std::function<Result<void>(const platform::procsnap::Entry&)> killUI;
  // Starts one in the console session; its pid.
  std::function<Result<pid_t>()> startUI;
  // Runs a function on a background task of its own.
  std::function<void(std::string name, std::function<void()>)> go;
};

// The real processes: this program's lock screens through /proc, started with the console's display.
Deps RealDeps();

class Control {
 public:
  Control(ipc::Handler& hub, Deps deps);

  // Swaps in the current center link (for every new link client).
  void attach(SendFn send);
  // The loopback handler's OnState: stores the flag, then reports it.
  void onState(bool locked, const std::string& via, const std::string& message);
  // Sends lock.state; a send failure is logged.
  void report(bool locked, const std::string& via, const std::string& message);

  bool reallyLocked();
  int uiProcessCount();
  bool killUIProcesses();
  Result<void> startUI();
  // Sets the pending command of the loopback channel and remembers whether the last ask was an unlock.
  void setCommand(std::string command);

  // Each runs once; the lock tasks start them on a task of their own. A watchdog whose ask was
  // overtaken by the opposite one (a lock after the unlock it enforces, or the reverse) ends at its
  // wake-up without acting, so it never undoes the newer ask.
  void forceUnlockWatchdog();
  void forceLockWatchdog();

  bool locked() const { return locked_.load(); }

 private:
  std::vector<platform::procsnap::Entry> find();
  void reportLater(bool locked, std::string via, std::string message);

  ipc::Handler& hub_;
  Deps d_;
  std::mutex mu_;
  SendFn send_;
  std::atomic<bool> locked_{false};
  std::atomic<bool> unlockAskedLast_{false};
};

}  // namespace ov::lockctl
