// The extraction folder: the clean-up of earlier runs, the fresh folder with its lock, the payloads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "installer/installer.h"

namespace ov::installer {

namespace {

// Takes the folder's lock without waiting; false when another process holds it.
bool tryLock(int fd) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EINTR) return false;
  }
}

// Removes one left-over entry unless it belongs to a running installer or to another user; every
// failure is left for the next run.
void clearLeftOver(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    (void)files::Remove(path);  // a link or a file in our folder's place: the entry itself goes
    return;
  }
  if (st.st_uid != ::geteuid()) return;  // another user's folder is not ours to clear
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  files::Fd held(fd);
  if (!tryLock(held.Get())) return;  // its installer still runs
  (void)files::RemoveAll(path);      // what cannot be removed now is removed at a later run
}

// The entries of the base's parent named base-*.
std::vector<std::string> numberedLeftOvers(const std::string& base) {
  std::vector<std::string> found;
  const std::string parent = files::Dir(base);
  const std::string prefix = files::Base(base) + "-";
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return found;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.size() > prefix.size() && name.starts_with(prefix)) found.push_back(files::Join(parent, name));
  }
  ::closedir(dir);
  return found;
}

bool entryExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates the folder afresh and locks it. The folder is checked through its descriptor and, once
// locked, again through its path, so a folder another installer removed (or replaced) between the
// creation and the lock is noticed.
Result<ExtractionDir> createLocked(const std::string& path) {
  if (Result<void> parents = files::MkdirAll(files::Dir(path), 0755); !parents) return std::unexpected(parents.error());
  if (::mkdir(path.c_str(), 0755) != 0) return Fail(SysError("mkdir", path, errno));
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", path, errno));
  ExtractionDir dir{path, files::Fd(fd)};
  if (::fchmod(dir.lock.Get(), 0755) != 0) return Fail(SysError("chmod", path, errno));
  if (!tryLock(dir.lock.Get())) return Fail(SysError("flock", path, EWOULDBLOCK));

  struct stat byFd {
  }, byPath{};
  if (::fstat(dir.lock.Get(), &byFd) != 0) return Fail(SysError("stat", path, errno));
  if (::lstat(path.c_str(), &byPath) != 0) return Fail(SysError("stat", path, errno));
  if (byFd.st_dev != byPath.st_dev || byFd.st_ino != byPath.st_ino) {
    return Fail(Error("mkdir " + path + ": replaced while it was created"));
  }
  if (!S_ISDIR(byFd.st_mode) || byFd.st_uid != ::geteuid() || (byFd.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Fail(Error("mkdir " + path + ": not a private folder of this user"));
  }
  return dir;
}

}  // namespace

Result<ExtractionDir> PrepareExtractionDir(const std::string& base, pid_t pid) {
  clearLeftOver(base);
  for (const std::string& path : numberedLeftOvers(base)) clearLeftOver(path);
  const std::string path = entryExists(base) ? base + "-" + std::to_string(pid) : base;
  return createLocked(path);
}

Result<void> WritePayload(const ExtractionDir& dir, std::string_view name, std::string_view bytes, mode_t mode) {
  const std::string shown = files::Join(dir.path, name);
  const std::string nameText(name);
  const int fd = ::openat(dir.lock.Get(), nameText.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(SysError("open", shown, errno));
  files::Fd file(fd);
  if (Result<void> written = files::WriteAll(file.Get(), bytes, shown); !written) return written;
  if (::fchmod(file.Get(), mode) != 0) return Fail(SysError("chmod", shown, errno));
  // Closed before anyone runs it: a program still open for writing cannot be started.
  if (::close(file.Release()) != 0) return Fail(SysError("close", shown, errno));
  return {};
}

}  // namespace ov::installer
