#include "platform/acl.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/files.h"
#include "platform/drives.h"

namespace ov::platform::acl {

namespace {

// Applies one change to an entry of a folder (given by its descriptor); links are never passed.
using EntryChange =
    std::function<Result<void>(int dirFd, const std::string& name, const struct stat& st, const std::string& path)>;

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Visits every entry below the folder open as dirFd, depth first, without following links. Keeps
// going after a failure and returns the first one.
Result<void> walk(int dirFd, const std::string& dirPath, const EntryChange& change) {
  // fdopendir takes over its own copy of the descriptor.
  const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return Fail(SysError("open", dirPath, errno));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listFd));
  if (!dir) {
    const int err = errno;
    ::close(listFd);
    return Fail(SysError("open", dirPath, err));
  }
  std::optional<Error> first;
  auto note = [&](const Result<void>& r) {
    if (!r && !first) first = r.error();
  };
  while (struct dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dirPath + "/" + name;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      note(Fail(SysError("lstat", path, errno)));
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      files::Fd sub(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.Valid()) {
        note(Fail(SysError("open", path, errno)));
      } else {
        note(walk(sub.Get(), path, change));
      }
    }
    note(change(dirFd, name, st, path));
  }
  if (first) return Fail(*first);
  return {};
}

// The change applied to everything below the folder and then to the folder itself.
Result<void> overTree(std::string_view given, const EntryChange& change) {
  const std::string dir(given);
  const std::string host = drives::HostPath(dir);
  files::Fd root(::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.Valid()) return Fail(SysError("open", dir, errno));
  struct stat st {};
  if (::fstat(root.Get(), &st) != 0) return Fail(SysError("stat", dir, errno));
  Result<void> below = walk(root.Get(), dir, change);
  Result<void> self = change(AT_FDCWD, host, st, dir);
  if (!below) return below;
  return self;
}

Result<void> takeOwnership(int dirFd, const std::string& name, const struct stat& /*st*/, const std::string& path) {
  if (::fchownat(dirFd, name.c_str(), ::geteuid(), ::getegid(), AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("chown", path, errno));
  }
  return {};
}

Result<void> ownerOnly(int dirFd, const std::string& name, const struct stat& st, const std::string& path) {
  if (st.st_uid != ::geteuid() && ::fchownat(dirFd, name.c_str(), ::geteuid(), ::getegid(), AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("chown", path, errno));
  }
  const mode_t mode = st.st_mode & 0700;
  if ((st.st_mode & 07777) == mode) return {};
  if (::fchmodat(dirFd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("chmod", path, errno));
  }
  return {};
}

}  // namespace

Result<void> ResetFile(std::string_view path) {
  std::string p(path);
  // O_NOFOLLOW: a link planted in place of the file is refused, not followed; O_NONBLOCK keeps a FIFO
  // from blocking the open.
  files::Fd fd(open(drives::HostPath(p).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.Valid()) return Fail(SysError("open", p, errno));
  if (fchown(fd.Get(), geteuid(), getegid()) != 0) return Fail(SysError("chown", p, errno));
  if (fchmod(fd.Get(), 0640) != 0) return Fail(SysError("chmod", p, errno));
  return {};
}

Result<void> ResetTree(std::string_view dir) { return overTree(dir, takeOwnership); }

Result<void> RestrictToOwner(std::string_view dir) { return overTree(dir, ownerOnly); }

}  // namespace ov::platform::acl
