// The agent's service OvAgent as the service control manager sees it: its state as the operator reads
// it, whether this process runs as that service, and the path of the running executable.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/services.h"

namespace ov::winsvc {

inline constexpr std::string_view kServiceName = "OvAgent";

// The operator's text of a service state: "已停止", "正在启动", "正在停止", "运行中", "已暂停", and
// "未知" for the states in between (continue pending, pause pending).
std::string StateText(platform::services::State state);

// The state of OvAgent as text; "未安装" when it is not registered. Fails when the query fails.
Result<std::string> State();

// Whether this process was started as the service OvAgent.
Result<bool> IsService();

// Absolute path of the running executable.
Result<std::string> SelfExe();

}  // namespace ov::winsvc
