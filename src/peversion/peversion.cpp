/*
 * Finds the fixed file version of a PE image by reading only small pieces through a Source.
 * layoutOf reads the DOS, COFF and optional headers to get the resource directory's RVA and the
 * section table. offsetOf turns an RVA into a file offset, and entryOf walks one level of the
 * resource tree. ReadFixedVersion chains them from the type level down to the language level,
 * whose data entry locates the VS_VERSIONINFO block. Either a byte view or a file read with pread
 * feeds it, and FormatVersion turns the result into dotted text.
 */
#include "peversion/peversion.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/files.h"
#include "platform/drives.h"

namespace ov::peversion {

namespace {

constexpr std::uint32_t kFixedSignature = 0xFEEF04BD;
constexpr std::uint16_t kVersionType = 16;  // RT_VERSION
constexpr std::size_t kFixedMin = 52;       // sizeof(VS_FIXEDFILEINFO)
constexpr std::uint32_t kHighBit = 0x80000000U;
constexpr int kMaxDirEntries = 4096;  // far beyond any real resource directory level

// Little-endian reads; the unsigned char casts stop sign extension, so bytes 0x34, 0x12 give
// 0x1234.
std::uint16_t u16(const char* p) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t u32(const char* p) {
  return static_cast<std::uint32_t>(u16(p)) | (static_cast<std::uint32_t>(u16(p + 2)) << 16);
}

// Fails unless the source supplies all N bytes.
template <std::size_t N>
bool read(const Source& s, std::uint64_t off, std::array<char, N>& buf) {
  return s.ReadAt(off, N, buf.data());
}

struct Section {
  std::uint32_t va = 0, vsize = 0, rawSize = 0, rawPtr = 0;
};

// The resource directory's RVA and the sections of the image.
struct Layout {
  std::uint32_t resourceRva = 0;
  std::vector<Section> sections;
};

std::optional<Layout> layoutOf(const Source& s) {
  std::array<char, 64> dos{};
  if (!read(s, 0, dos) || dos[0] != 'M' || dos[1] != 'Z') return std::nullopt;
  // The word at 0x3C is the offset of the "PE\0\0" signature; the 24 bytes read there are the
  // signature and the 20-byte COFF header, whose section count is at 6 and optional-header size at
  // 20.
  const std::uint32_t pe = u32(dos.data() + 0x3C);
  std::array<char, 24> coff{};
  if (!read(s, pe, coff) || std::memcmp(coff.data(), "PE\0\0", 4) != 0) return std::nullopt;
  const std::uint16_t nSections = u16(coff.data() + 6);
  const std::uint16_t optSize = u16(coff.data() + 20);
  const std::uint64_t opt = std::uint64_t{pe} + 24;
  std::array<char, 2> magic{};
  if (!read(s, opt, magic)) return std::nullopt;
  std::uint64_t countAt = 0, dirsAt = 0;
  switch (u16(magic.data())) {
    case 0x10b:
      countAt = 92, dirsAt = 96;
      break;  // PE32
    case 0x20b:
      countAt = 108, dirsAt = 112;
      break;  // PE32+
    default:
      return std::nullopt;
  }
  std::array<char, 4> count{};
  // The resource directory is data directory 2, so more than two entries are needed; both size
  // checks keep the reads inside the optional header (PE32: 96 + 16 = 112 is the resource entry).
  if (countAt + 4 > optSize || !read(s, opt + countAt, count) || u32(count.data()) <= 2) return std::nullopt;
  if (dirsAt + 3 * 8 > optSize) return std::nullopt;
  std::array<char, 8> dir{};
  if (!read(s, opt + dirsAt + 2 * 8, dir)) return std::nullopt;
  Layout l;
  l.resourceRva = u32(dir.data());
  if (l.resourceRva == 0 || u32(dir.data() + 4) == 0) return std::nullopt;
  // The section table follows the optional header in 40-byte headers: virtual size at 8, virtual
  // address at 12, raw size at 16, raw pointer at 20.
  const std::uint64_t table = opt + optSize;
  for (std::uint16_t i = 0; i < nSections; ++i) {
    std::array<char, 40> sec{};
    if (!read(s, table + std::uint64_t{i} * 40, sec)) return std::nullopt;
    l.sections.push_back({u32(sec.data() + 12), u32(sec.data() + 8), u32(sec.data() + 16), u32(sec.data() + 20)});
  }
  return l;
}

// The file offset of an RVA through the section that holds it.
std::optional<std::uint64_t> offsetOf(const Layout& l, std::uint64_t rva) {
  for (const Section& s : l.sections) {
    // An RVA matches over the larger size but maps only where raw data backs it: with va 0x1000,
    // vsize 0x3000 and rawSize 0x2000, RVA 0x2800 gives rawPtr + 0x1800 and RVA 0x3800 gives
    // nullopt.
    const std::uint64_t size = std::max(s.vsize, s.rawSize);
    if (rva >= s.va && rva < std::uint64_t{s.va} + size) {
      const std::uint64_t into = rva - s.va;
      if (into >= s.rawSize) return std::nullopt;
      return std::uint64_t{s.rawPtr} + into;
    }
  }
  return std::nullopt;
}

// The offset (relative to the resource directory) that an entry of the directory at dirOff points
// to: the entry of the wanted id, or the first entry when id is nullopt. The flag tells a
// sub-directory.
std::optional<std::pair<std::uint32_t, bool>> entryOf(const Source& s, std::uint64_t base, std::uint32_t dirOff,
                                                      std::optional<std::uint16_t> id) {
  std::array<char, 16> dir{};
  if (!read(s, base + dirOff, dir)) return std::nullopt;
  // Named entries come before id entries; both counts sit in the 16-byte header, and the 8-byte
  // entries follow it.
  const int named = u16(dir.data() + 12);
  const int ids = u16(dir.data() + 14);
  // Bounds the loop when a damaged header gives huge counts.
  if (named + ids > kMaxDirEntries) return std::nullopt;
  for (int i = 0; i < named + ids; ++i) {
    std::array<char, 8> e{};
    if (!read(s, base + dirOff + 16 + std::uint64_t(i) * 8, e)) return std::nullopt;
    const std::uint32_t name = u32(e.data());
    const std::uint32_t to = u32(e.data() + 4);
    // With an id, named entries (high bit set) are skipped and the first equal id wins; without
    // one, the very first entry is taken, named or not.
    if (id && ((name & kHighBit) != 0 || name != *id)) continue;
    return std::make_pair(to & ~kHighBit, (to & kHighBit) != 0);
  }
  return std::nullopt;
}

}  // namespace

std::optional<FixedVersion> ReadFixedVersion(const Source& s) {
  const std::optional<Layout> l = layoutOf(s);
  if (!l) return std::nullopt;
  const std::optional<std::uint64_t> base = offsetOf(*l, l->resourceRva);
  if (!base) return std::nullopt;
  // Type RT_VERSION, then the first name, then the first language: a data entry.
  auto type = entryOf(s, *base, 0, kVersionType);
  // The type and name levels must lead to sub-directories, and the language level must lead to a
  // data entry.
  if (!type || !type->second) return std::nullopt;
  auto name = entryOf(s, *base, type->first, std::nullopt);
  if (!name || !name->second) return std::nullopt;
  auto lang = entryOf(s, *base, name->first, std::nullopt);
  if (!lang || lang->second) return std::nullopt;
  std::array<char, 16> data{};
  if (!read(s, *base + lang->first, data)) return std::nullopt;
  // The data entry holds an image RVA, not an offset into the resource directory, so it goes
  // through offsetOf again.
  const std::optional<std::uint64_t> block = offsetOf(*l, u32(data.data()));
  const std::uint32_t blockSize = u32(data.data() + 4);
  if (!block) return std::nullopt;
  // VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO\0", padding to 32 bits, the value.
  std::array<char, 40 + kFixedMin> vi{};
  // The fixed block starts at 40: a 6-byte header, 32 bytes of key with its terminator, then 2
  // bytes of padding. blockSize must cover all 92 bytes read.
  if (blockSize < vi.size() || !read(s, *block, vi)) return std::nullopt;
  static constexpr char16_t kKey[] = u"VS_VERSION_INFO";
  // 16 units, so the key's terminating NUL is compared too.
  for (std::size_t i = 0; i < 16; ++i) {
    if (u16(vi.data() + 6 + 2 * i) != static_cast<std::uint16_t>(kKey[i])) return std::nullopt;
  }
  if (u16(vi.data() + 2) < kFixedMin) return std::nullopt;
  const char* fixed = vi.data() + 40;
  if (u32(fixed) != kFixedSignature) return std::nullopt;
  // The file version's high and low words follow the 4-byte signature and the 4-byte structure
  // version.
  return FixedVersion{u32(fixed + 8), u32(fixed + 12)};
}

std::optional<FixedVersion> ReadFixedVersion(std::string_view image) {
  class Bytes final : public Source {
   public:
    explicit Bytes(std::string_view b) : b_(b) {}
    bool ReadAt(std::uint64_t off, std::size_t len, char* out) const override {
      // Written as a subtraction so that off + len cannot overflow.
      if (off > b_.size() || len > b_.size() - off) return false;
      std::memcpy(out, b_.data() + off, len);
      return true;
    }

   private:
    std::string_view b_;
  };
  return ReadFixedVersion(Bytes(image));
}

std::string FormatVersion(const std::optional<FixedVersion>& v) {
  if (!v || (v->ms == 0 && v->ls == 0)) return {};
  return std::to_string(v->ms >> 16) + "." + std::to_string(v->ms & 0xFFFF) + "." + std::to_string(v->ls >> 16) + "." +
         std::to_string(v->ls & 0xFFFF);
}

std::string FileVersion(std::string_view path) {
  const std::string host = platform::drives::HostPath(path);
  if (!host.starts_with('/')) return {};  // on no mapped drive (relative, or a share)
  Result<files::RegularFile> file = files::OpenRegular(host);
  if (!file) return {};
  class FileSource final : public Source {
   public:
    explicit FileSource(int fd) : fd_(fd) {}
    bool ReadAt(std::uint64_t off, std::size_t len, char* out) const override {
      std::size_t done = 0;
      while (done < len) {
        // A short read goes on from where it stopped, and EINTR is retried; end of file (0) or an
        // error fails.
        const ssize_t n = ::pread(fd_, out + done, len - done, static_cast<off_t>(off + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
      }
      return true;
    }

   private:
    int fd_;
  };
  return FormatVersion(ReadFixedVersion(FileSource(file->fd.Get())));
}

}  // namespace ov::peversion
