/*
 * Holds the file-level pieces of the service registry. It builds file paths under RegistryDir,
 * reads and writes the entry and status JSON, provides the flock-based registry and supervisor
 * locks, and turns error codes into Error values. Whole-file writes go through ReplaceAtomic.
 * UpdateStatus chains the lock, Registered, ReadStatus and WriteStatus into one guarded
 * read-modify-write. Reader checks each status member strictly and keeps only the first problem it
 * finds, so one bad member fails the whole read.
 */
#include "platform/linux/services_files.h"

#include <fcntl.h>
#include <sys/file.h>

#include <array>
#include <cerrno>
#include <utility>

#include "base/gotext.h"

namespace ov::platform::services::detail {

namespace {

// Every file created here gets this mode: the owner can read and write, everyone else can only
// read.
constexpr mode_t kFileMode = 0644;

// Codes not listed here still produce an Error, with the text "Errno " plus the code and kind
// Other.
constexpr std::array<std::pair<int, std::string_view>, 7> kWinErrors{{
    {kErrAccessDenied, "拒绝访问。"},
    {kErrServiceAlreadyRunning, "服务的实例已在运行中。"},
    {kErrServiceDoesNotExist, "指定的服务未安装。"},
    {kErrServiceCannotAcceptCtrl, "服务此时无法接受控制信息。"},
    {kErrServiceNotActive, "服务尚未启动。"},
    {kErrFailedServiceControllerConnect, "服务进程无法连接到服务控制器上。"},
    {kErrServiceExists, "指定的服务已存在。"},
}};

// Only these three codes get a specific kind; any other code, listed in the table or not, gets
// Other.
ErrKind kindOfWinError(int code) {
  switch (code) {
    case kErrAccessDenied:
      return ErrKind::Permission;
    case kErrServiceDoesNotExist:
      return ErrKind::NotFound;
    case kErrServiceExists:
      return ErrKind::Exists;
    default:
      return ErrKind::Other;
  }
}

// The suffix is added straight after the name with no separator; for example, name "a" with
// ".lock" gives "a.lock".
std::string inRegistry(std::string_view name, std::string_view suffix) {
  return files::Join(RegistryDir(), std::string(name) + std::string(suffix));
}

// Members of the status file. Absent members read as their zero value; a member of another JSON type
// makes the file malformed.
struct Reader {
  std::string_view name;
  const json::Object& obj;
  // Holds only the first problem found; fail and state do not overwrite an error that is already
  // set.
  std::optional<Error> error;

  // A JSON null counts as absent, so it reads as the zero value instead of failing.
  const json::Value* find(std::string_view key) {
    const json::Value* v = obj.if_contains(key);
    return (v == nullptr || v->is_null()) ? nullptr : v;
  }
  void fail(std::string_view key, std::string_view what) {
    if (!error) error = Malformed(name, std::string(key) + " is not " + std::string(what));
  }
  // Unlike intMember in services.cpp, an unsigned value above INT64_MAX fails here rather than
  // clamping, and so does a double.
  std::int64_t integer(std::string_view key) {
    const json::Value* v = find(key);
    if (v == nullptr) return 0;
    if (v->is_int64()) return v->as_int64();
    if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(v->as_uint64());
    }
    fail(key, "a whole number");
    return 0;
  }
  bool boolean(std::string_view key) {
    const json::Value* v = find(key);
    if (v == nullptr) return false;
    if (v->is_bool()) return v->as_bool();
    fail(key, "a boolean");
    return false;
  }
  // An unknown word records an error and still returns Stopped, so reading can go on to the
  // remaining members.
  State state(std::string_view key) {
    const json::Value* v = find(key);
    if (v == nullptr) return State::Stopped;
    if (!v->is_string()) {
      fail(key, "a text");
      return State::Stopped;
    }
    std::string_view word(v->as_string().data(), v->as_string().size());
    std::optional<State> s = ParseStateWord(word);
    if (!s && !error) error = Malformed(name, "unknown state " + gotext::Quote(word));
    return s.value_or(State::Stopped);
  }
  // Only the words "stop" and "shutdown" set flags. Other strings and non-strings in the list are
  // ignored, and flags are set but never cleared.
  void accepts(std::string_view key, Status& out) {
    const json::Value* v = find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return fail(key, "a list");
    for (const json::Value& c : v->as_array()) {
      if (!c.is_string()) continue;
      if (c.as_string() == "stop") {
        out.acceptStop = true;
      } else if (c.as_string() == "shutdown") {
        out.acceptShutdown = true;
      }
    }
  }
};

}  // namespace

// For example, "a/b", "." and a name containing NUL are rejected, while "..x" is accepted as one
// plain element.
bool IsPlainName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '/' || c == '\\' || c == '\0') return false;
  }
  return true;
}

Error InvalidName(std::string_view name) { return Malformed(name, "invalid service name"); }

// The message has the form "services: <name>: <why>", with kind Invalid.
Error Malformed(std::string_view name, std::string_view why) {
  return Error("services: " + std::string(name) + ": " + std::string(why), ErrKind::Invalid);
}

Error WinError(int code) {
  for (const auto& [c, text] : kWinErrors) {
    if (c == code) return Error(std::string(text), kindOfWinError(code), code);
  }
  return Error("Errno " + std::to_string(code), ErrKind::Other, code);
}

std::string EntryPath(std::string_view name) { return inRegistry(name, ".json"); }
std::string StatusPath(std::string_view name) { return inRegistry(name, ".status.json"); }
std::string LockPath(std::string_view name) { return inRegistry(name, ".lock"); }
std::string SupervisorLockPath(std::string_view name) { return inRegistry(name, ".supervisor.lock"); }

// Blocks until it holds an exclusive flock on the lock file, retrying on EINTR, and creates the
// folder (mode 0755) and the file if needed. The lock ends when the returned RegistryLock closes
// its descriptor.
Result<RegistryLock> RegistryLock::Take(std::string_view name) {
  if (auto made = files::MkdirAll(RegistryDir(), 0755); !made) return Fail(made.error());
  const std::string path = LockPath(name);
  Result<int> fd = files::Open(path, O_RDWR | O_CREAT, kFileMode);
  if (!fd) return Fail(fd.error());
  files::Fd owned(*fd);
  while (::flock(owned.Get(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(SysError("flock", path, errno));
  }
  return RegistryLock(std::move(owned));
}

// A folder at the entry path is an error, not a registration.
Result<bool> Registered(std::string_view name) {
  const std::string path = EntryPath(name);
  if (files::IsDir(path)) return Fail(Malformed(name, "registry entry is a folder"));
  return files::Exists(path);
}

// JSON parse errors are returned with the service name as a prefix.
Result<json::Object> ReadEntry(std::string_view name) {
  Result<std::string> text = files::ReadFile(EntryPath(name));
  if (!text) {
    if (text.error().IsKind(ErrKind::NotFound)) return Fail(WinError(kErrServiceDoesNotExist));
    return Fail(text.error());
  }
  Result<json::Value> entry = json::Parse(*text);
  if (!entry) return FailWrap("services: " + std::string(name) + ": ", entry.error());
  if (!entry->is_object()) return Fail(Malformed(name, "registry entry is not an object"));
  return std::move(entry->as_object());
}

// The write ends with a newline and replaces the file atomically.
Result<void> WriteEntry(std::string_view name, const json::Object& entry) {
  return files::ReplaceAtomic(EntryPath(name), json::Write(entry) + "\n", kFileMode);
}

// Reads without taking the lock; a missing file gives nullopt.
Result<std::optional<StatusRecord>> ReadStatus(std::string_view name) {
  Result<std::string> text = files::ReadFile(StatusPath(name));
  if (!text) {
    if (text.error().IsKind(ErrKind::NotFound)) return std::optional<StatusRecord>();
    return Fail(text.error());
  }
  Result<json::Value> parsed = json::Parse(*text);
  if (!parsed) return FailWrap("services: " + std::string(name) + ": ", parsed.error());
  if (!parsed->is_object()) return Fail(Malformed(name, "status is not an object"));
  Reader r{name, parsed->as_object(), std::nullopt};
  StatusRecord rec;
  rec.runtime.status.state = r.state("state");
  r.accepts("accepts", rec.runtime.status);
  // The cast wraps values that do not fit; for example, a stored -1 becomes 4294967295.
  rec.runtime.status.exitCode = static_cast<std::uint32_t>(r.integer("exit_code"));
  rec.runtime.pid = static_cast<pid_t>(r.integer("pid"));
  rec.runtime.supervisorPid = static_cast<pid_t>(r.integer("supervisor_pid"));
  rec.runtime.failures = static_cast<int>(r.integer("failures"));
  rec.runtime.lastFailureUnix = r.integer("last_failure");
  rec.stopRequested = r.boolean("stop_requested");
  rec.startRequested = r.boolean("start_requested");
  // A problem in any member fails the whole read, even though every member was still read.
  if (r.error) return Fail(*r.error);
  return std::optional<StatusRecord>(rec);
}

// Every member is written, including an empty accepts list, so ReadStatus gets back the same
// record.
Result<void> WriteStatus(std::string_view name, const StatusRecord& rec) {
  const Status& s = rec.runtime.status;
  json::Array accepts;
  if (s.acceptStop) accepts.emplace_back("stop");
  if (s.acceptShutdown) accepts.emplace_back("shutdown");
  json::Object o;
  o["state"] = StateWord(s.state);
  o["accepts"] = std::move(accepts);
  o["exit_code"] = s.exitCode;
  o["pid"] = rec.runtime.pid;
  o["supervisor_pid"] = rec.runtime.supervisorPid;
  o["failures"] = rec.runtime.failures;
  o["last_failure"] = rec.runtime.lastFailureUnix;
  o["stop_requested"] = rec.stopRequested;
  o["start_requested"] = rec.startRequested;
  return files::ReplaceAtomic(StatusPath(name), json::Write(o) + "\n", kFileMode);
}

// The lock covers the Registered check, the read and the write together. A status that fails to
// read gives fn a fresh record.
Result<bool> UpdateStatus(std::string_view name, const std::function<bool(StatusRecord&)>& fn) {
  Result<RegistryLock> lock = RegistryLock::Take(name);
  if (!lock) return Fail(lock.error());
  Result<bool> registered = Registered(name);
  if (!registered) return Fail(registered.error());
  if (!*registered) return false;
  Result<std::optional<StatusRecord>> current = ReadStatus(name);
  StatusRecord rec = (current && *current) ? **current : StatusRecord{};
  // When fn declines to write, the result is still true because the service is registered.
  if (!fn(rec)) return true;
  if (auto written = WriteStatus(name, rec); !written) return Fail(written.error());
  return true;
}

// A missing lock file means no supervisor. A non-blocking shared lock that succeeds means no one
// holds the exclusive lock. EWOULDBLOCK means a supervisor holds it, and any other flock error
// counts as not alive.
bool SupervisorAlive(std::string_view name) {
  Result<int> fd = files::Open(SupervisorLockPath(name), O_RDONLY);
  if (!fd) return false;
  files::Fd owned(*fd);
  int r = 0;
  while ((r = ::flock(owned.Get(), LOCK_SH | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r == 0) return false;  // nobody holds it; closing the descriptor drops our shared lock
  return errno == EWOULDBLOCK;
}

// Fails at once, without waiting, if the lock is held. The returned descriptor keeps the lock for
// as long as the caller keeps it open.
Result<files::Fd> TakeSupervisorLock(std::string_view name) {
  if (auto made = files::MkdirAll(RegistryDir(), 0755); !made) return Fail(made.error());
  const std::string path = SupervisorLockPath(name);
  Result<int> fd = files::Open(path, O_RDWR | O_CREAT, kFileMode);
  if (!fd) return Fail(fd.error());
  files::Fd owned(*fd);
  int r = 0;
  while ((r = ::flock(owned.Get(), LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    if (errno == EWOULDBLOCK)
      return Fail(Error("services: " + std::string(name) + ": supervisor runs already", ErrKind::Exists));
    return Fail(SysError("flock", path, errno));
  }
  return owned;
}

}  // namespace ov::platform::services::detail
