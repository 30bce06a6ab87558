#include "platform/process.h"

#include <unistd.h>

#include <cerrno>

namespace ov::platform::process {

Result<std::string> SelfExe() {
  constexpr const char* kLink = "/proc/self/exe";
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = readlink(kLink, buf.data(), buf.size());
    if (n < 0) return Fail(SysError("readlink", kLink, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  // A replaced executable shows as "<path> (deleted)"; the path is what callers want.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

}  // namespace ov::platform::process
