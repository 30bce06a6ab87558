// Drive letters, in place of the volumes of the home platform: which letters exist, where each one
// lives on this host and of what type it is, and the host path of a Windows-form path ("X:\...").
//
// Stand-in: the drive table $OV_PLATFORM_DIR/drives.json maps letters to host folders, e.g.
//   {"C": {"root": "/", "type": "fixed"}, "D": {"root": "/srv/games", "type": "fixed"}, "E:": "/mnt/e"}
// Keys are a letter, with or without the colon, in either case; a value is an object with "root" (and
// optionally "type", default "fixed"; "total_bytes" and "free_bytes", whole numbers that stand in for
// the volume's sizes, so tests and the demo can set up a full disk) or the root alone as a text. C: is "/" (fixed)
// unless the table says otherwise. Entries with another key shape, an empty root or a root of another JSON type are
// skipped; a missing or unreadable table leaves C: alone. The table is read anew at every call, so a
// test or the demo may change it while the program runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::platform::drives {

struct Drive {
  char letter = 0;                          // upper case
  std::string root;                         // the host folder
  std::string type;                         // "fixed", or what the table says ("removable", "network", ...)
  std::optional<std::uint64_t> totalBytes;  // the table's stand-in sizes, when it gives them
  std::optional<std::uint64_t> freeBytes;
};

// The size of a volume: its total bytes and its total free bytes (free for every writer, the reserve
// of the privileged included).
struct Space {
  std::uint64_t totalBytes = 0;
  std::uint64_t freeBytes = 0;
};

// Every drive, sorted by letter.
std::vector<Drive> Table();

// Whether the letter (either case) is a drive of the table.
bool IsMapped(char letter);

// The letter of a drive-prefixed path ("d:\x" gives 'D'); 0 when the path has no drive prefix.
char LetterOf(std::string_view path);

// The host path of path: "X:\a\b" becomes <root of X>/a/b ("\" turned into "/", separators after the
// colon dropped, so "X:a" is <root>/a too). A path without a drive prefix is returned unchanged. Every
// file operation on a path that may be in Windows form goes through this first: the file functions of
// base take host paths.
//
// A letter that is not mapped stands for a drive that is missing, on which every path fails as on the
// home platform: "Q:\a\b" becomes /proc/ov-unmapped-drive/Q/a/b, a place that never exists and can never
// be made. The root of procfs (which the stand-ins need anyway: processes, TCP table, counters) takes
// no new names from anyone, root included, so an open, a creation, a write (through a temporary or
// not) and a MkdirAll of it or any of its parents fail with ENOENT, "no such file or directory" (kind
// NotFound); Exists is false, and RemoveAll of it succeeds, as for a missing path. Nothing is ever
// made in the working directory for such a path.
std::string HostPath(std::string_view path);

// The Windows-form path of a host path that lies under a mapped drive's folder (the drive with the
// longest such folder wins): "/srv/games/a/b" with D: at /srv/games gives "D:\a\b". Under C: at "/"
// every absolute path has one. A path under no drive is returned unchanged; one that HostPath made for
// a letter that is not mapped gives its Windows form again.
std::string WindowsPath(std::string_view hostPath);

// The system drive as the system names it: "C:" (the SystemDrive variable, trimmed). Stand-in: the
// process's SystemDrive variable when it is set and not blank, else "C:", the drive of "/" unless the
// table maps it elsewhere. Never empty.
std::string SystemDrive();

// The sizes of the drive's volume: the table's "total_bytes" and "free_bytes" where it gives them,
// else statvfs of the drive's folder (f_blocks and f_bfree). A letter that is not mapped fails with
// "The system cannot find the path specified." (code 3, kind NotFound).
Result<Space> VolumeSpace(char letter);

}  // namespace ov::platform::drives
