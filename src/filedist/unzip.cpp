// Extraction of a zip archive into D\M through the module zip's strict extraction (CRCs checked, an
// entry larger than its declared size refused, names that climb out, are absolute or carry a drive
// refused, links and special entries refused, nothing written through a link), after a check of the
// declared size against the free space; the send's texts and progress are made here.
#include <fcntl.h>
#include <fmt/format.h>

#include "base/files.h"
#include "filedist/internal.h"
#include "platform/drives.h"
#include "zip/extract.h"
#include "zip/zip.h"

namespace ov::filedist::detail {

namespace {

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

// The archive's central directory as stored: nullopt inside when it cannot be read here; the open's
// error when the archive cannot be opened.
ov::Result<std::optional<std::vector<zip::DirEntry>>> directoryOf(const std::string& archivePath) {
  auto opened = files::Open(platform::drives::HostPath(archivePath), O_RDONLY | O_NOFOLLOW);
  if (!opened) return Fail(opened.error());
  files::Fd fd(*opened);
  return zip::ReadDirectory(fd.Get());
}

// The space the archive declares for its entries against the free space where it is unpacked. The
// reader refuses an entry larger than declared, so the declared total bounds what is written. An
// archive whose directory cannot be read here, or a free space that cannot be learned, is left to the
// extraction itself.
std::optional<Error> checkSpace(const Deps& deps, const std::vector<zip::DirEntry>* dir, const std::string& dest) {
  if (dir == nullptr) return std::nullopt;
  const std::uint64_t need = zip::DeclaredTotal(*dir);
  auto free = deps.freeSpace ? deps.freeSpace(dest) : files::FreeSpace(platform::drives::HostPath(dest));
  if (!free || need <= *free) return std::nullopt;
  return Error("磁盘空间不足：解压需要 " + sizeText(need) + "，目标磁盘只剩 " + sizeText(*free));
}

// The send's text for the failure of an extraction.
Error sendText(const zip::ExtractError& e) {
  switch (e.fault) {
    case zip::Fault::Read:
      return Error::Wrap("打开 zip 失败：", e.cause);
    case zip::Fault::Climbs:
      return Error("压缩包内含向上跳转的路径，已中止：" + e.stored);
    case zip::Fault::Unsafe:
    case zip::Fault::Special:
      return Error("压缩包内的路径不安全，已中止：" + e.stored);
    case zip::Fault::Unreadable:
      return Error("压缩包内的文件名编码无法识别，已中止：" + e.stored);
    case zip::Fault::Folder:
      return Error::Wrap("创建目录失败：", e.cause);
    case zip::Fault::TooLarge:
    case zip::Fault::File:
      break;
  }
  return Error::Wrap("解压 " + e.stored + " 失败：", e.cause);
}

}  // namespace

UnzipOutcome Unzip(const Progress& progress, const Deps& deps, const std::string& archivePath, const std::string& dest,
                   const std::string& folder) {
  UnzipOutcome out;
  auto fail = [&](Error e) {
    out.err = std::move(e);
    return out;
  };
  // The central directory first: the space it declares is checked, and an archive without entries is
  // refused before the reader sees it (the reader does not take an archive that holds nothing). An
  // archive that cannot be opened fails once the extraction folder is made.
  const ov::Result<std::optional<std::vector<zip::DirEntry>>> directory = directoryOf(archivePath);
  const std::vector<zip::DirEntry>* entries = directory && *directory ? &**directory : nullptr;
  if (std::optional<Error> full = checkSpace(deps, entries, dest)) return fail(*full);
  ov::Result<files::Fd> root = zip::OpenTarget(platform::drives::HostPath(folder), folder);
  if (!root) return fail(Error::Wrap("创建解压目录失败：", root.error()));
  if (!directory) return fail(Error::Wrap("打开 zip 失败：", directory.error()));
  if (entries != nullptr && entries->empty()) return fail(Error("这是个空压缩包"));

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

  auto reader = zip::Reader::Open(platform::drives::HostPath(archivePath));
  if (!reader) return fail(Error::Wrap("打开 zip 失败：", reader.error()));
  std::int64_t lastShare = -1;
  zip::ExtractOptions options;
  options.onFile = [&](const zip::Extracted& f) {
    const std::int64_t share = f.index * 100 / n;
    if (share != lastShare && share % 5 == 0) {
      Report(progress, "unzip", static_cast<int>(95 + share / 20), f.index, n,
             "正在解压 " + std::to_string(f.index) + "/" + std::to_string(n));
      lastShare = share;
    }
  };
  auto extracted = zip::Extract(*reader, root->Get(), folder, options);
  if (!extracted) {
    out.files = extracted.error().files;
    return fail(sendText(extracted.error()));
  }
  out.files = *extracted;
  return out;
}

}  // namespace ov::filedist::detail
