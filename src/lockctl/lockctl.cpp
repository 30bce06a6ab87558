#include "lockctl/lockctl.h"

#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/gotext.h"
#include "base/process.h"
#include "gosafe/gosafe.h"
#include "logx/logx.h"
#include "platform/process.h"
#include "platform/terminal.h"

namespace ov::lockctl {

namespace {

using namespace std::chrono_literals;
namespace ps = platform::procsnap;

constexpr auto kUnlockGrace = 4s;
constexpr auto kLockGrace = 6s;
constexpr auto kRestartPause = 2s;
constexpr auto kKillWait = 2000ms;

Result<pid_t> startInConsole() {
  if (platform::terminal::ActiveConsoleSession() == platform::terminal::kNoSession) {
    return Fail(Error("当前没有已登录的用户会话（服务器处于未登录状态）"));
  }
  const platform::terminal::Desktop desk = platform::terminal::ConsoleDesktop();
  if (desk.display.empty()) return Fail(Error("控制台会话没有可用的显示"));
  Result<std::string> exe = platform::process::SelfExe();
  if (!exe) return Fail(exe.error());
  proc::SpawnOptions o;
  o.argv = {*exe, "lockscreen"};
  o.setEnv = {{"DISPLAY", desk.display}};
  if (!desk.xauthority.empty()) o.setEnv.emplace_back("XAUTHORITY", desk.xauthority);
  o.newSession = true;
  o.nullStdio = true;
  Result<pid_t> pid = proc::SpawnDetached(o);
  if (!pid) return Fail(Error::Wrap("启动失败：", pid.error()));
  return *pid;
}

}  // namespace

std::vector<ps::Entry> LockScreens(const std::vector<ps::Entry>& all, const std::string& selfExe, pid_t self) {
  const std::string base = files::Base(selfExe);
  std::vector<ps::Entry> out;
  for (const ps::Entry& e : all) {
    if (e.pid == self || e.pid == 0 || e.exe.empty()) continue;
    if (!gotext::EqualFoldASCII(files::Base(e.exe), base)) continue;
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

void Control::attach(SendFn send) {
  const std::lock_guard lock(mu_);
  send_ = std::move(send);
}

void Control::onState(bool locked, const std::string& via, const std::string& message) {
  locked_.store(locked);
  report(locked, via, message);
}

void Control::report(bool locked, const std::string& via, const std::string& message) {
  SendFn send;
  {
    const std::lock_guard lock(mu_);
    send = send_;
  }
  if (!send) return;
  json::Object o;
  o["locked"] = locked;
  o["via"] = via;
  o["message"] = message;
  if (Result<void> r = send("lock.state", std::move(o)); !r) logx::Warn("锁屏状态上报失败", "err", r.error());
}

void Control::reportLater(bool locked, std::string via, std::string message) {
  d_.go("lock.state", [this, locked, via = std::move(via), message = std::move(message)] { report(locked, via, message); });
}

std::vector<ps::Entry> Control::find() {
  Result<std::vector<ps::Entry>> found = d_.findUI();
  if (!found) {
    logx::Warn("枚举进程失败（锁屏界面探测跳过）", "err", found.error());
    return {};
  }
  return std::move(*found);
}

int Control::uiProcessCount() { return static_cast<int>(find().size()); }

bool Control::killUIProcesses() {
  bool any = false;
  for (const ps::Entry& e : find()) {
    if (Result<void> r = d_.killUI(e); r) {
      logx::Info("已结束锁屏界面进程", "pid", static_cast<std::int64_t>(e.pid));
      any = true;
    }
  }
  return any;
}

Result<void> Control::startUI() {
  Result<pid_t> pid = d_.startUI();
  if (!pid) return Fail(pid.error());
  logx::Info("锁屏界面已启动", "pid", static_cast<std::int64_t>(*pid));
  return {};
}

bool Control::reallyLocked() {
  if (!locked_.load()) return false;
  if (uiProcessCount() > 0) return true;
  logx::Warn("锁屏状态残留：界面进程已不在，纠正为未锁");
  locked_.store(false);
  reportLater(false, "selfheal", "锁屏界面已退出，状态已纠正");
  return false;
}

void Control::setCommand(std::string command) {
  unlockAskedLast_.store(command == "unlock");
  hub_.SetCommand(std::move(command));
}

void Control::forceUnlockWatchdog() {
  (void)d_.clock->SleepFor(kUnlockGrace, {});  // a plain sleep: the watchdog is never cancelled
  if (!unlockAskedLast_.load()) return;  // locked again since
  if (!reallyLocked()) return;
  killUIProcesses();
  if (const int left = uiProcessCount(); left > 0) {
    logx::Warn("解锁兜底：仍有界面进程存活", "left", static_cast<std::int64_t>(left));
    return;
  }
  logx::Warn("锁屏界面无响应，已强制结束进程兜底解锁");
  locked_.store(false);
  reportLater(false, "remote", "锁屏界面无响应，已强制解锁");
  Result<lock::Config> cfg = d_.loadConfig();
  if (!cfg || !cfg->enabled) return;
  (void)d_.clock->SleepFor(kRestartPause, {});  // likewise
  if (Result<void> r = startUI(); !r) logx::Warn("强制解锁后补拉锁屏界面失败", "err", r.error());
}

void Control::forceLockWatchdog() {
  (void)d_.clock->SleepFor(kLockGrace, {});  // a plain sleep: the watchdog is never cancelled
  if (unlockAskedLast_.load()) return;  // unlocked since
  if (reallyLocked()) return;
  Result<lock::Config> cfg = d_.loadConfig();
  if (!cfg || !cfg->enabled) return;
  if (killUIProcesses()) {
    logx::Warn("保存即锁：界面进程未响应，已强制重启兜底");
  } else {
    logx::Warn("保存即锁：6 秒内未锁上且没有界面进程，重新拉起");
  }
  setCommand("lock:manual");
  if (Result<void> r = startUI(); !r) logx::Warn("保存即锁兜底：界面进程未启动", "err", r.error());
}

}  // namespace ov::lockctl
