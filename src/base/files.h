// File operations that the state files rely on: whole-file reads, atomic replacement serialised per
// path, folder creation, and the texts of paths in either form.
//
// The operations take host paths. A path in Windows form ("X:\...") is mapped to the host by the
// caller first (platform/drives.h); error texts show the path as given here.
#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ov::files {

// Joins a folder and a name with the folder's own separator: "\" when the folder is in Windows form
// (drive-prefixed or holding a backslash), "/" otherwise. An empty folder gives the name.
std::string Join(std::string_view dir, std::string_view name);
// The folder part (everything before the last separator), "." when there is none.
std::string Dir(std::string_view path);
// The last element.
std::string Base(std::string_view path);

// Reads the whole file. A missing file fails with kind NotFound ("open <path>: no such file or
// directory"); a folder fails with "read <path>: is a directory".
Result<std::string> ReadFile(std::string_view path);
// Creates the folder and its missing parents with mode (as os.MkdirAll); "/" separates the elements.
Result<void> MkdirAll(std::string_view path, mode_t mode);
// Creates the folder as MkdirAll does with mode 0700 when it is missing, then tells whether it is this
// user's alone: a folder, not a link, owned by the effective user and writable by nobody else. Errors
// are those of the creation and "lstat <path>: ...".
Result<bool> MakeOwnDir(std::string_view path);
// Plain write (create or truncate) with mode, no atomicity.
Result<void> WriteFile(std::string_view path, std::string_view data, mode_t mode);
// Atomic replacement: creates the folder (0755), writes <path>.tmp (created or truncated, mode set
// even when it existed), flushes it to the disk and renames it over path while still holding the
// temporary's lock, then closes it; on a failure of write, flush or rename the temporary is removed
// and that error returned. Writers of one path are serialised, within the process by a lock per path
// and across processes by an advisory lock (flock) on the temporary.
Result<void> ReplaceAtomic(std::string_view path, std::string_view data, mode_t mode);
// Appends to a file (created with mode when missing), whole or not at all as AppendWhole does.
Result<void> AppendFile(std::string_view path, std::string_view data, mode_t mode);

// Flushes a folder's entries (renames, creations) to the disk; best effort.
void SyncDir(std::string_view dir);

bool Exists(std::string_view path);
bool IsDir(std::string_view path);
// Size of a regular file; errors as stat's.
Result<std::int64_t> FileSize(std::string_view path);
// Free bytes for unprivileged writers on the file system of path (statvfs's blocks available, so the
// root reserve stays); errors as "statvfs <path>: ...".
Result<std::uint64_t> FreeSpace(std::string_view path);
Result<void> Remove(std::string_view path);     // a file or an empty folder; missing is NotFound
Result<void> RemoveAll(std::string_view path);  // a whole tree, never following links; missing is success
Result<void> Rename(std::string_view from, std::string_view to);
Result<void> Chmod(std::string_view path, mode_t mode);

// Opens with O_CLOEXEC always. Returns the descriptor or the error.
Result<int> Open(std::string_view path, int flags, mode_t mode = 0);
// Writes all of data to an open descriptor, riding out short writes; fails as "write <path>: ...".
Result<void> WriteAll(int fd, std::string_view data, std::string_view path);

// Appends the pieces, one after the other, to the file open as fd (opened with O_APPEND), whole or not
// at all: a short write is continued while writes make progress; when a write fails, or makes none, the
// bytes this append wrote are cut off again (the file is truncated to its size before the append), so
// a full disk costs this append alone and never leaves a torn line for the next one to be glued onto.
// Fails as "write <path>: <error>", or "write <path>: short write" when a write made no progress. The
// cut is left out when another writer (another process; the caller serialises its own threads) has
// appended after or between these bytes meanwhile: what others wrote is never cut.
Result<void> AppendWhole(int fd, std::span<const std::string_view> pieces, std::string_view path);
Result<void> AppendWhole(int fd, std::string_view data, std::string_view path);
// AppendWhole through the given stand-in for writev(2), so that tests can make writes short or fail.
Result<void> AppendWholeForTesting(int fd, std::span<const std::string_view> pieces, std::string_view path,
                                   const std::function<ssize_t(int fd, const iovec* parts, int count)>& writev);

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.Release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release();
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// ---- State files: regular files only, never through a link, never blocking ----------------------
// The agent's state files (identity, keys, sealed and secret files, markers, the log) are opened with
// these, so that a link, a FIFO or a device put in their place can neither redirect nor stall the
// program, nor feed it without end.

// An open regular file and its size when it was opened.
struct RegularFile {
  Fd fd;
  std::int64_t size = 0;
};

// Opens path (open(2) flags; O_CLOEXEC is added) without following a link at its last element and
// without blocking on a FIFO or a device, then accepts only a regular file. Failures: as Open (a
// missing file has kind NotFound); "open <path>: is a symbolic link" and "open <path>: not a regular
// file" with kind Invalid; for a folder "read <path>: is a directory" (opened to read) or "open <path>:
// is a directory" (to write). The non-blocking flag is cleared on success, so later reads and writes
// behave as on any file.
Result<RegularFile> OpenRegular(std::string_view path, int flags = O_RDONLY, mode_t mode = 0);
// The same for name inside the open folder dirFd; shown is the path that error texts name.
Result<RegularFile> OpenRegularAt(int dirFd, std::string_view name, std::string_view shown, int flags = O_RDONLY,
                                  mode_t mode = 0);
// The whole content of a regular file (opened as OpenRegular does) of at most maxBytes; a larger one
// fails with kind Invalid "read <path>: file too large (more than <maxBytes> bytes)", also when it
// grows past the limit while it is read.
Result<std::string> ReadRegular(std::string_view path, std::size_t maxBytes);
// The same from a file opened by OpenRegular, from its current offset; shown names it in errors.
Result<std::string> ReadRegular(const RegularFile& file, std::size_t maxBytes, std::string_view shown);

}  // namespace ov::files
