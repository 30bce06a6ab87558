// The files of the service registry stand-in, shared by the caller's side, the supervisor and the
// dispatcher (see platform/services.h for the layout).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "platform/services.h"

namespace ov::platform::services::detail {

// A service name becomes a file name in the registry folder: it must stay one plain element.
bool IsPlainName(std::string_view name);
Error InvalidName(std::string_view name);
Error Malformed(std::string_view name, std::string_view why);

// An error with a Windows error code and the system's text for it.
Error WinError(int code);

std::string EntryPath(std::string_view name);           // <name>.json
std::string StatusPath(std::string_view name);          // <name>.status.json
std::string LockPath(std::string_view name);            // <name>.lock
std::string SupervisorLockPath(std::string_view name);  // <name>.supervisor.lock

// The runtime status file's content.
struct StatusRecord {
  RuntimeStatus runtime;
  bool stopRequested = false;   // a stop was asked for: no restart
  bool startRequested = false;  // a start was asked for during a restart delay: no more waiting
};

// The exclusive lock around every change of a service's files (flock on <name>.lock; the folder is
// created when missing).
class RegistryLock {
 public:
  static Result<RegistryLock> Take(std::string_view name);

 private:
  explicit RegistryLock(files::Fd fd) : fd_(std::move(fd)) {}
  files::Fd fd_;
};

// Whether the registration exists; errors other than "missing" are returned.
Result<bool> Registered(std::string_view name);
// The registration's JSON object; NotFound (with kErrServiceDoesNotExist) when missing.
Result<json::Object> ReadEntry(std::string_view name);
Result<void> WriteEntry(std::string_view name, const json::Object& entry);

// The status file; nullopt when it does not exist. Malformed content fails with kind Invalid.
Result<std::optional<StatusRecord>> ReadStatus(std::string_view name);
Result<void> WriteStatus(std::string_view name, const StatusRecord& record);

// Changes the status under the registry lock: fn gets the current record (a fresh one when the file is
// missing or malformed) and returns whether to write it back. Nothing is written when the service is
// not registered (then the result is false); otherwise the result is true.
Result<bool> UpdateStatus(std::string_view name, const std::function<bool(StatusRecord&)>& fn);

// Whether a supervisor of the service runs: it holds an exclusive lock on <name>.supervisor.lock for
// its whole life, which ends with the process however it ends (and is never held by a pid reused).
bool SupervisorAlive(std::string_view name);

// Takes the supervisor lock without waiting; kind Exists when another supervisor holds it.
Result<files::Fd> TakeSupervisorLock(std::string_view name);

}  // namespace ov::platform::services::detail
