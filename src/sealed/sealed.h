// Sealed files: whole small files protected with the machine's data protection, kept as the text
// "LYSJ1:" followed by the lower-case hex of the blob. Plain files of older versions are still read and
// can be sealed in place. Stateless; callers serialise writers of one file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ov::sealed {

inline constexpr std::string_view kPrefix = "LYSJ1:";

// The "LYSJ1:" text of the bytes.
Result<std::string> Seal(std::string_view plain);
// The plain bytes of sealed content; content that is not sealed is returned unchanged.
Result<std::string> Open(std::string_view content);
// True when the content, trimmed of white space, begins with "LYSJ1:".
bool IsSealed(std::string_view content);

// The file functions take paths in either form: a Windows-form path is mapped through platform/drives.h.

// Seals the bytes and replaces the file atomically (mode 0600); when sealing fails nothing is written.
Result<void> WriteFile(std::string_view path, std::string_view plain);
// Reads and opens the file; the read error is returned unchanged (Kind() NotFound for a missing file).
Result<std::string> ReadFile(std::string_view path);
// True when the file can be read, is not empty and is not sealed.
bool NeedsMigration(std::string_view path);
// Seals a plain file in place; a missing, empty or already sealed file is left as it is.
Result<void> MigrateFile(std::string_view path);

}  // namespace ov::sealed
