#include "zip/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "base/files.h"
#include "base/gotext.h"
#include "zip/archiveapi.h"
#include "zip/names.h"
#include "zip/records.h"

namespace ov::zip {

namespace {

using detail::ArchiveApi;

using detail::Le16;
using detail::Le32;
using detail::Le64;

bool readAt(int fd, std::string& buf, std::uint64_t offset, std::size_t n) {
  buf.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, buf.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

constexpr std::uint32_t kMax32 = 0xFFFFFFFF;

// The values of a central record's zip64 extra field (id 1): the uncompressed size, the compressed size
// and the local header's offset, each present only when its 32-bit field overflowed.
void readZip64Extra(std::string_view extra, std::uint64_t& size, bool sizeOverflow, bool compressedOverflow,
                    std::uint64_t& offset, bool offsetOverflow) {
  const std::optional<std::string_view> field = detail::ExtraField(extra, 0x0001);
  if (!field) return;
  const auto* f = reinterpret_cast<const unsigned char*>(field->data());
  std::size_t at = 0;
  if (sizeOverflow) {
    if (at + 8 > field->size()) return;
    size = Le64(f + at);
    at += 8;
  }
  if (compressedOverflow) at += 8;
  if (offsetOverflow && at + 8 <= field->size()) offset = Le64(f + at);
}

// The reader's error, in the words of a zip reader where it has them.
Error archiveError(const ArchiveApi& api, archive* a) {
  const char* raw = api.error_string(a);
  const std::string_view text = raw != nullptr ? raw : "";
  if (text.empty() || text.find("Unrecognized archive format") != std::string_view::npos) {
    return Error("zip: not a valid zip file");
  }
  if (text.find("bad CRC") != std::string_view::npos) return Error("zip: checksum error");
  return Error(std::string(text));
}

constexpr const char* kDisagree = "zip: 中央目录与文件头不一致";

// Whether two names are the same entry's: "\" and "/" alike, a folder's trailing "/" aside.
bool sameName(std::string a, std::string b) {
  for (std::string* n : {&a, &b}) {
    std::replace(n->begin(), n->end(), '\\', '/');
    if (!n->empty() && n->back() == '/') n->pop_back();
  }
  return a == b;
}

// Fills in the entry's name from its stored bytes.
void setName(Entry& out, std::string_view raw, std::uint32_t flags, std::string_view extra) {
  std::optional<std::string> text = detail::DecodeName(raw, flags, extra);
  if (!text) {
    out.unreadable = true;
    out.stored = gotext::Quote(raw);
    return;
  }
  out.stored = *text;
  out.name = std::move(*text);
  std::replace(out.name.begin(), out.name.end(), '\\', '/');
  if (!out.name.empty() && out.name.back() == '/') out.type = EntryType::Folder;
}

// Whether the local header at the entry's offset is there and stores the same name.
bool localHeaderMatches(int fd, const DirEntry& d) {
  std::string head;
  if (!readAt(fd, head, d.offset, 30 + d.name.size())) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(head.data());
  return Le32(h) == 0x04034b50 && Le16(h + 26) == d.name.size() && head.compare(30, std::string::npos, d.name) == 0;
}

}  // namespace

std::optional<std::vector<DirEntry>> ReadDirectory(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::size_t tail = static_cast<std::size_t>(std::min<std::uint64_t>(size, 22 + 65535));
  std::string buf;
  if (!readAt(fd, buf, size - tail, tail)) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>(buf.data());
  // The end record: its signature, searched backwards, with a comment that ends the file.
  std::optional<std::size_t> eocd;
  for (std::size_t i = tail - 22 + 1; i-- > 0;) {
    if (Le32(b + i) == 0x06054b50 && i + 22 + Le16(b + i + 20) <= tail) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return std::nullopt;
  std::uint64_t count = Le16(b + *eocd + 10);
  std::uint64_t cdSize = Le32(b + *eocd + 12);
  std::uint64_t cdOffset = Le32(b + *eocd + 16);
  if (count == 0xFFFF || cdSize == kMax32 || cdOffset == kMax32) {
    // Zip64: the locator just before the end record names the zip64 end record.
    if (*eocd < 20 || Le32(b + *eocd - 20) != 0x07064b50) return std::nullopt;
    std::string rec;
    if (!readAt(fd, rec, Le64(b + *eocd - 20 + 8), 56)) return std::nullopt;
    const auto* r = reinterpret_cast<const unsigned char*>(rec.data());
    if (Le32(r) != 0x06064b50) return std::nullopt;
    count = Le64(r + 32);
    cdSize = Le64(r + 40);
    cdOffset = Le64(r + 48);
  }
  if (count == 0) return std::vector<DirEntry>{};
  if (cdOffset > size || cdSize > size - cdOffset || cdSize > (std::uint64_t{1} << 30) || count > cdSize / 46) {
    return std::nullopt;
  }
  std::string cd;
  if (!readAt(fd, cd, cdOffset, static_cast<std::size_t>(cdSize))) return std::nullopt;
  const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
  std::vector<std::pair<std::uint64_t, DirEntry>> entries;
  std::size_t at = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    if (at + 46 > cd.size() || Le32(c + at) != 0x02014b50) return std::nullopt;
    const std::size_t nameLen = Le16(c + at + 28);
    const std::size_t extraLen = Le16(c + at + 30);
    const std::size_t commentLen = Le16(c + at + 32);
    if (at + 46 + nameLen + extraLen + commentLen > cd.size()) return std::nullopt;
    const std::uint32_t compressed32 = Le32(c + at + 20);
    const std::uint32_t size32 = Le32(c + at + 24);
    const std::uint32_t offset32 = Le32(c + at + 42);
    std::uint64_t entrySize = size32;
    std::uint64_t offset = offset32;
    if (size32 == kMax32 || compressed32 == kMax32 || offset32 == kMax32) {
      readZip64Extra(std::string_view(cd).substr(at + 46 + nameLen, extraLen), entrySize, size32 == kMax32,
                     compressed32 == kMax32, offset, offset32 == kMax32);
    }
    entries.emplace_back(offset, DirEntry{.name = cd.substr(at + 46, nameLen),
                                          .size = entrySize,
                                          .offset = offset,
                                          .flags = Le16(c + at + 8),
                                          .extra = cd.substr(at + 46 + nameLen, extraLen)});
    at += 46 + nameLen + extraLen + commentLen;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<DirEntry> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.second));
  return out;
}

std::uint64_t DeclaredTotal(const std::vector<DirEntry>& entries) {
  std::uint64_t total = 0;
  for (const DirEntry& e : entries) {
    if (e.size > std::numeric_limits<std::uint64_t>::max() - total) return std::numeric_limits<std::uint64_t>::max();
    total += e.size;
  }
  return total;
}

// The descriptor is declared first so that it outlives the reader.
struct Reader::State {
  const ArchiveApi* api = nullptr;
  files::Fd fd;
  // The central directory as stored (nullopt when it cannot be read here); the first record of each
  // local header, which is what the library hands out, one entry per local header in the order of
  // their offsets; and the position of the next entry among them.
  std::optional<std::vector<DirEntry>> directory;
  std::vector<std::size_t> headers;
  std::size_t next = 0;
  archive* a = nullptr;
  archive_entry* entry = nullptr;
  ~State() {
    if (a != nullptr) api->read_free(a);
  }

  void FindHeaders() {
    if (!directory) return;
    for (std::size_t i = 0; i < directory->size(); ++i) {
      if (i == 0 || (*directory)[i].offset != (*directory)[i - 1].offset) headers.push_back(i);
    }
  }

  // The name of the entry the library is at, into out (whose size is the library's).
  Result<void> Name(Entry& out) {
    const char* libraryName = api->entry_pathname(entry);
    if (!directory) {
      // The library's UTF-8 form where the locale let it make one; else its bytes as stored, which it
      // keeps when the archive does not flag them as UTF-8.
      if (const char* utf8 = api->entry_pathname_utf8(entry); utf8 != nullptr) {
        setName(out, utf8, detail::kUtf8Flag, {});
      } else if (libraryName != nullptr) {
        setName(out, libraryName, 0, {});
      } else {
        return Fail("zip: 条目名称无法读取");
      }
      return {};
    }
    if (next >= headers.size()) return Fail(kDisagree);
    const DirEntry& d = (*directory)[headers[next++]];
    if (!localHeaderMatches(fd.Get(), d)) return Fail(kDisagree);
    // A file's declared size is the directory's (a link's or a device's the library keeps to itself).
    if (out.type == EntryType::File && out.size && (*out.size < 0 || static_cast<std::uint64_t>(*out.size) != d.size)) {
      return Fail(kDisagree);
    }
    setName(out, d.name, d.flags, d.extra);
    // The library's own name, which any locale holds when the stored one is ASCII, tells whether the
    // two readers are at the same entry.
    if (libraryName != nullptr && !out.unreadable && detail::IsASCII(d.name) && !sameName(libraryName, d.name) &&
        !sameName(libraryName, out.name)) {
      return Fail(kDisagree);
    }
    return {};
  }
};

Reader::Reader(std::unique_ptr<State> s) : s_(std::move(s)) {}
Reader::Reader(Reader&&) noexcept = default;
Reader& Reader::operator=(Reader&&) noexcept = default;
Reader::~Reader() = default;

Result<Reader> Reader::Open(const std::string& path) {
  const Result<const ArchiveApi*>& loaded = detail::LoadArchive();
  if (!loaded) return Fail(loaded.error());
  const ArchiveApi& api = **loaded;
  Result<int> opened = files::Open(path, O_RDONLY | O_NOFOLLOW);
  if (!opened) return Fail(opened.error());
  auto s = std::make_unique<State>();
  s->api = &api;
  s->fd.Reset(*opened);
  s->directory = ReadDirectory(s->fd.Get());  // pread: the reader's offset stays where it is
  s->FindHeaders();
  s->a = api.read_new();
  if (s->a == nullptr) return Fail("zip: out of memory");
  api.read_support_format_zip_seekable(s->a);  // central directory first, as a seekable reader
  if (api.read_open_fd(s->a, s->fd.Get(), 64 * 1024) != ARCHIVE_OK) return Fail(archiveError(api, s->a));
  return Reader(std::move(s));
}

Result<std::optional<Entry>> Reader::Next() {
  const ArchiveApi& api = *s_->api;
  const int rc = api.read_next_header(s_->a, &s_->entry);
  if (rc == ARCHIVE_EOF) return std::optional<Entry>();
  if (rc < ARCHIVE_WARN) return Fail(archiveError(api, s_->a));
  archive_entry* e = s_->entry;
  Entry out;
  const auto type = api.entry_filetype(e);
  out.type = type == AE_IFREG ? EntryType::File : type == AE_IFDIR ? EntryType::Folder : EntryType::Other;
  out.hardlink = api.entry_hardlink(e) != nullptr;
  if (api.entry_size_is_set(e) != 0) out.size = api.entry_size(e);
  if (Result<void> named = s_->Name(out); !named) return Fail(named.error());
  return std::optional<Entry>(std::move(out));
}

Result<std::uint64_t> Reader::CopyTo(int fd, const std::string& shown, std::uint64_t limit) {
  const ArchiveApi& api = *s_->api;
  archive_entry* e = s_->entry;
  const bool declared = api.entry_size_is_set(e) != 0;
  const la_int64_t size = api.entry_size(e);
  const std::uint64_t declaredSize = size < 0 ? 0 : static_cast<std::uint64_t>(size);
  std::uint64_t written = 0;
  static constexpr std::size_t kBuf = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  for (;;) {
    const la_ssize_t n = api.read_data(s_->a, buf.get(), kBuf);
    if (n < 0) return Fail(archiveError(api, s_->a));
    if (n == 0) return written;
    written += static_cast<std::uint64_t>(n);
    if (declared && written > declaredSize) return Fail("zip: 条目实际内容超过声明的大小");
    if (written > limit) return Fail("zip: 条目实际内容超过 " + std::to_string(limit) + " 字节的上限");
    if (auto w = files::WriteAll(fd, std::string_view(buf.get(), static_cast<std::size_t>(n)), shown); !w) {
      return Fail(w.error());
    }
  }
}

}  // namespace ov::zip
