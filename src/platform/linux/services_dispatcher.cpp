// The dispatcher inside the service process: status reports into the status file, and SIGTERM as
// the Stop control (see platform/services.h).
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <thread>

#include "base/threadname.h"
#include "platform/linux/services_files.h"
#include "platform/services.h"

namespace ov::platform::services {

namespace {

using detail::StatusRecord;

class FileReporter final : public StatusReporter {
 public:
  explicit FileReporter(std::string_view name) : name_(name) {}
  Result<void> SetStatus(const Status& status) override {
    const pid_t self = ::getpid();
    // A service whose registration was deleted runs on unregistered: its reports go nowhere.
    Result<bool> written = detail::UpdateStatus(name_, [&](StatusRecord& r) {
      r.runtime.status = status;
      r.runtime.pid = self;
      return true;
    });
    if (!written) return Fail(written.error());
    return {};
  }

 private:
  std::string name_;
};

// The process was started by the supervisor of this service (the manager knows it).
bool startedByManager(std::string_view name) {
  Result<std::optional<StatusRecord>> status = detail::ReadStatus(name);
  if (!status || !*status) return false;
  return (*status)->runtime.supervisorPid == ::getppid() && detail::SupervisorAlive(name);
}

}  // namespace

Result<void> RunDispatcher(std::string_view name, const ControlHandler& handler, const ServiceMain& serviceMain) {
  if (!detail::IsPlainName(name)) return Fail(detail::InvalidName(name));
  if (!startedByManager(name)) return Fail(detail::WinError(kErrFailedServiceControllerConnect));

  sigset_t term;
  ::sigemptyset(&term);
  ::sigaddset(&term, SIGTERM);
  if (int err = ::pthread_sigmask(SIG_BLOCK, &term, nullptr); err != 0) return Fail(SysError("pthread_sigmask", err));
  files::Fd signals(::signalfd(-1, &term, SFD_CLOEXEC));
  if (!signals.Valid()) return Fail(SysError("signalfd", errno));
  files::Fd mainEnded(::eventfd(0, EFD_CLOEXEC));
  if (!mainEnded.Valid()) return Fail(SysError("eventfd", errno));

  FileReporter reporter(name);
  std::thread mainThread;
  try {
    mainThread = std::thread([&] {
      SetThreadName("svc.main");
      try {
        serviceMain(reporter);
      } catch (...) {
        // The service's main function reports its own failures; nothing may escape its thread.
      }
      const std::uint64_t one = 1;
      ssize_t ignored = ::write(mainEnded.Get(), &one, sizeof one);
      (void)ignored;
    });
  } catch (const std::system_error& e) {
    return Fail(Error(std::string("services: no thread for the service: ") + e.what()));
  }

  for (;;) {
    struct pollfd fds[2] = {{signals.Get(), POLLIN, 0}, {mainEnded.Get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // cannot wait for controls any more: wait for the service's end below
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents != 0) {
      struct signalfd_siginfo info {};
      if (::read(signals.Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) handler(Cmd::Stop);
    }
  }
  mainThread.join();
  return {};
}

}  // namespace ov::platform::services
