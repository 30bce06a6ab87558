// The enrollment dialogue: `enroll` (five steps with the café confirmation, the device identity and
// the service) and the read-only `enroll-check` (one JSON line for the install wizard). The command
// line and the install wizard both run it. The pieces and the system calls are declared here so that
// tests can drive the dialogue with stand-ins.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/ossl.h"
#include "enroll/enroll.h"
#include "console/console.h"
#include "identity/identity.h"

namespace ov::enrollflow {

// The arguments of enroll split so that flags may follow the install code: every argument that
// begins with "-" goes to flags, together with the next argument as its value unless it holds "=" or
// names one of the boolean flags no-service, yes, y; everything else is positional.
struct SplitArgs {
  console::Args flags;
  console::Args positional;
};
SplitArgs splitEnroll(const console::Args& args);

// The install code as both commands take it: trimmed and in upper case (dashes kept).
std::string normalizeCode(std::string_view arg);
// Well-formed: without its dashes, 6 ASCII digits, or 14 ASCII digits and upper-case letters.
bool validCode(std::string_view code);

// "[n/total] text …" without a line break, and its end: " 完成（detail）" or " 完成", a line break.
void step(std::ostream& out, int n, int total, std::string_view text);
void stepDone(std::ostream& out, std::string_view detail = {});

// Shows what the code belongs to and asks the operator; true when the answer confirms.
bool confirmCafe(console::Console& con, const enroll::CodeInfo& info);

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
std::string checkResultLine(const CheckResult& r);

// The pre-check call (enroll::Verify's shape).
using VerifyFn = std::function<Result<enroll::CodeInfo>(const Context& ctx, std::string_view endpoint,
                                                        std::string_view extraPem,
                                                        std::chrono::milliseconds timeout,
                                                        std::string_view code)>;

// What enroll does outside the console; SystemEnrollDeps gives the real calls.
struct EnrollDeps {
  std::function<void(const std::string& endpoint)> openLog;  // log with echo, its secret, the endpoint
  std::function<void()> closeLog;
  std::function<void(std::string_view message, const Error& err)> warn;
  std::function<bool()> identityExists;
  std::function<void()> stopService;  // failures ignored
  std::function<bool()> isElevatedToken;
  std::function<bool()> canManageServices;
  VerifyFn verify;
  std::function<Result<enroll::Result>(const Context& ctx, std::string_view endpoint,
                                       std::string_view extraPem, std::chrono::milliseconds timeout,
                                       const enroll::Request& req)>
      enroll;
  std::function<Result<ossl::Key>()> generateKey;
  std::function<Result<std::string>(const ossl::Key& key)> makeCSR;
  std::function<Result<std::string>()> fingerprint;
  std::function<std::string()> hostname;
  std::function<Result<void>(const ossl::Key& key, const identity::Record& record)> saveIdentity;
  std::function<Result<std::string>()> ensureDataDir;
  std::function<Result<void>(const std::string& dir)> hardenDir;
  std::function<Result<std::string>()> selfExe;
  std::function<Result<void>(const std::string& exePath)> installService;
  std::function<Result<void>()> startService;
  std::function<std::chrono::system_clock::time_point()> now;
};
EnrollDeps SystemEnrollDeps();

// The elevation test: the process token is elevated, or else the service control manager may be
// asked to create services.
struct Elevation {
  bool token = false;
  bool manageServices = false;
  bool elevated() const { return token || manageServices; }
};
Elevation isElevated(const EnrollDeps& deps);

// The computer's host name, empty when it cannot be read.
std::string mustHostname();

// The commands with their calls supplied.
int runEnroll(const console::Args& args, console::Console& con, const EnrollDeps& deps);
int runEnrollCheck(const console::Args& args, console::Console& con, const VerifyFn& verify);

}  // namespace ov::enrollflow
