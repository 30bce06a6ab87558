/*
 * Runs the service side of the lock screen. It finds lock-screen processes by executable base name
 * and the lockscreen argument, kills and spawns them, and builds the console environment,
 * including a checked root-only copy of the session's X authority file. Control reaches processes,
 * time, config and background tasks only through Deps, so tests can replace each one. Its atomic
 * locked flag is fed by OnState and forwarded as lock.state through the sender that Attach
 * installed. SetCommand records whether the latest ask was an unlock. The two watchdogs read that
 * record after their grace sleep and then kill, restart or reset the flag.
 */
#include "lockctl/lockctl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/gotext.h"
#include "base/process.h"
#include "gosafe/gosafe.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "platform/drives.h"
#include "platform/process.h"
#include "platform/terminal.h"

namespace ov::lockctl {

namespace {

using namespace std::chrono_literals;
namespace ps = platform::procsnap;

// The time the lock screen has to carry out an unlock before ForceUnlockWatchdog steps in.
constexpr auto kUnlockGrace = 4s;
// The time it has to carry out a lock before ForceLockWatchdog steps in.
constexpr auto kLockGrace = 6s;
constexpr auto kRestartPause = 2s;
// How long Terminate waits for each process it ends.
constexpr auto kKillWait = 2000ms;

// Caps the X authority read at 1 MiB; a larger file fails ReadRegular and the start is refused.
constexpr std::size_t kMaxXAuthority = 1 << 20;
constexpr std::string_view kXAuthUntrusted = "控制台会话的 X 授权文件不可信";
constexpr std::string_view kXAuthUnusable = "控制台会话的 X 授权文件不可用：";
constexpr std::string_view kXAuthCopyFailed = "保存 X 授权文件副本失败：";

Error untrustedXAuthority(std::string_view why, const std::string& path) {
  return Error(std::string(kXAuthUntrusted) + "（" + std::string(why) + "）：" + path);
}

// The session's X authority copied for the lock screen; the copy's path.
Result<std::string> consoleXAuthority(std::uint32_t session, const std::string& path) {
  Result<platform::terminal::Token> user = platform::terminal::QueryUserToken(session);
  if (!user) return FailWrap("无法取得该会话的用户令牌：", user.error());
  // One copy per session, for example session 3 gives <data dir>/lockui/xauthority-3, so a later
  // start for the same session replaces it atomically.
  const std::string copy = files::Join(files::Join(platform::drives::HostPath(paths::DataDir()), "lockui"),
                                       "xauthority-" + std::to_string(session));
  // The ownership check uses the uid from the session's token, not the file's own owner.
  if (Result<void> r = CopyXAuthority(path, user->Uid(), user->User(), copy); !r) return Fail(r.error());
  return copy;
}

Result<pid_t> startInConsole() {
  Result<Environment> env = ConsoleEnvironment();
  if (!env) return Fail(env.error());
  Result<std::string> exe = platform::process::SelfExe();
  if (!exe) return Fail(exe.error());
  proc::SpawnOptions o;
  // The child is this executable with lockscreen as its first argument, which is exactly what
  // LockScreens looks for.
  o.argv = {*exe, "lockscreen"};
  o.setEnv = std::move(*env);
  // It gets its own session and null standard streams, so it is not tied to the service's
  // terminal.
  o.newSession = true;
  o.nullStdio = true;
  Result<pid_t> pid = proc::SpawnDetached(o);
  if (!pid) return FailWrap("启动失败：", pid.error());
  return *pid;
}

}  // namespace

Result<void> CopyXAuthority(const std::string& path, uid_t owner, const std::string& ownerName,
                            const std::string& copy) {
  // Looked at before root opens it, so that no link, device or FIFO is ever opened through it.
  struct stat before {};
  // lstat rather than stat, so that a symbolic link is reported as itself and refused below.
  if (::lstat(path.c_str(), &before) != 0) {
    return FailWrap(kXAuthUnusable, SysError("lstat", path, errno));
  }
  if (S_ISLNK(before.st_mode)) return Fail(untrustedXAuthority("是链接", path));
  if (!S_ISREG(before.st_mode)) return Fail(untrustedXAuthority("不是普通文件", path));
  if (before.st_uid != owner) return Fail(untrustedXAuthority("属主不是会话用户 " + ownerName, path));
  Result<files::RegularFile> file = files::OpenRegular(path);
  if (!file) return FailWrap(kXAuthUnusable, file.error());
  // The file opened must be the one looked at: a rename in between would put another in its place.
  struct stat opened {};
  if (::fstat(file->fd.Get(), &opened) != 0) {
    return FailWrap(kXAuthUnusable, SysError("fstat", path, errno));
  }
  // Device and inode must match the lstat result, and the owner is checked again on the open
  // descriptor.
  if (opened.st_dev != before.st_dev || opened.st_ino != before.st_ino || opened.st_uid != owner) {
    return Fail(untrustedXAuthority("检查后被替换", path));
  }
  Result<std::string> content = files::ReadRegular(*file, kMaxXAuthority, path);
  if (!content) return FailWrap(kXAuthUnusable, content.error());
  // A folder that only this process's user may change.
  const std::string dir = files::Dir(copy);
  // The result is false when the folder exists but others could change it; the copy is then
  // refused.
  Result<bool> own = files::MakeOwnDir(dir);
  if (!own) return FailWrap(kXAuthCopyFailed, own.error());
  if (!*own) return FailWrap(kXAuthCopyFailed, Error("目录不安全：" + dir));
  // Written with mode 0600, so only the owning user can read the copied credentials.
  if (Result<void> w = files::ReplaceAtomic(copy, *content, 0600); !w) {
    return FailWrap(kXAuthCopyFailed, w.error());
  }
  return {};
}

Result<Environment> ConsoleEnvironment() {
  const std::uint32_t session = platform::terminal::ActiveConsoleSession();
  if (session == platform::terminal::kNoSession) {
    return Fail(Error("当前没有已登录的用户会话（服务器处于未登录状态）"));
  }
  const platform::terminal::Desktop desk = platform::terminal::ConsoleDesktop();
  if (desk.display.empty()) return Fail(Error("控制台会话没有可用的显示"));
  Environment env{{"DISPLAY", desk.display}};
  // Without a named authority file only DISPLAY is set. If the copy fails, the whole environment
  // fails and no lock screen is started.
  if (!desk.xauthority.empty()) {
    Result<std::string> xauth = consoleXAuthority(session, desk.xauthority);
    if (!xauth) return Fail(xauth.error());
    env.emplace_back("XAUTHORITY", *xauth);
  }
  return env;
}

std::vector<ps::Entry> LockScreens(const std::vector<ps::Entry>& all, const std::string& selfExe, pid_t self) {
  const std::string base = files::Base(selfExe);
  std::vector<ps::Entry> out;
  for (const ps::Entry& e : all) {
    // Skips this process, pid 0 and entries whose executable could not be read.
    if (e.pid == self || e.pid == 0 || e.exe.empty()) continue;
    if (!gotext::EqualFoldASCII(files::Base(e.exe), base)) continue;
    // args[0] is the program, and args[1] must be exactly lockscreen: "agent lockscreen" matches,
    // "agent service" does not.
    if (e.args.size() < 2 || e.args[1] != "lockscreen") continue;
    out.push_back(e);
  }
  return out;
}

Deps RealDeps() {
  Deps d;
  d.findUI = []() -> Result<std::vector<ps::Entry>> {
    Result<std::string> exe = platform::process::SelfExe();
    if (!exe) return Fail(exe.error());
    Result<std::vector<ps::Entry>> all = ps::Snapshot();
    if (!all) return Fail(all.error());
    return LockScreens(*all, *exe, ::getpid());
  };
  d.killUI = [](const ps::Entry& e) { return ps::Terminate(e, kKillWait); };
  d.startUI = startInConsole;
  d.go = [](std::string name, std::function<void()> fn) { gosafe::Go(std::move(name), std::move(fn)); };
  return d;
}

Control::Control(ipc::Handler& hub, Deps deps) : hub_(hub), d_(std::move(deps)) {}

void Control::Attach(SendFn send) {
  const std::lock_guard lock(mu_);
  send_ = std::move(send);
}

void Control::OnState(bool locked, const std::string& via, const std::string& message) {
  locked_.store(locked);
  Report(locked, via, message);
}

void Control::Report(bool locked, const std::string& via, const std::string& message) {
  // The sender is copied under the mutex and called outside it, so a slow send never blocks Attach
  // or another report.
  SendFn send;
  {
    const std::lock_guard lock(mu_);
    send = send_;
  }
  // Before the first Attach, reports are dropped without a log.
  if (!send) return;
  json::Object o;
  o["locked"] = locked;
  o["via"] = via;
  o["message"] = message;
  if (Result<void> r = send("lock.state", std::move(o)); !r) logx::Warn("锁屏状态上报失败", "err", r.error());
}

void Control::reportLater(bool locked, std::string via, std::string message) {
  // Captures this, so Control must outlive the task. The send runs off the caller's thread, so a
  // watchdog never waits on the link.
  d_.go("lock.state",
        [this, locked, via = std::move(via), message = std::move(message)] { Report(locked, via, message); });
}

std::vector<ps::Entry> Control::find() {
  Result<std::vector<ps::Entry>> found = d_.findUI();
  // A failed snapshot counts as no lock screen, so ReallyLocked then clears the flag.
  if (!found) {
    logx::Warn("枚举进程失败（锁屏界面探测跳过）", "err", found.error());
    return {};
  }
  return std::move(*found);
}

int Control::UIProcessCount() { return static_cast<int>(find().size()); }

bool Control::KillUIProcesses() {
  bool any = false;
  for (const ps::Entry& e : find()) {
    // Only successful kills count, and the result is true when at least one succeeded.
    if (Result<void> r = d_.killUI(e); r) {
      logx::Info("已结束锁屏界面进程", "pid", static_cast<std::int64_t>(e.pid));
      any = true;
    }
  }
  return any;
}

Result<void> Control::StartUI() {
  Result<pid_t> pid = d_.startUI();
  if (!pid) return Fail(pid.error());
  logx::Info("锁屏界面已启动", "pid", static_cast<std::int64_t>(*pid));
  return {};
}

// Brings the flag back in line with reality: a locked flag with no lock-screen process is cleared
// and reported as selfheal.
bool Control::ReallyLocked() {
  if (!locked_.load()) return false;
  if (UIProcessCount() > 0) return true;
  logx::Warn("锁屏状态残留：界面进程已不在，纠正为未锁");
  locked_.store(false);
  reportLater(false, "selfheal", "锁屏界面已退出，状态已纠正");
  return false;
}

void Control::SetCommand(std::string command) {
  // Any command other than exactly unlock, for example lock:manual, counts as a lock ask.
  unlockAskedLast_.store(command == "unlock");
  hub_.SetCommand(std::move(command));
}

void Control::ForceUnlockWatchdog() {
  (void)d_.clock->SleepFor(kUnlockGrace, {});  // a plain sleep: the watchdog is never cancelled
  if (!unlockAskedLast_.load()) return;        // locked again since
  if (!ReallyLocked()) return;
  KillUIProcesses();
  // If a process survives the kill, the flag stays locked and nothing is restarted.
  if (const int left = UIProcessCount(); left > 0) {
    logx::Warn("解锁兜底：仍有界面进程存活", "left", static_cast<std::int64_t>(left));
    return;
  }
  logx::Warn("锁屏界面无响应，已强制结束进程兜底解锁");
  locked_.store(false);
  reportLater(false, "remote", "锁屏界面无响应，已强制解锁");
  // The lock screen is started again only when the stored config loads and is enabled; otherwise
  // it stays down.
  Result<lock::Config> cfg = d_.loadConfig();
  if (!cfg || !cfg->enabled) return;
  (void)d_.clock->SleepFor(kRestartPause, {});  // likewise
  if (Result<void> r = StartUI(); !r) logx::Warn("强制解锁后补拉锁屏界面失败", "err", r.error());
}

void Control::ForceLockWatchdog() {
  (void)d_.clock->SleepFor(kLockGrace, {});  // a plain sleep: the watchdog is never cancelled
  if (unlockAskedLast_.load()) return;       // unlocked since
  if (ReallyLocked()) return;
  Result<lock::Config> cfg = d_.loadConfig();
  if (!cfg || !cfg->enabled) return;
  // Hung processes are killed first. Either way the command is set before the start, so the new
  // window reads lock:manual.
  if (KillUIProcesses()) {
    logx::Warn("保存即锁：界面进程未响应，已强制重启兜底");
  } else {
    logx::Warn("保存即锁：6 秒内未锁上且没有界面进程，重新拉起");
  }
  // This also clears unlockAskedLast_, so a pending unlock watchdog then ends without acting.
  SetCommand("lock:manual");
  if (Result<void> r = StartUI(); !r) logx::Warn("保存即锁兜底：界面进程未启动", "err", r.error());
}

}  // namespace ov::lockctl
