// The one extraction of zip archives into a folder, strictly: every folder and file is opened below the
// target folder's descriptor with O_NOFOLLOW, so a link planted inside the target (or one an entry
// would make) can never redirect a write. Names split at "/" and "\"; a ".." element, a leading
// separator and a drive prefix are refused always, more by the options. Links and special entries are
// never created. What already stands at a file entry's name is written only when it is a regular file
// that has no other name: a link, a FIFO, a socket, a device or a folder there fails the entry at once
// (a FIFO is never waited on), and a file with several names is replaced by a new file renamed over
// the name, so that its other names keep their bytes. Callers word the failures from the fault they
// get back.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "zip/zip.h"

namespace ov::zip {

// Why an extraction stopped.
enum class Fault {
  Read,        // the archive could not be read on (the reader's error)
  Unreadable,  // a name that is no text in the encoding it is read in (zip::Entry)
  Climbs,      // a name with a ".." element
  Unsafe,      // a name that is absolute, carries a drive prefix or is refused by the options
  Special,     // a link, device or other special entry, where those are refused
  TooLarge,    // the declared total, or one entry's declared size, passes its cap
  Folder,      // a folder could not be made (a file or a link in its place included)
  File,        // a file could not be created or written (the reader's refusal of its data, and what is
               // not a regular file at its name, included)
};

struct ExtractError {
  Fault fault = Fault::Read;
  std::string name;        // the entry's name as the reader gives it ("/" for "\"); empty for Read
  std::string stored;      // the same with its separators as stored; quoted when Unreadable (zip::Entry)
  Error cause;             // what failed; for the name and size faults a short text of this module
  std::int64_t files = 0;  // files extracted before the failure (they stay)
};

// One file written.
struct Extracted {
  std::int64_t index = 0;  // the entry's position in the archive from 0, folders and skipped entries counted
  std::string path;        // its cleaned path below the target ("." and empty elements dropped, "/" between)
  std::string stored;      // its name with its separators as stored
  std::uint64_t bytes = 0;
};

enum class Specials {
  Refuse,  // a link or special entry stops the extraction (Fault::Special)
  Skip,    // it is passed over: nothing is made for it
};

struct ExtractOptions {
  // The declared sizes of the file entries added up, checked before each file is written; 0: no cap.
  // The reader refuses data beyond an entry's declared size, so the cap bounds what is written.
  std::uint64_t totalCap = 0;
  // One file at most: a larger declared size is refused before writing, and no more is written; 0: no cap.
  std::uint64_t entryCap = 0;
  Specials specials = Specials::Refuse;
  // A ":" anywhere in a name refused (the home platform's drive and stream syntax), not only a drive prefix.
  bool colonsRefused = false;
  // An entry that names the target folder itself ("", ".", "./") refused; else a folder entry so named
  // makes nothing and a file entry so named fails as a file that cannot be created.
  bool targetRefused = false;
  mode_t fileMode = 0666;  // before the umask
  // Called after each file was written and closed.
  std::function<void(const Extracted&)> onFile;
};

// Creates the folder (host path) with its parents (0755) and opens it without following a link at its
// last element. Errors: those of files::MkdirAll, or "open <shown>: ...".
Result<files::Fd> OpenTarget(const std::string& hostPath, std::string_view shown);

// Extracts every entry the reader has left into the folder targetFd, in the archive's order. shown is
// the folder's path in texts: paths below it are joined with files::Join, so a Windows-form folder
// keeps "\". Returns the number of files written; a failure leaves what was extracted before it.
std::expected<std::int64_t, ExtractError> Extract(Reader& reader, int targetFd, std::string_view shown,
                                                  const ExtractOptions& options);

}  // namespace ov::zip
