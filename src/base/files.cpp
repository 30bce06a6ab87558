#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace ov::files {

namespace {

bool isDrivePrefixed(std::string_view path) {
  return path.size() >= 2 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':';
}

bool isWindowsForm(std::string_view path) { return isDrivePrefixed(path) || path.find('\\') != std::string_view::npos; }

bool isSeparator(char c, bool windowsForm) { return c == '/' || (windowsForm && c == '\\'); }

std::optional<struct stat> statPath(const std::string& hostPath) {
  struct stat st {};
  if (::stat(hostPath.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Writes all of data to fd, riding out short writes and interruptions. Returns 0 or the errno.
int writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// Pieces handed to one writev; an append of the log or the client log has one or two.
constexpr std::size_t kAppendParts = 8;

// What is left of an append: the next piece to write and the bytes of it written already.
struct AppendCursor {
  std::span<const std::string_view> pieces;
  std::size_t index = 0;
  std::size_t offset = 0;

  // The parts of the next writev, at most kAppendParts; returns their count.
  int Fill(std::array<iovec, kAppendParts>& parts) const {
    std::size_t count = 0;
    for (std::size_t i = index, skip = offset; i < pieces.size() && count < kAppendParts; ++i, skip = 0) {
      if (pieces[i].size() == skip) continue;
      parts[count++] = {const_cast<char*>(pieces[i].data() + skip), pieces[i].size() - skip};
    }
    return static_cast<int>(count);
  }

  void Advance(std::size_t n) {
    while (n > 0) {
      const std::size_t rest = pieces[index].size() - offset;
      if (n < rest) {
        offset += n;
        return;
      }
      n -= rest;
      ++index;
      offset = 0;
    }
  }
};

// Cuts off the `written` bytes that an append wrote from start on, when they still stand together at
// the file's end (no other writer came between or after them).
void cutBack(int fd, off_t start, std::size_t written) {
  if (start < 0) return;
  const off_t end = ::lseek(fd, 0, SEEK_CUR);
  struct stat st {};
  if (end < 0 || ::fstat(fd, &st) != 0) return;
  if (static_cast<std::size_t>(end - start) != written || st.st_size != end) return;
  (void)::ftruncate(fd, start);  // best effort: the caller hears the append's own error
}

template <class Writev>
Result<void> appendWhole(int fd, std::span<const std::string_view> pieces, std::string_view path, Writev&& writev) {
  std::size_t total = 0;
  for (std::string_view piece : pieces) total += piece.size();
  AppendCursor cursor{pieces};
  std::size_t written = 0;
  off_t start = -1;  // where the append began; learnt only when its first write falls short
  while (written < total) {
    std::array<iovec, kAppendParts> parts{};
    const ssize_t n = writev(fd, parts.data(), cursor.Fill(parts));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : 0;
      if (written > 0) cutBack(fd, start, written);
      if (err == 0) return Fail("write " + std::string(path) + ": short write");
      return Fail(SysError("write", path, err));
    }
    const auto done = static_cast<std::size_t>(n);
    if (written == 0 && done < total) {
      // With O_APPEND the offset now stands right after the bytes just written.
      const off_t end = ::lseek(fd, 0, SEEK_CUR);
      start = end < 0 ? -1 : end - n;
    }
    written += done;
    cursor.Advance(done);
  }
  return {};
}

int closeFd(Fd& fd) {
  const int raw = fd.Release();
  if (raw < 0) return 0;
  return ::close(raw) == 0 ? 0 : errno;
}

Result<void> writeWithFlags(std::string_view path, std::string_view data, mode_t mode, int flags) {
  auto opened = Open(path, flags, mode);
  if (!opened) return Fail(opened.error());
  Fd fd(*opened);
  if (const int err = writeAll(fd.Get(), data); err != 0) return Fail(SysError("write", path, err));
  if (const int err = closeFd(fd); err != 0) return Fail(SysError("close", path, err));
  return {};
}

// One mutex per target path, for the threads of this process. Entries are kept for the life of the
// process and never destroyed, as writers may still run while it exits.
std::mutex& pathMutex(const std::string& hostPath) {
  static std::mutex& guard = *new std::mutex;
  static auto& table = *new std::map<std::string, std::mutex, std::less<>>;
  std::lock_guard lock(guard);
  return table[hostPath];
}

Error notRegular(std::string_view shown) {
  return Error("open " + std::string(shown) + ": not a regular file", ErrKind::Invalid);
}

// The open(2) failure of a non-following, non-blocking open: a link at the last element reads ELOOP,
// a FIFO without a reader or a device without a driver ENXIO.
Error regularOpenError(std::string_view shown, int err) {
  if (err == ELOOP) return Error("open " + std::string(shown) + ": is a symbolic link", ErrKind::Invalid);
  if (err == ENXIO) return notRegular(shown);
  return SysError("open", shown, err);
}

// Accepts an opened descriptor when it is a regular file, and makes it blocking again.
Result<RegularFile> adoptRegular(Fd fd, std::string_view shown, int flags) {
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) return Fail(SysError("fstat", shown, errno));
  if (S_ISDIR(st.st_mode)) return Fail(SysError((flags & O_ACCMODE) == O_RDONLY ? "read" : "open", shown, EISDIR));
  if (!S_ISREG(st.st_mode)) return Fail(notRegular(shown));
  const int status = ::fcntl(fd.Get(), F_GETFL);
  if (status < 0 || ::fcntl(fd.Get(), F_SETFL, status & ~O_NONBLOCK) != 0) {
    return Fail(SysError("fcntl", shown, errno));
  }
  return RegularFile{std::move(fd), static_cast<std::int64_t>(st.st_size)};
}

constexpr int kRegularOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

Result<RegularFile> openRegularHost(const std::string& host, std::string_view shown, int flags, mode_t mode) {
  for (;;) {
    const int raw = ::open(host.c_str(), flags | kRegularOpenFlags, mode);
    if (raw >= 0) return adoptRegular(Fd(raw), shown, flags);
    if (errno != EINTR) return Fail(regularOpenError(shown, errno));
  }
}

// Opens "<path>.tmp" and holds its advisory lock. Another writer may have renamed the file away
// between our open and our lock; the device and inode check notices that and starts again. A link
// or a special file planted at the temporary's name is refused rather than written through.
Result<Fd> openLockedTemp(const std::string& hostTmp, std::string_view shownTmp, mode_t mode) {
  for (;;) {
    Result<RegularFile> opened = openRegularHost(hostTmp, shownTmp, O_WRONLY | O_CREAT, mode);
    if (!opened) return Fail(opened.error());
    Fd fd = std::move(opened->fd);
    while (::flock(fd.Get(), LOCK_EX) != 0) {
      if (errno != EINTR) return Fail(SysError("flock", shownTmp, errno));
    }
    struct stat held {};
    if (::fstat(fd.Get(), &held) != 0) return Fail(SysError("fstat", shownTmp, errno));
    const auto named = statPath(hostTmp);
    if (named && named->st_dev == held.st_dev && named->st_ino == held.st_ino) return fd;
  }
}

Result<void> removeAt(int dirFd, const std::string& name, std::string_view shown);

// Removes every entry of an open folder. Entries are listed first and removed afterwards, again
// until the folder reads empty, so the listing never runs while the folder changes under it.
Result<void> removeChildren(int fd, std::string_view shown) {
  for (;;) {
    const int dupFd = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dupFd < 0) return Fail(SysError("fcntl", shown, errno));
    DIR* dir = ::fdopendir(dupFd);
    if (dir == nullptr) {
      const int err = errno;
      ::close(dupFd);
      return Fail(SysError("fdopendir", shown, err));
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view n = entry->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    if (names.empty()) return {};
    for (const auto& n : names) {
      std::string child(shown);
      child += '/';
      child += n;
      if (auto r = removeAt(fd, n, child); !r) return r;
    }
  }
}

// Removes name inside the folder dirFd, descending into folders without following links.
Result<void> removeAt(int dirFd, const std::string& name, std::string_view shown) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0) return {};
  const int unlinkErr = errno;
  if (unlinkErr == ENOENT) return {};
  if (unlinkErr != EISDIR && unlinkErr != EPERM && unlinkErr != EACCES) {
    return Fail(SysError("unlinkat", shown, unlinkErr));
  }
  const int raw = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (raw < 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    if (err == ENOTDIR || err == ELOOP) return Fail(SysError("unlinkat", shown, unlinkErr));
    return Fail(SysError("openat", shown, err));
  }
  Fd fd(raw);
  if (auto r = removeChildren(fd.Get(), shown); !r) return r;
  fd.Reset();
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
  return Fail(SysError("unlinkat", shown, errno));
}

}  // namespace

std::string Join(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  const bool windowsForm = isWindowsForm(dir);
  std::string out(dir);
  if (!isSeparator(out.back(), windowsForm)) out += windowsForm ? '\\' : '/';
  out += name;
  return out;
}

std::string Dir(std::string_view path) {
  const bool windowsForm = isWindowsForm(path);
  const std::size_t volume = isDrivePrefixed(path) ? 2 : 0;
  std::size_t end = path.size();
  while (end > volume && !isSeparator(path[end - 1], windowsForm)) --end;
  if (end == volume) return volume == 0 ? "." : std::string(path.substr(0, volume)) + ".";
  // Drop the separators before the last element, keeping a root separator.
  while (end > volume + 1 && isSeparator(path[end - 1], windowsForm)) --end;
  return std::string(path.substr(0, end));
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  const bool windowsForm = isWindowsForm(path);
  if (isDrivePrefixed(path)) path.remove_prefix(2);
  while (!path.empty() && isSeparator(path.back(), windowsForm)) path.remove_suffix(1);
  if (path.empty()) return windowsForm ? "\\" : "/";
  std::size_t start = path.size();
  while (start > 0 && !isSeparator(path[start - 1], windowsForm)) --start;
  return std::string(path.substr(start));
}

Result<std::string> ReadFile(std::string_view path) {
  auto opened = Open(path, O_RDONLY);
  if (!opened) return Fail(opened.error());
  Fd fd(*opened);
  std::string data;
  struct stat st {};
  if (::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    data.reserve(static_cast<std::size_t>(st.st_size));
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", path, errno));
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Result<void> MkdirAll(std::string_view path, mode_t mode) {
  const std::string host(path);
  if (const auto st = statPath(host)) {
    if (S_ISDIR(st->st_mode)) return {};
    return Fail(SysError("mkdir", path, ENOTDIR));
  }
  // Make sure the parent exists first, then create this folder.
  std::size_t i = path.size();
  while (i > 0 && path[i - 1] == '/') --i;
  std::size_t j = i;
  while (j > 0 && path[j - 1] != '/') --j;
  if (j > 1) {
    if (auto r = MkdirAll(path.substr(0, j - 1), mode); !r) return r;
  }
  if (::mkdir(host.c_str(), mode) != 0) {
    const int err = errno;
    struct stat st {};
    if (::lstat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(SysError("mkdir", path, err));
  }
  return {};
}

Result<bool> MakeOwnDir(std::string_view path) {
  if (Result<void> r = MkdirAll(path, 0700); !r) return Fail(r.error());
  struct stat st {};
  if (::lstat(std::string(path).c_str(), &st) != 0) return Fail(SysError("lstat", path, errno));
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Result<void> WriteFile(std::string_view path, std::string_view data, mode_t mode) {
  return writeWithFlags(path, data, mode, O_WRONLY | O_CREAT | O_TRUNC);
}

Result<void> AppendFile(std::string_view path, std::string_view data, mode_t mode) {
  auto opened = Open(path, O_WRONLY | O_CREAT | O_APPEND, mode);
  if (!opened) return Fail(opened.error());
  Fd fd(*opened);
  if (Result<void> appended = AppendWhole(fd.Get(), data, path); !appended) return appended;
  if (const int err = closeFd(fd); err != 0) return Fail(SysError("close", path, err));
  return {};
}

Result<void> ReplaceAtomic(std::string_view path, std::string_view data, mode_t mode) {
  const std::string host(path);
  std::lock_guard inProcess(pathMutex(host));
  if (auto r = MkdirAll(Dir(path), 0755); !r) return r;

  const std::string hostTmp = host + ".tmp";
  const std::string shownTmp = std::string(path) + ".tmp";
  auto locked = openLockedTemp(hostTmp, shownTmp, mode);
  if (!locked) return Fail(locked.error());
  Fd fd = std::move(*locked);

  // From here the temporary is ours (we hold its lock): a failure removes it.
  auto abandon = [&](Error e) -> Result<void> {
    ::unlink(hostTmp.c_str());
    return Fail(std::move(e));
  };
  if (::ftruncate(fd.Get(), 0) != 0) return abandon(SysError("truncate", shownTmp, errno));
  if (const int err = writeAll(fd.Get(), data); err != 0) return abandon(SysError("write", shownTmp, err));
  if (::fsync(fd.Get()) != 0) return abandon(SysError("sync", shownTmp, errno));
  // The mode is set explicitly so that it holds when the temporary already existed.
  if (::fchmod(fd.Get(), mode) != 0) return abandon(SysError("chmod", shownTmp, errno));
  // Renamed while the lock is still held, so no other writer truncates the file in between.
  if (::rename(hostTmp.c_str(), host.c_str()) != 0) {
    return abandon(SysError("rename", shownTmp + " " + std::string(path), errno));
  }
  if (const int err = closeFd(fd); err != 0) return Fail(SysError("close", shownTmp, err));
  return {};
}

void SyncDir(std::string_view dir) {
  const std::string host(dir);
  const int fd = ::open(host.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // durability of the rename is best effort; the data file was synced
  ::close(fd);
}

bool Exists(std::string_view path) { return statPath(std::string(path)).has_value(); }

bool IsDir(std::string_view path) {
  const auto st = statPath(std::string(path));
  return st && S_ISDIR(st->st_mode);
}

Result<std::int64_t> FileSize(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::uint64_t> FreeSpace(std::string_view path) {
  struct statvfs st {};
  if (::statvfs(std::string(path).c_str(), &st) != 0) return Fail(SysError("statvfs", path, errno));
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

Result<void> Remove(std::string_view path) {
  const std::string host(path);
  if (::unlink(host.c_str()) == 0) return {};
  int err = errno;
  if (::rmdir(host.c_str()) == 0) return {};
  // Both failed: the rmdir error tells more unless the path is not a folder.
  if (errno != ENOTDIR) err = errno;
  return Fail(SysError("remove", path, err));
}

Result<void> RemoveAll(std::string_view path) {
  if (path.empty()) return {};
  std::string host(path);
  while (host.size() > 1 && host.back() == '/') host.pop_back();
  // Split at "/" only: a backslash is an ordinary character of a host name.
  const auto slash = host.rfind('/');
  const std::string name = slash == std::string::npos ? host : host.substr(slash + 1);
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : host.substr(0, slash);
  if (name.empty() || name == "." || name == "..") return Fail(SysError("RemoveAll", path, EINVAL));
  const int raw = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return {};
    return Fail(SysError("open", Dir(path), errno));
  }
  Fd parentFd(raw);
  return removeAt(parentFd.Get(), name, path);
}

Result<void> Rename(std::string_view from, std::string_view to) {
  if (::rename(std::string(from).c_str(), std::string(to).c_str()) != 0) {
    return Fail(SysError("rename", std::string(from) + " " + std::string(to), errno));
  }
  return {};
}

Result<void> Chmod(std::string_view path, mode_t mode) {
  if (::chmod(std::string(path).c_str(), mode) != 0) return Fail(SysError("chmod", path, errno));
  return {};
}

Result<int> Open(std::string_view path, int flags, mode_t mode) {
  const std::string host(path);
  for (;;) {
    const int fd = ::open(host.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return Fail(SysError("open", path, errno));
  }
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) Reset(o.Release());
  return *this;
}

Fd::~Fd() { Reset(); }

int Fd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

void Fd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<void> WriteAll(int fd, std::string_view data, std::string_view path) {
  if (const int err = writeAll(fd, data); err != 0) return Fail(SysError("write", path, err));
  return {};
}

Result<void> AppendWhole(int fd, std::span<const std::string_view> pieces, std::string_view path) {
  return appendWhole(fd, pieces, path, ::writev);
}

Result<void> AppendWhole(int fd, std::string_view data, std::string_view path) {
  const std::string_view pieces[] = {data};
  return appendWhole(fd, pieces, path, ::writev);
}

Result<void> AppendWholeForTesting(int fd, std::span<const std::string_view> pieces, std::string_view path,
                                   const std::function<ssize_t(int fd, const iovec* parts, int count)>& writev) {
  return appendWhole(fd, pieces, path, writev);
}

Result<RegularFile> OpenRegular(std::string_view path, int flags, mode_t mode) {
  return openRegularHost(std::string(path), path, flags, mode);
}

Result<RegularFile> OpenRegularAt(int dirFd, std::string_view name, std::string_view shown, int flags, mode_t mode) {
  const std::string entry(name);
  for (;;) {
    const int raw = ::openat(dirFd, entry.c_str(), flags | kRegularOpenFlags, mode);
    if (raw >= 0) return adoptRegular(Fd(raw), shown, flags);
    if (errno != EINTR) return Fail(regularOpenError(shown, errno));
  }
}

Result<std::string> ReadRegular(std::string_view path, std::size_t maxBytes) {
  Result<RegularFile> file = OpenRegular(path);
  if (!file) return Fail(file.error());
  return ReadRegular(*file, maxBytes, path);
}

Result<std::string> ReadRegular(const RegularFile& file, std::size_t maxBytes, std::string_view shown) {
  const auto tooLarge = [&] {
    return Fail("read " + std::string(shown) + ": file too large (more than " + std::to_string(maxBytes) + " bytes)",
                ErrKind::Invalid);
  };
  if (file.size > 0 && static_cast<std::uint64_t>(file.size) > maxBytes) return tooLarge();
  // One byte more than the limit allows tells a file that grew while it was read.
  std::string data(static_cast<std::size_t>(file.size) + 1, '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == data.size()) {
      if (got > maxBytes) return tooLarge();
      data.resize(std::min(maxBytes + 1, std::max<std::size_t>(got * 2, 4096)));
    }
    const ssize_t n = ::read(file.fd.Get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", shown, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > maxBytes) return tooLarge();
  data.resize(got);
  return data;
}

}  // namespace ov::files
