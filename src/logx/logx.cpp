#include "logx/logx.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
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

constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
constexpr mode_t kLogMode = 0640;
constexpr std::int64_t kRotateAt = 4 * 1024 * 1024;
constexpr std::string_view kTempLogName = "ov-agent.log";
constexpr std::string_view kSealFailedText = " [WARN] 日志加密失败，本行已丢弃";

struct State {
  // Guards file, path, guarded, size, passphrase, sealer, note and echo.
  std::mutex mu;
  files::Fd file;
  std::string path;
  bool guarded = false;  // the path lies in the shared temporary folder (see openAppend)
  std::int64_t size = 0;
  std::string passphrase;
  // The key of passphrase, derived when it is set; shared with readers that work outside the lock.
  std::shared_ptr<const clcrypt::Sealer> sealer;
  std::optional<ov::Error> note;
  bool echo = false;

  // Guards the pointer to the declared texts and ports; redaction works on a snapshot.
  std::shared_mutex listsMu;
  std::shared_ptr<const detail::Sensitive> sensitive = std::make_shared<const detail::Sensitive>();
};

State& state() {
  // Never destroyed: detached threads may log while the process exits.
  static State& s = *new State;
  return s;
}

std::shared_ptr<const detail::Sensitive> sensitiveSnapshot() {
  State& s = state();
  std::shared_lock lock(s.listsMu);
  return s.sensitive;
}

std::string stamp() { return timefmt::LocalStampMillis(std::chrono::system_clock::now()); }

std::string_view levelText(detail::Level level) {
  switch (level) {
    case detail::Level::Info: return "[INFO]";
    case detail::Level::Warn: return "[WARN]";
    case detail::Level::Error: return "[ERROR]";
  }
  return "[INFO]";
}

// The plain entry: time, level, message and the pairs, each key once with its later value. Control
// characters are escaped in the message as well as in keys and values: an entry is one line.
std::string compose(detail::Level level, std::string_view message, std::span<const std::string> parts) {
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    auto same = std::find_if(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == parts[i]; });
    if (same != pairs.end()) {
      same->second = parts[i + 1];
    } else {
      pairs.emplace_back(parts[i], parts[i + 1]);
    }
  }
  std::string entry = stamp();
  entry += ' ';
  entry += levelText(level);
  entry += ' ';
  entry += detail::EscapeControls(message);
  for (const auto& [key, value] : pairs) {
    entry += ' ';
    entry += detail::EscapeControls(key);
    entry += '=';
    entry += detail::EscapeControls(value);
  }
  return entry;
}

bool sameFile(int fd, const std::string& path) {
  struct stat held{};
  struct stat named{};
  return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
         held.st_ino == named.st_ino;
}

// The temporary folder is shared with every user, so the fixed name there could be planted: accept
// only a regular file of the effective user with exactly one link (a file created new passes). A link
// at the name itself is refused by O_NOFOLLOW at the open.
Result<void> checkPrivateFile(int fd, const std::string& path) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", path, errno));
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1) {
    return Fail(ov::Error("open " + path + ": not a private regular file", ErrKind::Permission));
  }
  return {};
}

// Opens the log for appending (mode 0640) with the shared lock described at the top.
Result<files::Fd> openAppend(const std::string& path, bool guarded) {
  const int flags = kAppendFlags | (guarded ? O_NOFOLLOW : 0);
  for (int attempt = 0;; ++attempt) {
    files::Fd fd(::open(path.c_str(), flags, kLogMode));
    if (!fd.Valid()) return Fail(SysError("open", path, errno));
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
std::optional<files::Fd> lockExclusive(const std::string& path, bool guarded) {
  files::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (guarded ? O_NOFOLLOW : 0)));
  if (!fd.Valid() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return fd;
}

void adoptLocked(State& s, files::Fd fd, std::string path, bool guarded) {
  struct stat st{};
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

// Rotation into a single older generation; failures of its steps are ignored.
void rotateLocked(State& s) {
  s.file.Reset();
  if (std::optional<files::Fd> exclusive = lockExclusive(s.path, s.guarded)) {
    const std::string older = s.path + ".1";
    ::unlink(older.c_str());
    ::rename(s.path.c_str(), older.c_str());
  }  // the exclusive lock ends here, before the reopen takes the shared one
  reopenLocked(s);
}

std::string sealedOrWarning(const clcrypt::Sealer& sealer, const std::string& entry) {
  if (Result<std::string> sealed = sealer.EncryptLine(entry)) return std::move(*sealed);
  return stamp() + std::string(kSealFailedText);
}

void writeLocked(State& s, const std::string& entry) {
  if (s.echo) {
    std::fwrite(entry.data(), 1, entry.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  if (!s.file.Valid()) return;
  const std::string sealed = s.sealer ? sealedOrWarning(*s.sealer, entry) : std::string();
  const std::string_view line = s.sealer ? std::string_view(sealed) : std::string_view(entry);
  // The line and its line feed in one write, without copying the line.
  char lineFeed = '\n';
  const iovec parts[2] = {{const_cast<char*>(line.data()), line.size()}, {&lineFeed, 1}};
  ssize_t written;
  do {
    written = ::writev(s.file.Get(), parts, 2);
  } while (written < 0 && errno == EINTR);
  if (written < 0) return;
  s.size += written;
  if (s.size >= kRotateAt) rotateLocked(s);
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

bool opensUnder(const clcrypt::Sealer& sealer, std::string_view line) {
  return sealer.DecryptLine(line).has_value();
}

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

Result<void> writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("write", path, errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes content to <path>.seal (0640, always a new file) and renames it over path; on any failure
// <path>.seal is removed and path left as it was.
Result<void> replaceWithSealCopy(const std::string& path, std::string_view content) {
  const std::string seal = path + ".seal";
  ::unlink(seal.c_str());
  files::Fd fd(::open(seal.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kLogMode));
  if (!fd.Valid()) return Fail(SysError("open", seal, errno));
  Result<void> written = writeAll(fd.Get(), content, seal);
  if (written && ::close(fd.Release()) != 0) written = Fail(SysError("close", seal, errno));
  if (written && ::rename(seal.c_str(), path.c_str()) != 0) written = Fail(SysError("rename", seal, errno));
  if (!written) ::unlink(seal.c_str());
  return written;
}

Result<std::string> readAll(int fd, const std::string& path) {
  std::string text;
  struct stat st{};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", path, errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

// Re-seals the log in place while this process holds it exclusively (see the top of the file).
void resealLocked(State& s) {
  s.file.Reset();
  if (std::optional<files::Fd> exclusive = lockExclusive(s.path, s.guarded)) {
    Result<std::string> text = readAll(exclusive->Get(), s.path);
    if (text && !text->empty()) {
      SealedText sealed = sealLines(*text, *s.sealer);
      if (sealed.sealed > 0) (void)replaceWithSealCopy(s.path, sealed.content);
    }
  }
  reopenLocked(s);
}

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
    (void)platform::acl::ResetFile(logPath);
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
  s.sealer = std::make_shared<const clcrypt::Sealer>(passphrase);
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
  Result<std::string> text = files::ReadFile(path);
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

std::vector<std::string> Tail(int n) {
  if (n <= 0) return {};
  std::string path;
  std::shared_ptr<const clcrypt::Sealer> sealer;
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    path = s.path;
    sealer = s.sealer;
  }
  if (path.empty()) return {};
  Result<std::string> text = files::ReadFile(path);
  if (!text) return {};
  const std::vector<std::string_view> lines = splitLines(withoutTrailingLineFeeds(*text));
  const std::size_t first = lines.size() > static_cast<std::size_t>(n) ? lines.size() - static_cast<std::size_t>(n) : 0;
  std::vector<std::string> tail;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    if (sealer) {
      if (Result<std::string> opened = sealer->DecryptLine(lines[i])) {
        tail.push_back(std::move(*opened));
        continue;
      }
    }
    tail.emplace_back(lines[i]);
  }
  return tail;
}

namespace detail {

void Write(Level level, std::string_view message, std::span<const std::string> parts) noexcept {
  try {
    const std::string entry = Redact(compose(level, message, parts), *sensitiveSnapshot());
    State& s = state();
    std::lock_guard lock(s.mu);
    writeLocked(s, entry);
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
    s.sealer.reset();
    s.note.reset();
    s.echo = false;
  }
  std::unique_lock lock(s.listsMu);
  s.sensitive = std::make_shared<const detail::Sensitive>();
}

}  // namespace detail

}  // namespace ov::logx
