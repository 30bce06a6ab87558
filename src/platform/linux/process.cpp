/*
 * Lists processes and resolves executable paths from a proc-style folder that tests can redirect.
 * Snapshot names each numeric entry by the base name of its exe link, falls back to comm when the
 * link cannot be read, and sorts the result by pid. procDirOverride, guarded by procDirMu, is
 * shared with linux_impl::ProcDir, and every lookup here except SelfExe goes through ProcDir.
 */
#include "platform/process.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <optional>

#include "base/files.h"
#include "platform/drives.h"
#include "platform/linux/procdir.h"

namespace ov::platform::process {

// The test seam (empty: /proc), read by linux_impl::ProcDir.
std::mutex procDirMu;
// An empty value means the real /proc is used.
std::string procDirOverride;

namespace {

std::string procDir() { return linux_impl::ProcDir(); }

// The target of a symbolic link; a replaced executable shows as "<path> (deleted)", of which the path
// is what callers want.
Result<std::string> readLink(const std::string& link) {
  // readlink does not report truncation, so a full buffer is treated as possibly truncated and the
  // buffer doubles, from 256 to 512 and onward up to 65536, beyond which the target is refused.
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(SysError("readlink", link, errno));
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      break;
    }
    if (buf.size() >= 65536) return Fail(Error("readlink " + link + ": target too long", ErrKind::Invalid));
    buf.resize(buf.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  // For example, "/usr/bin/app (deleted)" becomes "/usr/bin/app".
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

std::optional<std::uint32_t> pidOf(std::string_view name) {
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
  // Names that are not numbers, such as "self" or "1a", fail, and from_chars also rejects a sign
  // or a value past the uint32 range.
  if (ec != std::errc() || end != name.data() + name.size() || name.empty()) return std::nullopt;
  return pid;
}

std::string baseOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // For example, "/usr/bin/bash" gives "bash", and a path without a slash is returned whole.
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The command name of /proc/<pid>/comm without its line feed; nullopt when the process is gone.
std::optional<std::string> commOf(const std::string& dir) {
  Result<std::string> text = files::ReadFile(dir + "/comm");
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return std::move(*text);
}

}  // namespace

Result<std::string> SelfExe() { return readLink("/proc/self/exe"); }

Result<std::vector<Entry>> Snapshot() {
  const std::string root = procDir();
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return Fail(SysError("open", root, errno));
  std::vector<Entry> out;
  while (const dirent* ent = ::readdir(dir)) {
    const std::optional<std::uint32_t> pid = pidOf(ent->d_name);
    if (!pid) continue;
    const std::string pdir = root + "/" + ent->d_name;
    // When the exe link of another user's process cannot be read, comm still supplies a shorter
    // name.
    Result<std::string> exe = readLink(pdir + "/exe");
    if (exe && !exe->empty()) {
      out.push_back({*pid, baseOf(*exe)});
      continue;
    }
    std::optional<std::string> comm = commOf(pdir);
    if (!comm) continue;  // ended while the list was read
    out.push_back({*pid, std::move(*comm)});
  }
  ::closedir(dir);
  // readdir returns entries in no set order, so sorting by pid gives callers a stable order.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.pid < b.pid; });
  return out;
}

Result<std::string> ExePath(std::uint32_t pid) {
  Result<std::string> exe = readLink(procDir() + "/" + std::to_string(pid) + "/exe");
  if (!exe) return Fail(exe.error());
  if (exe->empty()) return Fail(Error("readlink: empty target", ErrKind::NotFound));
  // Unlike Snapshot, this returns the full target, passed through drives::WindowsPath.
  return drives::WindowsPath(*exe);
}

void SetProcDirForTesting(std::string dir) {
  const std::lock_guard lock(procDirMu);
  procDirOverride = std::move(dir);
}

}  // namespace ov::platform::process

namespace ov::platform::linux_impl {

std::string ProcDir() {
  const std::lock_guard lock(process::procDirMu);
  return process::procDirOverride.empty() ? std::string("/proc") : process::procDirOverride;
}

}  // namespace ov::platform::linux_impl
