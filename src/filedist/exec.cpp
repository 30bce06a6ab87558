// Running the program of an unzip_run send: first in the console user's session, else as a child of
// the service with a time-out and its output captured.
#include <sys/wait.h>

#include "base/files.h"
#include "base/gotext.h"
#include "filedist/internal.h"
#include "platform/cmdexe.h"
#include "platform/drives.h"
#include "session/session.h"

namespace ov::filedist::detail {

namespace {

// Enough of the output to trim its end and keep the last kOutputLimit bytes.
constexpr std::size_t kCaptured = 64 * 1024;

std::string interpreterPath(const Deps& deps) {
  if (deps.interpreter) return deps.interpreter();
  return platform::cmdexe::InterpreterPath();
}

// The extension from the last "." of the last element, in lower case.
std::string extensionOf(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return gotext::ToLowerASCII(path.substr(i - 1));
  }
  return {};
}

}  // namespace

std::string TruncateOutput(std::string_view output, bool cut) {
  const std::string_view trimmed = gotext::TrimSpaceView(output);
  if (!cut && trimmed.size() <= kOutputLimit) return std::string(trimmed);
  const std::size_t keep = std::min(trimmed.size(), kOutputLimit);
  return "...(已省略开头部分)\n" + std::string(trimmed.substr(trimmed.size() - keep));
}

ExecOutcome RunExec(const Deps& deps, const std::string& program) {
  ExecOutcome out;
  auto started =
      deps.startInUserSession ? deps.startInUserSession(program, {}) : session::StartInUserSession(program, {});
  if (started) {
    // Not waited for: the program belongs to the user's session.
    out.exitCode = -1;
    out.output = "已在用户会话中启动，进程 PID " + std::to_string(*started);
    out.via = "user_session";
    return out;
  }

  // No window to hide here: the child has no console, its input is /dev/null and its output ours.
  proc::RunOptions ro;
  const std::string ext = extensionOf(program);
  if (ext == ".bat" || ext == ".cmd") {
    out.via = "cmd";
    ro.argv = {interpreterPath(deps), "/c", platform::drives::HostPath(program)};
  } else {
    out.via = "child";
    ro.argv = {platform::drives::HostPath(program)};
    ro.workDir = platform::drives::HostPath(files::Dir(program));
  }
  ro.timeout = deps.execTimeout;
  ro.keepOutput = kCaptured;

  auto ran = deps.runChild ? deps.runChild(ro) : proc::Run(ro);
  if (!ran) {
    out.exitCode = 1;
    out.err = Error::Wrap("执行程序失败：", ran.error());
    return out;
  }
  out.output = TruncateOutput(ran->output, ran->outputCut);
  if (ran->timedOut) {
    out.exitCode = 1;
    out.err = Error("执行超过 " + gotext::FormatDuration(deps.execTimeout) + " 仍未结束，已中止", ErrKind::Timeout);
    return out;
  }
  if (!ran->status) {
    out.exitCode = 1;
    out.err = Error::Wrap("执行程序失败：", Error("程序没有启动"));
    return out;
  }
  const int status = *ran->status;
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return out;
  out.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  out.err = Error::Wrap("执行程序失败：", Error(gotext::ExitStatusText(status)));
  return out;
}

}  // namespace ov::filedist::detail
