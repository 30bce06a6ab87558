// The handlers of the file tasks: file.send (download, check, unpack, run, with file.progress messages
// to the center) and file.clean.
#pragma once

#include <memory>

#include "base/error.h"
#include "base/json.h"
#include "link/link.h"

namespace ov::dispatch {

// Reads the payload, runs the distribution and returns its nine result keys; progress goes to the
// center through the client (a failed send is logged and the work goes on). Without a client the
// progress is silent.
Result<json::Object> FileSend(const std::shared_ptr<link::Client>& client, const link::Task& task);
// Removes what a send left in the destination folder: `removed` and `count`.
Result<json::Object> FileClean(const link::Task& task);

}  // namespace ov::dispatch
