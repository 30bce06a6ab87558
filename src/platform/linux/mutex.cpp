/*
 * Provides a named mutex shared across processes, built on an exclusive flock of a file under the
 * platform folder's mutex directory. The name is reduced to a plain file name, so different names
 * can map to one lock file. When Create succeeds, it returns a handle that owns the open
 * descriptor, together with a flag that tells whether another process already held the lock.
 */
#include "platform/mutex.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "platform/platformdir.h"

namespace ov::platform::mutex {

namespace {

bool isFileNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

std::string fileName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  // Every other byte becomes '_', so "a/b c" gives "a_b_c" and the name cannot leave the folder.
  for (char c : name) out += isFileNameChar(c) ? c : '_';
  // "." and ".." are not names of files in the folder.
  if (out.empty() || out == "." || out == "..") out.insert(0, "_");
  return out;
}

}  // namespace

std::string LockPath(std::string_view name) {
  return files::Join(files::Join(PlatformDir(), "mutex"), fileName(name) + ".lock");
}

Result<Handle> Create(std::string_view name) {
  const std::string path = LockPath(name);
  if (auto made = files::MkdirAll(files::Dir(path), 0755); !made) return Fail(made.error());
  Result<int> fd = files::Open(path, O_RDWR | O_CREAT, 0644);
  if (!fd) return Fail(fd.error());
  files::Fd owned(*fd);
  int r = 0;
  // LOCK_NB makes the attempt fail at once with EWOULDBLOCK instead of waiting, and only EINTR is
  // retried.
  while ((r = ::flock(owned.Get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r == 0) return Handle(std::move(owned), false);
  // When the flag is true, the handle keeps the descriptor open but does not hold the lock.
  if (errno == EWOULDBLOCK) return Handle(std::move(owned), true);
  return Fail(SysError("flock", path, errno));
}

}  // namespace ov::platform::mutex
