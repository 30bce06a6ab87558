/*
 * Watches folders for changes through one non-blocking inotify descriptor and turns its events
 * into Items whose paths are joined with backslashes. Notifier keeps two maps in step: watches_
 * maps the folder name given to Add to its watch descriptor, and folders_ maps each descriptor
 * back to that name. Add and Remove edit both maps. Drain reads the descriptor until it would
 * block or until limit Items are gathered, and decode drops map entries when the kernel or a
 * self-delete ends a watch. A queue overflow comes out as an Item that carries an error and no
 * path.
 */
#include "platform/fswatch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/drives.h"

namespace ov::platform::fswatch {

namespace {

// IN_ONLYDIR makes adding a watch on a file fail, and the *_SELF bits report the watched folder
// itself going away.
constexpr std::uint32_t kMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_ATTRIB |
                                IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr int kErrorNotifyEnumDir = 1022;

// This is the error Item for a lost event queue, and its code kErrorNotifyEnumDir tells the
// consumer to enumerate the folders again.
Error overflow() {
  return Error(
      "A notify change request is being completed and the information is not being returned in the caller's "
      "buffer. The caller now needs to enumerate the files to find the changes.",
      ErrKind::Other, kErrorNotifyEnumDir);
}

// Several kernel bits may map to one op, and one event may set several ops; for example,
// IN_MOVED_TO|IN_ATTRIB gives Create|Chmod.
unsigned opOf(std::uint32_t mask) {
  unsigned op = 0;
  if ((mask & (IN_CREATE | IN_MOVED_TO)) != 0) op |= Create;
  if ((mask & IN_MODIFY) != 0) op |= Write;
  if ((mask & (IN_DELETE | IN_DELETE_SELF)) != 0) op |= Remove;
  if ((mask & (IN_MOVED_FROM | IN_MOVE_SELF)) != 0) op |= Rename;
  if ((mask & IN_ATTRIB) != 0) op |= Chmod;
  return op;
}

}  // namespace

Result<std::unique_ptr<Notifier>> Notifier::New() {
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return Fail(SysError("inotify_init1", errno));
  return std::unique_ptr<Notifier>(new Notifier(fd));
}

Notifier::~Notifier() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> Notifier::Add(std::string_view folder) {
  const std::string host = drives::HostPath(folder);
  // A path on no mapped drive (relative, or a share) names nothing on this host.
  if (!host.starts_with('/')) return Fail(SysError("inotify_add_watch", folder, ENOENT));
  const int wd = ::inotify_add_watch(fd_, host.c_str(), kMask);
  if (wd < 0) return Fail(SysError("inotify_add_watch", folder, errno));
  const std::string name(folder);
  // The kernel returns a different descriptor when a folder of the same name has been replaced, so
  // the stale reverse entry is dropped and folders_ never maps two descriptors to one name.
  if (const auto old = watches_.find(name); old != watches_.end() && old->second != wd) folders_.erase(old->second);
  folders_[wd] = name;
  watches_[name] = wd;
  return {};
}

Result<void> Notifier::Remove(std::string_view folder) {
  const auto it = watches_.find(std::string(folder));
  if (it == watches_.end())
    return Fail(Error("can't remove non-existent watch: " + std::string(folder), ErrKind::NotFound));
  const int wd = it->second;
  watches_.erase(it);
  folders_.erase(wd);
  // The maps are cleared before the kernel call, so even a failed removal leaves no entry; EINVAL
  // means the kernel had already dropped the watch, and it counts as success.
  if (::inotify_rm_watch(fd_, wd) != 0 && errno != EINVAL) return Fail(SysError("inotify_rm_watch", folder, errno));
  return {};
}

void Notifier::decode(const char* buf, std::size_t len, std::vector<Item>& out) {
  std::size_t off = 0;
  // Events vary in length, with a fixed header followed by ev.len name bytes padded with NULs, and
  // off steps past both; a partial header at the end is ignored.
  while (off + sizeof(inotify_event) <= len) {
    inotify_event ev;
    std::memcpy(&ev, buf + off, sizeof ev);
    const char* name = buf + off + sizeof(inotify_event);
    off += sizeof(inotify_event) + ev.len;
    // An overflow event belongs to no watch, so it is reported before the folder lookup.
    if ((ev.mask & IN_Q_OVERFLOW) != 0) {
      out.push_back({.path = {}, .op = 0, .watchEnded = false, .error = overflow()});
      continue;
    }
    const auto folder = folders_.find(ev.wd);
    if (folder == folders_.end()) continue;  // a watch removed since
    if ((ev.mask & IN_IGNORED) != 0) {
      // The kernel dropped the watch (the folder was deleted or its file system unmounted).
      watches_.erase(folder->second);
      folders_.erase(folder);
      continue;
    }
    const bool self = (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
    Item item;
    item.op = opOf(ev.mask);
    if (self) {
      item.path = folder->second;
      item.watchEnded = true;
      out.push_back(std::move(item));
      // A moved folder would go on being watched at its new place: end the watch here.
      const int wd = folder->first;
      watches_.erase(folder->second);
      folders_.erase(folder);
      (void)::inotify_rm_watch(fd_, wd);  // a deleted folder's watch is gone already
      continue;
    }
    // The name field is padded with NULs up to ev.len, so strnlen finds its real length; an event
    // on the folder itself has no name and yields only the folder path.
    const std::size_t nameLen = ::strnlen(name, ev.len);
    item.path = folder->second;
    if (nameLen > 0) {
      // No separator is added when the folder already ends in a backslash, so folder "w" with name
      // "a.txt" gives w\a.txt, and folder "w\" with the same name gives the same result.
      if (item.path.empty() || item.path.back() != '\\') item.path += '\\';
      item.path.append(name, nameLen);
    }
    out.push_back(std::move(item));
  }
}

// limit is checked only between reads, so the events of one read can push the result past it; once
// the queue is empty, a read fails with EAGAIN and the loop ends quietly.
std::vector<Item> Notifier::Drain(std::size_t limit) {
  std::vector<Item> out;
  alignas(inotify_event) char buf[65536];
  while (out.size() < limit) {
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    // A read interrupted by a signal is simply retried.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        // Any other read failure becomes one error Item and stops the draining.
        out.push_back({.path = {}, .op = 0, .watchEnded = false, .error = SysError("read inotify", errno)});
      }
      break;
    }
    if (n == 0) break;
    decode(buf, static_cast<std::size_t>(n), out);
  }
  return out;
}

}  // namespace ov::platform::fswatch
