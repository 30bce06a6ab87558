/*
 * Implements the wizard's System on this machine, plus the state-folder and hand-off helpers
 * behind it. Machine keeps no state of its own beyond its options: every log line, hand-off
 * marker, handed code and enroll output file lives in the state folder, and EnsureStateDir creates
 * and vets that folder before each write. The agent runs in two ways. enroll-check goes through
 * RunCaptured, which drains both pipes and kills the child's process group at the time-out or on a
 * stop request. enroll is spawned in the background as a Running, whose output files are re-read
 * in full on each call. At Closing, Machine removes the marker, may schedule the installer's
 * deletion through a detached interpreter, and may remove the staging folder.
 */
#include "installui/machine.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>

#include "base/files.h"
#include "base/gotext.h"
#include "base/ossl.h"
#include "base/process.h"
#include "paths/paths.h"
#include "platform/drives.h"
#include "platform/elevation.h"
#include "platform/knownfolders.h"
#include "winsvc/winsvc.h"

namespace ov::installui {

namespace {

using namespace std::chrono_literals;
namespace kf = platform::knownfolders;

// The largest handed code file, in bytes. TakeHandedCode rejects anything bigger and reads at most
// one byte beyond this.
constexpr std::size_t kMaxHandedCode = 256;
// The most bytes of the self-delete marker that InstallerToDelete reads.
constexpr std::size_t kMaxSelfDel = 4096;

std::string errnoText(int e) { return SystemText(std::strerror(e)); }

std::string hostFolder(kf::Folder f) { return platform::drives::HostPath(kf::Path(f)); }

std::string localStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  // The 32 bytes hold the format's 19 characters plus the terminator.
  std::array<char, 32> buf{};
  std::strftime(buf.data(), buf.size(), "%Y-%m-%d %H:%M:%S", &tm);
  return buf.data();
}

// lstat is used here, so a link counts as not regular even when it points at a regular file.
bool isRegular(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates a file for writing, emptied, never through a link.
Result<files::Fd> createOutput(const std::string& path) {
  Result<int> fd = files::Open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return Fail(fd.error());
  return files::Fd(*fd);
}

// The whole content of an open file, read from its start.
Result<std::string> readWhole(int fd, const std::string& shown) {
  std::string out;
  std::array<char, 16384> buf{};
  // pread at an explicit offset starting from 0 re-reads the whole file on every call and never
  // moves the descriptor's offset. Each call made while enroll is still writing therefore returns
  // everything written so far. An EINTR retries the same offset.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", shown, errno));
    if (n == 0) return out;
    out.append(buf.data(), static_cast<std::size_t>(n));
    at += n;
  }
}

// The output files are read through descriptors opened when enroll starts, so that they can be read
// to their end even when the state folder is removed meanwhile (the service's own clean-up of the
// installer's hand-off removes it once the service runs).
class Running final : public Enrollment {
 public:
  Running(pid_t pid, files::Fd out, files::Fd err, std::string outPath, std::string errPath)
      : pid_(pid),
        out_(std::move(out)),
        err_(std::move(err)),
        outPath_(std::move(outPath)),
        errPath_(std::move(errPath)) {}
  int Pid() const override { return pid_; }
  // A zero wait only looks at the child. The first time it has ended, or the wait itself fails,
  // the code is cached so that later calls return it without waiting again.
  std::optional<int> Poll() override {
    if (ended_) return code_;
    Result<std::optional<int>> st = proc::WaitFor(pid_, 0ms);
    if (st && !*st) return std::nullopt;
    ended_ = true;
    // A normal exit with status 2 gives 2. A child ended by a signal, or a failed wait, gives -1.
    code_ = st && WIFEXITED(**st) ? WEXITSTATUS(**st) : -1;
    return code_;
  }
  Result<std::string> ReadOut() override { return readWhole(out_.Get(), outPath_); }
  Result<std::string> ReadErr() override { return readWhole(err_.Get(), errPath_); }

 private:
  pid_t pid_;
  files::Fd out_, err_;
  std::string outPath_, errPath_;
  bool ended_ = false;
  int code_ = -1;
};

// Every path is derived from o_.places on each call, so nothing is cached between the wizard's
// steps.
class Machine final : public System {
 public:
  explicit Machine(MachineOptions o) : o_(std::move(o)) {}

  void Log(std::string_view message) override {
    // The state-folder copy is written only when that folder exists or can be made and passes the
    // trust check. The copy beside the wizard is always attempted.
    if (Result<std::string> dir = EnsureStateDir(o_.places.stateDir); dir) AppendLogLine(stateLog(), message);
    AppendLogLine(files::Join(o_.places.scriptDir, "install-ui.log"), message);
    if (o_.echo) {
      const std::string line = localStamp() + "  " + std::string(message) + "\n";
      (void)!::write(2, line.data(), line.size());  // the console copy is best effort
    }
  }

  std::string LogPath() const override { return stateLog(); }

  bool CanRegisterServices() override { return platform::elevation::CanManageServices(); }

  // The agent beside the wizard is hashed again before each run, so a replaced file fails here and
  // is not executed. The code goes last, after any agent flags.
  Result<CheckAnswer> Check(const std::string& code, std::stop_token stop) override {
    if (Result<void> ok = CheckAgent(o_.places.agentSource, o_.expectedAgentSha); !ok) return Fail(ok.error());
    std::vector<std::string> argv{o_.places.agentSource, "enroll-check"};
    argv.insert(argv.end(), o_.agentFlags.begin(), o_.agentFlags.end());
    argv.push_back(code);
    Result<Captured> run = RunCaptured(argv, o_.checkTimeout, stop);
    if (!run) return Fail(run.error());
    if (run->timedOut) return Fail("enroll-check 没有在限定时间内结束");
    return ParseCheckAnswer(run->out);
  }

  void CreateHandoff() override {
    Result<std::string> dir = EnsureStateDir(o_.places.stateDir);
    // A failure is only logged; the wizard goes on without the marker.
    if (!dir) return Log("建交接标记失败：" + dir.error().Message());
    if (Result<void> w = files::WriteFile(handoff(), "", 0644); !w) Log("建交接标记失败：" + w.error().Message());
  }

  void RemoveHandoff() override {
    (void)files::Remove(handoff());  // missing is fine
  }

  Result<void> StartElevated(const std::string& code) override {
    Result<std::string> dir = EnsureStateDir(o_.places.stateDir);
    if (!dir) return Fail(dir.error());
    Result<std::string> file = WriteHandedCode(*dir, code);
    if (!file) return Fail(file.error());
    // The elevated copy gets "@" plus the file's path, never the code itself, in its arguments.
    Result<void> started = platform::elevation::StartElevated({o_.places.selfExe, "-elevated", "-code", "@" + *file});
    if (!started) (void)files::Remove(*file);  // nobody will read it
    return started;
  }

  // Each removal here ignores its result, so a fresh machine with nothing old passes through
  // unchanged.
  void CleanOldInstall() override {
    (void)winsvc::Uninstall();  // no service, or one that cannot be removed: enroll registers it anew
    const std::string old = files::Join(hostFolder(kf::Folder::kProgramFiles), "Langyue");
    // The old folder is removed only when it holds OvAgent/ov-agent.exe, so a folder of the same
    // name without it stays.
    if (files::Exists(files::Join(files::Join(old, "OvAgent"), "ov-agent.exe"))) {
      (void)files::RemoveAll(old);  // failures ignored, as the old layout is only left-overs
    }
  }

  // The source is re-hashed, then read whole into memory and written with mode 0755 through
  // files::ReplaceAtomic. Each failure keeps its own prefix, so the log shows which stage failed.
  Result<void> CopyAgent() override {
    if (Result<void> ok = CheckAgent(o_.places.agentSource, o_.expectedAgentSha); !ok) return ok;
    if (Result<std::string> dir = paths::EnsureDataDir(); !dir) return FailWrap("建安装目录失败：", dir.error());
    Result<std::string> data = files::ReadFile(o_.places.agentSource);
    if (!data) return FailWrap("复制主程序失败：", data.error());
    if (Result<void> w = files::ReplaceAtomic(o_.places.installedAgent, *data, 0755); !w) {
      return FailWrap("复制主程序失败：", w.error());
    }
    return {};
  }

  std::string InstalledAgent() const override { return o_.places.installedAgent; }

  // Order matters here. Stale outputs are removed, fresh 0600 files are created without following
  // links, the installed copy is hashed, the readers are opened, and only then is the child
  // spawned.
  Result<std::unique_ptr<Enrollment>> StartEnroll(const std::string& code) override {
    Result<std::string> dir = EnsureStateDir(o_.places.stateDir);
    if (!dir) return Fail(dir.error());
    const std::string outPath = files::Join(*dir, "enroll-out.log");
    const std::string errPath = files::Join(*dir, "enroll-err.log");
    (void)files::Remove(outPath);  // missing is fine; a left-over that stays fails the open below
    (void)files::Remove(errPath);
    Result<files::Fd> out = createOutput(outPath);
    if (!out) return Fail(out.error());
    Result<files::Fd> err = createOutput(errPath);
    if (!err) return Fail(err.error());
    // The copy is checked again right before it runs with the right to register services.
    if (Result<void> ok = CheckAgent(o_.places.installedAgent, o_.expectedAgentSha); !ok) return Fail(ok.error());
    proc::SpawnOptions so;
    so.argv = {o_.places.installedAgent, "enroll"};
    so.argv.insert(so.argv.end(), o_.agentFlags.begin(), o_.agentFlags.end());
    so.argv.insert(so.argv.end(), {code, "--yes"});
    // Standard input comes from the null device and both outputs go to the files. newSession makes
    // the agent lead a process group of its own.
    so.nullStdio = true;
    so.stdoutFd = out->Get();
    so.stderrFd = err->Get();
    so.newSession = true;
    // Both readers are opened before the spawn. If either open fails, no child has been started,
    // and once they are open the readers keep the files readable after the folder is removed.
    Result<int> outRead = files::Open(outPath, O_RDONLY | O_NOFOLLOW);
    if (!outRead) return Fail(outRead.error());
    files::Fd outReader(*outRead);
    Result<int> errRead = files::Open(errPath, O_RDONLY | O_NOFOLLOW);
    if (!errRead) return Fail(errRead.error());
    files::Fd errReader(*errRead);
    Result<pid_t> pid = proc::Spawn(so);
    if (!pid) return Fail(pid.error());
    return std::unique_ptr<Enrollment>(
        std::make_unique<Running>(*pid, std::move(outReader), std::move(errReader), outPath, errPath));
  }

  // The handoff marker is removed unless an elevated copy was started. The installer's deletion is
  // scheduled only after a finished install. Then the staging folder is handled.
  void Closing(bool finished, bool relaunched) override {
    if (!relaunched) RemoveHandoff();
    if (finished) scheduleInstallerDeletion();
    // The instance that started an elevated copy leaves the folder and its marker to that copy.
    if (relaunched) return;
    const std::string staging = files::Join(o_.places.scriptDir, paths::kStagingMarker);
    if (!files::Exists(staging)) return;  // started by hand: the folder is the technician's
    (void)files::Remove(staging);         // the folder goes next anyway
    const std::string temp = hostFolder(kf::Folder::kTemp);
    (void)!::chdir(temp.c_str());  // only so that the folder is not our working folder
    std::this_thread::sleep_for(500ms);
    (void)files::RemoveAll(o_.places.scriptDir);  // failures ignored: the installer removes it too
  }

 private:
  std::string stateLog() const { return files::Join(o_.places.stateDir, "install-ui.log"); }
  std::string handoff() const { return files::Join(o_.places.stateDir, paths::kHandoffMarker); }

  // InstallerToDelete decides whether anything is deleted at all. The interpreter is spawned
  // detached in its own session so that it can outlive the wizard. A failure to spawn is only
  // logged.
  void scheduleInstallerDeletion() {
    std::optional<std::string> installer = InstallerToDelete(o_.places.stateDir, o_.places.selfExe);
    if (!installer) return;
    proc::SpawnOptions so;
    so.argv = o_.interpreter;
    so.argv.push_back("/c");
    so.argv.push_back(SelfDeleteCommand(*installer, o_.places.stateDir));
    so.setEnv = o_.interpreterEnv;
    so.nullStdio = true;
    so.newSession = true;
    if (Result<pid_t> pid = proc::SpawnDetached(so); !pid) Log("安排删除安装程序失败：" + pid.error().Message());
  }

  MachineOptions o_;
};

}  // namespace

std::string StateDir() { return files::Join(hostFolder(kf::Folder::kProgramData), paths::kInstallerStateFolder); }

// Mode 0775 fails the 022 mask (0775 & 022 = 020, a group write bit), while 0755 passes. The
// folder must also be owned by uid 0.
Result<void> CheckStateDir(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return Fail("状态目录不可用 " + dir + "：" + errnoText(errno));
  if (S_ISLNK(st.st_mode)) return Fail("状态目录不可信 " + dir + "：是链接");
  if (!S_ISDIR(st.st_mode)) return Fail("状态目录不可信 " + dir + "：不是目录");
  if (st.st_uid != 0) return Fail("状态目录不可信 " + dir + "：属主不是 root");
  if ((st.st_mode & 022) != 0) return Fail("状态目录不可信 " + dir + "：组或其他用户可写");
  return {};
}

Result<std::string> EnsureStateDir(const std::string& dir) {
  struct stat st {};
  // Creation is tried on any lstat failure. The check runs every time, so a folder that already
  // existed must pass it as well.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (Result<void> made = files::MkdirAll(dir, 0755); !made) return Fail(made.error());
  }
  if (Result<void> ok = CheckStateDir(dir); !ok) return Fail(ok.error());
  return dir;
}

Places DefaultPlaces(const std::string& selfExe) {
  Places p;
  p.selfExe = selfExe;
  p.scriptDir = files::Dir(selfExe);
  p.agentSource = files::Join(p.scriptDir, "vexoser.exe");
  // The plain name is used only when the .exe is missing and the plain file exists. Otherwise the
  // .exe path stays, even when that file is absent.
  if (!files::Exists(p.agentSource) && files::Exists(files::Join(p.scriptDir, "vexoser"))) {
    p.agentSource = files::Join(p.scriptDir, "vexoser");
  }
  p.installDir = platform::drives::HostPath(paths::DataDir());
  p.installedAgent = files::Join(p.installDir, "vexoser.exe");
  p.stateDir = StateDir();
  return p;
}

Result<Captured> RunCaptured(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                             std::stop_token stop, std::size_t outLimit) {
  std::array<int, 2> outPipe{-1, -1}, errPipe{-1, -1};
  // Both ends are close-on-exec. The Fd wrappers close them on every early return.
  if (::pipe2(outPipe.data(), O_CLOEXEC) != 0) return Fail("建管道失败：" + errnoText(errno));
  files::Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe.data(), O_CLOEXEC) != 0) return Fail("建管道失败：" + errnoText(errno));
  files::Fd errRead(errPipe[0]), errWrite(errPipe[1]);
  proc::SpawnOptions so;
  so.argv = argv;
  so.nullStdio = true;
  so.stdoutFd = outWrite.Get();
  so.stderrFd = errWrite.Get();
  so.newSession = true;
  Result<pid_t> pid = proc::Spawn(so);
  if (!pid) return Fail(pid.error());
  // The parent's write ends are closed right after the spawn. Without this, the reads below would
  // never return 0 and the loop would not end.
  outWrite.Reset();
  errWrite.Reset();

  Captured c;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  std::array<pollfd, 2> fds{pollfd{outRead.Get(), POLLIN, 0}, pollfd{errRead.Get(), POLLIN, 0}};
  std::array<char, 16384> buf{};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // The negative pid kills the whole group, and only once. timedOut is set only when the
    // deadline, not the stop token, caused the kill.
    if (!killed && (stop.stop_requested() || std::chrono::steady_clock::now() >= deadline)) {
      ::kill(-*pid, SIGKILL);
      killed = true;
      c.timedOut = !stop.stop_requested();
    }
    // The 100 ms wake-up bounds how late a deadline or stop request is noticed while the child
    // stays silent.
    const int n = ::poll(fds.data(), fds.size(), 100);
    if (n < 0 && errno != EINTR) {
      if (!killed) ::kill(-*pid, SIGKILL);  // the streams cannot be watched: the child must not linger
      killed = true;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // POLLHUP and POLLERR are read too, so a closed stream shows as a read of 0. Its fd is then
      // set to -1, which poll ignores and which the loop condition counts as done.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf.data(), buf.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
        continue;
      }
      if (i == 0) {
        // Output is kept only up to outLimit. With 100 bytes of room left and 16384 read, 100
        // bytes are appended; once full, min gives 0 and reads are only drained.
        c.out.append(buf.data(), std::min(static_cast<std::size_t>(got), outLimit - std::min(outLimit, c.out.size())));
      } else {
        c.errBytes += static_cast<std::size_t>(got);
      }
    }
  }
  // The child is waited for only after both streams have closed. status stays nullopt whenever the
  // child was killed.
  Result<int> status = proc::Wait(*pid);
  if (!status) return Fail(status.error());
  if (!killed) c.status = *status;
  return c;
}

Result<void> CheckAgent(const std::string& path, const std::string& expectedSha) {
  Result<std::string> got = ossl::Sha256FileHex(path);
  if (!got) return FailWrap("主程序校验失败：", got.error());
  // The hex digests are compared ignoring ASCII case.
  if (!gotext::EqualFoldASCII(*got, expectedSha)) {
    return Fail("主程序校验失败：" + path + " 的 SHA-256 是 " + *got + "，安装包记录的是 " + expectedSha +
                "（文件被替换或损坏，请重新下载安装包）");
  }
  return {};
}

Result<std::string> WriteHandedCode(const std::string& stateDir, const std::string& code) {
  // O_EXCL refuses any existing name, link or file, so nothing already there is ever written
  // through. The names pid-0 to pid-7 are tried, and the call gives up after eight taken names.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const std::string path =
        files::Join(stateDir, "elev-code-" + std::to_string(::getpid()) + "-" + std::to_string(attempt));
    Result<int> fd = files::Open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd && fd.error().Kind() == ErrKind::Exists) continue;
    if (!fd) return FailWrap("写安装码交接文件失败：", fd.error());
    files::Fd held(*fd);
    if (Result<void> w = files::WriteAll(held.Get(), code, path); !w) {
      (void)files::Remove(path);  // a half-written code is of no use
      return FailWrap("写安装码交接文件失败：", w.error());
    }
    return path;
  }
  return Fail("写安装码交接文件失败：文件已存在");
}

Result<std::string> TakeHandedCode(const std::string& stateDir, const std::string& path) {
  // The path must lie directly in the trusted state folder and carry the elev-code- prefix before
  // it is opened at all.
  if (files::Dir(path) != stateDir || !files::Base(path).starts_with("elev-code-") || !CheckStateDir(stateDir)) {
    return Fail("安装码交接文件不可信：" + path);
  }
  Result<int> fd = files::Open(path, O_RDONLY | O_NOFOLLOW);
  if (!fd) return FailWrap("读安装码交接文件失败：", fd.error());
  files::Fd held(*fd);
  struct stat st {};
  if (::fstat(held.Get(), &st) != 0) return Fail("读安装码交接文件失败：" + errnoText(errno));
  // Mode 0600 passes the 077 mask, while 0640 fails it (040 remains). The size limit is checked on
  // the opened descriptor.
  const bool ours = st.st_uid == ::geteuid() || st.st_uid == 0;
  if (!S_ISREG(st.st_mode) || !ours || (st.st_mode & 077) != 0 || st.st_size > static_cast<off_t>(kMaxHandedCode)) {
    return Fail("安装码交接文件不可信：" + path);
  }
  // One read of up to 257 bytes; the size was already bounded at 256 by fstat.
  std::array<char, kMaxHandedCode + 1> buf{};
  const ssize_t n = ::read(held.Get(), buf.data(), buf.size());
  if (n < 0) return Fail("读安装码交接文件失败：" + errnoText(errno));
  (void)files::Remove(path);  // read once; a file left behind holds nothing the log does not keep out
  return gotext::TrimSpace(std::string_view(buf.data(), static_cast<std::size_t>(n)));
}

std::optional<std::string> InstallerToDelete(const std::string& stateDir, const std::string& selfExe) {
  if (!CheckStateDir(stateDir)) return std::nullopt;
  const std::string marker = files::Join(stateDir, paths::kSelfDelFile);
  Result<std::string> text = files::ReadRegular(marker, kMaxSelfDel);
  if (!text) return std::nullopt;
  const std::string installer = gotext::TrimSpace(*text);
  // Rejected cases: an empty name, a relative path, the running wizard's own path, and anything
  // that is not a regular file under lstat, so a link to a file is refused.
  if (installer.empty() || installer[0] != '/' || installer == selfExe || !isRegular(installer)) return std::nullopt;
  return installer;
}

std::string SelfDeleteCommand(const std::string& installer, const std::string& stateDir) {
  // "&" runs the delete whatever ping returns. Both paths are wrapped in double quotes for the
  // interpreter.
  return "ping -n 8 127.0.0.1 > nul & del /f /q \"" + installer + "\" && rd /s /q \"" + stateDir + "\"";
}

void AppendLogLine(const std::string& path, std::string_view message) {
  // Lines end in CR LF, unlike the console echo in Machine::Log, which ends in LF.
  std::string line = localStamp() + "  " + std::string(message) + "\r\n";
  (void)files::MkdirAll(files::Dir(path), 0755);  // a failure shows in the append below
  (void)files::AppendFile(path, line, 0644);      // the log never fails the wizard
}

std::unique_ptr<System> MachineSystem(MachineOptions options) { return std::make_unique<Machine>(std::move(options)); }

}  // namespace ov::installui
