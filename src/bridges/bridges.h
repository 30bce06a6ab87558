// The report bridges: they carry the events of the remote-access watcher, of the detector and of the
// client gateway to the center as messages, through the link client currently attached. Each bridge
// holds a mutex and the attached client (none before the first attach); the gateway bridge also holds
// the last `client` policy section.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace ov::cli {

// Sends one message of the given type with the given members (link::Client::Send of the attached
// client). Empty: no client attached.
using SendFn = std::function<Result<void>(const std::string& kind, json::Object fields)>;

// One connection of a remote-access tool that the remote-access watcher saw.
struct RemoteEvent {
  std::string tool;
  std::string peerIp;
  std::int64_t localPort = 0;
  std::uint32_t pid = 0;
};

// One detection event: of the server's detector, or posted by a client PC.
struct DetectEvent {
  std::int64_t ruleId = 0;
  std::string rule;
  std::string type;
  std::string detail;
  std::int64_t quietMin = 0;
  json::Value data;  // the event's data object, or null
};

// A client PC's snapshot.
struct ClientSnap {
  std::string mac, hostname, ip, os, clientVer, playing;
  bool full = false;
  std::int64_t quns = 0;
  std::string mode, modeReason;
  json::Value payload;                  // object or null
  std::optional<json::Value> tempdrv;   // passed on as the client PC sent it, only when present
  std::optional<json::Value> viruri;
};

// A client PC's batch of detection events.
struct ClientEvtBatch {
  std::string mac, hostname, ip;
  std::vector<DetectEvent> events;
};

// A client PC's task result.
struct ClientRslt {
  std::string mac, hostname, ip;
  std::int64_t taskId = 0, rev = 0;
  std::string status;
  std::int64_t code = 0;
  std::string out;
};

// A client PC's answer to a queued command.
struct ClientCmdRslt {
  std::string mac, hostname, ip;
  std::int64_t id = 0;
  std::string action, state, reason;
  std::optional<json::Value> data;  // passed on as received, only when present
};

// A client PC's wallpaper result.
struct ClientWallpaperRslt {
  std::string mac, hostname, ip;
  std::int64_t id = 0, rev = 0;
  std::string sha, state, reason;
};

// The attached client, swapped and read under the bridge's mutex.
class Attached {
 public:
  void attach(SendFn send);
  SendFn current() const;

 private:
  mutable std::mutex mu_;
  SendFn send_;
};

// report.remote_watch: set as the remote-access watcher's OnEvent.
class RemoteWatchBridge {
 public:
  explicit RemoteWatchBridge(Clock& clock) : clock_(clock) {}
  void attach(SendFn send) { client_.attach(std::move(send)); }
  // Sends the events; no client or no events: no error, nothing sent. A send error is returned (the
  // watcher then takes the events back). After a successful send, one info line per event.
  Result<void> report(const std::vector<RemoteEvent>& events);

 private:
  Clock& clock_;
  Attached client_;
};

// report.detect: set as the detector's OnEvent.
class DetectBridge {
 public:
  explicit DetectBridge(Clock& clock) : clock_(clock) {}
  void attach(SendFn send) { client_.attach(std::move(send)); }
  Result<void> report(const std::vector<DetectEvent>& events);

 private:
  Clock& clock_;
  Attached client_;
};

// The gateway's view of the policy (getters over the stored `client` section) and its sinks for what
// client PCs post (report.client_*).
class ClgwBridge {
 public:
  explicit ClgwBridge(Clock& clock) : clock_(clock) {}
  void attach(SendFn send);

  // Stores the section (replacing the last one) and logs "客户机网关配置已更新".
  void setCfg(json::Value section);

  // From the stored section, null when there is none (or the member is absent): the `rules` of its
  // `detect` member, its `tasks`, `wallpapers`, `super` lists, its `seatmap` settings and its `metrics`
  // settings (null: zero settings).
  json::Value rules() const;
  json::Value tasks() const;
  json::Value wallpapers() const;
  json::Value super() const;
  json::Value seatmap() const;
  json::Value metrics() const;

  // The sinks; with no client attached they do nothing and log nothing.
  void snap(const ClientSnap& s);
  void evt(const ClientEvtBatch& b);
  void rslt(const ClientRslt& r);
  void cmdRslt(const ClientCmdRslt& r);
  void wallpaperRslt(const ClientWallpaperRslt& r);

 private:
  json::Value member(std::string_view key) const;
  SendFn current() const;

  Clock& clock_;
  mutable std::mutex mu_;
  SendFn send_;
  std::optional<json::Value> section_;
};

// The members of one detection event as report.detect and report.client_evt carry them.
json::Object DetectEventJSON(const DetectEvent& e);

}  // namespace ov::cli
