/*
 * Reports whether a path is a folder and, when the file system records it, the path's creation
 * time, using statx on the path's host form.
 */
#include "platform/filetime.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "platform/drives.h"

namespace ov::platform::filetime {

Result<Info> Stat(std::string_view path) {
  const std::string host = drives::HostPath(path);
  if (!host.starts_with('/')) return Fail(SysError("statx", path, ENOENT));  // on no mapped drive
  struct statx st {};
  if (::statx(AT_FDCWD, host.c_str(), 0, STATX_TYPE | STATX_BTIME, &st) != 0) {
    return Fail(SysError("statx", path, errno));
  }
  Info info;
  info.isDir = S_ISDIR(st.stx_mode);
  // The kernel clears STATX_BTIME from the returned mask when the file system keeps no birth time,
  // and created then keeps Info's default.
  if ((st.stx_mask & STATX_BTIME) != 0) {
    info.created =
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.stx_btime.tv_sec) + std::chrono::nanoseconds(st.stx_btime.tv_nsec)));
  }
  return info;
}

}  // namespace ov::platform::filetime
