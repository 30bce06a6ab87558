// Tiny program files in the portable executable format for the tests: one ".rsrc" section holding a
// VS_VERSIONINFO block, or none.
#pragma once

#include <cstdint>
#include <string>

namespace ov::testpe {

struct PeOptions {
  std::uint32_t ms = 0x00030002;  // 3.2
  std::uint32_t ls = 0x00010005;  // 1.5
  bool resources = true;
  std::uint16_t valueLength = 52;        // the fixed block's declared length
  std::uint32_t signature = 0xFEEF04BD;  // the fixed block's signature
  bool pe32plus = true;
};

inline void put16(std::string& b, std::size_t at, std::uint32_t v) {
  if (b.size() < at + 2) b.resize(at + 2, '\0');
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>((v >> 8) & 0xFF);
}
inline void put32(std::string& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}

// The bytes of the image.
inline std::string BuildPe(const PeOptions& o = {}) {
  std::string b(0x200, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  put32(b, 0x3C, 0x40);
  b.replace(0x40, 4, std::string("PE\0\0", 4));
  const std::size_t coff = 0x44;
  put16(b, coff, o.pe32plus ? 0x8664 : 0x14C);
  put16(b, coff + 2, 1);  // one section
  const std::uint16_t optSize = o.pe32plus ? 240 : 224;
  put16(b, coff + 16, optSize);
  const std::size_t opt = 0x58;
  put16(b, opt, o.pe32plus ? 0x20B : 0x10B);
  const std::size_t countAt = o.pe32plus ? 108 : 92;
  const std::size_t dirsAt = o.pe32plus ? 112 : 96;
  put32(b, opt + countAt, 16);
  // The resource section's contents, at file offset 0x200 and RVA 0x1000.
  std::string rsrc;
  if (o.resources) {
    put16(rsrc, 14, 1);                   // root: one id entry
    put32(rsrc, 16, 16);                  // RT_VERSION
    put32(rsrc, 20, 0x18 | 0x80000000U);  // its sub-directory
    put16(rsrc, 0x18 + 14, 1);
    put32(rsrc, 0x18 + 16, 1);  // name id 1
    put32(rsrc, 0x18 + 20, 0x30 | 0x80000000U);
    put16(rsrc, 0x30 + 14, 1);
    put32(rsrc, 0x30 + 16, 0x409);  // language
    put32(rsrc, 0x30 + 20, 0x48);   // data entry
    const std::size_t vi = 0x58;
    const std::uint32_t viLen = 40 + 52;
    put32(rsrc, 0x48, 0x1000 + vi);
    put32(rsrc, 0x48 + 4, viLen);
    put16(rsrc, vi, viLen);
    put16(rsrc, vi + 2, o.valueLength);
    put16(rsrc, vi + 4, 0);
    const char16_t key[] = u"VS_VERSION_INFO";
    for (std::size_t i = 0; i < 16; ++i) put16(rsrc, vi + 6 + 2 * i, key[i]);
    const std::size_t fixed = vi + 40;
    put32(rsrc, fixed, o.signature);
    put32(rsrc, fixed + 4, 0x00010000);
    put32(rsrc, fixed + 8, o.ms);
    put32(rsrc, fixed + 12, o.ls);
    put32(rsrc, fixed + 48, 0);  // the block's last member
  } else {
    rsrc.assign(16, '\0');
  }
  if (o.resources) {
    put32(b, opt + dirsAt + 16, 0x1000);
    put32(b, opt + dirsAt + 20, static_cast<std::uint32_t>(rsrc.size()));
  }
  const std::size_t sec = opt + optSize;
  b.replace(sec, 5, ".rsrc");
  put32(b, sec + 8, static_cast<std::uint32_t>(rsrc.size()));
  put32(b, sec + 12, 0x1000);
  put32(b, sec + 16, static_cast<std::uint32_t>(rsrc.size()));
  put32(b, sec + 20, 0x200);
  b.resize(0x200, '\0');
  return b + rsrc;
}

}  // namespace ov::testpe
