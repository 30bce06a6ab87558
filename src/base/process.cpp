#include "base/process.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/threadname.h"

extern char** environ;

namespace ov::proc {

namespace {

// The soft limit on open descriptors that the process had before RaiseDescriptorLimit raised it, which
// every child gets back; RLIM_INFINITY until then (children keep the limit they inherit).
std::atomic<rlim_t> startSoftLimit{RLIM_INFINITY};

// What the child reports through the error pipe when a step before the exec fails.
enum class ChildStep : int { Chdir = 1, Other = 2 };
struct ChildFailure {
  ChildStep step;
  int err;
};

// Everything the child needs, prepared before the fork: the child itself only makes system calls.
struct Prepared {
  std::string program;  // host path of argv[0]
  std::vector<std::string> argvStore, envStore;
  std::vector<char*> argv, envp;
  std::string workDir;
  bool changeIds = false;
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;
  files::Fd devNull;
  int stdio[3] = {-1, -1, -1};  // descriptors that become 0, 1 and 2; -1 keeps ours
  int maxFd = 1024;
  std::optional<rlimit> fileLimit;  // set in the child before the exec
};

std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (std::string& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// Our environment with the given names added or replaced (a later pair for one name wins).
std::vector<std::string> mergedEnvironment(const std::vector<std::pair<std::string, std::string>>& setEnv) {
  auto nameOf = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  for (const auto& [name, value] : setEnv) {
    std::erase_if(env, [&](const std::string& entry) { return nameOf(entry) == name; });
    env.push_back(name + "=" + value);
  }
  return env;
}

// The user's supplementary groups (getgrouplist), or only gid when the uid has no account.
Result<void> prepareIdentity(const SpawnOptions& opts, Prepared& p) {
  if (!opts.uid && !opts.gid) return {};
  p.changeIds = true;
  p.uid = opts.uid.value_or(::geteuid());
  std::string buf(16384, '\0');
  struct passwd pw {};
  struct passwd* found = nullptr;
  const bool known = opts.uid && ::getpwuid_r(*opts.uid, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr;
  if (opts.gid) {
    p.gid = *opts.gid;
  } else if (known) {
    p.gid = pw.pw_gid;
  } else {
    return Fail(Error("user: unknown userid " + std::to_string(*opts.uid), ErrKind::NotFound));
  }
  if (!known) {
    p.groups = {p.gid};
    return {};
  }
  int count = 32;
  for (;;) {
    p.groups.assign(static_cast<std::size_t>(count), 0);
    int n = count;
    if (::getgrouplist(pw.pw_name, p.gid, p.groups.data(), &n) >= 0) {
      p.groups.resize(static_cast<std::size_t>(n));
      return {};
    }
    if (n <= count) n = count * 2;  // the library reports the size it needs; be safe when it does not
    count = n;
  }
}

Result<Prepared> prepare(const SpawnOptions& opts) {
  Prepared p;
  if (opts.argv.empty() || opts.argv[0].empty()) {
    return Fail(Error("fork/exec: no program given", ErrKind::Invalid));
  }
  p.program = opts.argv[0];
  p.argvStore = opts.argv;
  if (opts.onlySetEnv) {
    for (const auto& [name, value] : opts.setEnv) p.envStore.push_back(name + "=" + value);
  } else {
    p.envStore = mergedEnvironment(opts.setEnv);
  }
  p.workDir = opts.workDir;
  if (auto r = prepareIdentity(opts, p); !r) return Fail(r.error());
  if (opts.nullStdio) {
    Result<int> fd = files::Open("/dev/null", O_RDWR);
    if (!fd) return Fail(fd.error());
    p.devNull.Reset(*fd);
  }
  for (int& fd : p.stdio) fd = p.devNull.Valid() ? p.devNull.Get() : -1;
  if (opts.outputFd >= 0) p.stdio[1] = p.stdio[2] = opts.outputFd;
  for (const auto& [target, fd] : {std::pair{0, opts.stdinFd}, {1, opts.stdoutFd}, {2, opts.stderrFd}}) {
    if (fd >= 0) p.stdio[target] = fd;
  }
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    if (rl.rlim_cur != RLIM_INFINITY) p.maxFd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
    if (const rlim_t start = startSoftLimit.load(); start != RLIM_INFINITY && start < rl.rlim_cur) {
      p.fileLimit = rlimit{start, rl.rlim_max};
    }
  }
  return p;
}

[[noreturn]] void childFail(int pipeFd, ChildStep step) {
  const ChildFailure f{step, errno};
  ssize_t ignored = ::write(pipeFd, &f, sizeof f);
  (void)ignored;
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
[[noreturn]] void runChild(const Prepared& p, bool newSession, int pipeFd) {
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Ignored signals survive an exec; the program starts with the default dispositions.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (newSession && ::setsid() < 0) childFail(pipeFd, ChildStep::Other);
  if (!p.workDir.empty() && ::chdir(p.workDir.c_str()) != 0) childFail(pipeFd, ChildStep::Chdir);
  // Sources among 0-2 move up first, out of the way of the dup2 calls below.
  int stdio[3] = {p.stdio[0], p.stdio[1], p.stdio[2]};
  for (int k = 0; k < 3; ++k) {
    const int fd = stdio[k];
    if (fd < 0 || fd > 2) continue;
    const int up = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (up < 0) childFail(pipeFd, ChildStep::Other);
    for (int& same : stdio) {
      if (same == fd) same = up;
    }
  }
  for (int target = 0; target < 3; ++target) {
    if (stdio[target] >= 0 && ::dup2(stdio[target], target) < 0) childFail(pipeFd, ChildStep::Other);
  }
  if (p.changeIds) {
    if (::setgroups(p.groups.size(), p.groups.data()) != 0) childFail(pipeFd, ChildStep::Other);
    if (::setgid(p.gid) != 0) childFail(pipeFd, ChildStep::Other);
    if (::setuid(p.uid) != 0) childFail(pipeFd, ChildStep::Other);
  }
  if (p.fileLimit) (void)::setrlimit(RLIMIT_NOFILE, &*p.fileLimit);  // best effort, as the raise was
  // Every descriptor above 2 closes at the exec (the error pipe among them, which tells the parent
  // that the exec worked).
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.maxFd; ++fd) {
      if (fd != pipeFd) ::close(fd);
    }
  }
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  childFail(pipeFd, ChildStep::Other);
}

// Reads the child's report: nullopt when the exec succeeded (the pipe closed without data).
std::optional<ChildFailure> readChildReport(int fd) {
  ChildFailure f{};
  char* out = reinterpret_cast<char*>(&f);
  std::size_t got = 0;
  while (got < sizeof f) {
    const ssize_t n = ::read(fd, out + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof f) return std::nullopt;
  return f;
}

Result<int> waitBlocking(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) == pid) return status;
    if (errno != EINTR) return Fail(SysError("wait", errno));
  }
}

// nullopt while the child runs.
Result<std::optional<int>> waitNoHang(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return std::optional<int>(status);
    if (r == 0) return std::optional<int>();
    if (errno != EINTR) return Fail(SysError("wait", errno));
  }
}

}  // namespace

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;  // best effort: the old limit stays in force
  rlim_t unset = RLIM_INFINITY;
  (void)startSoftLimit.compare_exchange_strong(unset, before);  // the first raise knows the start
}

void IgnoreBrokenPipe() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  (void)::sigaction(SIGPIPE, &ignore, nullptr);  // cannot fail for a valid signal and handler
}

Result<pid_t> Spawn(const SpawnOptions& opts) {
  Result<Prepared> prepared = prepare(opts);
  if (!prepared) return Fail(prepared.error());
  Prepared& p = *prepared;
  // Pointer arrays made last, into the stores where they now stay.
  p.argv = pointersTo(p.argvStore);
  p.envp = pointersTo(p.envStore);

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(SysError("fork/exec", opts.argv[0], errno));
  files::Fd readEnd(pipeFds[0]);
  files::Fd writeEnd(pipeFds[1]);

  const pid_t pid = ::fork();
  if (pid < 0) return Fail(SysError("fork/exec", opts.argv[0], errno));
  if (pid == 0) runChild(p, opts.newSession, writeEnd.Get());

  writeEnd.Reset();
  const std::optional<ChildFailure> failure = readChildReport(readEnd.Get());
  if (!failure) return pid;
  (void)waitBlocking(pid);  // the child has exited with 127: reap it
  if (failure->step == ChildStep::Chdir) return Fail(SysError("chdir", opts.workDir, failure->err));
  return Fail(SysError("fork/exec", opts.argv[0], failure->err));
}

Result<pid_t> SpawnDetached(const SpawnOptions& opts) {
  Result<pid_t> pid = Spawn(opts);
  if (!pid) return pid;
  try {
    std::thread([child = *pid] {
      SetThreadName("proc.reap");
      int status = 0;
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the reaper: the child runs on and stays a zombie once it ends.
  }
  return pid;
}

Result<int> Wait(pid_t pid) { return waitBlocking(pid); }

Result<std::optional<int>> WaitFor(pid_t pid, std::chrono::milliseconds d) {
  using std::chrono::steady_clock;
  const steady_clock::time_point deadline = steady_clock::now() + d;
  auto left = [&] {
    return std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now()).count());
  };

  // The system call directly: glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  // A process descriptor is close-on-exec by nature.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    files::Fd guard(pidfd);
    for (;;) {
      struct pollfd pfd {
        pidfd, POLLIN, 0
      };
      const int ms = static_cast<int>(std::min<long long>(left(), 1 << 30));
      const int n = ::poll(&pfd, 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(SysError("poll", errno));
      if (n > 0 || left() == 0) return waitNoHang(pid);
    }
  }
  // No process descriptor (an old kernel): look every few milliseconds.
  for (;;) {
    Result<std::optional<int>> r = waitNoHang(pid);
    if (!r || r->has_value() || left() == 0) return r;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min<long long>(left(), 5)));
  }
}

bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

namespace {

// The last `keep` bytes of everything appended, and whether more came.
class OutputTail {
 public:
  explicit OutputTail(std::size_t keep) : keep_(keep) {}
  void Append(std::string_view data) {
    total_ += data.size();
    buf_.append(data);
    if (buf_.size() > 2 * keep_ + 65536) buf_.erase(0, buf_.size() - keep_);
  }
  std::string Take() {
    if (buf_.size() > keep_) buf_.erase(0, buf_.size() - keep_);
    return std::move(buf_);
  }
  bool Cut() const { return total_ > keep_; }

 private:
  std::size_t keep_;
  std::size_t total_ = 0;
  std::string buf_;
};

// How long the output is still read once the program has ended or been killed: descendants that left
// its process group may hold the pipe open for ever.
constexpr std::chrono::milliseconds kDrainBound{1000};

}  // namespace

Result<RunResult> Run(const RunOptions& opts, std::stop_token stop) {
  using Clock = std::chrono::steady_clock;
  RunResult result;
  if (stop.stop_requested()) return result;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return Fail(SysError("pipe", errno));
  files::Fd readEnd(pipeFds[0]);
  files::Fd writeEnd(pipeFds[1]);
  files::Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.Valid()) return Fail(SysError("eventfd", errno));

  SpawnOptions spawn;
  spawn.argv = opts.argv;
  spawn.setEnv = opts.setEnv;
  spawn.workDir = opts.workDir;
  spawn.newSession = true;  // its own session and process group: the group can be killed as a whole
  spawn.nullStdio = true;
  spawn.outputFd = writeEnd.Get();
  Result<pid_t> pid = Spawn(spawn);
  writeEnd.Reset();  // only the child's copies remain: EOF once they are all closed
  if (!pid) return Fail(pid.error());
  const Clock::time_point started = Clock::now();
  ::fcntl(readEnd.Get(), F_SETFL, ::fcntl(readEnd.Get(), F_GETFL) | O_NONBLOCK);
  // A process descriptor is close-on-exec by nature; without one (an old kernel) the exit is polled.
  files::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  std::stop_callback onStop(stop, [fd = wake.Get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });

  OutputTail output(opts.keepOutput);
  std::optional<Clock::time_point> deadline;
  if (opts.timeout.count() > 0) deadline = started + opts.timeout;
  std::optional<Clock::time_point> drainUntil;
  bool exited = false, killed = false, eof = false;
  char buf[65536];
  auto msUntil = [](Clock::time_point t, Clock::time_point now) {
    return std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(t - now).count(), 0, 1 << 30);
  };

  for (;;) {
    Clock::time_point now = Clock::now();
    if (!exited && !killed && (stop.stop_requested() || (deadline && now >= *deadline))) {
      result.timedOut = !stop.stop_requested();
      ::kill(-*pid, SIGKILL);
      killed = true;
      drainUntil = now + kDrainBound;
    }
    if (exited && eof) break;
    if (drainUntil && now >= *drainUntil) break;

    long long waitMs = -1;
    auto atMost = [&](long long ms) { waitMs = waitMs < 0 ? ms : std::min(waitMs, ms); };
    if (!exited && !killed && deadline) atMost(msUntil(*deadline, now));
    if (drainUntil) atMost(msUntil(*drainUntil, now));
    if (!exited && !pidfd.Valid()) atMost(10);
    struct pollfd fds[3];
    nfds_t n = 0;
    const int outIdx = eof ? -1 : static_cast<int>(n);
    if (!eof) fds[n++] = {readEnd.Get(), POLLIN, 0};
    const int pidIdx = exited || !pidfd.Valid() ? -1 : static_cast<int>(n);
    if (pidIdx >= 0) fds[n++] = {pidfd.Get(), POLLIN, 0};
    if (!exited && !killed) fds[n++] = {wake.Get(), POLLIN, 0};
    const int ready = ::poll(fds, n, static_cast<int>(waitMs));
    if (ready < 0 && errno != EINTR) {
      const Error err = SysError("poll", errno);
      if (!exited) {
        ::kill(-*pid, SIGKILL);
        (void)waitBlocking(*pid);  // reaps the killed child; the time-out is what the caller gets
      }
      return Fail(err);
    }
    if (ready <= 0 && pidfd.Valid()) continue;  // a time limit passed (seen above) or a signal
    if (outIdx >= 0 && ready > 0 && fds[outIdx].revents != 0) {
      for (;;) {
        const ssize_t got = ::read(readEnd.Get(), buf, sizeof buf);
        if (got > 0) {
          output.Append(std::string_view(buf, static_cast<std::size_t>(got)));
          continue;
        }
        if (got == 0) eof = true;
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno != EAGAIN) eof = true;  // nothing more can come through this pipe
        break;
      }
    }
    if (!exited && (pidIdx < 0 || (ready > 0 && fds[pidIdx].revents != 0))) {
      Result<std::optional<int>> status = waitNoHang(*pid);
      if (!status || status->has_value()) {
        exited = true;
        if (status) result.status = **status;
        if (!drainUntil) drainUntil = Clock::now() + kDrainBound;
      }
    }
    if (!exited && !killed) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t r = ::read(wake.Get(), &count, sizeof count);  // the stop is seen above
    }
  }
  if (!exited) {
    // Killed, and its output still held open by something outside the group: the program itself is
    // gone or about to be.
    if (Result<int> status = waitBlocking(*pid)) result.status = *status;
  }
  result.output = output.Take();
  result.outputCut = output.Cut();
  return result;
}

}  // namespace ov::proc
