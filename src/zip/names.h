// How an entry's stored name becomes a text (private to the zip module). The name is read from the
// archive's own bytes, never through the C library's locale, so it is the same in every process: the
// agent sets no locale, and the archive library converts names to the locale's character set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::zip::detail {

// Bit 11 of the general-purpose flags: the name (and comment) are UTF-8.
inline constexpr std::uint32_t kUtf8Flag = 0x0800;

bool IsASCII(std::string_view s);

// The name in UTF-8 of an entry stored as raw, given the general-purpose flags and the extra field
// of its central record:
//  - flagged UTF-8: the bytes as they are;
//  - else, when the extra field holds an Info-ZIP Unicode path (0x7075, version 1) made for these
//    bytes (its CRC-32 is theirs) and that is UTF-8: that name;
//  - else plain ASCII as it is, and any other bytes in code page 936, as the home platform's tools
//    read a name without the flag (the GB18030 table for what code page 936 lacks: its user areas).
// nullopt when the bytes are no text in the encoding they are read in, or hold a NUL.
std::optional<std::string> DecodeName(std::string_view raw, std::uint32_t flags, std::string_view extra);

}  // namespace ov::zip::detail
