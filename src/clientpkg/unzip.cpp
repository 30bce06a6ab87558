// The safe unpack of a task-file pack (the zip module's strict extraction with the pack's caps and
// words), and the small file helpers of the module.
#include <sys/stat.h>

#include <optional>

#include "base/files.h"
#include "base/ossl.h"
#include "clientpkg/internal.h"
#include "platform/drives.h"
#include "zip/extract.h"
#include "zip/zip.h"

namespace ov::clientpkg {

std::string Host(std::string_view path) { return platform::drives::HostPath(path); }

std::string Head(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

bool IsFile(const std::string& path) {
  struct stat st {};
  return ::stat(Host(path).c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::int64_t SizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(Host(path).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::string> HashFile(const std::string& path, std::int64_t limit) {
  return ossl::Sha256FileHex(Host(path), limit >= 0 ? std::optional<std::uint64_t>(limit) : std::nullopt);
}

namespace {

// The pack's text for the failure of an unpack: the name and size refusals in its own words, every
// other failure as it came.
Error packText(const zip::ExtractError& e) {
  switch (e.fault) {
    case zip::Fault::Climbs:
    case zip::Fault::Unsafe:
      return Error("包内路径越界: " + e.name);
    case zip::Fault::Unreadable:
      return Error("包内文件名编码无法识别: " + e.stored);
    case zip::Fault::TooLarge:
      return Error("解压后体积超过 512MB，拒绝解开");
    case zip::Fault::Read:
    case zip::Fault::Special:
    case zip::Fault::Folder:
    case zip::Fault::File:
      break;
  }
  return e.cause;
}

}  // namespace

Result<std::vector<OkEntry>> SafeUnzip(const std::string& zipPath, const std::string& target, std::uint64_t cap) {
  Result<zip::Reader> reader = zip::Reader::Open(Host(zipPath));
  if (!reader) return FailWrap("不是有效的 zip: ", reader.error());
  std::string root = Host(target);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  Result<files::Fd> folder = zip::OpenTarget(root, root);
  if (!folder) return Fail(folder.error());

  std::vector<OkEntry> out;
  zip::ExtractOptions options;
  options.totalCap = cap;
  options.entryCap = cap;
  options.specials = zip::Specials::Skip;  // links and special entries are not part of what the pack installs
  options.colonsRefused = true;
  options.targetRefused = true;
  options.fileMode = 0644;
  options.onFile = [&](const zip::Extracted& f) { out.push_back({f.path, static_cast<std::int64_t>(f.bytes)}); };
  if (auto done = zip::Extract(*reader, folder->Get(), root, options); !done) return Fail(packText(done.error()));
  return out;
}

}  // namespace ov::clientpkg
