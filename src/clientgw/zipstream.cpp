#include "clientgw/zipstream.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "clientgw/zlibapi.h"

namespace ov::clientgw {

namespace {

// The loaded table: only once the gateway has checked that it loads (see ZipAvailable).
const detail::ZlibApi& zlib() { return **detail::LoadZlib(); }

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kFlags = 0x0808;  // data descriptor follows, names in UTF-8
constexpr std::uint16_t kDeflate = 8;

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

struct Entry {
  std::string name;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0, size = 0, offset = 0;
  bool zip64() const { return compressed >= kMax32 || size >= kMax32 || offset >= kMax32; }
};

// One folder being walked: the folder, its path relative to the root, its sorted names, the next one
// to visit.
struct Level {
  files::Fd dir;
  std::string rel;
  std::vector<std::string> names;
  std::size_t next = 0;
};

// The names in an open folder, sorted; nullopt when it cannot be listed.
std::optional<std::vector<std::string>> sortedNames(int dirFd) {
  const int listed = ::dup(dirFd);  // the listing owns (and closes) a descriptor of its own
  DIR* d = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (d == nullptr) {
    if (listed >= 0) ::close(listed);
    return std::nullopt;
  }
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(d)) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A folder inside dirFd, opened without following a link at its name; invalid when it is none.
files::Fd openFolderAt(int dirFd, const char* name) {
  for (;;) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != EINTR) return files::Fd(fd);
  }
}

}  // namespace

Result<void> ZipAvailable() {
  if (const Result<const detail::ZlibApi*>& loaded = detail::LoadZlib(); !loaded) return Fail(loaded.error());
  return {};
}

struct ZipStream::State {
  std::vector<Level> stack;
  std::vector<Entry> entries;
  std::uint64_t written = 0;  // bytes of the archive made so far
  std::string out;            // made but not yet read
  std::size_t outPos = 0;
  bool finished = false;

  // The entry being written.
  int fd = -1;
  bool inEntry = false;
  Entry cur;
  z_stream z{};
  bool zReady = false;
  std::vector<char> in = std::vector<char>(kReadChunk);
  std::vector<char> deflated = std::vector<char>(kReadChunk + 1024);

  ~State() {
    if (fd >= 0) ::close(fd);
    if (zReady) zlib().deflateEnd(&z);
  }

  void emit(const std::string& bytes) {
    out += bytes;
    written += bytes.size();
  }

  // The next file to archive (its relative name, and its name in the folder on top of the stack);
  // false when the walk is over.
  bool nextFile(std::string& rel, std::string& name) {
    while (!stack.empty()) {
      Level& top = stack.back();
      if (top.next >= top.names.size()) {
        stack.pop_back();
        continue;
      }
      name = top.names[top.next++];
      const std::string relPath = top.rel.empty() ? name : top.rel + "/" + name;
      struct stat st{};
      if (::fstatat(top.dir.Get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone: skipped
      if (S_ISDIR(st.st_mode)) {
        files::Fd sub = openFolderAt(top.dir.Get(), name.c_str());
        if (!sub.Valid()) continue;
        std::optional<std::vector<std::string>> names = sortedNames(sub.Get());
        if (names) stack.push_back(Level{std::move(sub), relPath, std::move(*names), 0});
        continue;
      }
      if (name == ".ok") continue;
      rel = relPath;
      return true;
    }
    return false;
  }

  void beginEntry(const std::string& rel, const std::string& name) {
    cur = Entry{};
    cur.name = rel;
    cur.offset = written;
    cur.crc = static_cast<std::uint32_t>(zlib().crc32(0, nullptr, 0));
    std::string h;
    put32(h, 0x04034b50);
    put16(h, 20);
    put16(h, kFlags);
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
    // Only regular files are read: a link becomes an empty entry (never another file's bytes), and so
    // does a FIFO or a device, which could block or never end.
    Result<files::RegularFile> file = files::OpenRegularAt(stack.back().dir.Get(), name, rel);
    fd = file ? file->fd.Release() : -1;
    if (zReady) {
      zlib().deflateReset(&z);
    } else {
      zReady = zlib().deflateInit2_(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY, ZLIB_VERSION,
                                     static_cast<int>(sizeof(z_stream))) == Z_OK;
    }
    inEntry = true;
  }

  // Compresses input (flushing at the end) and appends what deflate gives.
  void deflateSome(const char* data, std::size_t n, bool last) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      z.next_out = reinterpret_cast<Bytef*>(deflated.data());
      z.avail_out = static_cast<uInt>(deflated.size());
      rc = zlib().deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      const std::size_t have = deflated.size() - z.avail_out;
      out.append(deflated.data(), have);
      written += have;
      cur.compressed += have;
    } while (z.avail_out == 0 || (last && rc == Z_OK));
  }

  // One read of the current file; ends the entry at its end or on an error.
  void stepEntry() {
    ssize_t n = 0;
    if (fd >= 0) {
      do {
        n = ::read(fd, in.data(), in.size());
      } while (n < 0 && errno == EINTR);
    }
    if (n > 0) {
      cur.crc = static_cast<std::uint32_t>(zlib().crc32(cur.crc, reinterpret_cast<const Bytef*>(in.data()),
                                                 static_cast<uInt>(n)));
      cur.size += static_cast<std::uint64_t>(n);
      if (zReady) deflateSome(in.data(), static_cast<std::size_t>(n), false);
      return;
    }
    if (zReady) deflateSome(nullptr, 0, true);
    if (fd >= 0) ::close(fd);
    fd = -1;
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
    entries.push_back(std::move(cur));
    inEntry = false;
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
      put16(h, kFlags);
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

  // Makes more of the archive; false when there is no more.
  bool produce() {
    if (inEntry) {
      stepEntry();
      return true;
    }
    if (finished) return false;
    std::string rel, name;
    if (nextFile(rel, name)) {
      beginEntry(rel, name);
      return true;
    }
    finish();
    return true;
  }
};

ZipStream::ZipStream(files::Fd root) : s_(std::make_unique<State>()) {
  if (!root.Valid()) return;
  std::optional<std::vector<std::string>> names = sortedNames(root.Get());
  if (names) s_->stack.push_back(Level{std::move(root), "", std::move(*names), 0});
}

ZipStream::ZipStream(const std::string& root) : ZipStream(openFolderAt(AT_FDCWD, root.c_str())) {}

ZipStream::~ZipStream() = default;

std::size_t ZipStream::Read(std::span<char> buf) {
  State& s = *s_;
  while (s.outPos >= s.out.size()) {
    s.out.clear();
    s.outPos = 0;
    if (!s.produce()) return 0;
  }
  const std::size_t n = std::min(buf.size(), s.out.size() - s.outPos);
  std::memcpy(buf.data(), s.out.data() + s.outPos, n);
  s.outPos += n;
  return n;
}

}  // namespace ov::clientgw
