// The enrollment dialogue: `enroll` (five steps with the café confirmation, the device identity and
// the service) and the read-only `enroll-check` (one JSON line for the install wizard). The command
// line and the install wizard both run it. The pieces are declared here, and the calls the dialogue
// makes sit behind two interfaces, the center's API and this machine's System, so that tests can drive
// the dialogue with stand-ins.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ossl.h"
#include "console/console.h"
#include "enroll/enroll.h"
#include "identity/identity.h"

namespace ov::enrollflow {

// The arguments of enroll split so that flags may follow the install code: every argument that
// begins with "-" goes to flags, together with the next argument as its value unless it holds "=" or
// names one of the boolean flags no-service, yes, y; everything else is positional.
struct SplitArgs {
  console::Args flags;
  console::Args positional;
};
SplitArgs SplitEnroll(const console::Args& args);

// The install code as both commands take it: trimmed and in upper case (dashes kept).
std::string NormalizeCode(std::string_view arg);
// Well-formed: without its dashes, 6 ASCII digits, or 14 ASCII digits and upper-case letters.
bool ValidCode(std::string_view code);

// "[n/total] text …" without a line break, and its end: " 完成（detail）" or " 完成", a line break.
void Step(std::ostream& out, int n, int total, std::string_view text);
void StepDone(std::ostream& out, std::string_view detail = {});

// Shows what the code belongs to and asks the operator; true when the answer confirms.
bool ConfirmCafe(console::Console& con, const enroll::CodeInfo& info);

// The record that enroll-check prints.
struct CheckResult {
  bool ok = false;
  std::string cafeName;
  std::string serverType;
  std::string serverTypeLabel;
  std::string note;
  std::string expiresAt;
  bool blocked = false;
  std::string blockedReason;
  bool rejected = false;
  std::string error;
};
// One line of compact JSON with all ten keys in their order, and a line feed.
std::string CheckResultLine(const CheckResult& r);

// The center's enrollment API: the pre-check of an install code and the enrollment itself. Called on
// the command's thread only; each call is bounded by the deadline of its context (40 s) and, when
// positive, by its own time-out. Must outlive the command.
class CenterApi {
 public:
  virtual ~CenterApi() = default;
  virtual Result<enroll::CodeInfo> Verify(const Context& ctx, std::string_view endpoint, std::string_view extraPem,
                                          std::chrono::milliseconds timeout, std::string_view code) = 0;
  virtual Result<enroll::Result> Enroll(const Context& ctx, std::string_view endpoint, std::string_view extraPem,
                                        std::chrono::milliseconds timeout, const enroll::Request& request) = 0;
};
// enroll::Verify and enroll::Do over HTTPS.
std::unique_ptr<CenterApi> HttpsCenterApi();

// What enroll does on this machine outside the console: the log, the identity store, the service
// manager and the clock. Called on the command's thread only, each call returning once its work is
// done; must outlive the command.
class System {
 public:
  virtual ~System() = default;

  // ---- The log
  // Opens the log with console echo, sets its passphrase and declares the endpoint sensitive.
  virtual void OpenLog(const std::string& endpoint) = 0;
  virtual void CloseLog() = 0;
  // A warning in the log, which echoes it to the console as a line of its own: called only while no
  // step line is open.
  virtual void Warn(std::string_view message, const Error& err) = 0;

  // ---- The device identity and the data directory
  virtual bool IdentityExists() = 0;
  virtual Result<ossl::Key> GenerateKey() = 0;  // RSA-2048
  virtual Result<std::string> MakeCSR(const ossl::Key& key) = 0;
  virtual Result<std::string> Fingerprint() = 0;
  virtual std::string Hostname() = 0;  // empty when it cannot be read
  // Replaces the key and the record; a termination request waits until both are written.
  virtual Result<void> SaveIdentity(const ossl::Key& key, const identity::Record& record) = 0;
  virtual Result<std::string> EnsureDataDir() = 0;
  virtual Result<void> HardenDir(const std::string& dir) = 0;

  // ---- The service manager
  virtual void StopService() = 0;  // failures ignored
  virtual bool IsElevatedToken() = 0;
  virtual bool CanManageServices() = 0;
  virtual Result<std::string> SelfExe() = 0;
  virtual Result<void> InstallService(const std::string& exePath) = 0;
  virtual Result<void> StartService() = 0;

  // ---- The clock
  virtual std::chrono::system_clock::time_point Now() = 0;
};
// The real calls of this machine.
std::unique_ptr<System> MachineSystem();

// The elevation test: the process token is elevated, or else the service control manager may be
// asked to create services.
struct Elevation {
  bool token = false;
  bool manageServices = false;
  bool Elevated() const { return token || manageServices; }
};
Elevation IsElevated(System& system);

// The computer's host name, empty when it cannot be read.
std::string MustHostname();

// The commands with their calls supplied.
int RunEnroll(const console::Args& args, console::Console& con, CenterApi& center, System& system);
int RunEnrollCheck(const console::Args& args, console::Console& con, CenterApi& center);

}  // namespace ov::enrollflow
