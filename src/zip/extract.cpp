#include "zip/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/ossl.h"

namespace ov::zip {

namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

// The elements of a name split at "/" and "\", empty ones dropped.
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

// What is wrong with a name, checked before anything is made for its entry.
std::optional<Fault> nameFault(std::string_view name, const std::vector<std::string>& elems,
                               const std::vector<std::string>& clean, const ExtractOptions& o) {
  for (const std::string& el : elems) {
    if (el == "..") return Fault::Climbs;
  }
  if ((!name.empty() && isSep(name[0])) || drivePrefixed(name)) return Fault::Unsafe;
  if (o.colonsRefused && name.find(':') != std::string_view::npos) return Fault::Unsafe;
  if (o.targetRefused && clean.empty()) return Fault::Unsafe;
  return std::nullopt;
}

std::string joinShown(std::string_view folder, const std::vector<std::string>& elems, std::size_t count) {
  std::string out(folder);
  for (std::size_t k = 0; k < count; ++k) out = files::Join(out, elems[k]);
  return out;
}

// Opens (creating when missing) the folder elem below dirFd without following a link.
Result<files::Fd> openOrMakeDir(int dirFd, const std::string& elem, const std::string& shown) {
  if (::mkdirat(dirFd, elem.c_str(), 0755) != 0 && errno != EEXIST) return Fail(SysError("mkdir", shown, errno));
  const int fd = ::openat(dirFd, elem.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link in the place of a folder reads as "not a directory", which is what it is to us.
    const int err = errno == ELOOP ? ENOTDIR : errno;
    return Fail(SysError("mkdir", shown, err));
  }
  return files::Fd(fd);
}

// The folder of the elements [0, count) below the target, created as needed.
Result<files::Fd> makeDirs(int targetFd, std::string_view shown, const std::vector<std::string>& elems,
                           std::size_t count) {
  files::Fd cur(::fcntl(targetFd, F_DUPFD_CLOEXEC, 0));
  if (!cur.Valid()) return Fail(SysError("dup", errno));
  for (std::size_t k = 0; k < count; ++k) {
    Result<files::Fd> next = openOrMakeDir(cur.Get(), elems[k], joinShown(shown, elems, k + 1));
    if (!next) return Fail(next.error());
    cur = std::move(*next);
  }
  return cur;
}

// The file an entry is written to: the file at its name, truncated, or, when that file has other names
// as well, a new file beside it that replaces the name once it is written whole. The folder dirFd must
// stay open while this lives.
class OutputFile {
 public:
  OutputFile(int dirFd, files::Fd fd, std::string name, std::string temporary, std::string shown)
      : dirFd_(dirFd),
        fd_(std::move(fd)),
        name_(std::move(name)),
        temporary_(std::move(temporary)),
        shown_(std::move(shown)) {}
  // The moved-from file no longer owns the new file of a replacement.
  OutputFile(OutputFile&& o) noexcept
      : dirFd_(o.dirFd_),
        fd_(std::move(o.fd_)),
        name_(std::move(o.name_)),
        temporary_(std::exchange(o.temporary_, {})),
        shown_(std::move(o.shown_)) {}
  OutputFile& operator=(OutputFile&&) = delete;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  // A replacement that was not finished takes its new file away again; the name keeps its old file.
  ~OutputFile() {
    if (temporary_.empty()) return;
    (void)::unlinkat(dirFd_, temporary_.c_str(), 0);  // best effort: the extraction has failed already
  }

  int Get() const { return fd_.Get(); }

  // Closes the file and, for a replacement, renames the new file over the name.
  Result<void> Finish() {
    if (::close(fd_.Release()) != 0) return Fail(SysError("close", shown_, errno));
    if (temporary_.empty()) return {};
    if (::renameat(dirFd_, temporary_.c_str(), dirFd_, name_.c_str()) != 0) {
      return Fail(SysError("rename", shown_, errno));
    }
    temporary_.clear();
    return {};
  }

 private:
  int dirFd_;
  files::Fd fd_;
  std::string name_, temporary_, shown_;
};

// A new file beside name, under a name of its own that no one else uses (".ov-<random>.tmp").
Result<OutputFile> replacementOf(int dirFd, const std::string& name, const std::string& shown, mode_t mode) {
  for (int attempt = 0;; ++attempt) {
    Result<std::string> random = ossl::RandomBytes(8);
    if (!random) return Fail(random.error());
    std::string temporary = ".ov-" + encoding::HexEncode(*random) + ".tmp";
    const int fd = ::openat(dirFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return OutputFile(dirFd, files::Fd(fd), name, std::move(temporary), shown);
    if (errno != EEXIST || attempt == 3) return Fail(SysError("open", shown, errno));
  }
}

// Opens the file name below dirFd to write the entry. Only a regular file is written: it is opened
// without following a link and without waiting on a FIFO, and a link, a FIFO, a socket, a device or a
// folder at the name is refused, as the state files refuse them. A file with more than one name is
// never written through (the other names would change with it): it is replaced by a new file.
Result<OutputFile> createFile(int dirFd, const std::string& name, const std::string& shown, mode_t mode) {
  Result<files::RegularFile> opened = files::OpenRegularAt(dirFd, name, shown, O_WRONLY | O_CREAT, mode);
  if (!opened) return Fail(opened.error());
  struct stat st {};
  if (::fstat(opened->fd.Get(), &st) != 0) return Fail(SysError("fstat", shown, errno));
  if (st.st_nlink > 1) return replacementOf(dirFd, name, shown, mode);
  // Truncated only now that the file is known to be this name's alone.
  if (::ftruncate(opened->fd.Get(), 0) != 0) return Fail(SysError("truncate", shown, errno));
  return OutputFile(dirFd, std::move(opened->fd), name, "", shown);
}

std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Error nameCause(Fault f, const std::string& stored) {
  switch (f) {
    case Fault::Unreadable:
      return Error("zip: 条目名称的编码无法识别：" + stored);
    case Fault::Climbs:
      return Error("zip: 条目名称向上跳出目标目录：" + stored);
    case Fault::Special:
      return Error("zip: 条目是链接或特殊文件：" + stored);
    default:
      return Error("zip: 条目名称不安全：" + stored);
  }
}

// One extraction: the counters and the way a failure is made.
class Extraction {
 public:
  Extraction(Reader& reader, int targetFd, std::string_view shown, const ExtractOptions& o)
      : reader_(reader), target_(targetFd), shown_(shown), o_(o) {}

  std::expected<std::int64_t, ExtractError> Run() {
    for (std::int64_t index = 0;; ++index) {
      Result<std::optional<Entry>> next = reader_.Next();
      if (!next) return fail(Fault::Read, Entry{}, next.error());
      if (!*next) return files_;
      if (auto r = one(index, **next); !r) return std::unexpected(std::move(r.error()));
    }
  }

 private:
  std::unexpected<ExtractError> fail(Fault f, const Entry& e, Error cause) const {
    return std::unexpected(ExtractError{f, e.name, e.stored, std::move(cause), files_});
  }

  // The caps, for a file entry with its declared size.
  std::optional<Error> overCap(const Entry& e) {
    const std::uint64_t declared = e.size && *e.size > 0 ? static_cast<std::uint64_t>(*e.size) : 0;
    if (o_.entryCap > 0 && declared > o_.entryCap) {
      return Error("zip: 条目声明的大小超过 " + std::to_string(o_.entryCap) + " 字节的上限：" + e.stored);
    }
    total_ = saturatingAdd(total_, declared);
    if (o_.totalCap > 0 && total_ > o_.totalCap) {
      return Error("zip: 声明的解压总量超过 " + std::to_string(o_.totalCap) + " 字节的上限");
    }
    return std::nullopt;
  }

  std::expected<void, ExtractError> one(std::int64_t index, const Entry& e) {
    if (e.unreadable) return fail(Fault::Unreadable, e, nameCause(Fault::Unreadable, e.stored));
    const std::vector<std::string> elems = elementsOf(e.name);
    std::vector<std::string> clean;
    for (const std::string& el : elems) {
      if (el != ".") clean.push_back(el);
    }
    if (std::optional<Fault> bad = nameFault(e.stored, elems, clean, o_))
      return fail(*bad, e, nameCause(*bad, e.stored));
    const std::string shown = joinShown(shown_, clean, clean.size());

    if (e.type == EntryType::Folder) {
      if (auto d = makeDirs(target_, shown_, clean, clean.size()); !d) return fail(Fault::Folder, e, d.error());
      return {};
    }
    // Links and special files are never created: what they point to is outside our control.
    if (e.type != EntryType::File || e.hardlink) {
      if (o_.specials == Specials::Skip) return {};
      return fail(Fault::Special, e, nameCause(Fault::Special, e.stored));
    }
    if (clean.empty()) return fail(Fault::File, e, SysError("open", shown, EISDIR));
    if (std::optional<Error> over = overCap(e)) return fail(Fault::TooLarge, e, *over);

    Result<files::Fd> parent = makeDirs(target_, shown_, clean, clean.size() - 1);
    if (!parent) return fail(Fault::Folder, e, parent.error());
    Result<OutputFile> file = createFile(parent->Get(), clean.back(), shown, o_.fileMode);
    if (!file) return fail(Fault::File, e, file.error());
    const std::uint64_t limit = o_.entryCap > 0 ? o_.entryCap : std::numeric_limits<std::uint64_t>::max();
    Result<std::uint64_t> bytes = reader_.CopyTo(file->Get(), shown, limit);
    if (!bytes) return fail(Fault::File, e, bytes.error());
    if (Result<void> finished = file->Finish(); !finished) return fail(Fault::File, e, finished.error());
    if (o_.onFile) o_.onFile(Extracted{index, gotext::Join(clean, "/"), e.stored, *bytes});
    ++files_;
    return {};
  }

  Reader& reader_;
  int target_;
  std::string_view shown_;
  const ExtractOptions& o_;
  std::int64_t files_ = 0;
  std::uint64_t total_ = 0;
};

}  // namespace

Result<files::Fd> OpenTarget(const std::string& hostPath, std::string_view shown) {
  if (Result<void> made = files::MkdirAll(hostPath, 0755); !made) return Fail(made.error());
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", shown, errno));
  return files::Fd(fd);
}

std::expected<std::int64_t, ExtractError> Extract(Reader& reader, int targetFd, std::string_view shown,
                                                  const ExtractOptions& options) {
  return Extraction(reader, targetFd, shown, options).Run();
}

}  // namespace ov::zip
