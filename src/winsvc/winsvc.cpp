#include "winsvc/winsvc.h"

#include <cstdlib>

#include "platform/process.h"

namespace ov::winsvc {

namespace svc = platform::services;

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
      break;
  }
  return "未知";
}

Result<std::string> State() {
  Result<std::optional<svc::State>> state = svc::Query(kServiceName);
  if (!state) return Fail(state.error());
  if (!*state) return std::string("未安装");
  return StateText(**state);
}

Result<bool> IsService() {
  std::string env(svc::kServiceNameEnv);
  const char* name = std::getenv(env.c_str());
  return name != nullptr && std::string_view(name) == kServiceName;
}

Result<std::string> SelfExe() { return platform::process::SelfExe(); }

}  // namespace ov::winsvc
