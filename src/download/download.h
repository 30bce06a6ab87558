// Downloads of packages and files: ordered sources, a number of tries per source with a pause between
// them, the body streamed into a ".part" file beside the target while it is hashed (SHA-256), a size
// cap, a stall limit, and the checks after the body (not empty, a content check on its first bytes, the
// expected SHA-256 compared without regard to case) before the ".part" is renamed over the target.
//
// The mechanism is shared; the words are the caller's: every failure is handed to the job's Words as a
// Failure (which step, its cause, the source), and what Words returns is the error text. Texts of the
// transport name only a source's scheme and host, never its path or query.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "download/transport.h"

namespace ov::download {

// The steps a download can fail in.
enum class Step {
  Request,  // no answer: the transport failed before a response head (name, connection, TLS, ...)
  Status,   // an answer other than 200
  Stall,    // no byte within the stall limit
  Create,   // the ".part" file could not be created
  Write,    // writing it failed
  Body,     // the transport failed while the body came
  Close,    // closing it failed
  Empty,    // the body was empty (only with Job::refuseEmpty)
  Content,  // the content check refused the body
  Digest,   // the SHA-256 differs from the expected one
  Commit,   // the ".part" could not be renamed over the target
};

// One failure, for the caller's words.
struct Failure {
  Step step = Step::Request;
  std::optional<Error> cause;  // what the transport, the file system or the content check said
  long status = 0;             // Status: the HTTP status
  std::size_t source = 0;      // the source of the try, counting from 0
  std::string url;             // its URL (never to be shown: it may carry a signed query)
  std::int64_t bytes = 0;      // body bytes written so far
  std::string expected;        // Digest: the expected digest as given
  std::string actual;          // Digest: the body's digest, lower-case hex
};
using Words = std::function<Error(const Failure&)>;

// The words of the package downloads: the cause as it is for Request, Stall and Content; "下载返回 %d";
// "创建临时文件失败: %w"; "写文件失败: %w" for Write and Body; "关闭文件失败: %w"; "下载到的内容为空";
// "sha256 不一致（期望 %s，实际 %s）" with the first 12 characters of each; "落盘失败: %w".
Error PackageWords(const Failure& f);

// What a finished download delivered.
struct Fetched {
  std::size_t source = 0;  // the source that worked, counting from 0
  std::string url;
  std::int64_t size = 0;  // bytes kept (at most the cap)
  std::string sha256;     // lower-case hex of those bytes
  bool cut = false;       // the body was longer than the cap and was cut there
  std::string path;       // the target, or the ".part" when the job has no target
};

// Why a download failed: the error in the caller's words, the step, and whether every source failed
// (false when a failure after the body or a failure that ends the download stopped it).
struct Failed {
  Error err;
  Step step = Step::Request;
  bool exhausted = false;
  std::size_t sources = 0;
};

struct Hooks {
  // Before the first try of each source.
  std::function<void(std::size_t source, std::size_t count)> sourceStart;
  // After the last try of a source failed, with that try's error, before the next source.
  std::function<void(std::size_t source, std::size_t count, const Error& err)> sourceFailed;
  // After each chunk was written: bytes so far and the announced size (-1 when none).
  std::function<void(std::int64_t done, std::int64_t total)> progress;
  // Once a body is complete, before the checks.
  std::function<void(const Fetched&)> received;
};

// Bytes of the body's start handed to the content check.
inline constexpr std::size_t kCheckBytes = 4096;

struct Job {
  std::vector<std::string> urls;  // sources, in order
  int tries = 1;                  // per source
  Clock::Duration pause{0};       // between two tries of one source
  GetOptions get{.stallLimit = kDefaultStallLimit};
  std::int64_t maxBytes = 0;  // > 0: at most this many bytes are kept; a longer body is cut there
  // Once a 200 answer was taken, a failure to receive or store its body (Create, Write, Body, Close)
  // ends the download instead of counting as a failed try. A stall always counts as a failed try.
  bool storeFailuresEnd = false;
  bool refuseEmpty = false;
  // Judges the first kCheckBytes bytes of a complete body; its error becomes a Content failure.
  std::function<Result<void>(std::string_view start)> checkContent;
  // The expected SHA-256 in hex; compared without regard to case; an empty value never matches.
  // nullopt: not compared.
  std::optional<std::string> sha256;
  std::string part;                // the ".part" file: removed before every try and on every failure
  std::string target;              // renamed to after the checks; empty: the ".part" is left to the caller
  mode_t mode = 0666;              // of the ".part" file
  Words words;                     // empty: PackageWords
  Transport* transport = nullptr;  // null: Curl()
  Clock* clock = nullptr;          // the pauses, and the stall unless get.clock is set; null: real time
  Context ctx;
  Hooks hooks;
};

// Runs the job: the sources in order, each up to `tries` times, until one delivers a 200 answer and
// its whole body; then the checks, then the rename. Every failure removes the ".part".
std::expected<Fetched, Failed> Fetch(const Job& job);

// Equal hex digests, without regard to case.
bool SameDigest(std::string_view a, std::string_view b);

}  // namespace ov::download
