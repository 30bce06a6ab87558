// Extraction of a zip archive into D\M, strictly: CRCs checked, an entry larger than its declared size
// refused, "/" and "\" both separators, names that climb out, are absolute or carry a drive refused,
// links never created and never followed (every folder and file is opened below the extraction
// folder's descriptor with O_NOFOLLOW).
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "base/files.h"
#include "filedist/internal.h"
#include "platform/drives.h"

namespace ov::filedist::detail {

namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The reader's error, in the words of a zip reader where it has them.
Error archiveError(archive* a) {
  const char* raw = archive_error_string(a);
  const std::string_view text = raw != nullptr ? raw : "";
  if (text.empty() || text.find("Unrecognized archive format") != std::string_view::npos) {
    return Error("zip: not a valid zip file");
  }
  if (text.find("bad CRC") != std::string_view::npos) return Error("zip: checksum error");
  return Error(std::string(text));
}

// A zip reader over the file (central directory first, as a seekable reader). The descriptor is
// declared first so that it outlives the reader.
struct Zip {
  files::Fd fd;
  ArchivePtr a;
  archive* get() const { return a.get(); }
};

ov::Result<std::unique_ptr<Zip>> openZip(const std::string& path) {
  auto opened = files::Open(platform::drives::HostPath(path), O_RDONLY | O_NOFOLLOW);
  if (!opened) return Fail(opened.error());
  auto z = std::make_unique<Zip>();
  z->fd.Reset(*opened);
  z->a.reset(archive_read_new());
  if (!z->a) return Fail("zip: out of memory");
  archive_read_support_format_zip_seekable(z->get());
  if (archive_read_open_fd(z->get(), z->fd.Get(), 64 * 1024) != ARCHIVE_OK) return Fail(archiveError(z->get()));
  return z;
}

// The names of the central directory, raw, in the order of their local headers (the order in which
// the reader hands out the entries). libarchive turns "\" into "/" in names; texts show an entry's
// name as the archive stores it. nullopt when the directory cannot be read here (the reader then
// decides, and its names are used).
std::uint32_t le16(const unsigned char* p) { return static_cast<std::uint32_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) { return le16(p) | (le16(p + 2) << 16); }
std::uint64_t le64(const unsigned char* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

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

std::optional<std::vector<std::string>> centralNames(int fd) {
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
    if (le32(b + i) == 0x06054b50 && i + 22 + le16(b + i + 20) <= tail) {
      eocd = i;
      break;
    }
  }
  if (!eocd) return std::nullopt;
  std::uint64_t count = le16(b + *eocd + 10);
  std::uint64_t cdSize = le32(b + *eocd + 12);
  std::uint64_t cdOffset = le32(b + *eocd + 16);
  if (count == 0xFFFF || cdSize == 0xFFFFFFFF || cdOffset == 0xFFFFFFFF) {
    // Zip64: the locator just before the end record names the zip64 end record.
    if (*eocd < 20 || le32(b + *eocd - 20) != 0x07064b50) return std::nullopt;
    std::string rec;
    if (!readAt(fd, rec, le64(b + *eocd - 20 + 8), 56)) return std::nullopt;
    const auto* r = reinterpret_cast<const unsigned char*>(rec.data());
    if (le32(r) != 0x06064b50) return std::nullopt;
    count = le64(r + 32);
    cdSize = le64(r + 40);
    cdOffset = le64(r + 48);
  }
  if (count == 0) return std::vector<std::string>{};
  if (cdOffset > size || cdSize > size - cdOffset || cdSize > (std::uint64_t{1} << 30) || count > cdSize / 46) {
    return std::nullopt;
  }
  std::string cd;
  if (!readAt(fd, cd, cdOffset, static_cast<std::size_t>(cdSize))) return std::nullopt;
  const auto* c = reinterpret_cast<const unsigned char*>(cd.data());
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  std::size_t at = 0;
  for (std::uint64_t k = 0; k < count; ++k) {
    if (at + 46 > cd.size() || le32(c + at) != 0x02014b50) return std::nullopt;
    const std::size_t nameLen = le16(c + at + 28);
    const std::size_t extraLen = le16(c + at + 30);
    const std::size_t commentLen = le16(c + at + 32);
    if (at + 46 + nameLen + extraLen + commentLen > cd.size()) return std::nullopt;
    std::uint64_t offset = le32(c + at + 42);
    if (offset == 0xFFFFFFFF) {
      // The zip64 extra field holds, in order, the sizes that overflowed and then the offset.
      const unsigned char* x = c + at + 46 + nameLen;
      for (std::size_t j = 0; j + 4 <= extraLen;) {
        const std::size_t len = le16(x + j + 2);
        if (j + 4 + len > extraLen) break;
        if (le16(x + j) == 0x0001) {
          std::size_t skip = (le32(c + at + 24) == 0xFFFFFFFF ? 8 : 0) + (le32(c + at + 20) == 0xFFFFFFFF ? 8 : 0);
          if (skip + 8 <= len) offset = le64(x + j + 4 + skip);
          break;
        }
        j += 4 + len;
      }
    }
    entries.emplace_back(offset, cd.substr(at + 46, nameLen));
    at += 46 + nameLen + extraLen + commentLen;
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::vector<std::string> names;
  names.reserve(entries.size());
  for (auto& e : entries) names.push_back(std::move(e.second));
  return names;
}

// The entry's name as the reader gives it (with "/" for every "\").
std::string entryName(archive_entry* e) {
  if (const char* raw = archive_entry_pathname(e); raw != nullptr) return raw;
  if (const char* utf8 = archive_entry_pathname_utf8(e); utf8 != nullptr) return utf8;
  return {};
}

bool isSep(char c) { return c == '/' || c == '\\'; }

std::vector<std::string> elementsOf(std::string_view name) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < name.size()) {
    while (i < name.size() && isSep(name[i])) ++i;
    std::size_t j = i;
    while (j < name.size() && !isSep(name[j])) ++j;
    if (j > i) out.emplace_back(name.substr(i, j - i));
    i = j;
  }
  return out;
}

bool drivePrefixed(std::string_view s) {
  return s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) != 0 && s[1] == ':';
}

// The separator of texts under folder: "\" for a Windows-form folder, "/" for a host folder.
std::string joinShown(const std::string& folder, const std::vector<std::string>& elems) {
  std::string out = folder;
  for (const auto& e : elems) out = files::Join(out, e);
  return out;
}

// Opens (creating when missing) the folder elem below dirFd without following a link.
ov::Result<files::Fd> openOrMakeDir(int dirFd, const std::string& elem, const std::string& shown) {
  if (::mkdirat(dirFd, elem.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError("mkdir", shown, errno));
  const int fd = ::openat(dirFd, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link in the place of a folder reads as "not a directory", which is what it is to us.
    const int err = errno == ELOOP ? ENOTDIR : errno;
    return Fail(SysError("mkdir", shown, err));
  }
  return files::Fd(fd);
}

// The folder of the elements [0, count) below root, created as needed.
ov::Result<files::Fd> makeDirs(int rootFd, const std::string& folder, const std::vector<std::string>& elems,
                               std::size_t count) {
  files::Fd cur(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!cur.Valid()) return Fail(SysError("dup", errno));
  std::vector<std::string> done;
  for (std::size_t k = 0; k < count; ++k) {
    done.push_back(elems[k]);
    auto next = openOrMakeDir(cur.Get(), elems[k], joinShown(folder, done));
    if (!next) return Fail(next.error());
    cur = std::move(*next);
  }
  return cur;
}

// Copies the entry's data into the open file; refuses more bytes than the entry declares.
ov::Result<void> copyData(archive* a, archive_entry* e, int out, const std::string& shown) {
  const bool declared = archive_entry_size_is_set(e) != 0;
  const la_int64_t limit = archive_entry_size(e);
  la_int64_t written = 0;
  static constexpr std::size_t kBuf = 64 * 1024;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.get(), kBuf);
    if (n < 0) return Fail(archiveError(a));
    if (n == 0) return {};
    written += n;
    if (declared && written > limit) return Fail("zip: 条目实际内容超过声明的大小");
    if (auto w = files::WriteAll(out, std::string_view(buf.get(), static_cast<std::size_t>(n)), shown); !w) return w;
  }
}

// Creates or truncates the file name below dirFd without following a link; a file with more than one
// link is replaced, so that no other name shares what is written.
ov::Result<files::Fd> createFile(int dirFd, const std::string& name, const std::string& shown) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_nlink > 1) {
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) return Fail(SysError("open", shown, errno));
  }
  const int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(SysError("open", shown, errno));
  return files::Fd(fd);
}

}  // namespace

UnzipOutcome Unzip(const Progress& progress, const std::string& archivePath, const std::string& folder) {
  UnzipOutcome out;
  auto fail = [&](Error e) {
    out.err = std::move(e);
    return out;
  };
  const std::string hostFolder = platform::drives::HostPath(folder);
  if (auto r = files::MkdirAll(hostFolder, 0755); !r) return fail(Error::Wrap("创建解压目录失败：", r.error()));
  const int rootFd = ::open(hostFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootFd < 0) return fail(Error::Wrap("创建解压目录失败：", SysError("open", folder, errno)));
  files::Fd root(rootFd);

  // The central directory first: an archive without entries is refused before the reader sees it
  // (the reader does not take an archive that holds nothing).
  std::optional<std::vector<std::string>> raw;
  {
    auto opened = files::Open(platform::drives::HostPath(archivePath), O_RDONLY | O_NOFOLLOW);
    if (!opened) return fail(Error::Wrap("打开 zip 失败：", opened.error()));
    files::Fd fd(*opened);
    raw = centralNames(fd.Get());
  }
  if (raw && raw->empty()) return fail(Error("这是个空压缩包"));

  // First pass: the number of entries (folders included), which the progress needs.
  std::int64_t n = 0;
  {
    auto a = openZip(archivePath);
    if (!a) return fail(Error::Wrap("打开 zip 失败：", a.error()));
    archive_entry* e = nullptr;
    for (;;) {
      const int rc = archive_read_next_header((*a)->get(), &e);
      if (rc == ARCHIVE_EOF) break;
      if (rc < ARCHIVE_WARN) return fail(Error::Wrap("打开 zip 失败：", archiveError((*a)->get())));
      ++n;
    }
  }
  if (n == 0) return fail(Error("这是个空压缩包"));
  // The raw names only when they match the reader's entries one to one.
  if (raw && static_cast<std::int64_t>(raw->size()) != n) raw.reset();

  auto a = openZip(archivePath);
  if (!a) return fail(Error::Wrap("打开 zip 失败：", a.error()));
  std::int64_t lastShare = -1;
  archive_entry* e = nullptr;
  for (std::int64_t i = 0; i < n; ++i) {
    const int rc = archive_read_next_header((*a)->get(), &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return fail(Error::Wrap("打开 zip 失败：", archiveError((*a)->get())));
    std::string name = entryName(e);
    if (raw) {
      // The reader's name is the raw one with "\" turned into "/"; anything else means the two
      // disagree about which entry this is, and the reader's name is kept.
      std::string mapped = (*raw)[static_cast<std::size_t>(i)];
      for (char& ch : mapped) {
        if (ch == '\\') ch = '/';
      }
      if (mapped == name) name = (*raw)[static_cast<std::size_t>(i)];
    }

    const std::vector<std::string> elems = elementsOf(name);
    for (const auto& el : elems) {
      if (el == "..") return fail(Error("压缩包内含向上跳转的路径，已中止：" + name));
    }
    if ((!name.empty() && isSep(name[0])) || drivePrefixed(name)) {
      return fail(Error("压缩包内的路径不安全，已中止：" + name));
    }
    std::vector<std::string> clean;
    for (const auto& el : elems) {
      if (el != ".") clean.push_back(el);
    }
    const std::string shown = joinShown(folder, clean);

    const mode_t type = archive_entry_filetype(e);
    if (type == AE_IFDIR) {
      auto d = makeDirs(root.Get(), folder, clean, clean.size());
      if (!d) return fail(Error::Wrap("创建目录失败：", d.error()));
      continue;
    }
    // Links and special files are never created: what they point to is outside our control.
    if (type != AE_IFREG || archive_entry_hardlink(e) != nullptr) {
      return fail(Error("压缩包内的路径不安全，已中止：" + name));
    }
    if (clean.empty()) {
      return fail(Error::Wrap("解压 " + name + " 失败：", SysError("open", shown, EISDIR)));
    }
    auto parent = makeDirs(root.Get(), folder, clean, clean.size() - 1);
    if (!parent) return fail(Error::Wrap("创建目录失败：", parent.error()));
    auto file = createFile(parent->Get(), clean.back(), shown);
    if (!file) return fail(Error::Wrap("解压 " + name + " 失败：", file.error()));
    if (auto r = copyData((*a)->get(), e, file->Get(), shown); !r) {
      return fail(Error::Wrap("解压 " + name + " 失败：", r.error()));
    }
    if (::close(file->Release()) != 0) {
      return fail(Error::Wrap("解压 " + name + " 失败：", SysError("close", shown, errno)));
    }

    const std::int64_t share = i * 100 / n;
    if (share != lastShare && share % 5 == 0) {
      Report(progress, "unzip", static_cast<int>(95 + share / 20), i, n,
             "正在解压 " + std::to_string(i) + "/" + std::to_string(n));
      lastShare = share;
    }
    ++out.files;
  }
  return out;
}

}  // namespace ov::filedist::detail
