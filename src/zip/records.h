// The fields of the zip format's records: little-endian integers, and the extra fields that follow a
// header's name (private to the zip module).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ov::zip::detail {

inline std::uint32_t Le16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t Le32(const unsigned char* p) { return Le16(p) | (Le16(p + 2) << 16); }
inline std::uint64_t Le64(const unsigned char* p) { return Le32(p) | (static_cast<std::uint64_t>(Le32(p + 4)) << 32); }

// The body of the first field with this id among a header's extra fields (each an id, a length and
// that many bytes); nullopt when none comes before the end or before a field that runs past it.
inline std::optional<std::string_view> ExtraField(std::string_view extra, std::uint32_t id) {
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  for (std::size_t at = 0; at + 4 <= extra.size();) {
    const std::size_t len = Le16(p + at + 2);
    if (at + 4 + len > extra.size()) return std::nullopt;
    if (Le16(p + at) == id) return extra.substr(at + 4, len);
    at += 4 + len;
  }
  return std::nullopt;
}

}  // namespace ov::zip::detail
