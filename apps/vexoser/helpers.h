// Small texts and helpers the commands share: size texts, shortened values, the stand-in for a command
// this build lacks and the log tail.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::cli {

// "<n> B" below 1,024 bytes, "<x.y> KB" up to 1,048,575 bytes, "<x.y> MB" above.
std::string HumanSize(std::int64_t bytes);
// The first 16 bytes followed by "…" when the text is longer than 16 bytes, else the text itself.
std::string ShortText(std::string_view text);

// A command whose body this build does not provide: prints the failure line for step, returns 1.
int NotProvided(std::ostream& out, std::string_view step);

// The file the log writes to, or the data directory's log file before the log was opened.
std::string LogPath();
// The size of a file as stat reports it; fails as stat does ("stat <path>: ...").
Result<std::int64_t> StatSize(const std::string& path);
// The last n lines of the log, sealed lines opened; fails with "日志文件不可读" when there is no log
// path, or "日志文件不可读：<cause>" when the log file cannot be examined.
Result<std::vector<std::string>> TailLog(int n);

}  // namespace ov::cli
