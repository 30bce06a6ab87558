// Change notification for single folders: the entries directly inside a watched folder that are
// created, written, removed or renamed, and the folder's own removal. Nothing runs in the background:
// the caller takes what is queued, without waiting, whenever it likes.
//
// Linux stand-in: one inotify instance per notifier (non-blocking, close-on-exec). Folders are given in
// Windows form and mapped through the drive table; a change's path is the folder as given, "\" and the
// entry's name. Created and moved-in entries are Create, modified ones Write, deleted ones Remove,
// moved-out ones Rename, attribute changes Chmod; the watched folder's own deletion is Remove and its
// move Rename, with the path of the folder, after which that watch has ended. A queue overflow (the
// kernel drops changes that are not taken in time) is an error item.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

namespace ov::platform::fswatch {

enum Op : unsigned { Create = 1, Write = 2, Remove = 4, Rename = 8, Chmod = 16 };

// One queued notification: a change, or an error of the notifier.
struct Item {
  std::string path;            // the changed entry ("<folder>\<name>"), or the folder itself
  unsigned op = 0;             // Op bits; 0 for an error
  bool watchEnded = false;     // the watch of the folder `path` has ended (the folder is gone)
  std::optional<Error> error;  // set for an error item
};

class Notifier {
 public:
  // A new notifier without watches; fails when the system gives no more notifiers.
  static Result<std::unique_ptr<Notifier>> New();
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Watches one folder (not its sub-folders). A path that does not exist, or that is no folder, fails.
  Result<void> Add(std::string_view folder);
  // Ends the watch of a folder; one that is not watched fails with "can't remove non-existent watch".
  Result<void> Remove(std::string_view folder);
  // What is queued now, without waiting: at least every item already read and at most about `limit`
  // more (the rest stays queued for the next call).
  std::vector<Item> Drain(std::size_t limit);

 private:
  explicit Notifier(int fd) : fd_(fd) {}
  void decode(const char* buf, std::size_t len, std::vector<Item>& out);

  int fd_ = -1;
  std::unordered_map<int, std::string> folders_;  // watch descriptor → folder as given
  std::unordered_map<std::string, int> watches_;  // folder as given → watch descriptor
};

}  // namespace ov::platform::fswatch
