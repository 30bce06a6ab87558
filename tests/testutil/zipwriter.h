// Zip archives written byte by byte for the tests of the modules that unpack them, so that sizes, CRCs
// and entry types can be made wrong on purpose.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::testutil {

std::uint32_t Crc32(std::string_view data);

// Little-endian integers appended to out, as zip headers hold them.
void Put16(std::string& out, std::uint32_t v);
void Put32(std::string& out, std::uint32_t v);
void Put64(std::string& out, std::uint64_t v);

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;                       // method 8 (stored deflate blocks), else method 0
  std::uint32_t unixMode = 0;                 // 0: 0100644, or 040755 for a name ending in "/"
  std::optional<std::uint32_t> declaredSize;  // uncompressed size written in the headers
  std::optional<std::uint32_t> crc;           // CRC written in the headers
  std::uint32_t flags = 0x0800;               // general-purpose flags: UTF-8 names; 0 for an older tool's
  std::string extra;                          // extra field, in both headers
};

// A zip archive of the entries, in order (no data descriptors).
std::string MakeZip(const std::vector<ZipEntry>& entries);

}  // namespace ov::testutil
