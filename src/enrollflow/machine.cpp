// The real calls of the enrollment dialogue: the center's API over HTTPS and this machine's System
// (the log, the identity files, the fingerprint, the service manager, the clock).
#include <signal.h>
#include <unistd.h>

#include <array>

#include "enrollflow/enrollflow.h"
#include "fp/fp.h"
#include "housekeeping/housekeeping.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "winsvc/winsvc.h"

namespace ov::enrollflow {

namespace {

constexpr int kRsaBits = 2048;

// Holds back Ctrl-C, hang-up and terminate requests while the identity's two files are replaced, so
// that such a request ends the process before the key or after the record, never in between. A kill
// that cannot be blocked, or a power loss, between the two renames still leaves the new key beside
// the old record.
class TerminationSignalsHeld {
 public:
  TerminationSignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
    held_ = pthread_sigmask(SIG_BLOCK, &set, &previous_) == 0;
  }
  ~TerminationSignalsHeld() {
    if (held_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
  }
  TerminationSignalsHeld(const TerminationSignalsHeld&) = delete;
  TerminationSignalsHeld& operator=(const TerminationSignalsHeld&) = delete;

 private:
  sigset_t previous_{};
  bool held_ = false;
};

class HttpsCenter final : public CenterApi {
 public:
  Result<enroll::CodeInfo> Verify(const Context& ctx, std::string_view endpoint, std::string_view extraPem,
                                  std::chrono::milliseconds timeout, std::string_view code) override {
    return enroll::Verify(ctx, endpoint, extraPem, timeout, code);
  }
  Result<enroll::Result> Enroll(const Context& ctx, std::string_view endpoint, std::string_view extraPem,
                                std::chrono::milliseconds timeout, const enroll::Request& request) override {
    return enroll::Do(ctx, endpoint, extraPem, timeout, request);
  }
};

class Machine final : public System {
 public:
  void OpenLog(const std::string& endpoint) override {
    (void)logx::Init(true);  // without a log file the dialogue goes on; the init note says why
    housekeeping::SetupLogSecret();
    logx::DeclareSensitive({endpoint});
  }
  void CloseLog() override { logx::Close(); }
  void Warn(std::string_view message, const Error& err) override { logx::Warn(message, "err", err); }

  bool IdentityExists() override { return identity::Exists(); }
  Result<ossl::Key> GenerateKey() override { return ossl::GenerateRsaKey(kRsaBits); }
  Result<std::string> MakeCSR(const ossl::Key& key) override { return identity::MakeCSR(key); }
  Result<std::string> Fingerprint() override { return fp::Hardware(); }
  std::string Hostname() override { return MustHostname(); }
  Result<void> SaveIdentity(const ossl::Key& key, const identity::Record& record) override {
    TerminationSignalsHeld held;
    return identity::Save(key, record);
  }
  Result<std::string> EnsureDataDir() override { return paths::EnsureDataDir(); }
  Result<void> HardenDir(const std::string& dir) override { return winsvc::HardenDir(dir); }

  void StopService() override { (void)winsvc::Stop(); }  // a service that is not running needs no stop
  bool IsElevatedToken() override { return winsvc::IsElevated(); }
  bool CanManageServices() override { return winsvc::CanManageServices(); }
  Result<std::string> SelfExe() override { return winsvc::SelfExe(); }
  Result<void> InstallService(const std::string& exePath) override { return winsvc::Install(exePath); }
  Result<void> StartService() override { return winsvc::Start(); }

  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::string MustHostname() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

std::unique_ptr<CenterApi> HttpsCenterApi() { return std::make_unique<HttpsCenter>(); }

std::unique_ptr<System> MachineSystem() { return std::make_unique<Machine>(); }

}  // namespace ov::enrollflow
