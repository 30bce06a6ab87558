// The data directory's access control (HardenDir): chown and chmod over the tree in place of icacls.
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
#include "winsvc/winsvc.h"

namespace ov::winsvc {

namespace {

// Applies one change to an entry of a folder (given by its descriptor); links are never passed.
using EntryChange = std::function<Result<void>(int dirFd, const std::string& name, const struct stat& st,
                                               const std::string& path)>;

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

// The change applied to the folder itself and then to everything below it.
Result<void> overTree(const std::string& dir, const EntryChange& change) {
  files::Fd root(::open(files::HostPath(dir).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.Valid()) return Fail(SysError("open", dir, errno));
  struct stat st {};
  if (::fstat(root.Get(), &st) != 0) return Fail(SysError("stat", dir, errno));
  Result<void> below = walk(root.Get(), dir, change);
  Result<void> self = change(AT_FDCWD, files::HostPath(dir), st, dir);
  if (!below) return below;
  return self;
}

// First run: every entry belongs to us again (the reset to inherited rights).
Result<void> takeOwnership(int dirFd, const std::string& name, const struct stat& /*st*/,
                           const std::string& path) {
  if (::fchownat(dirFd, name.c_str(), ::geteuid(), ::getegid(), AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(SysError("chown", path, errno));
  }
  return {};
}

// Second run: nobody but the owner keeps any access.
Result<void> ownerOnly(int dirFd, const std::string& name, const struct stat& st, const std::string& path) {
  if (st.st_uid != ::geteuid() &&
      ::fchownat(dirFd, name.c_str(), ::geteuid(), ::getegid(), AT_SYMLINK_NOFOLLOW) != 0) {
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

Result<void> HardenDir(std::string_view dir) {
  const std::string d(dir);
  (void)overTree(d, takeOwnership);
  return overTree(d, ownerOnly);
}

}  // namespace ov::winsvc
