// The agent's service OvAgent and the machine facts around it: registration with the service control
// manager (install, start, stop, uninstall, state), the service host that turns control requests into
// the cancellation of the service's body, the hardening of the data directory, the single-instance
// mutex, elevation, and whether this process runs as the service.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "platform/mutex.h"
#include "platform/services.h"

namespace ov::winsvc {

inline constexpr std::string_view kServiceName = "OvAgent";
inline constexpr std::string_view kDisplayName = "朗月网吧服务器端";
inline constexpr std::string_view kDescription =
    "采集服务器硬件与运行状态并上报运维中心，执行锁屏等运维任务。仅出站连接，不监听任何端口。";
inline constexpr std::string_view kMutexName = "Global\\Langyue-ov-agent";

// The error of Install when OvAgent exists already: "服务已安装" (callers treat it as success).
const Error& ErrAlreadyInstalled();

// The operator's text of a service state: "已停止", "正在启动", "正在停止", "运行中", "已暂停", and
// "未知" for the states in between (continue pending, pause pending).
std::string StateText(platform::services::State state);

// The command line registered for the executable: the path, in double quotes when it holds a blank, a
// tab or a double quote, then " run".
std::string ServiceCommandLine(std::string_view exePath);

// Registers OvAgent for the executable: automatic start with delay, error control ignore, LocalSystem,
// then the recovery actions (restart after 5 s, 10 s, 60 s; count reset after 86,400 s) and the
// failure-actions flag, whose failures are ignored. Errors: "无法连接服务管理器（需要管理员权限）：%w",
// ErrAlreadyInstalled() (nothing changed), "创建服务失败：%w".
Result<void> Install(std::string_view exePath);
// Starts OvAgent unless it runs. Errors: the manager's connection error unchanged, "服务未安装：%w",
// the start request's error.
Result<void> Start();
// Asks OvAgent to stop and waits for it (state polled every 300 ms, at most 10 s): "服务未安装：%w",
// the control's error when the service is not stopped, "停止服务超时".
Result<void> Stop();
Result<void> Stop(Clock& clock);
// Stops OvAgent (result ignored) and deletes it; a service that does not exist is success. Errors: the
// connection error, the opening error, "删除服务失败：%w".
Result<void> Uninstall();
Result<void> Uninstall(Clock& clock);

// The state of OvAgent as text; "未安装" when it is not registered. Fails when the query fails.
Result<std::string> State();

// The access control of the data directory, in place of the two runs of icacls (/reset over the tree,
// then SYSTEM and Administrators full control only, inheritance removed): every entry of the tree is
// given to the effective user (and group 0), and group and other lose all access; links are never
// followed (a link itself is left alone). The first pass's failures are ignored; the second pass's
// failure is the error.
Result<void> HardenDir(std::string_view dir);

// The single-instance mutex "Global\Langyue-ov-agent", held while the handle lives.
struct Mutex {
  platform::mutex::Handle handle;
  bool existed = false;  // another process holds it: this instance should end
};
// Creates or opens the single-instance mutex; an existing one still gives a handle (existed = true).
Result<Mutex> AcquireMutex();

// Whether the process token is elevated.
bool IsElevated();
// Whether the service control manager can be opened with the right to create services.
bool CanManageServices();

// Whether this process was started as the service OvAgent.
Result<bool> IsService();

// Absolute path of the running executable.
Result<std::string> SelfExe();

// The service's body: runs until the context is cancelled (or fails).
using Body = std::function<Result<void>(const Context&)>;

// Runs the service dispatcher for name with a Handler holding body; returns when the service has
// stopped. Fails when the dispatcher cannot connect to the manager.
Result<void> Run(std::string_view name, Body body);

// The handler of the service's control requests (Execute), apart from the dispatcher so that it can
// be driven directly:
//   report start pending (no controls accepted); start the body on a thread of its own with a
//   cancellable context, its result handed over a channel with room for one value; report running
//   (stop and shutdown accepted); then wait for a control or the body's end:
//   - Stop, Shutdown: report stop pending, cancel the context, wait for the body's end or 5 s on the
//     clock, whichever comes first, report stopped with exit code 0;
//   - Interrogate: report the current status again; other controls: ignored;
//   - the body ended by itself: stopped with exit code 1 when it failed (an exception that escaped it
//     counts as the failure "panic: <what>"), else 0.
// A body that outlives Execute keeps its thread; its late result is dropped.
//
// Threads: Execute runs on the dispatcher's thread and starts the body on a thread of its own; the
// clock must outlive Execute (the body's thread holds only the state it shares with the handler).
class Handler {
 public:
  Handler(Body body, Clock& clock);
  ~Handler();
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;

  // Delivers a control request; any thread, any time (also before Execute or after it returned).
  void OnControl(platform::services::Cmd control);
  // Runs the service until it stops; returns the exit code it reported with Stopped.
  std::uint32_t Execute(platform::services::StatusReporter& reporter);

 private:
  struct Shared;
  Body body_;
  Clock& clock_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace ov::winsvc
