#include "logx/logx.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <semaphore>
#include <shared_mutex>
#include <utility>

#include "base/files.h"
#include "base/ossl.h"
#include "base/timefmt.h"
#include "clcrypt/clcrypt.h"
#include "logx/redact.h"
#include "paths/paths.h"
#include "platform/acl.h"
#include "platform/drives.h"
#include "platform/knownfolders.h"

// Sharing the log between processes. The service keeps the log open for its whole life while short
// commands (status, enroll) open the same file to append and read. Every process that opens the log
// takes a shared advisory lock on it (flock LOCK_SH), so several appenders coexist. Rewriting the file
// (re-sealing under a new passphrase) and rotating it must not happen under another process's feet:
// before either, the process closes its own descriptor, opens the file again and tries an exclusive
// lock without waiting. When that fails, another process holds the log open: the file is neither
// rewritten nor rotated, the process reopens it for appending and goes on (its own later lines are
// sealed anyway; a skipped rotation is retried by the next write). When it succeeds, the rewrite or
// rotation is done and the file reopened with the shared lock. A process that meets the exclusive
// lock while opening waits for it and then makes sure the path still names the file it holds.

namespace ov::logx {

namespace {

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT;
constexpr mode_t kLogMode = 0640;
constexpr std::int64_t kRotateAt = 4 * 1024 * 1024;
constexpr std::string_view kTempLogName = "ov-agent.log";
constexpr std::string_view kSealFailedText = " [WARN] 日志加密失败，本行已丢弃";
// Each pair value is cut to this many bytes: one outside text (a center's error message) must not
// fill the log, nor rotate its history away.
constexpr std::size_t kValueLimit = 4096;
// A log file read whole (re-sealed in place, or another log sealed): the log rotates at 4 MiB, so no
// real one comes near this; a larger file is left as it is.
constexpr std::size_t kWholeLogLimit = 64 * 1024 * 1024;
// The tail reads backwards in chunks of this size, at most kTailReadLimit bytes of each file (2,000
// lines, the most a tail is asked for, of 8 KiB each); a line that begins before that is not reached.
constexpr std::size_t kTailChunk = 64 * 1024;
constexpr std::int64_t kTailReadLimit = 16 * 1024 * 1024;
// Tails that read at the same time; the others wait their turn, so that the memory the tails use
// stays the same however many are asked for at once.
constexpr std::ptrdiff_t kTailReaders = 2;

struct State {
  // Guards file, path, guarded, size, passphrase, sealer (with listsMu), note and echo.
  std::mutex mu;
  files::Fd file;
  std::string path;
  bool guarded = false;  // the path lies in the shared temporary folder (see openAppend)
  std::int64_t size = 0;
  std::string passphrase;
  // The key of passphrase, derived when it is set; shared with writers and readers that work outside
  // the lock. Replaced under both mu and the writer side of listsMu, so either lock reads it.
  std::shared_ptr<const clcrypt::Sealer> sealer;
  std::optional<ov::Error> note;
  bool echo = false;

  // Guards the pointer to the declared texts and ports (and, see above, sealer); redaction works on a
  // snapshot.
  std::shared_mutex listsMu;
  std::shared_ptr<const detail::Sensitive> sensitive = std::make_shared<const detail::Sensitive>();

  std::counting_semaphore<kTailReaders> tailReaders{kTailReaders};
};

State& state() {
  // Never destroyed: detached threads may log while the process exits.
  static State& s = *new State;
  return s;
}

// What an entry is composed, redacted and sealed with, taken once per entry.
struct Snapshot {
  std::shared_ptr<const detail::Sensitive> sensitive;
  std::shared_ptr<const clcrypt::Sealer> sealer;
};

Snapshot snapshot() {
  State& s = state();
  std::shared_lock lock(s.listsMu);
  return {s.sensitive, s.sealer};
}

// Appends "2025-03-01 08:05:09.042". The date and time of the current second are formatted once per
// second and thread; the cache is plain data, so a thread that logs while the process exits finds it
// intact.
void appendStamp(std::string& out) {
  using namespace std::chrono;
  const system_clock::time_point now = system_clock::now();
  const auto second = floor<seconds>(now);
  const auto millis = static_cast<int>(duration_cast<milliseconds>(now - second).count());
  struct Cached {
    std::int64_t second;
    bool valid;
    char text[19];  // "2025-03-01 08:05:09"
  };
  thread_local Cached cached{};
  const std::int64_t key = second.time_since_epoch().count();
  if (!cached.valid || cached.second != key) {
    const std::string text = timefmt::LocalStampSeconds(second);
    if (text.size() != sizeof cached.text) {  // a year of more than four digits
      out += timefmt::LocalStampMillis(now);
      return;
    }
    std::memcpy(cached.text, text.data(), sizeof cached.text);
    cached.second = key;
    cached.valid = true;
  }
  out.append(cached.text, sizeof cached.text);
  const char fraction[4] = {'.', static_cast<char>('0' + millis / 100), static_cast<char>('0' + millis / 10 % 10),
                            static_cast<char>('0' + millis % 10)};
  out.append(fraction, sizeof fraction);
}

std::string_view levelText(detail::Level level) {
  switch (level) {
    case detail::Level::Info:
      return "[INFO]";
    case detail::Level::Warn:
      return "[WARN]";
    case detail::Level::Error:
      return "[ERROR]";
  }
  return "[INFO]";
}

// The plain entry: time, level, message and the pairs, each key once with its later value. Control
// characters are escaped in the message as well as in keys and values: an entry is one line. Values
// longer than kValueLimit are cut (see detail::CapValue).
std::string compose(detail::Level level, std::string_view message, std::span<const std::string> parts,
                    const detail::Sensitive& sensitive) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(parts.size() / 2);
  std::size_t length = 32 + message.size();
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    auto same = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == parts[i]; });
    if (same != pairs.end()) {
      same->second = parts[i + 1];
    } else {
      pairs.emplace_back(parts[i], parts[i + 1]);
    }
    length += parts[i].size() + std::min(parts[i + 1].size(), kValueLimit + 32) + 2;
  }
  std::string entry;
  entry.reserve(length);
  appendStamp(entry);
  entry += ' ';
  entry += levelText(level);
  entry += ' ';
  detail::AppendEscaped(entry, message);
  for (const auto& [key, value] : pairs) {
    entry += ' ';
    detail::AppendEscaped(entry, key);
    entry += '=';
    if (value.size() <= kValueLimit) {
      detail::AppendEscaped(entry, value);
    } else {
      detail::AppendEscaped(entry, detail::CapValue(value, kValueLimit, sensitive));
    }
  }
  return entry;
}

bool sameFile(int fd, const std::string& path) {
  struct stat held {};
  struct stat named {};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The temporary folder is shared with every user, so the fixed name there could be planted: accept
// only a file of the effective user with exactly one link (a file created new passes). A link or a
// special file at the name itself is refused when it is opened, as everywhere.
Result<void> checkPrivateFile(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return Fail(ov::Error("open " + path + ": not a private regular file", ErrKind::Permission));
  }
  return {};
}

// Opens the log for appending (mode 0640) with the shared lock described at the top. Only a regular
// file is taken: a link is not followed and a FIFO or a device in its place fails at once.
Result<files::Fd> openAppend(const std::string& path, bool guarded) {
  for (int attempt = 0;; ++attempt) {
    Result<files::RegularFile> opened = files::OpenRegular(path, kAppendFlags, kLogMode);
    if (!opened) return Fail(opened.error());
    files::Fd fd = std::move(opened->fd);
    if (guarded) {
      if (Result<void> ok = checkPrivateFile(fd.Get(), path); !ok) return Fail(ok.error());
    }
    if (::flock(fd.Get(), LOCK_SH | LOCK_NB) == 0) return fd;
    // Another process is rewriting or rotating the file: wait until it is done, then make sure the
    // name still stands for the file we hold (the rewrite renames a new file over it).
    if (::flock(fd.Get(), LOCK_SH) != 0 || sameFile(fd.Get(), path) || attempt > 0) return fd;
  }
}

// The file named by path locked exclusively, when no other process holds it open.
std::optional<files::RegularFile> lockExclusive(const std::string& path) {
  Result<files::RegularFile> file = files::OpenRegular(path);
  if (!file || ::flock(file->fd.Get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return std::move(*file);
}

void adoptLocked(State& s, files::Fd fd, std::string path, bool guarded) {
  struct stat st {};
  s.size = ::fstat(fd.Get(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
  s.file = std::move(fd);
  s.path = std::move(path);
  s.guarded = guarded;
}

// Opens the path in use again; when that fails, entries are only echoed until the next Init.
void reopenLocked(State& s) {
  s.file.Reset();
  if (Result<files::Fd> fd = openAppend(s.path, s.guarded)) {
    adoptLocked(s, std::move(*fd), s.path, s.guarded);
  }
}

// Rotation into a single older generation; failures of its steps are ignored. The older generation is
// held open, then unlinked, and returned: its blocks are freed when the caller closes it after the
// lock is released, not while every writer waits. The log is then renamed to a name that no longer
// exists (a rename over an existing file would make the file system write the log's pages out first).
files::Fd rotateLocked(State& s) {
  s.file.Reset();
  files::Fd older;
  if (std::optional<files::RegularFile> exclusive = lockExclusive(s.path)) {
    const std::string olderPath = s.path + ".1";
    if (Result<files::RegularFile> doomed = files::OpenRegular(olderPath)) older = std::move(doomed->fd);
    ::unlink(olderPath.c_str());             // a file only, as the log's own rotation always did
    (void)files::Rename(s.path, olderPath);  // a failed rename is retried by the next write
  }                                          // the exclusive lock ends here, before the reopen takes the shared one
  reopenLocked(s);
  return older;
}

void appendSealFailure(std::string& out) {
  appendStamp(out);
  out += kSealFailedText;
}

// Writes one redacted entry; sealed holds its sealing under sealedWith when the writer sealed it before
// taking the lock. Returns the older generation when the write rotated the log (see rotateLocked).
files::Fd writeLocked(State& s, const std::string& entry, const clcrypt::Sealer* sealedWith,
                      std::optional<Result<std::string>>& sealed) {
  if (s.echo) {
    std::fwrite(entry.data(), 1, entry.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (!s.file.Valid()) return {};
  std::string_view line = entry;
  std::string failure;
  if (s.sealer) {
    // The passphrase changed since the entry was sealed (or it was set meanwhile): seal it again.
    if (!sealed || s.sealer.get() != sealedWith) sealed = s.sealer->EncryptLine(entry);
    if (*sealed) {
      line = **sealed;
    } else {
      appendSealFailure(failure);
      line = failure;
    }
  }
  // The line and its line feed, whole or not at all: an append that a full disk cuts short is cut
  // off again, so the entry is lost alone and the size counts only what the file holds.
  const std::string_view pieces[] = {line, "\n"};
  if (Result<void> appended = files::AppendWhole(s.file.Get(), pieces, s.path); !appended) return {};
  s.size += static_cast<std::int64_t>(line.size() + 1);
  if (s.size >= kRotateAt) return rotateLocked(s);
  return {};
}

std::string_view withoutTrailingLineFeeds(std::string_view text) {
  while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return text;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const std::size_t lf = text.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      return lines;
    }
    lines.push_back(text.substr(pos, lf - pos));
    pos = lf + 1;
  }
}

bool opensUnder(const clcrypt::Sealer& sealer, std::string_view line) { return sealer.DecryptLine(line).has_value(); }

struct SealedText {
  std::string content;  // the lines joined by line feeds, with one at the end; empty when sealed == 0
  int sealed = 0;       // lines that were replaced by their sealing
};

// Seals every non-empty line that does not open under the passphrase; empty lines stay, and so does a
// line whose sealing fails. The content is only built from the first sealed line on (a log that is
// sealed already is only checked).
SealedText sealLines(std::string_view text, const clcrypt::Sealer& sealer) {
  SealedText out;
  for (std::string_view line : splitLines(withoutTrailingLineFeeds(text))) {
    std::optional<std::string> sealed;
    if (!line.empty() && !opensUnder(sealer, line)) {
      if (Result<std::string> s = sealer.EncryptLine(line)) sealed = std::move(*s);
    }
    if (sealed && out.sealed == 0) {
      // Every line before this one stays as it is, each with its line feed.
      out.content.reserve(text.size() + text.size() / 2);
      out.content.assign(text.data(), static_cast<std::size_t>(line.data() - text.data()));
    }
    if (sealed) {
      out.content += *sealed;
      out.content += '\n';
      ++out.sealed;
    } else if (out.sealed > 0) {
      out.content.append(line);
      out.content += '\n';
    }
  }
  return out;
}

// Writes content to <path>.seal (0640, always a new file) and renames it over path; on any failure
// <path>.seal is removed and path left as it was.
Result<void> replaceWithSealCopy(const std::string& path, std::string_view content) {
  const std::string seal = path + ".seal";
  (void)files::Remove(seal);  // a leftover of an interrupted run; usually there is none
  Result<int> opened = files::Open(seal, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kLogMode);
  if (!opened) return Fail(opened.error());
  files::Fd fd(*opened);
  Result<void> written = files::WriteAll(fd.Get(), content, seal);
  if (written && ::close(fd.Release()) != 0) written = Fail(SysError("close", seal, errno));
  if (written) written = files::Rename(seal, path);
  if (!written) (void)files::Remove(seal);  // best effort: the copy failed already
  return written;
}

// Re-seals the log in place while this process holds it exclusively (see the top of the file).
void resealLocked(State& s) {
  s.file.Reset();
  if (std::optional<files::RegularFile> exclusive = lockExclusive(s.path)) {
    Result<std::string> text = files::ReadRegular(*exclusive, kWholeLogLimit, s.path);
    if (text && !text->empty()) {
      SealedText sealed = sealLines(*text, *s.sealer);
      // The plain lines stay until the next start seals them.
      if (sealed.sealed > 0) (void)replaceWithSealCopy(s.path, sealed.content);
    }
  }
  reopenLocked(s);
}

// ---- Reading the tail ------------------------------------------------------------------------------

// Reads exactly size bytes at offset into out.
Result<void> readAt(int fd, std::int64_t offset, std::size_t size, char* out, const std::string& path) {
  while (size > 0) {
    const ssize_t n = ::pread(fd, out, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", path, errno));
    if (n == 0) return Fail(SysError("read", path, EIO));  // cut short while it was read
    out += n;
    offset += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// The last lines of one file as the tail counts them: trailing line feeds cut, then split at line
// feeds. text holds the bytes of those lines; whole tells that they reach back to the file's start.
struct FileTail {
  std::string text;
  std::size_t lines = 0;
  bool whole = false;
};

// A last line without its line feed may be one that a writer is appending right now (the file's size
// grows page by page while a long line is written). When the file has grown since its size was taken,
// the line is completed from what follows, up to its line feed; when the line feed is not there yet,
// the line is left out rather than given in part. A file that has not grown keeps its last line as it
// stands.
void completeLastLine(int fd, std::int64_t size, FileTail& tail) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size <= size) return;
  std::string rest(static_cast<std::size_t>(std::min<std::int64_t>(st.st_size - size, kTailChunk)), '\0');
  ssize_t got;
  do {
    got = ::pread(fd, rest.data(), rest.size(), size);
  } while (got < 0 && errno == EINTR);
  const std::size_t feed = got > 0 ? rest.find('\n') : std::string::npos;
  if (feed != std::string::npos && feed < static_cast<std::size_t>(got)) {
    tail.text.append(rest, 0, feed);
    return;
  }
  const std::size_t lastFeed = tail.text.rfind('\n');
  tail.text.resize(lastFeed == std::string::npos ? 0 : lastFeed);
  --tail.lines;
}

// The file's size while no writer of this process is in the middle of an append: a line that crosses
// a page grows the file in steps, so a size taken during its write would end inside it.
Result<std::int64_t> sizeBetweenAppends(int fd, const std::string& path, std::mutex& appendLock) {
  struct stat st {};
  std::lock_guard lock(appendLock);
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  return static_cast<std::int64_t>(st.st_size);
}

// The byte range of a file's last `want` lines, found by reading backwards chunk by chunk; only the
// range itself is then read. At most kTailReadLimit bytes from the end are looked at; a line that
// begins before them is left out. appendLock, when given, is the lock this process's writers append
// under; the size is then taken under it.
Result<FileTail> tailOfFile(const std::string& path, std::size_t want, bool guarded, std::mutex* appendLock) {
  Result<files::RegularFile> file = files::OpenRegular(path);
  if (!file) return Fail(file.error());
  const int fd = file->fd.Get();
  if (guarded) {  // in the shared temporary folder another user could have put a file by that name
    if (Result<void> ok = checkPrivateFile(fd, path); !ok) return Fail(ok.error());
  }
  std::int64_t size = file->size;
  if (appendLock != nullptr) {
    Result<std::int64_t> settled = sizeBetweenAppends(fd, path, *appendLock);
    if (!settled) return Fail(settled.error());
    size = *settled;
  }
  const std::int64_t floor = std::max<std::int64_t>(0, size - kTailReadLimit);
  std::string chunk(static_cast<std::size_t>(std::min<std::int64_t>(size - floor, kTailChunk)), '\0');
  std::int64_t end = size;         // the end of the last line, trailing line feeds cut
  std::int64_t start = -1;         // where the wanted lines begin, once known
  std::int64_t earliestFeed = -1;  // the first line feed within the lines seen so far
  std::size_t feeds = 0;
  bool cutting = true;  // still cutting trailing line feeds
  for (std::int64_t pos = size; pos > floor && start < 0;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(pos - floor, kTailChunk));
    pos -= static_cast<std::int64_t>(n);
    if (Result<void> read = readAt(fd, pos, n, chunk.data(), path); !read) return Fail(read.error());
    for (std::size_t i = n; i > 0 && start < 0; --i) {
      if (chunk[i - 1] != '\n') {
        cutting = false;
      } else if (cutting) {
        end = pos + static_cast<std::int64_t>(i) - 1;
      } else {
        earliestFeed = pos + static_cast<std::int64_t>(i) - 1;
        if (++feeds == want) start = earliestFeed + 1;
      }
    }
  }
  FileTail tail;
  if (start >= 0) {
    tail.lines = want;
  } else if (floor == 0) {
    start = 0;
    tail.whole = true;
    tail.lines = end > 0 ? feeds + 1 : 0;
  } else {
    // Cut off by the read limit: the first line seen is incomplete and left out.
    start = earliestFeed >= 0 ? earliestFeed + 1 : end;
    tail.lines = feeds;
  }
  chunk = std::string();
  tail.text.resize(static_cast<std::size_t>(end - start));
  if (Result<void> read = readAt(fd, start, tail.text.size(), tail.text.data(), path); !read) {
    return Fail(read.error());
  }
  if (end == size && tail.lines > 0) completeLastLine(fd, size, tail);
  return tail;
}

// Appends the non-empty lines of text to out, each opened when it opens under the sealer.
void appendOpenedLines(std::vector<std::string>& out, std::string_view text, const clcrypt::Sealer* sealer) {
  if (text.empty()) return;
  for (std::string_view line : splitLines(text)) {
    if (line.empty()) continue;
    if (sealer != nullptr) {
      if (Result<std::string> opened = sealer->DecryptLine(line)) {
        out.push_back(std::move(*opened));
        continue;
      }
    }
    out.emplace_back(line);
  }
}

// Holds one of the tail readers' places while a tail reads.
class TailReaderTurn {
 public:
  explicit TailReaderTurn(State& s) : s_(s) { s_.tailReaders.acquire(); }
  TailReaderTurn(const TailReaderTurn&) = delete;
  TailReaderTurn& operator=(const TailReaderTurn&) = delete;
  ~TailReaderTurn() { s_.tailReaders.release(); }

 private:
  State& s_;
};

}  // namespace

std::optional<ov::Error> Init(bool echo) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.echo = echo;
  if (Result<std::string> dir = paths::EnsureDataDir(); !dir) {
    s.note = ov::Error::Wrap("数据目录不可用：", dir.error());
    return s.note;
  }
  s.file.Reset();
  const std::string logPath = platform::drives::HostPath(paths::LogFile());
  Result<files::Fd> fd = openAppend(logPath, false);
  if (!fd) {
    (void)platform::acl::ResetFile(logPath);  // the reopen below tells whether the reset helped
    fd = openAppend(logPath, false);
  }
  if (fd) {
    adoptLocked(s, std::move(*fd), logPath, false);
    s.note.reset();
    return s.note;
  }
  const ov::Error secondAttempt = fd.error();

  const std::string newPath = logPath + ".new";
  if (Result<files::Fd> alt = openAppend(newPath, false)) {
    adoptLocked(s, std::move(*alt), newPath, false);
    s.note = ov::Error("原日志文件不可写，已改用 " + newPath);
    return s.note;
  }
  namespace kf = platform::knownfolders;
  const std::string tempPath = platform::drives::HostPath(files::Join(kf::Path(kf::Folder::kTemp), kTempLogName));
  if (Result<files::Fd> alt = openAppend(tempPath, true)) {
    adoptLocked(s, std::move(*alt), tempPath, true);
    s.note = ov::Error("数据目录日志不可写，已回落到 " + tempPath);
    return s.note;
  }
  s.path.clear();
  s.guarded = false;
  s.size = 0;
  s.note = ov::Error::Wrap("日志不可写：", secondAttempt);
  return s.note;
}

std::optional<ov::Error> InitNote() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.note;
}

void Close() {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.file.Reset();
}

std::string Out() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.path;
}

void DeclareSensitive(const std::vector<std::string>& texts) {
  State& s = state();
  std::unique_lock lock(s.listsMu);
  s.sensitive = std::make_shared<const detail::Sensitive>(detail::WithDeclared(*s.sensitive, texts));
}

std::string Tag(std::string_view text) {
  const std::string_view trimmed = gotext::TrimSpaceView(text);
  if (trimmed.empty()) return {};
  return "#" + ossl::Sha256Hex(trimmed).substr(0, 8);
}

void SetSecret(std::string_view passphrase) {
  if (passphrase.empty()) return;  // an empty passphrase never switches sealing off
  State& s = state();
  std::lock_guard lock(s.mu);
  if (passphrase == s.passphrase) return;
  s.passphrase = passphrase;
  {
    auto sealer = std::make_shared<const clcrypt::Sealer>(passphrase);
    std::unique_lock lists(s.listsMu);
    s.sealer = std::move(sealer);
  }
  if (s.file.Valid() && !s.path.empty()) resealLocked(s);
}

Result<int> SealFile(std::string_view givenPath) {
  const std::string path = platform::drives::HostPath(givenPath);
  std::shared_ptr<const clcrypt::Sealer> sealer;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    sealer = s.sealer;
  }
  if (!sealer) return Fail("logx: 还没设置口令，不能加密");
  Result<std::string> text = files::ReadRegular(path, kWholeLogLimit);
  if (!text) {
    if (text.error().IsKind(ErrKind::NotFound)) return 0;
    return Fail(text.error());
  }
  if (text->empty()) return 0;
  SealedText sealed = sealLines(*text, *sealer);
  if (sealed.sealed == 0) return 0;
  if (Result<void> replaced = replaceWithSealCopy(path, sealed.content); !replaced) {
    return Fail(replaced.error());
  }
  return sealed.sealed;
}

bool RepeatedWarning::Due(std::string_view text) {
  const std::lock_guard lock(mu_);
  if (last_ == text) return false;
  last_ = std::string(text);
  return true;
}

void RepeatedWarning::Clear() {
  const std::lock_guard lock(mu_);
  last_.reset();
}

std::vector<std::string> Tail(int n) {
  if (n <= 0) return {};
  std::string path;
  bool guarded = false;
  std::shared_ptr<const clcrypt::Sealer> sealer;
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    path = s.path;
    guarded = s.guarded;
    sealer = s.sealer;
  }
  if (path.empty()) return {};
  const auto want = static_cast<std::size_t>(n);
  TailReaderTurn turn(s);
  Result<FileTail> current = tailOfFile(path, want, guarded, &s.mu);
  if (!current) return {};
  // A log that holds fewer lines than asked for (it rotated lately) goes on with the end of the older
  // generation, read only as far as the missing lines.
  std::optional<FileTail> older;
  if (current->whole && current->lines < want) {
    Result<FileTail> previous = tailOfFile(path + ".1", want - current->lines, guarded, nullptr);
    if (previous) older = std::move(*previous);
  }
  std::vector<std::string> tail;
  if (older) {
    appendOpenedLines(tail, older->text, sealer.get());
    older.reset();
  }
  appendOpenedLines(tail, current->text, sealer.get());
  return tail;
}

namespace detail {

void Write(Level level, std::string_view message, std::span<const std::string> parts) noexcept {
  try {
    const Snapshot snap = snapshot();
    std::string entry = compose(level, message, parts, *snap.sensitive);
    RedactInPlace(entry, *snap.sensitive);
    // Sealed before the lock is taken, so that writers seal side by side. Lines still reach the file
    // whole and in the order in which the writers take the lock: an entry logged after another one
    // returned stands after it.
    std::optional<Result<std::string>> sealed;
    if (snap.sealer) sealed = snap.sealer->EncryptLine(entry);
    State& s = state();
    files::Fd olderGeneration;
    {
      std::lock_guard lock(s.mu);
      olderGeneration = writeLocked(s, entry, snap.sealer.get(), sealed);
    }
    // A rotation's replaced generation is freed here, when olderGeneration closes, outside the lock.
  } catch (...) {
    // Out of memory: the entry is lost; logging never fails its caller.
  }
}

void ResetForTests() {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    s.file.Reset();
    s.path.clear();
    s.guarded = false;
    s.size = 0;
    s.passphrase.clear();
    s.note.reset();
    s.echo = false;
    std::unique_lock lists(s.listsMu);
    s.sealer.reset();
  }
  std::unique_lock lock(s.listsMu);
  s.sensitive = std::make_shared<const detail::Sensitive>();
}

}  // namespace detail

}  // namespace ov::logx
