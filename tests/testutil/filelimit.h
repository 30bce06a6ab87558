// A disk that runs out of room, for the tests of appends and replacements: the file-size limit of a
// child process. A write that would grow a file past the limit writes what still fits and the next
// one fails with EFBIG ("file too large"), as a full disk takes part of a write and then fails.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace ov::testutil {

// Runs body in a forked child in which no file grows past limit bytes (SIGXFSZ ignored, so a write
// fails instead of ending the child). body may lift the limit again (LiftFileSizeLimit) to show what
// happens once there is room again. Returns body's result as the child's exit code, or -1 when the
// child did not exit normally or the limit could not be set. The child ends with _exit, so nothing of
// the test's own clean-up runs in it.
inline int RunWithFileSizeLimit(rlim_t limit, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit fsize{};
    if (::getrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(255);
    fsize.rlim_cur = limit;  // the hard limit stays, so the soft one can be raised again
    if (::setrlimit(RLIMIT_FSIZE, &fsize) != 0) ::_exit(255);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

// In the child of RunWithFileSizeLimit: files may grow again as far as the hard limit allows.
inline bool LiftFileSizeLimit() {
  rlimit fsize{};
  if (::getrlimit(RLIMIT_FSIZE, &fsize) != 0) return false;
  fsize.rlim_cur = fsize.rlim_max;
  return ::setrlimit(RLIMIT_FSIZE, &fsize) == 0;
}

}  // namespace ov::testutil
