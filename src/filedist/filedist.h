// File distribution: the worker behind the center's file.send and file.clean tasks. A send downloads
// a file from the first source that works into D\N.part, checks its SHA-256, renames it to D\N and,
// depending on the action, stops (transfer), extracts the zip archive into D\M and deletes it (unzip),
// or also runs a program from D\M (unzip_run). D is the destination folder as the center sends it
// (Windows form "X:\..." or a host path), N the file name, M the file name without its extension.
// Texts keep D's own form (D\N with "\" for a Windows-form D); file operations map it through
// platform/drives.h.
//
// The worker keeps no state between tasks; two sends may run at the same time and share only the file
// system.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/process.h"
#include "download/transport.h"

namespace ov::filedist {

inline constexpr std::string_view kTransfer = "transfer";
inline constexpr std::string_view kUnzip = "unzip";
inline constexpr std::string_view kUnzipRun = "unzip_run";

// The whole of one download (from its request to its last byte).
inline constexpr std::chrono::milliseconds kDownloadTimeout = std::chrono::minutes(30);
// No byte for this long ends a download's try (the next source is tried).
inline constexpr std::chrono::milliseconds kStallLimit = download::kDefaultStallLimit;
// How long a program run as a child may take before it is killed.
inline constexpr std::chrono::milliseconds kExecTimeout = std::chrono::minutes(15);
// Bytes of a program's output kept in the result (the last ones).
inline constexpr std::size_t kOutputLimit = 4096;

// One send.
struct Request {
  std::vector<std::string> urls;  // sources, tried in order
  std::string sha256;             // expected digest in hex (any case); empty: not compared
  std::string fileName;           // N
  std::string destDir;            // D
  std::string action;             // "transfer" (also empty), "unzip", "unzip_run"; others act as "unzip"
  std::string execFile;           // for unzip_run: the program inside D\M ("/" taken as "\")
};

// The action in the log's words: "传输并解压", "传输解压并执行", else "仅传输".
std::string ActionText(std::string_view action);

// The outcome of a send.
struct Result {
  std::string savedPath;             // D\N; empty once the archive was deleted after extraction
  std::int64_t size = 0;             // bytes of the file
  std::string sha256;                // lower-case hex
  std::string unzipDir;              // D\M, or empty
  std::int64_t unzippedFiles = 0;    // files extracted (folders not counted)
  int exitCode = 0;                  // -1: started in the user's session; 0: nothing was run
  std::string execOutput;            // the program's output, or the note of a start in the user's session
  std::string execVia;               // "user_session", "cmd", "child" or empty
  std::vector<std::string> cleaned;  // deleted paths, in order

  // The nine keys saved_path, size, sha256, unzip_dir, unzipped_files, exit_code, exec_output,
  // exec_via, cleaned in this order; cleaned is null when nothing was deleted.
  json::Object ToJSON() const;
};

// Stage report: stage ("prepare", "download", "verify", "unzip", "run", "done"), percent, transferred,
// total, message.
using Progress = std::function<void(std::string_view stage, int percent, std::int64_t transferred, std::int64_t total,
                                    std::string_view message)>;

// What a send uses of the outside world; empty members take the real thing.
struct Deps {
  // The download transport; null: download::Curl().
  download::Transport* transport = nullptr;
  Clock* clock = nullptr;  // paces the download progress and measures stalls; null: the real clock
  std::chrono::milliseconds downloadTimeout = kDownloadTimeout;
  std::chrono::milliseconds stallLimit = kStallLimit;
  // Free bytes for unprivileged writers where a folder lies; empty: statvfs of the folder.
  std::function<ov::Result<std::uint64_t>(const std::string& folder)> freeSpace;
  std::chrono::milliseconds execTimeout = kExecTimeout;
  // session::StartInUserSession.
  std::function<ov::Result<std::uint32_t>(std::string_view exe, const std::vector<std::string>& args)>
      startInUserSession;
  // proc::Run.
  std::function<ov::Result<proc::RunResult>(const proc::RunOptions&)> runChild;
  // The command interpreter for .bat and .cmd files (platform::cmdexe::InterpreterPath).
  std::function<std::string()> interpreter;
};

// One send, with progress reports (progress may be empty: every stage is then silent).
//
// Checks before anything is downloaded: sources, N and D present ("任务没有携带下载地址",
// "任务没有指定文件名", "任务没有指定保存位置"); N not only blanks and a bare file name (as Clean requires);
// D a usable absolute folder (see DestDirProblem); for the unpacking actions a non-empty M; for
// unzip_run an expected SHA-256 (downloaded code never runs unchecked) and an exec_file that stays
// inside D\M (relative, no drive, no ".." element). Before an archive is unpacked, its declared size
// is checked against the free space of D.
//
// After a start in the user's session the program may still run from D\M, so D\M is left in place:
// the result has exit code -1, exec_via "user_session", and the done stage says "已在用户会话中启动，
// 临时文件保留"; the center removes D\M later with file.clean.
ov::Result<Result> Run(const Progress& progress, const Request& req, const Deps& deps = {});

// Removes what a send left under D for N: D\N.part, D\N and, unless the action is "transfer" (or
// empty), the folder D\M with everything in it. D (trimmed, trailing separators dropped) must be
// absolute and hold no ".."; N (trimmed) must be a bare file name; otherwise nothing is deleted. Returns
// the deleted paths; what cannot be deleted is left out. D itself is never deleted.
std::vector<std::string> Clean(std::string_view dir, std::string_view name, std::string_view action);

// Why a destination folder cannot be used, or nullopt when it can: it holds a NUL, is a network path
// ("\\host\share" or "//host/share"), is not absolute ("X:\..." or "/..."), or names a drive letter
// that is not mapped ("目标盘符 Q: 不存在").
std::optional<std::string> DestDirProblem(std::string_view dir);

// True for a bare file name: not empty, not "." or "..", equal to its own base name and free of
// \ / : * ? " < > |.
bool IsBareName(std::string_view name);

}  // namespace ov::filedist
