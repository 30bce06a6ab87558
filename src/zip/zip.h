// Zip archives read strictly: the central directory parsed here (names as stored, declared sizes), the
// entries through libarchive, loaded on first use (CRCs checked, an entry whose data exceeds its
// declared size refused). The one extraction of archives (zip/extract.h) reads through it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ov::zip {

// One entry of the central directory: its name as the archive stores it and its declared
// uncompressed size.
struct DirEntry {
  std::string name;
  std::uint64_t size = 0;
  bool operator==(const DirEntry&) const = default;
};

// The central directory of the open archive, in the order of the entries' local headers (the order in
// which Reader hands them out); zip64 records are understood. nullopt when it cannot be read here (the
// reader then decides).
std::optional<std::vector<DirEntry>> ReadDirectory(int fd);

// The sum of the declared sizes (saturating at the largest value).
std::uint64_t DeclaredTotal(const std::vector<DirEntry>& entries);

enum class EntryType { File, Folder, Other };

// One entry as the reader gives it.
struct Entry {
  std::string name;    // with "/" for every "\" of the stored name
  std::string stored;  // as the archive stores it, when its central directory could be read here; else name
  EntryType type = EntryType::Other;
  bool hardlink = false;
  std::optional<std::int64_t> size;  // the declared size, when the archive gives one
};

// A reader over one archive file, entry by entry.
class Reader {
 public:
  Reader(Reader&&) noexcept;
  Reader& operator=(Reader&&) noexcept;
  ~Reader();

  // Opens the archive. Failures: "zip: not a valid zip file", the reader's own text, or, when the
  // archive library cannot be loaded, "无法加载 libarchive.so.13：...".
  static Result<Reader> Open(const std::string& path);

  // The next entry; nullopt after the last one.
  Result<std::optional<Entry>> Next();

  // Copies the current entry's data to the descriptor and returns the bytes written; more bytes than
  // the entry declares fail with "zip: 条目实际内容超过声明的大小", more than limit with
  // "zip: 条目实际内容超过 <limit> 字节的上限", a damaged entry with "zip: checksum error" or the
  // reader's text. shown names the target in write errors.
  Result<std::uint64_t> CopyTo(int fd, const std::string& shown,
                               std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace ov::zip
