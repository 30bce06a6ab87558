#include "selfclean/selfclean.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <thread>

#include "base/files.h"
#include "base/gotext.h"
#include "base/threadname.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "platform/drives.h"
#include "platform/knownfolders.h"
#include "platform/process.h"

namespace ov::selfclean {

namespace {

constexpr int kTries = 20;
constexpr std::chrono::seconds kRetryEvery{30};
constexpr std::size_t kMarkerLimit = 64 * 1024;  // a path; anything longer is not one

constexpr std::string_view kInstallerName = "vexoser-install";

// Only root may have written it: owned by root and writable by nobody else.
bool trustedOwnerAndMode(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// The content of selfdel.txt when the file and its folder (a host path) can be trusted: neither is a
// link (both opened with O_NOFOLLOW), the folder is a folder, the file a regular file (never waited
// on), and both are root's and writable by root alone.
std::optional<std::string> readTrustedMarker(const std::string& stateDir) {
  const int dirFd = ::open(stateDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return std::nullopt;
  files::Fd dir(dirFd);
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0 || !S_ISDIR(st.st_mode) || !trustedOwnerAndMode(st)) return std::nullopt;

  const std::string shown = files::Join(stateDir, paths::kSelfDelFile);
  Result<files::RegularFile> file = files::OpenRegularAt(dir.Get(), paths::kSelfDelFile, shown);
  if (!file || ::fstat(file->fd.Get(), &st) != 0 || !trustedOwnerAndMode(st)) return std::nullopt;
  Result<std::string> content = files::ReadRegular(*file, kMarkerLimit, shown);
  if (!content) {
    // Longer than any path: no valid marker (the caller clears it as such); any other read failure
    // leaves it for the next start.
    if (file->size > 0 && static_cast<std::size_t>(file->size) > kMarkerLimit) return std::string();
    return std::nullopt;
  }
  return std::move(*content);
}

bool isAbsolute(std::string_view path) {
  const bool driveAbsolute = path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
                             (path[2] == '\\' || path[2] == '/');
  return driveAbsolute || path.starts_with('/');
}

bool endsWithExe(std::string_view path) {
  return path.size() >= 4 && gotext::EqualFoldASCII(path.substr(path.size() - 4), ".exe");
}

// An installer's name: the home platform's ".exe" (any case) or this build's installer program.
bool namesAnInstaller(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  return endsWithExe(name) || name == kInstallerName;
}

// The target as written and its host path.
struct Target {
  std::string given;
  std::string host;
};

bool isOwnExecutable(const Target& target, const std::optional<std::string>& selfExe) {
  if (!selfExe) return false;
  return gotext::EqualFoldASCII(target.given, *selfExe) || gotext::EqualFoldASCII(target.host, *selfExe);
}

// Whether the entry is a regular file; a link is not one, whatever it points to.
bool isRegularFile(const std::string& hostPath) {
  struct stat st {};
  return ::lstat(hostPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool validTarget(const Target& target, const std::optional<std::string>& selfExe) {
  return isAbsolute(target.given) && namesAnInstaller(target.given) && !isOwnExecutable(target, selfExe) &&
         isRegularFile(target.host);
}

void removeStateFolder(const std::string& stateDir) {
  (void)files::RemoveAll(stateDir);  // what cannot be removed now is found again at the next start
}

void cleanUp(const Context& ctx, const Options& opts) {
  const std::string stateDir = platform::drives::HostPath(files::Join(opts.programData, paths::kInstallerStateFolder));
  const std::optional<std::string> marker = readTrustedMarker(stateDir);
  if (!marker) return;

  Target target;
  target.given = gotext::TrimSpace(*marker);
  target.host = platform::drives::HostPath(target.given);
  if (!validTarget(target, opts.selfExe)) {
    logx::Warn("selfclean 标记内容不合法，已清除");
    removeStateFolder(stateDir);
    return;
  }

  for (int attempt = 1; attempt <= kTries; ++attempt) {
    if (ctx.Err()) return;
    Result<void> removed = opts.remove(target.host);
    if (removed) {
      removeStateFolder(stateDir);
      logx::Info("安装器已由服务兜底删除");
      return;
    }
    if (attempt == 1) logx::Info("安装器暂被占用，稍后重试删除", "err", removed.error());
    if (!opts.clock->SleepFor(kRetryEvery, ctx.Stop())) return;
  }
  logx::Warn("安装器兜底删除多次未成功，保留标记下次启动再试");
}

}  // namespace

Result<void> RemoveUnlessRunning(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return files::Remove(path);  // a link or an entry that cannot be opened: as it is
  files::Fd held(fd);
  while (::flock(held.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Fail(SysError("remove", path, ETXTBSY));
    if (errno != EINTR) break;  // no lock to be had here: nothing can hold one either
  }
  return files::Remove(path);
}

Options DefaultOptions() {
  Options opts;
  opts.programData = platform::knownfolders::FromEnvironment(platform::knownfolders::Folder::kProgramData).value_or("");
  if (Result<std::string> self = platform::process::SelfExe()) opts.selfExe = *self;
  return opts;
}

void Run(const Context& ctx, const Options& opts) {
  if (opts.programData.empty()) return;
  try {
    cleanUp(ctx, opts);
  } catch (const std::exception& e) {
    logx::Warn("selfclean 异常退出", "err", std::string(e.what()));
  } catch (...) {
    logx::Warn("selfclean 异常退出", "err", std::string("unknown exception"));
  }
}

void Start(const Context& ctx) {
  try {
    Options opts = DefaultOptions();
    if (opts.programData.empty()) return;
    std::thread([ctx, opts = std::move(opts)] {
      SetThreadName("selfclean");
      Run(ctx, opts);
    }).detach();
  } catch (const std::exception& e) {
    logx::Warn("selfclean 异常退出", "err", std::string(e.what()));
  }
}

}  // namespace ov::selfclean
