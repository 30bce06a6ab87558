/*
 * Builds ZIP archives in memory for tests, every field little-endian through Put16 and Put32.
 * MakeZip writes each entry's local header and payload to the output while building its central
 * directory record in a second buffer, then appends that directory and the end record that points
 * at it. Per-entry overrides (CRC, declared size, flags, extra field, mode) let a test make
 * headers that disagree with the data.
 */
#include "testutil/zipwriter.h"

#include <algorithm>

namespace ov::testutil {

void Put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void Put32(std::string& out, std::uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}
void Put64(std::string& out, std::uint64_t v) {
  Put32(out, static_cast<std::uint32_t>(v));
  Put32(out, static_cast<std::uint32_t>(v >> 32));
}

namespace {

// A deflate stream made of stored blocks only (valid for any inflater).
std::string storedDeflate(std::string_view data) {
  std::string out;
  // A do-while, so empty data still yields one final empty block: bytes 1, 0, 0, FF, FF.
  do {
    // For 70000 bytes: a block of 65535 with header byte 0, then a final block of 4465 with header
    // byte 1.
    const std::size_t n = std::min<std::size_t>(data.size(), 65535);
    const bool last = n == data.size();
    out += static_cast<char>(last ? 1 : 0);
    Put16(out, static_cast<std::uint32_t>(n));
    Put16(out, static_cast<std::uint32_t>(~n & 0xFFFF));
    out.append(data.substr(0, n));
    data.remove_prefix(n);
  } while (!data.empty());
  return out;
}

}  // namespace

std::uint32_t Crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const unsigned char c : data) {
    crc ^= c;
    // Bitwise reflected CRC-32: 0 - (crc & 1) is all ones when the low bit is set, so the
    // polynomial is XORed in only then.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

std::string MakeZip(const std::vector<ZipEntry>& entries) {
  std::string out;
  std::string central;
  for (const ZipEntry& e : entries) {
    const std::string payload = e.deflate ? storedDeflate(e.data) : e.data;
    const std::uint32_t crc = e.crc.value_or(Crc32(e.data));
    const std::uint32_t usize = e.declaredSize.value_or(static_cast<std::uint32_t>(e.data.size()));
    // Without deflate, declaredSize sets both size fields.
    const std::uint32_t csize = e.deflate ? static_cast<std::uint32_t>(payload.size()) : usize;
    const bool dir = !e.name.empty() && e.name.back() == '/';
    const std::uint32_t mode = e.unixMode != 0 ? e.unixMode : dir ? 040755 : 0100644;
    const std::uint32_t method = e.deflate ? 8 : 0;
    const auto offset = static_cast<std::uint32_t>(out.size());

    Put32(out, 0x04034b50);
    Put16(out, 20);
    Put16(out, e.flags);
    Put16(out, method);
    Put16(out, 0);
    Put16(out, 0x21);
    Put32(out, crc);
    Put32(out, csize);
    Put32(out, usize);
    Put16(out, static_cast<std::uint32_t>(e.name.size()));
    Put16(out, static_cast<std::uint32_t>(e.extra.size()));
    out += e.name;
    out += e.extra;
    out += payload;

    Put32(central, 0x02014b50);
    // A high byte of 3 marks a Unix host, so readers take the high half of the external attributes
    // as st_mode.
    Put16(central, (3 << 8) | 20);
    Put16(central, 20);
    Put16(central, e.flags);
    Put16(central, method);
    Put16(central, 0);
    Put16(central, 0x21);
    Put32(central, crc);
    Put32(central, csize);
    Put32(central, usize);
    Put16(central, static_cast<std::uint32_t>(e.name.size()));
    Put16(central, static_cast<std::uint32_t>(e.extra.size()));
    Put16(central, 0);
    Put16(central, 0);
    Put16(central, 0);
    // The high half holds the mode; 0x10 is the DOS directory bit.
    Put32(central, (mode << 16) | (dir ? 0x10 : 0));
    Put32(central, offset);
    central += e.name;
    central += e.extra;
  }
  const auto cdOffset = static_cast<std::uint32_t>(out.size());
  out += central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put16(out, static_cast<std::uint32_t>(entries.size()));
  Put32(out, static_cast<std::uint32_t>(central.size()));
  Put32(out, cdOffset);
  Put16(out, 0);
  return out;
}

}  // namespace ov::testutil
