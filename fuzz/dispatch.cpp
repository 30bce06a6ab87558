// The task dispatcher over a decoded task.new task: every kind reads its payload loosely and hands it
// to a worker. The workers here are stand-ins that answer at once, so nothing is downloaded, run,
// locked or written; the renewal's request fails at once.
#include "dispatch/dispatch.h"

#include <cstdint>
#include <memory>

#include "base/json.h"
#include "fuzz.h"
#include "link/link.h"

namespace json = ov::json;

namespace {

ov::dispatch::TaskWorkers StandInWorkers() {
  ov::dispatch::TaskWorkers w;
  w.lock.reallyLocked = [] { return false; };
  w.lock.uiProcessCount = [] { return 0; };
  w.lock.startUI = []() -> ov::Result<void> { return {}; };
  w.lock.forceLockWatchdog = [] {};
  w.lock.forceUnlockWatchdog = [] {};
  w.lock.setCommand = [](std::string_view) {};
  w.lock.save = [](const ov::lock::Config&) -> ov::Result<void> { return {}; };
  w.makeCollector = [](const std::string&) { return [] { return json::Object{{"cpu_usage", 1.5}}; }; };
  w.resetRemote = [] { return json::Object{{"ok", true}}; };
  w.disklessRefresh = [] { return json::Value(json::Object{{"diskless", false}}); };
  w.tailLog = [](int lines) -> ov::Result<std::vector<std::string>> {
    // Gives as many "line" entries as asked only for 1 to 3; any other count, zero, negative or
    // huge, gives one, so a payload's count never makes a large vector.
    return std::vector<std::string>(static_cast<std::size_t>(lines > 0 && lines < 4 ? lines : 1), "line");
  };
  w.upgrade = [](const std::vector<std::string>&, const std::string&) -> ov::Result<json::Object> {
    return json::Object{{"ok", true}};
  };
  w.fileSend = [](const std::shared_ptr<ov::link::Client>&, const ov::link::Task&) -> ov::Result<json::Object> {
    return json::Object{{"ok", true}};
  };
  w.fileClean = [](const ov::link::Task&) -> ov::Result<json::Object> { return json::Object{{"ok", true}}; };
  return w;
}

// Both the WebSocket dial and the HTTP post fail at once with an error, so a task that needs the
// center gets that error rather than waiting on a network.
std::shared_ptr<ov::link::Client> StandInClient() {
  ov::link::Options opts;
  opts.dial = [](const ov::Context&, const ov::netx::WsDialOptions&) -> ov::Result<std::shared_ptr<ov::netx::WsConn>> {
    return std::unexpected(ov::Error("no network in the fuzz target"));
  };
  opts.post = [](const ov::Context&, std::string_view, const std::vector<std::pair<std::string, std::string>>&,
                 std::string_view, const ov::netx::TlsOptions&, const ov::netx::Timeouts&,
                 std::size_t) -> ov::Result<ov::netx::PostResult> {
    return std::unexpected(ov::Error("no network in the fuzz target"));
  };
  return ov::link::Client::New(ov::identity::Identity{}, std::move(opts));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ov::Result<json::Value> v = json::Parse(ov::fuzz::Bytes(data, size));
  // Input that is not JSON, or not a task, ends here without reaching the handler.
  if (!v) return 0;
  ov::link::Task task;
  if (!json::Decode(*v, task)) return 0;
  // Built once per process and shared by every later input, in the persistent loop as in a replay.
  static const std::shared_ptr<ov::link::Client> client = StandInClient();
  static const ov::dispatch::TaskHandler handler =
      ov::dispatch::BuildTaskHandler(client, StandInWorkers(), "cashier", "https://127.0.0.1:1");
  // Output and error are each optional; both are turned into text when present, so a malformed
  // result shows up here.
  const ov::link::TaskOutcome outcome = handler(task);
  if (outcome.output) (void)json::Write(*outcome.output);
  if (outcome.err) (void)outcome.err->Message();
  return 0;
}
