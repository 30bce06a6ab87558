// What the files of the module share and nothing outside it uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "download/download.h"

namespace ov::clientpkg {

inline constexpr std::string_view kTailMagic = "VEXOCFG1:";
inline constexpr std::uint32_t kTipStyle = 0x40;  // information icon, one OK button

// Host path of a path in either form.
std::string Host(std::string_view path);
// The first n characters (bytes) of s.
std::string Head(std::string_view s, std::size_t n = 12);
// The SHA-256 of a regular file (either path form) as lower-case hex, streamed; of its first limit
// bytes when limit is not negative.
Result<std::string> HashFile(const std::string& path, std::int64_t limit = -1);
// Whether path is a regular file (not a folder) / a folder; its size, -1 when absent.
bool IsFile(const std::string& path);
std::int64_t SizeOf(const std::string& path);

// One unpacked file of a pack: its path inside the pack ("/" separated) and the bytes written.
struct OkEntry {
  std::string p;
  std::int64_t s = 0;
};
// Unpacks the zip into target (created), refusing entries outside it and a declared total above cap;
// links and special entries are passed over.
Result<std::vector<OkEntry>> SafeUnzip(const std::string& zip, const std::string& target, std::uint64_t cap);

// zovurer.ini in folder for the LAN address: created when absent; a file of only server and port lines
// gets its server lines rewritten; a foreign file only loses its token lines. Failures are ignored.
void WriteLandingIni(const std::string& folder, const std::string& addr);

}  // namespace ov::clientpkg
