// The client gateway: the LAN server that the café's client PCs talk to. This header holds what the
// rest of the agent meets: the records the gateway hands to its sinks (what client PCs post) and the
// running gateway's interface. It stays free of the HTTP server's headers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "detector/detector.h"

namespace ov::clientgw {

// A client PC's snapshot.
struct Snap {
  std::string mac, hostname, ip, os, clientVer, playing;
  bool full = false;
  std::int64_t quns = 0;
  std::string mode, modeReason;
  json::Value payload;                 // object or null
  std::optional<json::Value> tempdrv;  // passed on as the client PC sent it, only when present
  std::optional<json::Value> viruri;
};

// A client PC's batch of detection events.
struct EvtBatch {
  std::string mac, hostname, ip;
  std::vector<detector::Event> events;
};

// A client PC's task result.
struct Rslt {
  std::string mac, hostname, ip;
  std::int64_t taskId = 0, rev = 0;
  std::string status;
  std::int64_t code = 0;
  std::string out;
};

// A client PC's answer to a queued command.
struct CmdRslt {
  std::string mac, hostname, ip;
  std::int64_t id = 0;
  std::string action, state, reason;
  std::optional<json::Value> data;  // passed on as received, only when present
};

// A client PC's wallpaper result.
struct WallpaperRslt {
  std::string mac, hostname, ip;
  std::int64_t id = 0, rev = 0;
  std::string sha, state, reason;
};

// The running gateway.
class Gateway {
 public:
  virtual ~Gateway() = default;
  // Queues a command for the client PC with this MAC; false when refused (above all when a command
  // with the same action is still queued for that PC).
  virtual bool PushCmd(const std::string& mac, std::int64_t id, const std::string& action, const std::string& peerId,
                       const std::string& ver, const std::string& sha, const std::vector<std::string>& urls) = 0;
};
using GatewayPtr = std::shared_ptr<Gateway>;
// The running gateway, or none while it has not started.
using GatewayGetter = std::function<GatewayPtr()>;

}  // namespace ov::clientgw
