/*
 * Takes a snapshot of the processes whose environment carries the same OV_PLATFORM_DIR as this
 * process, and kills a snapshot entry only if its pid still belongs to the same program. Each
 * Entry holds the pid, the exe target, the command line split at NULs, and comm. Terminate opens a
 * pidfd first, so the checks that follow and the signal all refer to one process even if the pid
 * is reused. It then waits up to the given time for the pidfd to report that the process has
 * exited.
 */
#include "platform/procsnap.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/files.h"

namespace ov::platform::procsnap {

namespace {

// This limit caps the reads of both cmdline and environ.
constexpr std::size_t kCmdlineLimit = 64 * 1024;

std::string readLink(const std::string& path) {
  std::string buf(512, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    // Any failure, for example a missing permission, gives an empty string instead of an error.
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

// For example, "a\0b\0" gives {"a","b"}, because a trailing NUL adds no empty element, while
// "a\0\0b" keeps an empty element in the middle.
std::vector<std::string> splitNul(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = s.find('\0', start);
    if (end == std::string::npos) end = s.size();
    out.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

Result<Entry> read(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  // Only the cmdline read decides whether the pid can be read at all; when exe or comm cannot be
  // read, the field is left empty.
  Result<std::string> cmdline = files::ReadRegular(dir + "/cmdline", kCmdlineLimit);
  if (!cmdline) return Fail(cmdline.error());
  Entry e;
  e.pid = pid;
  e.exe = readLink(dir + "/exe");
  e.args = splitNul(*cmdline);
  if (Result<std::string> comm = files::ReadRegular(dir + "/comm", 256); comm) {
    e.comm = *comm;
    while (!e.comm.empty() && e.comm.back() == '\n') e.comm.pop_back();
  }
  return e;
}

// The value of OV_PLATFORM_DIR in an environment block; "" when it is not set.
std::string platformDirIn(const std::string& environ) {
  constexpr std::string_view kName = "OV_PLATFORM_DIR=";
  for (const std::string& var : splitNul(environ)) {
    // The first variable that starts with the name and its '=' wins.
    if (var.starts_with(kName)) return var.substr(kName.size());
  }
  return {};
}

// Whether the process has ended: gone from /proc, or a zombie waiting for its parent to collect it.
bool hasEnded(pid_t pid) {
  Result<std::string> stat = files::ReadRegular("/proc/" + std::to_string(pid) + "/stat", 4096);
  // A stat file that cannot be read counts as ended.
  if (!stat) return true;
  // "pid (comm) S ...": the state follows the last parenthesis, as comm may hold any character.
  const std::size_t close = stat->rfind(')');
  // In "42 (a) b) S 1", rfind finds the ')' just before " S", so the state comes out as 'S' even
  // though the name contains ')'.
  if (close == std::string::npos || close + 2 >= stat->size()) return true;
  const char state = (*stat)[close + 2];
  return state == 'Z' || state == 'X';
}

Error endedError() { return Error("进程已结束", ErrKind::NotFound, ESRCH); }

bool ofThisMachine(pid_t pid, const std::string& ours) {
  Result<std::string> env = files::ReadRegular("/proc/" + std::to_string(pid) + "/environ", kCmdlineLimit);
  // A process whose environ cannot be read is left out; when OV_PLATFORM_DIR is unset or empty
  // here, only processes where it is unset or empty match.
  return env && platformDirIn(*env) == ours;
}

}  // namespace

Result<std::vector<Entry>> Snapshot() {
  const char* own = std::getenv("OV_PLATFORM_DIR");
  const std::string ours = own != nullptr ? own : "";
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return Fail(SysError("open", "/proc", errno));
  std::vector<Entry> out;
  while (dirent* de = ::readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(de->d_name, &end, 10);
    // Names that are not positive numbers, such as ".", ".." or "self", are skipped.
    if (end == de->d_name || *end != '\0' || pid <= 0) continue;
    if (!ofThisMachine(static_cast<pid_t>(pid), ours)) continue;
    if (Result<Entry> e = read(static_cast<pid_t>(pid)); e) out.push_back(std::move(*e));
  }
  ::closedir(d);
  return out;
}

Result<void> Terminate(const Entry& entry, std::chrono::milliseconds wait) {
  // The call fails with ESRCH when the pid no longer exists.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, entry.pid, 0));
  if (pidfd < 0) {
    if (errno == ESRCH) return Fail(endedError());
    return Fail(SysError("pidfd_open", errno));
  }
  files::Fd guard(pidfd);
  // The descriptor pins the process: check that it still runs and is still the one of the snapshot.
  Result<Entry> now = read(entry.pid);
  if (!now || hasEnded(entry.pid)) return Fail(endedError());
  // The same pid with a different exe or different arguments means the pid now belongs to another
  // program; comm is not compared.
  if (now->exe != entry.exe || now->args != entry.args) return Fail(Error("进程号已属于另一个程序"));
  if (::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) != 0) {
    if (errno == ESRCH) return Fail(endedError());
    return Fail(SysError("pidfd_send_signal", errno));
  }
  pollfd p{pidfd, POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(wait.count()));
  return {};
}

}  // namespace ov::platform::procsnap
