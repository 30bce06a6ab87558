/*
 * Runs named background tasks on detached threads and catches any exception that escapes the body.
 * Go keeps a copy of the name for its own failure log and moves the name and function into the
 * thread's lambda. runGuarded names the thread through TaskThreadName, then calls the body, and
 * passes any caught exception to logPanic, which adds StackText's trace. PanicText and StackText
 * are exported for callers that catch failures themselves.
 */
#include "gosafe/gosafe.h"

#include <execinfo.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/threadname.h"
#include "logx/logx.h"

namespace ov::gosafe {

namespace {

constexpr std::string_view kPanicMessage = "子任务异常退出（panic 已捕获）";
constexpr int kMaxFrames = 64;

// The agent's tasks whose names are longer than a thread name holds, and the names their threads get.
constexpr std::pair<std::string_view, std::string_view> kShortNames[] = {
    {"link.watchPassword", "link.watchPwd"},
    {"diskless.Refresh", "diskless.scan"},
    {"forceLockWatchdog", "lockWatchdog"},
    {"forceUnlockWatchdog", "unlockWatchdog"},
    {"handleClientPower", "clientPower"},
    {"clientpkg.download", "pkg.download"},
    {"clientpkg.deployTip", "pkg.deployTip"},
    {"clientpkg.fetchTaskFile", "pkg.fetchFile"},
    {"clientpkg.reconcileTaskFiles", "pkg.reconcile"},
};

void logPanic(const std::string& name, std::string_view what) {
  logx::Error(kPanicMessage, "where", name, "panic", what, "stack", StackText());
}

// noexcept, with the catch-all below, keeps exceptions that do not derive from std::exception from
// reaching the thread boundary, where they would end the process.
void runGuarded(const std::string& name, const std::function<void()>& fn) noexcept {
  SetThreadName(TaskThreadName(name));
  try {
    fn();
  } catch (const std::exception& e) {
    logPanic(name, e.what());
  } catch (...) {
    logPanic(name, "unknown exception");
  }
}

}  // namespace

// Only exact matches take a short form. A longer name such as "link.watchPassword.x" goes to
// ThreadNameOf unchanged.
std::string TaskThreadName(std::string_view task) {
  for (const auto& [name, shortName] : kShortNames) {
    if (task == name) return std::string(shortName);
  }
  return ThreadNameOf(task);
}

std::string PanicText(const std::exception_ptr& failure) {
  try {
    // failure must be non-null, since rethrowing a null exception_ptr is undefined.
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    // An empty what() falls through to the fallback text, as does any exception that is not a
    // std::exception.
    if (e.what()[0] != '\0') return e.what();
  } catch (...) {
  }
  return "runtime panic";
}

std::string StackText() {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  // backtrace_symbols returns one malloc'd block holding both the pointer array and the strings,
  // so a single std::free releases everything. When that allocation fails, the result is an empty
  // trace.
  std::unique_ptr<char*, decltype(&std::free)> symbols(::backtrace_symbols(frames, count), &std::free);
  if (!symbols) return {};
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += '\n';
    text += symbols.get()[i];
  }
  return text;
}

void Go(std::string name, std::function<void()> fn) {
  // name is moved into the lambda, so this copy is what the error log uses when the thread cannot
  // be created.
  const std::string where = name;
  try {
    // The lambda owns name and fn; the thread destroys it after runGuarded returned.
    std::thread([name = std::move(name), fn = std::move(fn)] { runGuarded(name, fn); }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws system_error when no thread can start. The task then never runs, and fn
    // is destroyed here.
    logx::Error("子任务启动失败", "where", where, "err", e.what());
  }
}

}  // namespace ov::gosafe
