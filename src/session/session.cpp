/*
 * Builds a command line from an executable path and its arguments, then starts it as the user
 * logged on at the console. Quote and QuoteArg produce the pieces that CommandLine joins with
 * single blanks. StartInUserSession goes through the console session, that session's user token, a
 * primary duplicate of the token and then process creation. It stops at the first failing step
 * with a wrapped error.
 */
#include "session/session.h"

#include "platform/terminal.h"

namespace ov::session {

namespace terminal = ov::platform::terminal;

std::string Quote(std::string_view exe) {
  if (exe.find_first_of(" \t\"") == std::string_view::npos) return std::string(exe);
  std::string out;
  out.reserve(exe.size() + 2);
  out += '"';
  out += exe;
  out += '"';
  return out;
}

std::string QuoteArg(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  if (arg.find_first_of(" \t\"\n") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The run before the closing quote is doubled so that the quote stays a closing one.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string CommandLine(std::string_view exe, const std::vector<std::string>& args) {
  std::string line = Quote(exe);
  for (const std::string& arg : args) {
    line += ' ';
    line += QuoteArg(arg);
  }
  return line;
}

Result<std::uint32_t> StartInUserSession(std::string_view exe, const std::vector<std::string>& args) {
  const std::uint32_t session = terminal::ActiveConsoleSession();
  if (session == terminal::kNoSession) return Fail("当前没有已登录的用户会话（服务器处于未登录状态）");

  Result<terminal::Token> userToken = terminal::QueryUserToken(session);
  if (!userToken) return FailWrap("无法取得该会话的用户令牌：", userToken.error());

  Result<terminal::Token> primary = terminal::DuplicatePrimaryToken(*userToken);
  if (!primary) return FailWrap("转换令牌失败：", primary.error());

  Result<std::uint32_t> pid = terminal::CreateProcessAsUser(*primary, CommandLine(exe, args));
  if (!pid) return FailWrap("启动失败：", pid.error());
  // Both tokens are released when they go out of scope, on every path.
  return *pid;
}

}  // namespace ov::session
