// Unexpected failures: an exception that escapes work whose caller cannot hand it on (a worker
// thread's body, a task of an executor) is reported here instead of being dropped. The program sets
// the reporter once at start (the agent: a warning in its log); until then, and in programs that set
// none, the report is one line on standard error.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace ov {

// where: the work that failed ("collect.netinfo"); what: the failure's text.
using UnexpectedReporter = void (*)(std::string_view where, std::string_view what) noexcept;

// Sets the process's reporter; nullptr restores the default. Any thread may call it, but it is meant
// to be set once, before the work it reports on starts.
void SetUnexpectedReporter(UnexpectedReporter reporter) noexcept;

// Reports a caught failure: the text of a std::exception (what()), else "unknown exception". Any
// thread; it never throws.
void ReportUnexpected(std::string_view where, const std::exception_ptr& failure) noexcept;

// The text ReportUnexpected gives for a failure.
std::string UnexpectedText(const std::exception_ptr& failure);

}  // namespace ov
