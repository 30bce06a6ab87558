// The stages of a send, shared by the files of the module (not part of its interface).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "filedist/filedist.h"

namespace ov::filedist::detail {

// Calls progress when it is set.
void Report(const Progress& progress, std::string_view stage, int percent, std::int64_t transferred, std::int64_t total,
            std::string_view message);

// M: N without its extension (from the last "."); a name without "." stays whole.
std::string Stem(std::string_view name);

// Size and lower-case SHA-256 of a downloaded file.
struct Digest {
  std::int64_t size = 0;
  std::string sha256;
};

// The download with fallback: every source in order into part (deleted before each source), checked
// against the request's SHA-256 when it has one, then renamed to saved. Errors of one source as the
// send words them; several failed sources give "下载失败（已试 %d 个地址）：%w" with the last one's error.
ov::Result<Digest> Download(const Progress& progress, const Deps& deps, const Request& req, const std::string& part,
                            const std::string& saved);

// The extraction of archive into folder, a folder of dest, after the archive's declared size was
// checked against the free space of dest. files counts the files written, also when err is set (an
// abort leaves what was extracted so far).
struct UnzipOutcome {
  std::int64_t files = 0;
  std::optional<Error> err;
};
UnzipOutcome Unzip(const Progress& progress, const Deps& deps, const std::string& archive, const std::string& dest,
                   const std::string& folder);

// True when an exec_file value names a path inside the extraction folder: not empty, not absolute,
// no drive prefix, no ".." element (split at "/" and "\").
bool ExecFileInside(std::string_view execFile);
// The program's path: folder joined with exec_file, its "/" turned into "\" for a Windows-form folder
// (into "/" for a host folder).
std::string ProgramPath(const std::string& folder, std::string_view execFile);
// True when the program, links resolved, lies strictly below the folder (links resolved).
bool ResolvesInside(const std::string& folder, const std::string& program);

// The run of a program: the user's session first, else a child with the time-out.
struct ExecOutcome {
  int exitCode = 0;
  std::string output;
  std::string via;
  std::optional<Error> err;
};
ExecOutcome RunExec(const Deps& deps, const std::string& program);

// The output as the result keeps it: trimmed, and beyond kOutputLimit bytes
// "...(已省略开头部分)\n" followed by the last kOutputLimit bytes. cut says that the text is already
// only the tail of a longer output.
std::string TruncateOutput(std::string_view output, bool cut);

}  // namespace ov::filedist::detail
