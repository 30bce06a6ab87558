// The self-check report of the status command, with the facts it reads behind replaceable functions.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "console/console.h"
#include "identity/identity.h"

namespace ov::cli {

using console::Args;
using console::Console;

// What the report shows of a loaded identity.
struct StatusIdentity {
  identity::Record record;
  std::int64_t daysLeft = 0;
};

// Where the report takes its facts from.
struct StatusSources {
  std::function<void()> openLog;  // open the log without echo and set up its passphrase
  std::function<void()> closeLog;
  std::function<Result<std::string>()> serviceState;
  std::function<Result<StatusIdentity>()> loadIdentity;
  std::function<std::string()> dataDir;
  std::function<std::string()> logPath;
  std::function<Result<std::int64_t>(const std::string&)> fileSize;
  std::function<std::optional<Error>()> initNote;
  std::function<Result<std::vector<std::string>>(int)> tailLog;
};

// The sources of the running system: the log, the service manager, the identity files.
StatusSources SystemStatusSources();

// What the report takes from a log tail (given oldest first): the newest connection line and up to
// three newest problem lines.
struct LogFindings {
  std::optional<std::string> connection;
  std::vector<std::string> problems;  // newest first
};
LogFindings ScanLogTail(const std::vector<std::string>& lines);

// Prints the report to con.out and returns the exit code: 0 when printed, 1 without a usable identity.
int RunStatus(Console& con, const StatusSources& sources);

}  // namespace ov::cli
