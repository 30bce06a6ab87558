// Drive letters, in place of the volumes of the home platform: which letters exist, where each one
// lives on this host and of what type it is, and the host path of a Windows-form path ("X:\...").
//
// Stand-in: the drive table $OV_PLATFORM_DIR/drives.json maps letters to host folders, e.g.
//   {"C": {"root": "/", "type": "fixed"}, "D": {"root": "/srv/games", "type": "fixed"}, "E:": "/mnt/e"}
// Keys are a letter, with or without the colon, in either case; a value is an object with "root" (and
// optionally "type", default "fixed") or the root alone as a text. C: is "/" (fixed) unless the table
// says otherwise. Entries with another key shape, an empty root or a root of another JSON type are
// skipped; a missing or unreadable table leaves C: alone. The table is read anew at every call, so a
// test or the demo may change it while the program runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ov::platform::drives {

struct Drive {
  char letter = 0;    // upper case
  std::string root;   // the host folder
  std::string type;   // "fixed", or what the table says ("removable", "network", ...)
};

// Every drive, sorted by letter.
std::vector<Drive> Table();

// Whether the letter (either case) is a drive of the table.
bool IsMapped(char letter);

// The letter of a drive-prefixed path ("d:\x" gives 'D'); 0 when the path has no drive prefix.
char LetterOf(std::string_view path);

// The host path of path: "X:\a\b" becomes <root of X>/a/b ("\" turned into "/", separators after the
// colon dropped, so "X:a" is <root>/a too). A path without a drive prefix, and one on a letter that is
// not mapped, is returned unchanged. Every file operation on a path that may be in Windows form goes
// through this first: the file functions of base take host paths.
std::string HostPath(std::string_view path);

}  // namespace ov::platform::drives
