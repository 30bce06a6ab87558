// The task dispatcher: the OnTask hook of every link client. It picks the handler of a center task by
// its kind (eleven kinds, compared exactly), reads the payload loosely and returns the output record or
// the error that becomes the task's result.
//
// The lock kinds, log.tail, collect_now, remote.reset, agent.upgrade and diskless.scan forward to
// workers of other modules or of the program; those plug in through TaskWorkers. A kind whose worker
// is absent fails with a text that names the missing function, and never answers with invented output.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "link/link.h"
#include "lock/lock.h"

namespace ov::dispatch {

// The OnTask hook of a client.
using TaskHandler = std::function<link::TaskOutcome(const link::Task&)>;

// The lock screen's service side: the lock bridge, the lock-screen processes, the watchdogs, the
// loopback channel's pending command and the lock store.
struct LockWorkers {
  std::function<bool()> reallyLocked;
  std::function<int()> uiProcessCount;
  std::function<Result<void>()> startUI;
  std::function<void()> forceLockWatchdog;                   // runs once and ends; started on a task of its own
  std::function<void()> forceUnlockWatchdog;                 // likewise
  std::function<void(std::string_view command)> setCommand;  // "lock:manual" or "unlock"
  std::function<Result<void>(const lock::Config&)> save;

  bool Present() const {
    return reallyLocked && uiProcessCount && startUI && forceLockWatchdog && forceUnlockWatchdog && setCommand && save;
  }
};

// The workers the dispatcher forwards to. Empty members are absent workers.
struct TaskWorkers {
  LockWorkers lock;
  // collect_now: one fresh sample of a collector whose peer is the host of the given endpoint
  // (cpu_usage, mem_usage, disk_usage, ip). Made once per dispatcher.
  std::function<std::function<json::Object()>(const std::string& endpoint)> makeCollector;
  // remote.reset: the record of the remote-desktop service reset (ok, message, ...).
  std::function<json::Object()> resetRemote;
  // diskless.scan: the diskless information of a fresh detection.
  std::function<json::Value()> disklessRefresh;
  // log.tail: the last lines of the agent's log.
  std::function<Result<std::vector<std::string>>(int lines)> tailLog;
  // agent.upgrade: the self-upgrade with the download list and the expected SHA-256.
  std::function<Result<json::Object>(const std::vector<std::string>& urls, const std::string& sha256)> upgrade;
  // file.send and file.clean; empty: the file distribution.
  std::function<Result<json::Object>(const std::shared_ptr<link::Client>&, const link::Task&)> fileSend;
  std::function<Result<json::Object>(const link::Task&)> fileClean;
};

// The OnTask function for a client (held weakly: the client holds the function), made with the
// identity's server type and center endpoint.
TaskHandler BuildTaskHandler(const std::shared_ptr<link::Client>& client, TaskWorkers workers, std::string serverType,
                             std::string endpoint);

}  // namespace ov::dispatch
