/*
 * Forwards monitoring events and client-PC results to a connection as named reports, and holds the
 * client-gateway configuration. Each bridge copies the current send function under a lock and
 * calls it outside the lock. With no function attached, nothing is sent and Report still succeeds.
 * Every payload is a JSON object with a "ts" field in Unix seconds from the bridge's clock.
 * CmdReceiptOrder counts open holds per command id so that AwaitReceipt blocks until every Hold
 * for that id is gone. ClgwBridge keeps the last configuration section and hands out copies of its
 * members, with the seatmap split off into a shared pointer.
 */
#include "bridges/bridges.h"

#include <chrono>
#include <utility>

#include "base/timefmt.h"
#include "logx/logx.h"

namespace ov::bridges {

namespace {

std::int64_t unixSeconds(const Clock& clock) { return timefmt::UnixSeconds(clock.Now()); }

// Anything that is not an array counts as zero items.
std::size_t listSize(const json::Value& v) { return v.is_array() ? v.get_array().size() : 0; }

json::Array detectEvents(const std::vector<detector::Event>& events) {
  json::Array list;
  list.reserve(events.size());
  for (const detector::Event& e : events) list.emplace_back(e.ToJSON());
  return list;
}

}  // namespace

// Replaces the send function. Reporters that already copied the old one through Current finish
// with it.
void Attached::Attach(SendFn send) {
  const std::lock_guard lock(mu_);
  send_ = std::move(send);
}

SendFn Attached::Current() const {
  const std::lock_guard lock(mu_);
  return send_;
}

Result<void> RemoteWatchBridge::Report(const std::vector<remotewatch::Event>& events) {
  const SendFn send = client_.Current();
  // Nothing is sent for an empty batch or while no send function is attached, and both cases
  // return success.
  if (!send || events.empty()) return {};
  json::Array list;
  list.reserve(events.size());
  for (const remotewatch::Event& e : events) {
    list.emplace_back(json::Object{
        {"tool", e.tool}, {"peer_ip", e.peerIp}, {"local_port", e.localPort}, {"pid", std::uint64_t{e.pid}}});
  }
  Result<void> sent =
      send("report.remote_watch", json::Object{{"events", std::move(list)}, {"ts", unixSeconds(clock_)}});
  // A failed send is returned to the caller and the events are not logged. Logging happens only
  // after a successful send.
  if (!sent) return sent;
  for (const remotewatch::Event& e : events) logx::Info("检测到第三方远程连入", "tool", e.tool, "peer", e.peerIp);
  return {};
}

Result<void> DetectBridge::Report(const std::vector<detector::Event>& events) {
  const SendFn send = client_.Current();
  if (!send || events.empty()) return {};
  Result<void> sent =
      send("report.detect", json::Object{{"events", detectEvents(events)}, {"ts", unixSeconds(clock_)}});
  if (!sent) return sent;
  for (const detector::Event& e : events) logx::Info("监测命中", "type", e.type, "rule", e.rule, "detail", e.detail);
  return {};
}

// Moving clears the source's order_, so only the moved-to Hold closes the id.
CmdReceiptOrder::Hold::Hold(Hold&& other) noexcept : order_(std::exchange(other.order_, nullptr)), id_(other.id_) {}

// Destroying a live Hold closes one opening of its id.
CmdReceiptOrder::Hold::~Hold() {
  if (order_ != nullptr) order_->close(id_);
}

CmdReceiptOrder::Hold CmdReceiptOrder::Open(std::int64_t id) {
  const std::lock_guard lock(mu_);
  // Openings are counted, so after two Opens of the same id, waiters wake only once both Holds are
  // gone.
  ++open_[id];
  return Hold(this, id);
}

void CmdReceiptOrder::close(std::int64_t id) {
  {
    const std::lock_guard lock(mu_);
    const auto it = open_.find(id);
    // Closing an id that is not open does nothing. The entry is erased when its count reaches
    // zero, and only then are waiters notified.
    if (it == open_.end() || --it->second > 0) return;
    open_.erase(it);
  }
  // Notifies after releasing the lock. All waiters wake, and each rechecks only its own id.
  closed_.notify_all();
}

// Returns at once when id has no open Hold, including an id never opened. waiting_ counts the
// callers inside this wait, as read by WaitingForTesting.
void CmdReceiptOrder::AwaitReceipt(std::int64_t id) {
  std::unique_lock lock(mu_);
  ++waiting_;
  closed_.wait(lock, [&] { return !open_.contains(id); });
  --waiting_;
}

int CmdReceiptOrder::WaitingForTesting() const {
  const std::lock_guard lock(mu_);
  return waiting_;
}

void ClgwBridge::Attach(SendFn send) {
  const std::lock_guard lock(mu_);
  send_ = std::move(send);
}

SendFn ClgwBridge::current() const {
  const std::lock_guard lock(mu_);
  return send_;
}

void ClgwBridge::SetCfg(json::Value section) {
  const json::Object* obj = section.if_object();
  // Counts for the log are taken before the section is moved. A section that is not an object is
  // stored as is, with no seatmap, zero counts and tokenSet false.
  const std::size_t taskCount = obj != nullptr && obj->contains("tasks") ? listSize(obj->at("tasks")) : 0;
  const std::size_t wallpaperCount =
      obj != nullptr && obj->contains("wallpapers") ? listSize(obj->at("wallpapers")) : 0;
  const bool tokenSet = obj != nullptr && !json::loose::Str(*obj, "token").empty();
  std::shared_ptr<const json::Value> seatmap;
  // The seatmap member is moved out and erased from the section, so member("seatmap") finds
  // nothing and Seatmap shares one copy instead of copying it per call.
  if (json::Object* members = section.if_object()) {
    if (const auto it = members->find("seatmap"); it != members->end()) {
      seatmap = std::make_shared<const json::Value>(std::move(it->value()));
      members->erase(it);
    }
  }
  {
    // Section and seatmap are replaced together under one lock, so a later reader never gets a
    // seatmap from a different SetCfg than the section.
    const std::lock_guard lock(mu_);
    section_ = std::move(section);
    seatmap_ = std::move(seatmap);
  }
  logx::Info("客户机网关配置已更新", "tasks", taskCount, "wallpapers", wallpaperCount, "token_set", tokenSet);
}

json::Value ClgwBridge::member(std::string_view key) const {
  const std::lock_guard lock(mu_);
  // Before any SetCfg, or when the section is not an object, every member reads as null. A missing
  // key also reads as null.
  if (!section_ || !section_->is_object()) return nullptr;
  const json::Object& obj = section_->get_object();
  const auto it = obj.find(key);
  return it == obj.end() ? json::Value() : it->value();
}

json::Value ClgwBridge::Rules() const {
  const json::Value detect = member("detect");
  if (!detect.is_object()) return nullptr;
  // Reads detect.rules. A missing or non-object detect, or no rules key, gives null.
  const auto it = detect.get_object().find("rules");
  return it == detect.get_object().end() ? json::Value() : it->value();
}
json::Value ClgwBridge::Tasks() const { return member("tasks"); }
json::Value ClgwBridge::Wallpapers() const { return member("wallpapers"); }
json::Value ClgwBridge::Super() const { return member("super"); }
std::shared_ptr<const json::Value> ClgwBridge::Seatmap() const {
  const std::lock_guard lock(mu_);
  return seatmap_;
}
json::Value ClgwBridge::Metrics() const { return member("metrics"); }

void ClgwBridge::Snap(const clientgw::Snap& s) {
  const SendFn send = current();
  if (!send) return;
  json::Object m{{"mac", s.mac},
                 {"hostname", s.hostname},
                 {"ip", s.ip},
                 {"os", s.os},
                 {"client_ver", s.clientVer},
                 {"playing", s.playing},
                 {"full", s.full},
                 {"quns", s.quns},
                 {"mode", s.mode},
                 {"mode_reason", s.modeReason},
                 {"payload", s.payload},
                 {"ts", unixSeconds(clock_)}};
  // tempdrv and viruri are added only when present.
  if (s.tempdrv) m["tempdrv"] = *s.tempdrv;
  if (s.viruri) m["viruri"] = *s.viruri;
  (void)send("report.client_snap", std::move(m));  // a client PC report is lost while no connection is up
}

void ClgwBridge::Evt(const clientgw::EvtBatch& b) {
  const SendFn send = current();
  // Unlike the other client reports, an empty batch is not sent, and a failed send is logged as a
  // warning instead of the events.
  if (!send || b.events.empty()) return;
  Result<void> sent = send("report.client_evt", json::Object{{"mac", b.mac},
                                                             {"hostname", b.hostname},
                                                             {"ip", b.ip},
                                                             {"events", detectEvents(b.events)},
                                                             {"ts", unixSeconds(clock_)}});
  if (!sent) {
    logx::Warn("客户机检测事件转发失败", "err", sent.error());
    return;
  }
  for (const detector::Event& e : b.events)
    logx::Info("客户机监测命中", "host", b.hostname, "type", e.type, "rule", e.rule);
}

// The result is logged whenever a send function is attached, whether or not the send succeeded.
void ClgwBridge::Rslt(const clientgw::Rslt& r) {
  const SendFn send = current();
  if (!send) return;
  // A client PC report is lost while no connection is up.
  (void)send("report.client_rslt", json::Object{{"mac", r.mac},
                                                {"hostname", r.hostname},
                                                {"ip", r.ip},
                                                {"task_id", r.taskId},
                                                {"rev", r.rev},
                                                {"status", r.status},
                                                {"code", r.code},
                                                {"out", r.out},
                                                {"ts", unixSeconds(clock_)}});
  logx::Info("客户机任务完成", "host", r.hostname, "task", r.taskId, "status", r.status);
}

void ClgwBridge::CmdRslt(const clientgw::CmdRslt& r) {
  const SendFn send = current();
  if (!send) return;
  json::Object m{{"mac", r.mac},       {"hostname", r.hostname}, {"ip", r.ip},         {"id", r.id},
                 {"action", r.action}, {"state", r.state},       {"reason", r.reason}, {"ts", unixSeconds(clock_)}};
  // data is added only when present.
  if (r.data) m["data"] = *r.data;
  (void)send("report.client_cmd", std::move(m));  // a client PC report is lost while no connection is up
  logx::Info("客户机指令回执", "host", r.hostname, "id", r.id, "action", r.action, "state", r.state, "reason",
             r.reason);
}

void ClgwBridge::WallpaperRslt(const clientgw::WallpaperRslt& r) {
  const SendFn send = current();
  if (!send) return;
  // A client PC report is lost while no connection is up.
  (void)send("report.client_wallpaper", json::Object{{"mac", r.mac},
                                                     {"hostname", r.hostname},
                                                     {"ip", r.ip},
                                                     {"id", r.id},
                                                     {"rev", r.rev},
                                                     {"sha", r.sha},
                                                     {"state", r.state},
                                                     {"reason", r.reason},
                                                     {"ts", unixSeconds(clock_)}});
  logx::Info("客户机壁纸回执", "host", r.hostname, "id", r.id, "state", r.state, "reason", r.reason);
}

}  // namespace ov::bridges
