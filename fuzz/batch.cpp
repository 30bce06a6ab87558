// The batch interpreter: a script (the first part of the input) run as a batch file with two
// parameters, then one command line (the second part). Each input runs in a child process confined to
// an empty folder: the child changes its root to that folder (so every path, "C:\..." included, lands
// inside it), may not execute programs (execve fails), and talks to stand-ins of the service manager,
// the process list and the clock. Without the rights for that confinement the input is not run.
//
// A script may loop for ever by design ("goto" back, or a batch file that starts itself), as the
// real interpreter would; such a script that outlives the child's time limit is not a fault. Any
// other child that outlives it, and any child that crashes or reports, is.
#include "batch/batch.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "base/gotext.h"
#include "fuzz.h"
#include "platform/services.h"

namespace batch = ov::batch;
namespace services = ov::platform::services;

namespace {

constexpr int kNoSandbox = 77;
constexpr unsigned kChildSeconds = 2;

// The service "ovsvc" exists and starts and stops at once; every other name is not installed.
class StandInSystem final : public batch::Facilities {
 public:
  ov::Result<void> StartService(std::string_view name) override {
    if (!known(name)) return missing();
    running_ = true;
    return {};
  }
  ov::Result<void> StopService(std::string_view name) override {
    if (!known(name)) return missing();
    if (!running_)
      return std::unexpected(ov::Error("服务尚未启动。", ov::ErrKind::Other, services::kErrServiceNotActive));
    running_ = false;
    return {};
  }
  ov::Result<batch::ServiceInfo> QueryService(std::string_view name) override {
    if (!known(name)) return missing();
    batch::ServiceInfo info;
    info.state = running_ ? services::State::Running : services::State::Stopped;
    info.acceptStop = running_;
    return info;
  }
  std::vector<batch::ProcessInfo> Processes() override {
    return {{1, "init", "init", 1024}, {42, "vexoser.exe", "vexoser", 20480}, {77, "", "python3", 4096}};
  }
  void Sleep(std::chrono::milliseconds d) override { now_ += d; }
  std::chrono::system_clock::time_point Now() override { return now_; }

 private:
  static bool known(std::string_view name) { return ov::gotext::EqualFoldASCII(name, "ovsvc"); }
  static std::unexpected<ov::Error> missing() {
    return std::unexpected(ov::Error("指定的服务未安装。", ov::ErrKind::Other, services::kErrServiceDoesNotExist));
  }
  bool running_ = true;
  std::chrono::system_clock::time_point now_{std::chrono::seconds(1767225600)};
};

// Makes execve and execveat fail with EPERM for this process and its children.
bool ForbidExec() {
#if defined(__x86_64__)
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execve, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_execveat, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
#else
  return false;
#endif
}

// The child: confines itself to root, runs the script and the command line, and ends.
[[noreturn]] void RunConfined(const std::string& root, std::string_view script, std::string_view line) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  ::alarm(kChildSeconds);
  const int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0 || ::chroot(root.c_str()) != 0 || ::chdir("/") != 0 || !ForbidExec()) ::_exit(kNoSandbox);

  StandInSystem system;
  batch::Options opts;
  opts.console.outFd = devNull;
  opts.console.errFd = devNull;
  opts.console.input = "y\r\n";
  opts.env = {{"PATH", "C:\\Windows\\system32"}, {"SystemRoot", "C:\\Windows"}, {"NAME", "ovsvc"}};
  opts.workDir = "/work";
  opts.timeScale = 0;
  (void)batch::RunBatchText(system, opts, script, "C:\\work\\run.bat", {"first", "\"two words\""});
  (void)batch::RunCommandLine(system, opts, line);
  ::_exit(0);
}

// Whether the script may loop by design: a jump or a batch file that starts another (or itself).
bool MayLoop(std::string_view text) {
  const std::string lower = ov::gotext::ToLowerASCII(text);
  for (std::string_view word : {"goto", ".bat", ".cmd", "%0", "%~"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// A fresh root with the script as C:\work\run.bat and a few files to move, find and delete.
std::string FreshRoot(std::string_view script) {
  const std::string root = ov::fuzz::Sandbox() + "/batch-root";
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  std::filesystem::create_directories(root + "/work/sub", ec);
  ov::fuzz::WriteFile(root + "/work/run.bat", script);
  ov::fuzz::WriteFile(root + "/work/a.txt", "alpha\r\nbeta\r\n");
  ov::fuzz::WriteFile(root + "/work/sub/b.txt", "gamma\n");
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = ov::fuzz::Bytes(data, size);
  const auto parts = ov::fuzz::Split(input, 2);
  const std::string root = FreshRoot(parts[0]);

  const pid_t pid = ::fork();
  ov::fuzz::Check(pid >= 0, "fork");
  if (pid == 0) RunConfined(root, parts[0], parts[1]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) ov::fuzz::Check(errno == EINTR, "waitpid");

  if (WIFEXITED(status) && WEXITSTATUS(status) == kNoSandbox) {
    static bool told = false;
    if (!told) std::fprintf(stderr, "batch: no confinement (chroot needs root); inputs are not run\n");
    told = true;
    return 0;
  }
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    ov::fuzz::Check(MayLoop(input), "the interpreter outlived its time limit on a script without a loop");
    return 0;
  }
  ov::fuzz::Check(WIFEXITED(status) && WEXITSTATUS(status) == 0, "the interpreter's child crashed or reported");
  return 0;
}
