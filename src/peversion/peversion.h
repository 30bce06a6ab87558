// The version resource of a program file in the portable executable (PE) format: the fixed file
// version of its VS_VERSIONINFO block, as the system's version query gives it. The file is only read,
// a few small pieces at the places its headers name; it is never run or mapped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::peversion {

// The file version of the fixed block: the most and the least significant 32 bits.
struct FixedVersion {
  std::uint32_t ms = 0;
  std::uint32_t ls = 0;
};

// Reads pieces of an image: len bytes at off into out; false when the image is shorter.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool ReadAt(std::uint64_t off, std::size_t len, char* out) const = 0;
};

// The fixed version of an image; nullopt when it is no PE image, has no version resource, the fixed
// block is shorter than 52 bytes or does not carry the fixed-info signature 0xFEEF04BD, or any header
// points outside the image.
std::optional<FixedVersion> ReadFixedVersion(const Source& image);
std::optional<FixedVersion> ReadFixedVersion(std::string_view image);

// "a.b.c.d" from the high and low halves of ms, then of ls; empty when there is no fixed version or
// all four numbers are 0.
std::string FormatVersion(const std::optional<FixedVersion>& v);

// The file version of the program at path (Windows form, mapped through the drive table): empty when
// the file cannot be read as a regular file or has no usable version.
std::string FileVersion(std::string_view path);

}  // namespace ov::peversion
