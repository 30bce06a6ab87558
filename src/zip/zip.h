// Zip archives read strictly: the central directory parsed here (names as stored, declared sizes), the
// entries' data through libarchive, loaded on first use (CRCs checked, an entry whose data exceeds its
// declared size refused). Names are read from the archive's bytes here, whatever the process's locale
// (libarchive would convert them to it, and gives none for a name the locale cannot hold). The one
// extraction of archives (zip/extract.h) reads through it.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ov::zip {

// One entry of the central directory: its name as the archive stores it (bytes), its declared
// uncompressed size, the offset of its local header, its general-purpose flags and its extra field.
struct DirEntry {
  std::string name;
  std::uint64_t size = 0;
  std::uint64_t offset = 0;
  std::uint32_t flags = 0;
  std::string extra;
  bool operator==(const DirEntry&) const = default;
};

// The central directory of the open archive, in the order of the entries' local headers (the order in
// which Reader hands them out); zip64 records are understood. nullopt when it cannot be read here (the
// reader then decides).
std::optional<std::vector<DirEntry>> ReadDirectory(int fd);

// The sum of the declared sizes (saturating at the largest value).
std::uint64_t DeclaredTotal(const std::vector<DirEntry>& entries);

enum class EntryType { File, Folder, Other };

// One entry as the reader gives it. Its name is the stored one read as text: bytes flagged UTF-8 as
// they are; else an Info-ZIP Unicode path made for those bytes; else ASCII as it is and anything
// else in code page 936, as the home platform's tools read a name without the flag. A name that is no
// text that way (or holds a NUL) is unreadable.
struct Entry {
  std::string name;    // the name with "/" for every "\"; empty when unreadable
  std::string stored;  // the name with its separators as stored; when unreadable, its bytes as %q quotes them
  bool unreadable = false;
  EntryType type = EntryType::Other;  // a name that ends in "/" (or "\") is a folder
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

  // The next entry; nullopt after the last one. An entry whose local header is not the one the
  // central directory names (its name differs, or it is not there), or that the archive library reads
  // with another name or size, fails with "zip: 中央目录与文件头不一致"; without a central directory
  // readable here the names are the library's, and one it cannot give fails with
  // "zip: 条目名称无法读取".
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
