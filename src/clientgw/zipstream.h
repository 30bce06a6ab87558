// A zip archive of a folder, made while it is read, whole or not at all: every file below the folder
// (depth first, names in lexical order, ".ok" left out at any depth) becomes a Deflate entry named by
// its path relative to the folder with "/" separators (marked as UTF-8 when it is valid UTF-8: a name
// of other bytes is stored unmarked), no modification time and a data descriptor after its bytes;
// folders get no entries. Zip64 records are written where sizes or offsets need them. A read of a file
// whose bytes do not compress is written as stored Deflate blocks, the others at the default level.
//
// The archive is whole only when the folder was read whole: a name that vanishes before it is visited,
// a folder that cannot be opened or listed, a file that cannot be opened, a read that fails and a file
// whose bytes differ in number from its size when it was opened each end the archive with an error
// (Read gives no more bytes; what came before lacks its central directory). Links, FIFOs and devices
// are empty entries and never opened: a link would serve what lies outside the pack, the others could
// block a reader or never end. Links are never followed: every folder is opened from the folder above
// it and every file from its folder. Once the archive is whole, Unchanged tells whether a folder or a
// file changed while it was read (its identity, size or change times).
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace ov::clientgw {

// Whether packs can be made: the compression library loads (on the first call). A ZipStream is made
// only after this succeeded.
Result<void> ZipAvailable();

// What a folder or file was when it was read: its identity, size and times to the nanosecond. A name
// replaced, a file written or truncated and a folder whose entries were added, removed or renamed all
// show as another stamp. (Times move in steps of the kernel's clock tick: a write within the tick of
// the stamp, that keeps the size, may keep the stamp; the task-file cache never writes a pack in
// place, it replaces whole folders.)
struct Stamp {
  std::uint64_t dev = 0, ino = 0, size = 0;
  std::int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
  static Stamp Of(const struct stat& st);
  bool operator==(const Stamp&) const = default;
};

// One entry of the archive: its name and the bytes archived.
struct Archived {
  std::string name;
  std::uint64_t size = 0;
};

// The entries the archive of the folder (open for reading) would have were it made now, in archive
// order: every file below it named and sized as ZipStream archives it (a link, FIFO or device as an
// empty entry; no folders, no ".ok"). The error, as the archive would meet it, when a folder cannot be
// opened or listed or a name vanishes before it is looked at.
Result<std::vector<Archived>> FolderEntries(int folder);
// The most bytes an archive of these entries can take: their bytes, what Deflate adds to them at
// worst, and every header and record.
std::uint64_t ArchiveBound(const std::vector<Archived>& entries);

// Not thread-safe: one thread reads one stream.
class ZipStream {
 public:
  // The folder open for reading (O_DIRECTORY); an invalid descriptor is an error at the first Read.
  explicit ZipStream(files::Fd root);
  // The folder at root, a link there not followed (a link or a missing folder is an error).
  explicit ZipStream(const std::string& root);
  ~ZipStream();
  ZipStream(const ZipStream&) = delete;
  ZipStream& operator=(const ZipStream&) = delete;

  // Fills buf with the next bytes of the archive; 0 once it is whole; the error that ends it (again at
  // every later call) when the folder cannot be read whole. Memory stays bounded by one read of a file
  // and its compressed form, and a stamp per folder and file.
  Result<std::size_t> Read(std::span<char> buf);

  // The entries archived so far, in archive order.
  const std::vector<Archived>& Entries() const;
  // Once Read gave 0: success when every folder and file is still as it was read; else the error names
  // the first that changed or is gone.
  Result<void> Unchanged() const;

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace ov::clientgw
