// A zip archive of a folder, made while it is read: every file below the folder (depth first, names in
// lexical order, ".ok" left out at any depth) becomes a Deflate entry named by its path relative to the
// folder with "/" separators, with the UTF-8 name flag, no modification time and a data descriptor
// after its bytes; folders get no entries. Zip64 records are written where sizes or offsets need them.
// Errors never stop the archive: an entry that cannot be visited is skipped, a file that cannot be
// opened becomes an empty entry, a read that fails ends its entry short. Links are never followed:
// every folder is opened from the folder above it and every file from its folder, so a link in the
// pack is an empty entry and a folder swapped for a link during the walk leads nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.h"
#include "base/files.h"

namespace ov::clientgw {

// Whether packs can be made: the compression library loads (on the first call). A ZipStream is made
// only after this succeeded.
Result<void> ZipAvailable();

class ZipStream {
 public:
  // The folder open for reading (O_DIRECTORY).
  explicit ZipStream(files::Fd root);
  // The folder at root, a link there not followed: a missing folder or a link is an empty archive.
  explicit ZipStream(const std::string& root);
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Fills buf with the next bytes of the archive; 0 once it is whole. Memory stays bounded by one
  // read of a file and its compressed form, whatever the folder's size.
  std::size_t Read(std::span<char> buf);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace ov::clientgw
