// Guarded background tasks: a task whose body fails unexpectedly (an exception escapes it) is caught,
// logged with its name and a stack trace, and ends; the process goes on.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace ov::gosafe {

// Starts fn on a new detached thread, named after the task (TaskThreadName), and returns at once. An
// exception that escapes fn is logged as
// ERROR "子任务异常退出（panic 已捕获）" with where (the name), panic (what() of a std::exception, else
// "unknown exception") and stack; the task is not restarted. A normal return logs nothing. The
// function object is destroyed after that entry is written, when the thread ends.
void Go(std::string name, std::function<void()> fn);

// The thread name of a task: a short form for the agent's tasks whose names pass the system's 15
// bytes ("link.watchPassword" runs as "link.watchPwd"), else the name itself, cut to 15 bytes.
std::string TaskThreadName(std::string_view task);

// The text of a caught failure, as a scan pass that catches its own logs it: what() of a
// std::exception when it has any text, else "runtime panic".
std::string PanicText(const std::exception_ptr& failure);

// The calling thread's frames as text, one per line. Called inside a catch handler it shows the frames
// below the handler (the throwing ones are unwound already).
std::string StackText();

}  // namespace ov::gosafe
