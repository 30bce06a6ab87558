/*
 * Small helpers the commands share: size and shortened-value texts, a failure line for commands
 * this build lacks, and the log path, file size and tail that the status report reads.
 */
#include "vexoser/helpers.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <ostream>

#include "console/console.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "platform/drives.h"

namespace ov::cli {

int NotProvided(std::ostream& out, std::string_view step) {
  console::Fatal(out, step, Error("此版本尚未提供该命令"));
  return 1;
}

std::string HumanSize(std::int64_t bytes) {
  constexpr std::int64_t kKiB = 1024;
  constexpr std::int64_t kMiB = 1024 * 1024;
  // 1,048,575 is the last KB value. For example, 1,048,576 bytes gives "1.0 MB", 1,536 gives "1.5
  // KB" and 1,023 gives "1023 B". Negative counts fall under the byte case.
  if (bytes > kMiB - 1) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / kMiB);
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  return fmt::format("{:.1f} KB", static_cast<double>(bytes) / kKiB);
}

std::string ShortText(std::string_view text) {
  constexpr std::size_t kKeep = 16;
  if (text.size() <= kKeep) return std::string(text);
  return std::string(text.substr(0, kKeep)) + "…";
}

std::string LogPath() {
  std::string out = logx::Out();
  if (!out.empty()) return out;
  return paths::LogFile();
}

Result<std::int64_t> StatSize(const std::string& path) {
  struct stat st {};
  if (::stat(platform::drives::HostPath(path).c_str(), &st) != 0) return Fail(SysError("stat", path, errno));
  return static_cast<std::int64_t>(st.st_size);
}

Result<std::vector<std::string>> TailLog(int n) {
  std::string path = LogPath();
  if (path.empty()) return Fail("日志文件不可读");
  std::vector<std::string> lines = logx::Tail(n);
  // An empty tail is checked against the file itself. If stat can read the file, the result is an
  // empty list; if not, it is an error carrying stat's cause.
  if (!lines.empty()) return lines;
  if (Result<std::int64_t> size = StatSize(path); !size) return FailWrap("日志文件不可读：", size.error());
  return std::vector<std::string>();
}

}  // namespace ov::cli
