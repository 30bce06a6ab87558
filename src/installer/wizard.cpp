// Running the wizard with both of its output streams read at once, so that a wizard that writes much
// to either can never stall on a full pipe, and the record of a wizard that failed.
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>

#include "base/gotext.h"
#include "base/process.h"
#include "installer/installer.h"

namespace ov::installer {

void HeadTail::Append(std::string_view data) {
  total_ += data.size();
  const std::size_t toHead = std::min(data.size(), headCap_ - head_.size());
  head_.append(data.substr(0, toHead));
  data.remove_prefix(toHead);
  if (data.empty()) return;
  tail_.append(data);
  if (tail_.size() > 2 * tailCap_) tail_.erase(0, tail_.size() - tailCap_);
}

std::string HeadTail::Text() const {
  const std::size_t tailKept = std::min(tail_.size(), tailCap_);
  const std::size_t left = total_ - head_.size() - tailKept;
  std::string text = head_;
  if (left > 0) text += "\r\n……（中间省略 " + std::to_string(left) + " 字节）……\r\n";
  text.append(tail_, tail_.size() - tailKept, tailKept);
  return text;
}

bool WizardRun::Succeeded() const { return Started() && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0; }

namespace {

struct Pipe {
  files::Fd read, write;
};

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  return Pipe{files::Fd(fds[0]), files::Fd(fds[1])};
}

// Reads what is there; false at the end of the stream or on an error.
bool readSome(int fd, const std::function<void(std::string_view)>& sink) {
  std::array<char, 65536> buf;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

// After the wizard ended: what its streams still hold, without waiting for a writer that outlived it
// and at most a few pipe-fulls of what such a writer keeps adding.
constexpr std::size_t kDrainLimit = 4 * 1024 * 1024;

void drainNow(int fd, const std::function<void(std::string_view)>& sink) {
  if (fd < 0) return;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  std::array<char, 65536> buf;
  for (std::size_t taken = 0; taken < kDrainLimit;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n > 0) {
      sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

WizardRun RunWizard(const std::vector<std::string>& argv) {
  WizardRun run;
  Result<Pipe> out = makePipe();
  Result<Pipe> err = out ? makePipe() : Result<Pipe>(std::unexpected(out.error()));
  if (!err) {
    run.startError = err.error();
    return run;
  }
  proc::SpawnOptions spawn;
  spawn.argv = argv;
  spawn.nullStdio = true;
  spawn.stdoutFd = out->write.Get();
  spawn.stderrFd = err->write.Get();
  Result<pid_t> pid = proc::Spawn(spawn);
  out->write.Reset();
  err->write.Reset();
  if (!pid) {
    run.startError = pid.error();
    return run;
  }

  const std::function<void(std::string_view)> toOut = [&run](std::string_view data) {
    if (run.out.size() < kOutKeep) run.out.append(data.substr(0, kOutKeep - run.out.size()));
  };
  const std::function<void(std::string_view)> toErr = [&run](std::string_view data) { run.err.Append(data); };

  // The wizard's end is an event of its own (a process descriptor), so the streams are read only
  // while it runs: an elevated copy that inherited them cannot hold the launcher here.
  files::Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  int outFd = out->read.Get(), errFd = err->read.Get();
  for (;;) {
    std::array<pollfd, 3> fds{pollfd{outFd, POLLIN, 0}, pollfd{errFd, POLLIN, 0}, pollfd{exited.Get(), POLLIN, 0}};
    const int timeoutMs = exited.Valid() ? -1 : 100;  // an old kernel without process descriptors: look now and then
    const int n = ::poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && fds[0].revents != 0 && !readSome(outFd, toOut)) outFd = -1;
    if (n > 0 && fds[1].revents != 0 && !readSome(errFd, toErr)) errFd = -1;
    if (n > 0 && fds[2].revents != 0) break;
    if (!exited.Valid()) {
      Result<std::optional<int>> ended = proc::WaitFor(*pid, std::chrono::milliseconds(0));
      if (!ended || ended->has_value()) {
        if (ended) run.wstatus = **ended;
        drainNow(outFd, toOut);
        drainNow(errFd, toErr);
        return run;
      }
    }
  }
  Result<int> status = proc::Wait(*pid);
  if (status) run.wstatus = *status;
  drainNow(outFd, toOut);
  drainNow(errFd, toErr);
  return run;
}

std::string ErrLogText(const WizardRun& run) {
  return std::string(kErrLogProgram) + gotext::ExitStatusText(run.wstatus) + "\r\n" + run.err.Text();
}

}  // namespace ov::installer
