#include "clientgw/zipstream.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <optional>
#include <string_view>

#include "base/gotext.h"
#include "clientgw/zlibapi.h"

namespace ov::clientgw {

namespace {

// The loaded table: only once the gateway has checked that it loads (see ZipAvailable).
const detail::ZlibApi& zlib() { return **detail::LoadZlib(); }

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kDescriptorFollows = 0x0008;
constexpr std::uint16_t kNameInUtf8 = 0x0800;
constexpr std::uint16_t kDeflate = 8;
constexpr std::size_t kMaxName = 0xFFFF;  // the headers' 16-bit name length
// A read whose bytes are spread this evenly (Shannon entropy in bits per byte) is written as stored
// Deflate blocks (level 0) instead of being compressed: data that is compressed already (packed
// programs, archives, media) gains under 1% at the default level and costs about 70 times the CPU
// (16 MiB of random bytes: 0.45 s against 0.006 s here). The level changes per read, so the
// compressible parts of a file are still compressed.
constexpr double kStoredEntropy = 7.9;

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// The general purpose flags of an entry: its bytes are followed by a data descriptor, and its name is
// marked as UTF-8 when it is valid UTF-8. A name of other bytes (the code page an old Windows tool
// wrote) goes unmarked, as such tools write it: readers then take it in their own code page, and a
// reader that trusts the mark refuses a marked name that is not UTF-8.
std::uint16_t entryFlags(std::string_view name) {
  const bool utf8 = gotext::ToValidUTF8(name) == name;
  return static_cast<std::uint16_t>(kDescriptorFollows | (utf8 ? kNameInUtf8 : 0));
}

struct Entry {
  std::string name;
  std::uint16_t flags = kDescriptorFollows;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0, size = 0, offset = 0;
  bool zip64() const { return compressed >= kMax32 || size >= kMax32 || offset >= kMax32; }
};

// A folder or file as it was read, by its path relative to the root ("" for the root).
struct Seen {
  std::string rel;
  Stamp stamp;
};

std::string shown(const std::string& rel) { return rel.empty() ? "." : rel; }

// The names in an open folder, sorted; the errno of the failure otherwise.
Result<std::vector<std::string>> sortedNames(int dirFd, const std::string& rel) {
  const int listed = ::dup(dirFd);  // the listing owns (and closes) a descriptor of its own
  DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (d == nullptr) {
    const int err = errno;
    if (listed >= 0) ::close(listed);
    return FailWrap("包内目录列不出：", SysError("readdir", shown(rel), err));
  }
  ::rewinddir(d);  // the descriptor shares its place in the folder with the one it was duplicated from
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return FailWrap("包内目录列不出：", SysError("readdir", shown(rel), err));
  std::sort(names.begin(), names.end());
  return names;
}

// The Shannon entropy of the bytes in bits per byte (8: evenly spread, nothing for Deflate to gain).
double entropy(const char* data, std::size_t n) {
  std::array<std::uint32_t, 256> counts{};
  for (std::size_t i = 0; i < n; ++i) ++counts[static_cast<unsigned char>(data[i])];
  double bits = 0;
  for (const std::uint32_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / static_cast<double>(n);
    bits -= p * std::log2(p);
  }
  return bits;
}

// A folder inside dirFd, opened without following a link at its name; invalid when it is none.
files::Fd openFolderAt(int dirFd, const char* name) {
  for (;;) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return files::Fd(fd);
  }
}

// The walk of a folder's tree as the archive takes it: depth first, names in lexical order, links not
// followed. It stops at the first error, worded as the archive meets it. Not thread-safe.
class FolderWalk {
 public:
  // Called with each folder entered: what it was before its names were read, so that an entry added
  // or removed after the listing shows in a later look.
  using Entered = std::function<void(const std::string& rel, const struct stat& st)>;
  explicit FolderWalk(Entered entered = {}) : entered_(std::move(entered)) {}

  // Enters the root (rel "") or a folder met on the way.
  Result<void> Enter(files::Fd dir, std::string rel) {
    struct stat st {};
    if (::fstat(dir.Get(), &st) != 0) return FailWrap("包内目录读不到：", SysError("stat", shown(rel), errno));
    Result<std::vector<std::string>> names = sortedNames(dir.Get(), rel);
    if (!names) return Fail(names.error());
    if (entered_) entered_(rel, st);
    stack_.push_back(Level{std::move(dir), std::move(rel), std::move(*names), 0});
    return {};
  }

  // The next entry that is no folder (".ok" included): its path relative to the root, its name in
  // Folder() and what it was at the visit; false when the walk is over.
  Result<bool> Next(std::string& rel, std::string& name, struct stat& st) {
    while (!stack_.empty()) {
      Level& top = stack_.back();
      if (top.next >= top.names.size()) {
        stack_.pop_back();
        continue;
      }
      name = top.names[top.next++];
      rel = top.rel.empty() ? name : top.rel + "/" + name;
      if (::fstatat(top.dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return FailWrap("包内条目读不到：", SysError("stat", rel, errno));
      }
      if (!S_ISDIR(st.st_mode)) return true;
      files::Fd sub = openFolderAt(top.dir.Get(), name.c_str());
      if (!sub.Valid()) return FailWrap("包内目录打不开：", SysError("open", rel, errno));
      if (Result<void> entered = Enter(std::move(sub), rel); !entered) return Fail(entered.error());
    }
    return false;
  }

  // The folder of the entry Next returned last.
  int Folder() const { return stack_.back().dir.Get(); }

 private:
  // One folder being walked: the folder, its path relative to the root, its sorted names, the next
  // one to visit.
  struct Level {
    files::Fd dir;
    std::string rel;
    std::vector<std::string> names;
    std::size_t next = 0;
  };
  Entered entered_;
  std::vector<Level> stack_;
};

}  // namespace

Stamp Stamp::Of(const struct stat& st) {
  return Stamp{static_cast<std::uint64_t>(st.st_dev),
               static_cast<std::uint64_t>(st.st_ino),
               static_cast<std::uint64_t>(st.st_size),
               st.st_mtim.tv_sec,
               st.st_mtim.tv_nsec,
               st.st_ctim.tv_sec,
               st.st_ctim.tv_nsec};
}

Result<void> ZipAvailable() {
  if (const Result<const detail::ZlibApi*>& loaded = detail::LoadZlib(); !loaded) return Fail(loaded.error());
  return {};
}

Result<std::vector<Archived>> FolderEntries(int folder) {
  files::Fd root(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  if (!root.Valid()) return FailWrap("任务程序包目录打不开：", SysError("dup", errno));
  FolderWalk walk;
  if (Result<void> entered = walk.Enter(std::move(root), ""); !entered) return Fail(entered.error());
  std::vector<Archived> out;
  std::string rel, name;
  struct stat st {};
  for (;;) {
    const Result<bool> next = walk.Next(rel, name, st);
    if (!next) return Fail(next.error());
    if (!*next) return out;
    if (name == ".ok") continue;
    out.push_back(Archived{rel, S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0});
  }
}

std::uint64_t ArchiveBound(const std::vector<Archived>& entries) {
  // Per entry: the local header (30 bytes), the data descriptor (24 in its Zip64 form), the central
  // header (46) with its Zip64 field (28), the name twice, and 64 bytes for Deflate's last block. Per
  // file: its bytes and one in 1024 more, as Deflate adds a few bytes per 64 KiB read (stored blocks,
  // the block ended when the level changes) and at most one in 4096 at its default level. Then the end
  // records in their Zip64 forms.
  constexpr std::uint64_t kPerEntry = 30 + 24 + 46 + 28 + 64;
  constexpr std::uint64_t kEnd = 22 + 56 + 20;
  std::uint64_t bound = kEnd;
  for (const Archived& e : entries) bound += kPerEntry + 2 * e.name.size() + e.size + e.size / 1024;
  return bound;
}

struct ZipStream::State {
  files::Fd root;  // kept for the check after the walk
  std::vector<Seen> seen;
  FolderWalk walk{[this](const std::string& rel, const struct stat& st) { seen.push_back(Seen{rel, Stamp::Of(st)}); }};
  std::vector<Entry> entries;
  std::vector<Archived> archived;
  std::uint64_t written = 0;  // bytes of the archive made so far
  std::string out;            // made but not yet read
  std::size_t outPos = 0;
  bool finished = false;
  std::optional<Error> fault;  // why the archive cannot be whole

  // The entry being written: its file (invalid for an empty entry) and the size it had when opened.
  files::Fd file;
  std::uint64_t expected = 0;
  bool inEntry = false;
  Entry cur;
  z_stream z{};
  bool zReady = false;
  int level = Z_DEFAULT_COMPRESSION;
  std::vector<char> in = std::vector<char>(kReadChunk);
  std::vector<char> deflated = std::vector<char>(kReadChunk + 1024);

  ~State() {
    if (zReady) zlib().deflateEnd(&z);
  }

  void fail(Error e) {
    if (!fault) fault = std::move(e);
  }

  void emit(const std::string& bytes) {
    out += bytes;
    written += bytes.size();
  }

  // The next file to archive (its relative name, its name in walk.Folder() and what it was at the
  // visit); false when the walk is over or failed.
  bool nextFile(std::string& rel, std::string& name, struct stat& st) {
    while (!fault) {
      const Result<bool> next = walk.Next(rel, name, st);
      if (!next) fail(next.error());
      if (!next || !*next) return false;
      seen.push_back(Seen{rel, Stamp::Of(st)});
      if (name != ".ok") return true;
    }
    return false;
  }

  // The file of an entry: a regular file opened from its folder, the same one that was visited. Links,
  // FIFOs and devices stay empty entries.
  bool openEntryFile(const std::string& rel, const std::string& name, const struct stat& visited) {
    expected = 0;
    if (!S_ISREG(visited.st_mode)) return true;
    Result<files::RegularFile> opened = files::OpenRegularAt(walk.Folder(), name, rel);
    if (!opened) {
      fail(Error::Wrap("包内文件打不开：", opened.error()));
      return false;
    }
    struct stat st {};
    if (::fstat(opened->fd.Get(), &st) != 0 || st.st_ino != visited.st_ino || st.st_dev != visited.st_dev) {
      fail(Error("包内文件读取时被替换：" + rel));
      return false;
    }
    seen.back().stamp = Stamp::Of(st);
    file = std::move(opened->fd);
    expected = static_cast<std::uint64_t>(st.st_size);
    return true;
  }

  void beginEntry(const std::string& rel, const std::string& name, const struct stat& visited) {
    if (rel.size() > kMaxName) return fail(Error("包内路径过长：" + rel.substr(0, 200)));
    if (!openEntryFile(rel, name, visited)) return;
    if (zReady) {
      zlib().deflateReset(&z);
    } else {
      zReady = zlib().deflateInit2_(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY,
                                    ZLIB_VERSION, static_cast<int>(sizeof(z_stream))) == Z_OK;
      if (!zReady) return fail(Error("压缩器无法启动"));
    }
    cur = Entry{};
    cur.name = rel;
    cur.flags = entryFlags(rel);
    cur.offset = written;
    cur.crc = static_cast<std::uint32_t>(zlib().crc32(0, nullptr, 0));
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 20);
    put16(h, cur.flags);
    put16(h, kDeflate);
    put16(h, 0);  // time
    put16(h, 0);  // date
    put32(h, 0);  // crc, sizes: in the data descriptor
    put32(h, 0);
    put32(h, 0);
    put16(h, static_cast<std::uint16_t>(rel.size()));
    put16(h, 0);
    h += rel;
    emit(h);
    inEntry = true;
  }

  // Appends what deflate has made since out was last drained into deflated.
  void drain() {
    const std::size_t have = deflated.size() - z.avail_out;
    out.append(deflated.data(), have);
    written += have;
    cur.compressed += have;
    z.next_out = reinterpret_cast<Bytef*>(deflated.data());
    z.avail_out = static_cast<uInt>(deflated.size());
  }

  // The level for the next read: stored blocks for bytes that do not compress. A change ends the
  // block under way, which needs room for it (retried while deflate says there is too little).
  bool chooseLevel(const char* data, std::size_t n) {
    const int want = entropy(data, n) >= kStoredEntropy ? 0 : Z_DEFAULT_COMPRESSION;
    if (want == level) return true;
    z.next_out = reinterpret_cast<Bytef*>(deflated.data());
    z.avail_out = static_cast<uInt>(deflated.size());
    for (int tries = 0; tries < 64; ++tries) {  // a block under way fits in a few buffers
      const int rc = zlib().deflateParams(&z, want, Z_DEFAULT_STRATEGY);
      drain();
      if (rc == Z_OK) {
        level = want;
        return true;
      }
      if (rc != Z_BUF_ERROR) return false;
    }
    return false;
  }

  // Compresses input (flushing at the end) and appends what deflate gives; false when deflate fails.
  bool deflateSome(const char* data, std::size_t n, bool last) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    z.next_out = reinterpret_cast<Bytef*>(deflated.data());
    z.avail_out = static_cast<uInt>(deflated.size());
    int rc;
    bool full;
    do {
      rc = zlib().deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return false;
      full = z.avail_out == 0;
      drain();
    } while (full || (last && rc == Z_OK));
    return true;
  }

  // One read of the current file; ends the entry at its end. A read that fails, or a file whose bytes
  // differ in number from its size when it was opened, ends the archive.
  void stepEntry() {
    ssize_t n = 0;
    if (file.Valid()) {
      do {
        n = ::read(file.Get(), in.data(), in.size());
      } while (n < 0 && errno == EINTR);
    }
    if (n < 0) return fail(Error::Wrap("包内文件读取失败：", SysError("read", cur.name, errno)));
    if (n > 0) {
      cur.crc = static_cast<std::uint32_t>(
          zlib().crc32(cur.crc, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(n)));
      cur.size += static_cast<std::uint64_t>(n);
      if (cur.size > expected) return fail(resized());
      if (!chooseLevel(in.data(), static_cast<std::size_t>(n)) ||
          !deflateSome(in.data(), static_cast<std::size_t>(n), false)) {
        return fail(Error("压缩失败：" + cur.name));
      }
      return;
    }
    if (cur.size != expected) return fail(resized());
    if (!deflateSome(nullptr, 0, true)) return fail(Error("压缩失败：" + cur.name));
    file.Reset();
    std::string d;
    put32(d, 0x08074b50);
    put32(d, cur.crc);
    if (cur.zip64()) {
      put64(d, cur.compressed);
      put64(d, cur.size);
    } else {
      put32(d, static_cast<std::uint32_t>(cur.compressed));
      put32(d, static_cast<std::uint32_t>(cur.size));
    }
    emit(d);
    archived.push_back(Archived{cur.name, cur.size});
    entries.push_back(std::move(cur));
    inEntry = false;
  }

  // The file's bytes differ in number from its size when it was opened.
  Error resized() const {
    const std::string opened = "（打开时 " + std::to_string(expected) + " 字节，";
    const std::string got = std::to_string(cur.size) + " 字节）";
    if (cur.size > expected) return Error("包内文件读取时变长：" + cur.name + opened + "已读到 " + got);
    return Error("包内文件读取时变短：" + cur.name + opened + "只读到 " + got);
  }

  void finish() {
    const std::uint64_t cdStart = written;
    for (const Entry& e : entries) {
      std::string extra;
      if (e.zip64()) {
        std::string fields;
        if (e.size >= kMax32) put64(fields, e.size);
        if (e.compressed >= kMax32) put64(fields, e.compressed);
        if (e.offset >= kMax32) put64(fields, e.offset);
        put16(extra, 0x0001);
        put16(extra, static_cast<std::uint16_t>(fields.size()));
        extra += fields;
      }
      const std::uint16_t version = e.zip64() ? 45 : 20;
      std::string h;
      put32(h, 0x02014b50);
      put16(h, version);
      put16(h, version);
      put16(h, e.flags);
      put16(h, kDeflate);
      put16(h, 0);
      put16(h, 0);
      put32(h, e.crc);
      put32(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(e.compressed, kMax32)));
      put32(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(e.size, kMax32)));
      put16(h, static_cast<std::uint16_t>(e.name.size()));
      put16(h, static_cast<std::uint16_t>(extra.size()));
      put16(h, 0);  // comment
      put16(h, 0);  // disk
      put16(h, 0);  // internal attributes
      put32(h, 0);  // external attributes
      put32(h, static_cast<std::uint32_t>(std::min<std::uint64_t>(e.offset, kMax32)));
      h += e.name;
      h += extra;
      emit(h);
    }
    const std::uint64_t cdSize = written - cdStart;
    const std::uint64_t count = entries.size();
    std::string end;
    if (count >= 0xFFFF || cdSize >= kMax32 || cdStart >= kMax32) {
      const std::uint64_t recordAt = written;
      put32(end, 0x06064b50);
      put64(end, 44);
      put16(end, 45);
      put16(end, 45);
      put32(end, 0);
      put32(end, 0);
      put64(end, count);
      put64(end, count);
      put64(end, cdSize);
      put64(end, cdStart);
      put32(end, 0x07064b50);
      put32(end, 0);
      put64(end, recordAt);
      put32(end, 1);
    }
    put32(end, 0x06054b50);
    put16(end, 0);
    put16(end, 0);
    put16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
    put16(end, static_cast<std::uint16_t>(std::min<std::uint64_t>(count, 0xFFFF)));
    put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(cdSize, kMax32)));
    put32(end, static_cast<std::uint32_t>(std::min<std::uint64_t>(cdStart, kMax32)));
    put16(end, 0);
    emit(end);
    finished = true;
  }

  // Makes more of the archive; false when there is no more (whole, or failed).
  bool produce() {
    if (fault) return false;
    if (inEntry) {
      stepEntry();
      return true;
    }
    if (finished) return false;
    std::string rel, name;
    struct stat st {};
    if (nextFile(rel, name, st)) {
      beginEntry(rel, name, st);
      return true;
    }
    if (!fault) finish();
    return true;
  }
};

ZipStream::ZipStream(files::Fd root) : s_(std::make_unique<State>()) {
  if (!root.Valid()) {
    s_->fail(Error("任务程序包目录打不开"));
    return;
  }
  s_->root.Reset(::fcntl(root.Get(), F_DUPFD_CLOEXEC, 0));
  if (!s_->root.Valid()) {
    s_->fail(Error::Wrap("任务程序包目录打不开：", SysError("dup", errno)));
    return;
  }
  if (Result<void> entered = s_->walk.Enter(std::move(root), ""); !entered) s_->fail(entered.error());
}

ZipStream::ZipStream(const std::string& root) : ZipStream(openFolderAt(AT_FDCWD, root.c_str())) {}

ZipStream::~ZipStream() = default;

Result<std::size_t> ZipStream::Read(std::span<char> buf) {
  State& s = *s_;
  while (s.outPos >= s.out.size()) {
    s.out.clear();
    s.outPos = 0;
    if (!s.produce()) {
      if (s.fault) return Fail(*s.fault);
      return 0;
    }
  }
  const std::size_t n = std::min(buf.size(), s.out.size() - s.outPos);
  std::memcpy(buf.data(), s.out.data() + s.outPos, n);
  s.outPos += n;
  return n;
}

const std::vector<Archived>& ZipStream::Entries() const { return s_->archived; }

Result<void> ZipStream::Unchanged() const {
  const State& s = *s_;
  if (s.fault) return Fail(*s.fault);
  if (!s.finished) return Fail("任务程序包尚未打完");
  for (const Seen& e : s.seen) {
    struct stat st {};
    const int rc =
        e.rel.empty() ? ::fstat(s.root.Get(), &st) : ::fstatat(s.root.Get(), e.rel.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return FailWrap("打包期间包内有变：", SysError("stat", shown(e.rel), errno));
    if (!(Stamp::Of(st) == e.stamp)) return Fail("打包期间包内有变：" + shown(e.rel));
  }
  return {};
}

}  // namespace ov::clientgw
