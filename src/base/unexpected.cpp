// The process's reporter of unexpected failures: one atomic function pointer, never destroyed, so
// that a detached thread may report while the process exits.
#include "base/unexpected.h"

#include <atomic>
#include <cstdio>

namespace ov {

namespace {

void reportToStderr(std::string_view where, std::string_view what) noexcept {
  std::fprintf(stderr, "unexpected failure in %.*s: %.*s\n", static_cast<int>(where.size()), where.data(),
               static_cast<int>(what.size()), what.data());
}

std::atomic<UnexpectedReporter> reporter{reportToStderr};

}  // namespace

void SetUnexpectedReporter(UnexpectedReporter r) noexcept { reporter.store(r ? r : reportToStderr); }

std::string UnexpectedText(const std::exception_ptr& failure) {
  if (!failure) return "unknown exception";
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void ReportUnexpected(std::string_view where, const std::exception_ptr& failure) noexcept {
  try {
    const std::string what = UnexpectedText(failure);
    reporter.load()(where, what);
  } catch (...) {
    reporter.load()(where, "unknown exception");  // no memory for the text: the report still goes out
  }
}

}  // namespace ov
