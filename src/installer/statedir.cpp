// The state folder shared with the wizard and the agent: only a folder that nobody but root or this
// user can write is written into, and never through a link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "installer/installer.h"

namespace ov::installer {

Result<files::Fd> OpenStateDir(const std::string& path) {
  if (Result<void> parents = files::MkdirAll(files::Dir(path), 0755); !parents) return std::unexpected(parents.error());
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError("mkdir", path, errno));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  files::Fd dir(fd);
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) return Fail(SysError("stat", path, errno));
  const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
  if (!owner || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Error("open " + path + ": the folder may be written by another user", ErrKind::Permission));
  }
  return dir;
}

Result<void> WriteStateFile(int dirFd, std::string_view name, std::string_view data, std::string_view shown) {
  const std::string target(name);
  const std::string temp = target + ".tmp";
  (void)::unlinkat(dirFd, temp.c_str(), 0);  // a left-over temporary (or a link planted there) goes first
  const int fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SysError("open", shown, errno));
  files::Fd file(fd);
  Result<void> done = files::WriteAll(file.Get(), data, shown);
  if (done && (::fchmod(file.Get(), 0644) != 0 || ::fsync(file.Get()) != 0))
    done = Fail(SysError("write", shown, errno));
  if (done && ::close(file.Release()) != 0) done = Fail(SysError("close", shown, errno));
  if (done && ::renameat(dirFd, temp.c_str(), dirFd, target.c_str()) != 0)
    done = Fail(SysError("rename", shown, errno));
  if (!done) (void)::unlinkat(dirFd, temp.c_str(), 0);  // the old file stays as it was
  return done;
}

}  // namespace ov::installer
