#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <iostream>
#include <stop_token>
#include <thread>

#include "base/buildinfo.h"
#include "base/files.h"
#include "base/flag.h"
#include "base/threadname.h"
#include "console/console.h"
#include "housekeeping/housekeeping.h"
#include "logx/logx.h"
#include "vexoser/commands.h"
#include "vexoser/service_host.h"

namespace ov::cli {

namespace {

// Ctrl-C (SIGINT) and the terminate signal cancel a stop source. Both signals are blocked from the
// construction on (also in threads started later) and read from a signalfd by a thread of their own;
// no work happens in a signal handler. They stay blocked afterwards: the process is about to end.
class SignalCancel {
 public:
  SignalCancel() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGTERM);
    if (::pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return;
    signals_.Reset(::signalfd(-1, &set, SFD_CLOEXEC));
    wake_.Reset(::eventfd(0, EFD_CLOEXEC));
    if (!signals_.Valid() || !wake_.Valid()) return;
    try {
      waiter_ = std::jthread([this] {
        SetThreadName("signal.wait");
        waitForSignal();
      });
    } catch (const std::system_error&) {
      // No thread: the signals stay blocked and pending; the loop then runs until it ends by itself.
    }
  }
  ~SignalCancel() {
    if (waiter_.joinable()) {
      const std::uint64_t one = 1;
      ssize_t ignored = ::write(wake_.Get(), &one, sizeof one);
      (void)ignored;
    }
  }
  SignalCancel(const SignalCancel&) = delete;
  SignalCancel& operator=(const SignalCancel&) = delete;

  std::stop_token Token() const { return source_.get_token(); }

 private:
  void waitForSignal() {
    for (;;) {
      struct pollfd fds[2] = {{signals_.Get(), POLLIN, 0}, {wake_.Get(), POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) return;
      struct signalfd_siginfo info {};
      if (::read(signals_.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        source_.request_stop();
      }
    }
  }

  std::stop_source source_;
  files::Fd signals_;
  files::Fd wake_;
  std::jthread waiter_;  // last: joined before the descriptors close
};

int finish(int code, const RunOptions& opts) {
  if (!opts.exitProcess) return code;
  std::cout.flush();
  logx::Close();
  ::_exit(code);
}

}  // namespace

int CmdRunWith(const Args& args, Console& con, const RunOptions& opts) {
  flag::FlagSet fs("run", con.err);
  if (!fs.Parse(args)) return 2;
  const SignalCancel cancel;
  logx::Init(true);
  housekeeping::SetupLogSecret();
  Result<identity::Identity> id = identity::Load();
  if (!id) {
    console::Fatal(con.out, "加载设备身份失败", id.error());
    return 1;
  }
  logx::Info("ov-agent 启动（前台）", "agent_uid", id->record.agentUid, "version", build::LongVersion());

  const Result<void> ended = opts.loop(Context(cancel.Token()), *id);
  if (ended || ended.error().Is(Context::ErrCanceled())) return finish(0, opts);
  logx::Error("运行终止", "err", ended.error());
  con.out << "\n× " << ended.error().Message() << "\n";
  return finish(1, opts);
}

// run: the main loop in the foreground until Ctrl-C or the terminate signal. It takes no flags;
// positional arguments are ignored. It does not take the single-instance mutex.
int CmdRun(const Args& args, Console& con) { return CmdRunWith(args, con, RunOptions{DefaultMainLoop(), true}); }

}  // namespace ov::cli
