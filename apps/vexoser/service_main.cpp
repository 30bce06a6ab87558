
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include "base/buildinfo.h"
#include "gosafe/gosafe.h"
#include "housekeeping/housekeeping.h"
#include "logx/logx.h"
#include "vexoser/service_host.h"
#include "vexoser/wiring.h"
#include "winsvc/winsvc.h"

namespace ov::cli {

namespace {

Error loggedPanic(std::string_view what) {
  logx::Error("服务主循环 panic", "panic", what, "stack", gosafe::StackText());
  return Error("panic: " + std::string(what));
}

// The service's body: the main loop, its end logged, an escaped exception caught. It owns what it
// uses, since it may outlive ServiceMain by the moments before the process ends.
winsvc::Body serviceBody(MainLoop loop, std::shared_ptr<const identity::Identity> id) {
  return [loop = std::move(loop), id = std::move(id)](const Context& ctx) -> Result<void> {
    Result<void> ended;
    try {
      ended = loop(ctx, *id);
    } catch (const std::exception& e) {
      return Fail(loggedPanic(e.what()));
    } catch (...) {
      return Fail(loggedPanic("unknown exception"));
    }
    if (!ended) logx::Error("服务主循环退出", "err", ended.error());
    return ended;
  };
}

}  // namespace

MainLoop DefaultMainLoop() {
  return [](const Context& ctx, const identity::Identity& id) { return RunAgent(ctx, id); };
}

int ServiceMain() { return ServiceMain(DefaultMainLoop()); }

int ServiceMain(const MainLoop& loop) {
  logx::Init(false);
  housekeeping::SetupLogSecret();
  Result<identity::Identity> id = identity::Load();
  if (!id) {
    logx::Error("服务启动失败：无有效身份", "err", id.error());
    logx::Close();
    return 1;
  }
  const std::string uid = id->record.agentUid;
  // An error while creating the mutex does not stop the start. The handle stays open until the
  // process ends: the caller ends it as soon as this function returns.
  Result<winsvc::Mutex> instance = winsvc::AcquireMutex();
  if (instance && instance->existed) {
    logx::Warn("检测到已有实例在运行，本实例退出", "agent_uid", uid);
    logx::Close();
    return 0;
  }
  logx::Info("服务启动", "agent_uid", uid, "version", build::LongVersion());

  auto shared = std::make_shared<const identity::Identity>(std::move(*id));
  Result<void> ran = winsvc::Run(winsvc::kServiceName, serviceBody(loop, std::move(shared)));
  if (!ran) {
    logx::Error("服务异常退出", "err", ran.error());
    return 1;
  }
  logx::Close();
  return 0;
}

}  // namespace ov::cli
