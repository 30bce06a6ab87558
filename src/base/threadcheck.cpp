// The failure of a thread-rule check: the one line that says what failed and where, then the abort
// that leaves a core dump with the failing thread's stack.
#include "base/threadcheck.h"

#include <cstdio>
#include <cstdlib>

namespace ov::threadcheck {

void Failed(const char* condition, const char* file, int line) noexcept {
  std::fprintf(stderr, "check failed: %s at %s:%d\n", condition, file, line);
  std::fflush(stderr);
  std::abort();
}

}  // namespace ov::threadcheck
