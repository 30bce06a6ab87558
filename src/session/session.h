// Starting a program in the desktop session of the user at the console, from the service.
// Stateless: may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::session {

// The executable path for a command line: enclosed in double quotes when it holds a blank, a tab or
// a double quote, with no other escaping (a path cannot hold a double quote).
std::string Quote(std::string_view exe);

// One argument for a command line, quoted so that the C runtime reads it back unchanged: "" for an
// empty argument; unchanged without blank, tab, double quote or line feed; otherwise enclosed in double
// quotes, with a backslash before every double quote inside and every run of backslashes before a
// double quote (or before the closing quote) doubled; other backslashes are copied unchanged.
std::string QuoteArg(std::string_view arg);

// Quote(exe), then for each argument a blank and QuoteArg(argument).
std::string CommandLine(std::string_view exe, const std::vector<std::string>& args);

// Starts exe with args as the user logged on at the physical console and returns the process id; the
// process is not waited for. Errors: "当前没有已登录的用户会话（服务器处于未登录状态）" without a console
// session; "无法取得该会话的用户令牌：%w", "转换令牌失败：%w", "启动失败：%w" wrapping the system's error.
Result<std::uint32_t> StartInUserSession(std::string_view exe, const std::vector<std::string>& args);

}  // namespace ov::session
