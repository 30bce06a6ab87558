// The report bridges: they carry the events of the remote-access watcher, of the detector and of the
// client gateway to the center as messages, through the link client currently attached. Each bridge
// holds a mutex and the attached client (none before the first attach); the gateway bridge also holds
// the last `client` policy section.
//
// Threads: every member of every bridge may be called from any thread (the main loop attaches, the
// watchers' loops and the gateway's threads report). A report sends on its caller's thread, through
// the link's Send, with no bridge lock held: the client is copied out under the lock first. A bridge's
// clock must outlive the bridge.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/threadcheck.h"
#include "clientgw/clientgw.h"
#include "detector/detector.h"
#include "remotewatch/remotewatch.h"

namespace ov::bridges {

// Sends one message of the given type with the given members (link::Client::Send of the attached
// client). Empty: no client attached.
using SendFn = std::function<Result<void>(const std::string& kind, json::Object fields)>;

// The attached client, swapped and read under the bridge's mutex. Any thread may call.
class Attached {
 public:
  void Attach(SendFn send);
  SendFn Current() const;

 private:
  mutable Mutex mu_;
  SendFn send_ OV_GUARDED_BY(mu_);
};

// report.remote_watch: set as the remote-access watcher's OnEvent.
class RemoteWatchBridge {
 public:
  explicit RemoteWatchBridge(Clock& clock) : clock_(clock) {}
  void Attach(SendFn send) { client_.Attach(std::move(send)); }
  // Sends the events; no client or no events: no error, nothing sent. A send error is returned (the
  // watcher then takes the events back). After a successful send, one info line per event.
  Result<void> Report(const std::vector<remotewatch::Event>& events);

 private:
  Clock& clock_;
  Attached client_;
};

// report.detect: set as the detector's OnEvent.
class DetectBridge {
 public:
  explicit DetectBridge(Clock& clock) : clock_(clock) {}
  void Attach(SendFn send) { client_.Attach(std::move(send)); }
  Result<void> Report(const std::vector<detector::Event>& events);

 private:
  Clock& clock_;
  Attached client_;
};

// The order of a queued command's receipts at the center: the agent's own receipt ("delivered", or
// "failed" when the gateway refused the command) before the client PC's answer ("done" and the like),
// which can be posted as soon as the command is queued. The command handler opens a hold on the
// command's identifier before it queues the command and closes it once its receipt's send has
// returned, whether or not that send reached the center; the sink of the client PCs' answers waits,
// on its own thread, while a hold on the answer's identifier is open, and then sends. A receipt lost
// to a link that is down is so followed by the answer, the state the center keeps. Answers are told
// apart by identifier alone: another PC's answer with the same identifier waits as long, no longer.
// Any thread may call; every Hold must end before its order.
class CmdReceiptOrder {
 public:
  // Open while it lives; movable, not copyable.
  class Hold {
   public:
    Hold(Hold&& other) noexcept;
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    friend class CmdReceiptOrder;
    Hold(CmdReceiptOrder* order, std::int64_t id) : order_(order), id_(id) {}
    CmdReceiptOrder* order_;
    std::int64_t id_;
  };

  [[nodiscard]] Hold Open(std::int64_t id);
  // Returns once no hold on the identifier is open (at once when none is).
  void AwaitReceipt(std::int64_t id);
  // The callers waiting in AwaitReceipt now.
  int WaitingForTesting() const;

 private:
  void close(std::int64_t id);

  mutable Mutex mu_;
  std::condition_variable_any closed_;
  std::unordered_map<std::int64_t, int> open_ OV_GUARDED_BY(mu_);  // holds per identifier, never 0
  int waiting_ OV_GUARDED_BY(mu_) = 0;
};

// The gateway's view of the policy (getters over the stored `client` section) and its sinks for what
// client PCs post (report.client_*). The getters return at once (a copy under the lock); the sinks
// send on the calling thread, which is the gateway's executor for blocking work, except that Evt
// returns at once, sending nothing, for a batch without events: the gateway relies on that to answer
// such a post on a serving thread.
class ClgwBridge {
 public:
  explicit ClgwBridge(Clock& clock) : clock_(clock) {}
  void Attach(SendFn send);

  // Stores the section (replacing the last one) and logs "客户机网关配置已更新".
  void SetCfg(json::Value section);

  // From the stored section, null when there is none (or the member is absent): the `rules` of its
  // `detect` member, its `tasks`, `wallpapers`, `super` lists and its `metrics` settings (null: zero
  // settings).
  json::Value Rules() const;
  json::Value Tasks() const;
  json::Value Wallpapers() const;
  json::Value Super() const;
  json::Value Metrics() const;
  // The section's `seatmap` member, taken out when the section arrives and shared as it is: every call
  // until the next section hands out the same immutable value, never a copy (null: none).
  std::shared_ptr<const json::Value> Seatmap() const;

  // The sinks; with no client attached they do nothing and log nothing.
  void Snap(const clientgw::Snap& s);
  void Evt(const clientgw::EvtBatch& b);
  void Rslt(const clientgw::Rslt& r);
  void CmdRslt(const clientgw::CmdRslt& r);
  void WallpaperRslt(const clientgw::WallpaperRslt& r);

 private:
  json::Value member(std::string_view key) const;
  SendFn current() const;

  Clock& clock_;
  mutable Mutex mu_;
  SendFn send_ OV_GUARDED_BY(mu_);
  std::optional<json::Value> section_ OV_GUARDED_BY(mu_);  // without its `seatmap` member
  std::shared_ptr<const json::Value> seatmap_ OV_GUARDED_BY(mu_);
};

}  // namespace ov::bridges
