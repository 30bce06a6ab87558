/*
 * Installs, starts, stops, removes and queries the agent's Windows service through
 * platform::services, and runs the agent as that service. Each management call connects to the
 * service manager first and opens the service by kServiceName before acting. Run hands the
 * dispatcher a Handler: the manager delivers controls through OnControl, which queues them in the
 * Shared block, while Execute starts the body on its own thread and then waits on the same
 * condition variable for either a queued control or the body's result. The Shared block is held by
 * shared_ptr, so the detached body thread can finish after the handler is gone.
 */
#include "winsvc/winsvc.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>

#include "base/threadcheck.h"
#include "base/threadname.h"
#include "platform/elevation.h"
#include "platform/process.h"

namespace ov::winsvc {

namespace svc = platform::services;

namespace {

// Stop polls the state every 300 ms and gives up after 10 s, so it makes about 34 queries at most.
constexpr std::chrono::milliseconds kStopPoll{300};
constexpr std::chrono::seconds kStopLimit{10};

// An unquoted path with a space would be split by the service manager at the first space, so such
// a path must be quoted.
bool needsQuotes(std::string_view path) { return path.find_first_of(" \t\"") != std::string_view::npos; }

// The state of OvAgent; nullopt when it is not registered.
Result<std::optional<svc::State>> query() { return svc::Query(kServiceName); }

// A failed query counts as not stopped.
bool isStopped(const Result<std::optional<svc::State>>& state) {
  // A registration deleted meanwhile has nothing running any more either.
  return state && (!*state || **state == svc::State::Stopped);
}

}  // namespace

const Error& ErrAlreadyInstalled() {
  // A single shared sentinel, so callers can recognise the already-installed case by its identity
  // or its Exists kind.
  static const Error err = Error::Sentinel("服务已安装", ErrKind::Exists);
  return err;
}

std::string StateText(svc::State state) {
  switch (state) {
    case svc::State::Stopped:
      return "已停止";
    case svc::State::StartPending:
      return "正在启动";
    case svc::State::StopPending:
      return "正在停止";
    case svc::State::Running:
      return "运行中";
    case svc::State::Paused:
      return "已暂停";
    case svc::State::ContinuePending:
    case svc::State::PausePending:
      // The pause transition states fall through to the unknown text.
      break;
  }
  return "未知";
}

std::string ServiceCommandLine(std::string_view exePath) {
  // For example, "C:\Program Files\ov\agent.exe" becomes "\"C:\Program Files\ov\agent.exe\" run",
  // while a path without spaces stays bare.
  std::string line = needsQuotes(exePath) ? "\"" + std::string(exePath) + "\"" : std::string(exePath);
  return line + " run";
}

Result<void> Install(std::string_view exePath) {
  // Connecting fails without administrator rights, which is why the message carries that hint.
  if (auto c = svc::Connect(); !c) return FailWrap("无法连接服务管理器（需要管理员权限）：", c.error());
  // If the open succeeds the name is already taken, and nothing is changed.
  if (svc::Open(kServiceName)) return Fail(ErrAlreadyInstalled());
  svc::Config config;
  config.displayName = std::string(kDisplayName);
  config.description = std::string(kDescription);
  config.commandLine = ServiceCommandLine(exePath);
  // The service starts automatically but is delayed after boot, and the manager does not escalate
  // its start failures.
  config.startType = svc::StartType::Auto;
  config.delayedAutoStart = true;
  config.errorControl = svc::ErrorControl::Ignore;
  if (auto created = svc::Create(kServiceName, config); !created) {
    return FailWrap("创建服务失败：", created.error());
  }
  svc::Recovery recovery;
  // The service restarts after 5, 10 and 60 s on successive failures, and the failure count resets
  // after a day (86400 s). failureActionsOnNonCrash extends this to stops with an error code, not
  // only crashes.
  recovery.restartDelays = {std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(60)};
  recovery.resetPeriod = std::chrono::seconds(86400);
  recovery.failureActionsOnNonCrash = true;
  // The service works without them; a failure here is not worth failing the installation.
  (void)svc::SetRecovery(kServiceName, recovery);
  return {};
}

Result<void> Start() {
  if (auto c = svc::Connect(); !c) return Fail(c.error());
  if (auto opened = svc::Open(kServiceName); !opened) return FailWrap("服务未安装：", opened.error());
  Result<std::optional<svc::State>> state = query();
  // A running service counts as success. A failed query falls through and leaves svc::Start to
  // report.
  if (state && *state && **state == svc::State::Running) return {};
  return svc::Start(kServiceName);
}

Result<void> Stop() { return Stop(Clock::Real()); }

Result<void> Stop(Clock& clock) {
  if (auto c = svc::Connect(); !c) return Fail(c.error());
  if (auto opened = svc::Open(kServiceName); !opened) return FailWrap("服务未安装：", opened.error());
  // The timeout is measured on the steady clock from just before the stop request.
  const Clock::SteadyTime requested = clock.Steady();
  Result<svc::Status> sent = svc::Control(kServiceName, svc::Cmd::Stop);
  if (!sent) {
    // The control can fail because the service is already stopped or gone, and that still counts
    // as success.
    if (isStopped(query())) return {};
    return Fail(sent.error());
  }
  for (;;) {
    Result<std::optional<svc::State>> state = query();
    if (!state) return Fail(state.error());
    if (isStopped(state)) return {};
    // The deadline is checked after each query, so a stop seen right at the deadline still
    // succeeds.
    if (clock.Steady() - requested >= kStopLimit) return Fail("停止服务超时");
    clock.SleepFor(kStopPoll, {});
  }
}

Result<void> Uninstall() { return Uninstall(Clock::Real()); }

Result<void> Uninstall(Clock& clock) {
  (void)Stop(clock);  // a service that is not running is removed all the same
  if (auto c = svc::Connect(); !c) return Fail(c.error());
  if (auto opened = svc::Open(kServiceName); !opened) {
    // A service that does not exist is already uninstalled, so repeated calls succeed.
    if (opened.error().SysCode() == svc::kErrServiceDoesNotExist) return {};
    return Fail(opened.error());
  }
  if (auto deleted = svc::Delete(kServiceName); !deleted) return FailWrap("删除服务失败：", deleted.error());
  return {};
}

Result<std::string> State() {
  if (auto c = svc::Connect(); !c) return Fail(c.error());
  Result<std::optional<svc::State>> state = query();
  if (!state) return Fail(state.error());
  // An unregistered service is reported as a state text, not an error.
  if (!*state) return std::string("未安装");
  return StateText(**state);
}

Result<Mutex> AcquireMutex() {
  Result<platform::mutex::Handle> handle = platform::mutex::Create(kMutexName);
  if (!handle) return Fail(handle.error());
  Mutex m;
  // existed tells the caller that another process had already created the named mutex. The handle
  // is kept either way.
  m.existed = handle->Existed();
  m.handle = std::move(*handle);
  return m;
}

bool IsElevated() { return platform::elevation::IsElevated(); }

bool CanManageServices() { return platform::elevation::CanManageServices(); }

Result<bool> IsService() {
  const std::optional<std::string> name = svc::ServiceNameOfThisProcess();
  // Only a process that the manager runs under exactly this service name counts; this call never
  // returns an error.
  return name.has_value() && *name == kServiceName;
}

Result<std::string> SelfExe() { return platform::process::SelfExe(); }

// ---- The handler ---------------------------------------------------------------------------------

// What the handler shares with the body's thread and with the deliverers of controls; it outlives the
// handler when the body does.
struct Handler::Shared {
  ov::Mutex mu;
  std::condition_variable_any cv;
  std::deque<svc::Cmd> controls OV_GUARDED_BY(mu);
  std::optional<Result<void>> bodyResult OV_GUARDED_BY(mu);  // the channel with room for one value
  // Serves as a one-shot signal: the stop wait in Execute ends early once the body thread requests
  // it.
  std::stop_source bodyEnded;
};

namespace {

// Turns any exception from the body into an error, so none escapes the detached thread and ends
// the process.
Result<void> runGuarded(const Body& body, const Context& ctx) {
  try {
    return body(ctx);
  } catch (const std::exception& e) {
    return Fail(std::string("panic: ") + e.what());
  } catch (...) {
    return Fail("panic: unknown exception");
  }
}

}  // namespace

Handler::Handler(Body body, Clock& clock)
    : body_(std::move(body)), clock_(clock), shared_(std::make_shared<Shared>()) {}

Handler::~Handler() = default;

void Handler::OnControl(svc::Cmd control) {
  {
    std::lock_guard lock(shared_->mu);
    shared_->controls.push_back(control);
  }
  shared_->cv.notify_all();
}

std::uint32_t Handler::Execute(svc::StatusReporter& reporter) {
  // The manager has nobody to tell of a failed status report.
  (void)reporter.SetStatus(svc::Status{svc::State::StartPending, false, false, 0});
  std::stop_source cancel;
  const Context ctx(cancel.get_token());
  try {
    // The thread holds its own copies of shared_, body and ctx, so it needs nothing from the
    // handler once detached.
    std::thread([shared = shared_, body = body_, ctx] {
      SetThreadName("svc.body");
      Result<void> result = runGuarded(body, ctx);
      {
        std::lock_guard lock(shared->mu);
        // Only the first result is kept.
        if (!shared->bodyResult) shared->bodyResult = std::move(result);
      }
      shared->cv.notify_all();
      // Signalled after the result is stored, so a stop waiting in Execute ends once the body is
      // done.
      shared->bodyEnded.request_stop();
    }).detach();
  } catch (const std::system_error&) {
    // The manager has nobody to tell of a failed status report.
    (void)reporter.SetStatus(svc::Status{svc::State::Stopped, false, false, 1});
    return 1;
  }
  // Reports running and accepting stop and shutdown; the same status answers Interrogate.
  const svc::Status running{svc::State::Running, true, true, 0};
  (void)reporter.SetStatus(running);  // the manager has nobody to tell of a failed status report

  for (;;) {
    std::unique_lock lock(shared_->mu);
    shared_->cv.wait(lock, [&] { return !shared_->controls.empty() || shared_->bodyResult.has_value(); });
    // Queued controls are served before a finished body, so a stop that arrived first still goes
    // through the stop path.
    if (shared_->controls.empty()) {
      // The body returned without a stop request: the exit code is 0 for success and 1 for an
      // error.
      const std::uint32_t code = shared_->bodyResult->has_value() ? 0 : 1;
      lock.unlock();
      // The manager has nobody to tell of a failed status report.
      (void)reporter.SetStatus(svc::Status{svc::State::Stopped, false, false, code});
      return code;
    }
    const svc::Cmd control = shared_->controls.front();
    shared_->controls.pop_front();
    lock.unlock();
    switch (control) {
      case svc::Cmd::Stop:
      case svc::Cmd::Shutdown:
        // The manager has nobody to tell of a failed status report.
        (void)reporter.SetStatus(svc::Status{svc::State::StopPending, false, false, 0});
        cancel.request_stop();
        // Waits at most 5 s for the body to honour the cancellation, then reports stopped with
        // code 0 whatever the body has done.
        clock_.SleepFor(std::chrono::seconds(5), shared_->bodyEnded.get_token());
        // The manager has nobody to tell of a failed status report.
        (void)reporter.SetStatus(svc::Status{svc::State::Stopped, false, false, 0});
        return 0;
      case svc::Cmd::Interrogate:
        (void)reporter.SetStatus(running);  // the manager has nobody to tell of a failed status report
        break;
      // Pause and continue are ignored, and the loop waits for the next control.
      case svc::Cmd::Pause:
      case svc::Cmd::Continue:
        break;
    }
  }
}

Result<void> Run(std::string_view name, Body body) {
  // The handler lives on this frame for the dispatcher's whole run. Both lambdas capture it by
  // reference, and the exit code from Execute is dropped.
  Handler handler(std::move(body), Clock::Real());
  return svc::RunDispatcher(
      name, [&handler](svc::Cmd control) { handler.OnControl(control); },
      [&handler](svc::StatusReporter& reporter) { handler.Execute(reporter); });
}

}  // namespace ov::winsvc
