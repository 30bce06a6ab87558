// The safe unpack of a task-file pack, and the small file helpers of the module.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/ossl.h"
#include "clientpkg/internal.h"
#include "platform/drives.h"
#include "zip/zip.h"

namespace ov::clientpkg {

std::string host(std::string_view path) { return platform::drives::HostPath(path); }

std::string head(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

bool isFile(const std::string& path) {
  struct stat st{};
  return ::stat(host(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::int64_t sizeOf(const std::string& path) {
  struct stat st{};
  if (::stat(host(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::string> hashFile(const std::string& path, std::int64_t limit) {
  Result<files::RegularFile> f = files::OpenRegular(host(path));
  if (!f) return Fail(f.error());
  ossl::Sha256Stream sha;
  std::string buf(1 << 20, '\0');
  std::int64_t left = limit;
  for (;;) {
    std::size_t want = buf.size();
    if (limit >= 0) {
      if (left == 0) break;
      if (static_cast<std::int64_t>(want) > left) want = static_cast<std::size_t>(left);
    }
    const ssize_t n = ::read(f->fd.Get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    if (limit >= 0) left -= n;
  }
  return sha.FinalHex();
}

namespace {

// The cleaned elements of an entry's name ("\" and "/" both separate), or nullopt when the name leaves
// the target: absolute, drive or colon prefixed, holding "..", or naming the target itself.
std::optional<std::vector<std::string>> containedElements(std::string_view name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return std::nullopt;
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] != '/' && name[i] != '\\') continue;
    const std::string_view el = name.substr(start, i - start);
    start = i + 1;
    if (el.find(':') != std::string_view::npos || el == "..") return std::nullopt;
    if (el.empty() || el == ".") continue;
    out.emplace_back(el);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string joined(const std::vector<std::string>& els, std::size_t n, char sep) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) s += sep;
    s += els[i];
  }
  return s;
}

}  // namespace

Result<std::vector<OkEntry>> safeUnzip(const std::string& zipPath, const std::string& target, std::uint64_t cap) {
  Result<zip::Reader> reader = zip::Reader::Open(host(zipPath));
  if (!reader) return FailWrap("不是有效的 zip: ", reader.error());
  std::string root = host(target);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (Result<void> made = files::MkdirAll(root, 0755); !made) return Fail(made.error());

  std::vector<OkEntry> out;
  std::uint64_t total = 0;
  for (;;) {
    Result<std::optional<zip::Entry>> next = reader->Next();
    if (!next) return Fail(next.error());
    if (!*next) break;
    const zip::Entry& e = **next;
    const std::optional<std::vector<std::string>> els = containedElements(e.name);
    if (!els) return Fail("包内路径越界: " + e.name);
    const std::string rel = joined(*els, els->size(), '/');
    const std::string path = root + "/" + rel;
    if (e.type == zip::EntryType::Folder) {
      if (Result<void> made = files::MkdirAll(path, 0755); !made) return Fail(made.error());
      continue;
    }
    // Links and special entries are never created: what they point to is outside the pack.
    if (e.type != zip::EntryType::File || e.hardlink) continue;
    const std::uint64_t declared = e.size && *e.size > 0 ? static_cast<std::uint64_t>(*e.size) : 0;
    total = declared > cap ? cap + 1 : total + declared;
    if (total > cap) return Fail("解压后体积超过 512MB，拒绝解开");
    if (els->size() > 1) {
      if (Result<void> made = files::MkdirAll(root + "/" + joined(*els, els->size() - 1, '/'), 0755); !made) {
        return Fail(made.error());
      }
    }
    Result<int> fd = files::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0644);
    if (!fd) return Fail(fd.error());
    files::Fd file(*fd);
    if (Result<void> r = reader->CopyTo(file.Get(), path); !r) return Fail(r.error());
    struct stat st{};
    if (::fstat(file.Get(), &st) != 0) return Fail(SysError("stat", path, errno));
    if (::close(file.Release()) != 0) return Fail(SysError("close", path, errno));
    out.push_back({rel, static_cast<std::int64_t>(st.st_size)});
  }
  return out;
}

}  // namespace ov::clientpkg
