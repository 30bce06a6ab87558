// Named mutexes in the global namespace, in place of CreateMutex(NULL, FALSE, name).
//
// Stand-in: a named mutex is an exclusive advisory lock (flock) on the file
// $OV_PLATFORM_DIR/mutex/<file name>.lock, where the file name is the mutex name with every
// character other than ASCII letters, digits, '-', '_' and '.' replaced by '_' ("Global\Langyue-ov-agent"
// becomes "Global_Langyue-ov-agent"). The lock belongs to the open descriptor: it lasts until the
// handle is destroyed or the process ends, and it is not inherited by started programs (close-on-exec).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"

namespace ov::platform::mutex {

// An open handle of a named mutex. It holds the lock unless Existed() says another process held it.
class Handle {
 public:
  Handle() = default;
  Handle(files::Fd fd, bool existed) : fd_(std::move(fd)), existed_(existed) {}
  Handle(Handle&&) noexcept = default;
  Handle& operator=(Handle&&) noexcept = default;

  bool Valid() const { return fd_.Valid(); }
  // True when the mutex already existed: another process (or another handle of this one) holds it
  // (CreateMutex's ERROR_ALREADY_EXISTS, which still returns a handle).
  bool Existed() const { return existed_; }

 private:
  files::Fd fd_;
  bool existed_ = false;
};

// The lock file of a mutex name.
std::string LockPath(std::string_view name);

// Creates or opens the named mutex. Fails when the lock file cannot be created or locked for another
// reason than being held.
Result<Handle> Create(std::string_view name);

}  // namespace ov::platform::mutex
