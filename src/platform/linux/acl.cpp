#include "platform/acl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.h"

namespace ov::platform::acl {

Result<void> ResetFile(std::string_view path) {
  std::string p(path);
  // O_NOFOLLOW: a link planted in place of the file is refused, not followed; O_NONBLOCK keeps a FIFO
  // from blocking the open.
  files::Fd fd(open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return Fail(SysError("open", p, errno));
  if (fchown(fd.Get(), geteuid(), getegid()) != 0) return Fail(SysError("chown", p, errno));
  if (fchmod(fd.Get(), 0640) != 0) return Fail(SysError("chmod", p, errno));
  return {};
}

}  // namespace ov::platform::acl
