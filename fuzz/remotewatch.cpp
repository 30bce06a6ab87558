// The remote-access watcher's rules: the `rules` list of the center's remote_watch section decoded
// one by one and as a list, then one scan over a fixed machine whose processes carry the names the
// rules ask for, with a public and a private connection each and an active remote desktop session.
#include "remotewatch/remotewatch.h"

#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz.h"

namespace json = ov::json;
namespace rw = ov::remotewatch;
using ov::platform::tcptable::Row;

namespace {

// The machine of the scan: process i+1 runs the i-th name.
rw::Sources Machine(std::vector<std::string> names, ov::Clock& clock) {
  rw::Sources src;
  auto shared = std::make_shared<std::vector<std::string>>(std::move(names));
  src.processes = [shared] {
    std::vector<ov::platform::process::Entry> out;
    for (std::size_t i = 0; i < shared->size(); ++i) out.push_back({static_cast<std::uint32_t>(i + 1), (*shared)[i]});
    return ov::Result<std::vector<ov::platform::process::Entry>>(std::move(out));
  };
  src.tcpTable = [](const std::vector<std::uint32_t>& pids) {
    std::vector<Row> rows;
    for (const std::uint32_t pid : pids) {
      Row pub{ov::platform::tcptable::State::Established, {127, 0, 0, 1}, 5000, {203, 0, 113, 9}, 443, pid};
      Row lan{ov::platform::tcptable::State::Established, {127, 0, 0, 1}, 5001, {192, 168, 1, 2}, 80, pid};
      rows.push_back(pub);
      rows.push_back(lan);
    }
    return ov::Result<std::vector<Row>>(std::move(rows));
  };
  src.sessions = [] {
    return ov::Result<std::vector<ov::platform::terminal::SessionInfo>>(
        std::vector<ov::platform::terminal::SessionInfo>{
            {2, "RDP-Tcp#0", ov::platform::terminal::SessionState::Active}});
  };
  src.clientAddress = [](std::uint32_t) { return ov::Result<std::string>("203.0.113.5"); };
  src.exePath = [shared](std::uint32_t pid) {
    if (pid == 0 || pid > shared->size()) return ov::Result<std::string>(std::unexpected(ov::Error("gone")));
    return ov::Result<std::string>("C:\\Tools\\" + (*shared)[pid - 1]);
  };
  src.selfDir = "C:\\Program Files\\viruri";
  src.clock = &clock;
  return src;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ov::Result<json::Value> v = json::Parse(ov::fuzz::Bytes(data, size));
  if (!v) return 0;
  std::vector<std::string> names;
  if (const json::Array* list = v->if_array()) {
    for (const json::Value& item : *list) {
      rw::Rule rule;
      if (!rw::FromJSON(item, rule)) continue;
      for (const std::string& p : rule.procs) names.push_back(p);
    }
  }
  static ov::FakeClock clock;
  rw::Watcher watcher(Machine(std::move(names), clock));
  watcher.OnEvent = [](const std::vector<rw::Event>&) { return ov::Result<void>{}; };
  watcher.SetRulesJSON(*v);
  watcher.ScanOnce();
  (void)watcher.RDPActivePeers();
  return 0;
}
