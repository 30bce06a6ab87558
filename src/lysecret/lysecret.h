// Secret values in the forms the remote-desktop program shares with this system: "LYSEC1:" followed by
// the lower-case hex of a machine-scope data-protection blob, "LYPLAIN:" followed by the plain value,
// or bare plain text. This system always writes the "LYSEC1:" form.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ov::lysecret {

inline constexpr std::string_view kSealedPrefix = "LYSEC1:";
inline constexpr std::string_view kPlainPrefix = "LYPLAIN:";

// The "LYSEC1:" form of a value; the empty value fails with "empty blob".
Result<std::string> EncodeSecretStrict(std::string_view text);
// The value of a text in any of the three forms (the text is used as it is, not trimmed).
Result<std::string> DecodeSecret(std::string_view text);
// The file functions take paths in either form: a Windows-form path ("C:\ProgramData\...") is mapped
// through platform/drives.h.

// Reads a secret file in any form (content trimmed of white space first).
Result<std::string> ReadSecretFile(std::string_view path);
// Reads a secret file that must be in the "LYSEC1:" form.
Result<std::string> ReadSecretFileStrict(std::string_view path);
// Writes a value in the "LYSEC1:" form through <path>.tmp (mode 0644) and a rename.
Result<void> WriteSecretFileStrict(std::string_view path, std::string_view text);

}  // namespace ov::lysecret
