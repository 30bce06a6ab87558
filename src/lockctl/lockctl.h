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
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/threadcheck.h"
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

// The X authority file that the console session names, made safe for the lock screen, which runs as
// root: accepted only as a regular file, not a link, owned by the session's user (`owner`, named
// `ownerName` in the errors), looked at before it is opened and again on the open descriptor; its
// content is copied into `copy`, a root-only file (0600) in a folder of root's that nobody else may
// write, whose path the lock screen is given instead. Errors say why the file was refused:
// "控制台会话的 X 授权文件不可信（是链接）：<path>", "…（不是普通文件）…", "…（属主不是会话用户 <name>）…",
// "…（检查后被替换）…", "控制台会话的 X 授权文件不可用：%w", "保存 X 授权文件副本失败：%w".
Result<void> CopyXAuthority(const std::string& path, uid_t owner, const std::string& ownerName,
                            const std::string& copy);

// The variables a lock screen is started with for the console session: DISPLAY and, when the session
// names an X authority file, XAUTHORITY naming its checked copy (CopyXAuthority, in the data
// directory's lockui folder). Errors: "当前没有已登录的用户会话（服务器处于未登录状态）" without a console
// session, "控制台会话没有可用的显示" without its display, "无法取得该会话的用户令牌：%w", and the
// refusals of CopyXAuthority.
using Environment = std::vector<std::pair<std::string, std::string>>;
Result<Environment> ConsoleEnvironment();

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

// The lock control of the service. Any thread may call it: the loopback channel's routes (OnState),
// the lock tasks and their watchdogs, the main loop (Attach); its deps run on the calling thread with
// no lock held, and the attached sender is copied under the control's mutex and called outside it.
// The hub and the clock of the deps must outlive it, and it must outlive the reports and watchdogs
// it starts through `go` (the service's control is never destroyed).
class Control {
 public:
  Control(ipc::Handler& hub, Deps deps);

  // Swaps in the current center link (for every new link client).
  void Attach(SendFn send);
  // The loopback handler's OnState: stores the flag, then reports it.
  void OnState(bool locked, const std::string& via, const std::string& message);
  // Sends lock.state; a send failure is logged.
  void Report(bool locked, const std::string& via, const std::string& message);

  bool ReallyLocked();
  int UIProcessCount();
  bool KillUIProcesses();
  Result<void> StartUI();
  // Sets the pending command of the loopback channel and remembers whether the last ask was an unlock.
  void SetCommand(std::string command);

  // Each runs once; the lock tasks start them on a task of their own. A watchdog whose ask was
  // overtaken by the opposite one (a lock after the unlock it enforces, or the reverse) ends at its
  // wake-up without acting, so it never undoes the newer ask.
  void ForceUnlockWatchdog();
  void ForceLockWatchdog();

  bool IsLocked() const { return locked_.load(); }

 private:
  std::vector<platform::procsnap::Entry> find();
  void reportLater(bool locked, std::string via, std::string message);

  ipc::Handler& hub_;
  Deps d_;
  Mutex mu_;
  SendFn send_ OV_GUARDED_BY(mu_);
  std::atomic<bool> locked_{false};
  std::atomic<bool> unlockAskedLast_{false};
};

}  // namespace ov::lockctl
