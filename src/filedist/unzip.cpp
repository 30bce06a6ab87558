// Extraction of a zip archive into D\M, strictly: CRCs checked, an entry larger than its declared size
// refused, "/" and "\" both separators, names that climb out, are absolute or carry a drive refused,
// links never created and never followed (every folder and file is opened below the extraction
// folder's descriptor with O_NOFOLLOW).
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <memory>

#include "base/files.h"
#include "filedist/internal.h"
#include "platform/drives.h"
#include "zip/zip.h"

namespace ov::filedist::detail {

namespace {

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

// A byte count for people: "512 字节", "1.5 KiB", "600.0 MiB", "2.0 GiB".
std::string sizeText(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + " 字节";
  static constexpr const char* kUnits[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double v = static_cast<double>(n) / 1024;
  std::size_t unit = 0;
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", v, kUnits[unit]);
}

// The space the archive declares for its entries against the free space where it is unpacked. The
// reader refuses an entry larger than declared, so the declared total bounds what is written. An
// archive whose directory cannot be read here, or a free space that cannot be learned, is left to the
// extraction itself.
std::optional<Error> checkSpace(const Deps& deps, const std::string& archivePath, const std::string& dest) {
  std::optional<std::vector<zip::DirEntry>> dir;
  {
    auto opened = files::Open(platform::drives::HostPath(archivePath), O_RDONLY | O_NOFOLLOW);
    if (!opened) return std::nullopt;
    files::Fd fd(*opened);
    dir = zip::ReadDirectory(fd.Get());
  }
  if (!dir) return std::nullopt;
  const std::uint64_t need = zip::DeclaredTotal(*dir);
  auto free = deps.freeSpace ? deps.freeSpace(dest) : FreeSpace(dest);
  if (!free || need <= *free) return std::nullopt;
  return Error("磁盘空间不足：解压需要 " + sizeText(need) + "，目标磁盘只剩 " + sizeText(*free));
}

}  // namespace

ov::Result<std::uint64_t> FreeSpace(const std::string& folder) {
  struct statvfs st {};
  if (::statvfs(platform::drives::HostPath(folder).c_str(), &st) != 0) return Fail(SysError("statvfs", folder, errno));
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

UnzipOutcome Unzip(const Progress& progress, const Deps& deps, const std::string& archivePath,
                   const std::string& dest, const std::string& folder) {
  UnzipOutcome out;
  auto fail = [&](Error e) {
    out.err = std::move(e);
    return out;
  };
  if (std::optional<Error> full = checkSpace(deps, archivePath, dest)) return fail(*full);
  if (auto r = files::MkdirAll(platform::drives::HostPath(folder), 0755); !r) return fail(Error::Wrap("创建解压目录失败：", r.error()));
  const int rootFd = ::open(platform::drives::HostPath(folder).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (rootFd < 0) return fail(Error::Wrap("创建解压目录失败：", SysError("open", folder, errno)));
  files::Fd root(rootFd);

  // The central directory first: an archive without entries is refused before the reader sees it
  // (the reader does not take an archive that holds nothing). libarchive turns "\" into "/" in names;
  // texts show an entry's name as the archive stores it.
  std::optional<std::vector<zip::DirEntry>> raw;
  {
    auto opened = files::Open(platform::drives::HostPath(archivePath), O_RDONLY | O_NOFOLLOW);
    if (!opened) return fail(Error::Wrap("打开 zip 失败：", opened.error()));
    files::Fd fd(*opened);
    raw = zip::ReadDirectory(fd.Get());
  }
  if (raw && raw->empty()) return fail(Error("这是个空压缩包"));

  // First pass: the number of entries (folders included), which the progress needs.
  std::int64_t n = 0;
  {
    auto reader = zip::Reader::Open(platform::drives::HostPath(archivePath));
    if (!reader) return fail(Error::Wrap("打开 zip 失败：", reader.error()));
    for (;;) {
      auto next = reader->Next();
      if (!next) return fail(Error::Wrap("打开 zip 失败：", next.error()));
      if (!*next) break;
      ++n;
    }
  }
  if (n == 0) return fail(Error("这是个空压缩包"));
  // The raw names only when they match the reader's entries one to one.
  if (raw && static_cast<std::int64_t>(raw->size()) != n) raw.reset();

  auto reader = zip::Reader::Open(platform::drives::HostPath(archivePath));
  if (!reader) return fail(Error::Wrap("打开 zip 失败：", reader.error()));
  std::int64_t lastShare = -1;
  for (std::int64_t i = 0; i < n; ++i) {
    auto next = reader->Next();
    if (!next) return fail(Error::Wrap("打开 zip 失败：", next.error()));
    if (!*next) break;
    const zip::Entry& e = **next;
    std::string name = e.name;
    if (raw) {
      // The reader's name is the raw one with "\" turned into "/"; anything else means the two
      // disagree about which entry this is, and the reader's name is kept.
      std::string mapped = (*raw)[static_cast<std::size_t>(i)].name;
      for (char& ch : mapped) {
        if (ch == '\\') ch = '/';
      }
      if (mapped == name) name = (*raw)[static_cast<std::size_t>(i)].name;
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

    if (e.type == zip::EntryType::Folder) {
      auto d = makeDirs(root.Get(), folder, clean, clean.size());
      if (!d) return fail(Error::Wrap("创建目录失败：", d.error()));
      continue;
    }
    // Links and special files are never created: what they point to is outside our control.
    if (e.type != zip::EntryType::File || e.hardlink) {
      return fail(Error("压缩包内的路径不安全，已中止：" + name));
    }
    if (clean.empty()) {
      return fail(Error::Wrap("解压 " + name + " 失败：", SysError("open", shown, EISDIR)));
    }
    auto parent = makeDirs(root.Get(), folder, clean, clean.size() - 1);
    if (!parent) return fail(Error::Wrap("创建目录失败：", parent.error()));
    auto file = createFile(parent->Get(), clean.back(), shown);
    if (!file) return fail(Error::Wrap("解压 " + name + " 失败：", file.error()));
    if (auto r = reader->CopyTo(file->Get(), shown); !r) {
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
