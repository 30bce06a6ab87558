/*
 * Carries out the center's client.power and client.proc_query commands for café client PCs and
 * answers them with report.client_cmd. HandleClientPower reads each element of `items` with loose
 * getters and dispatches on its action: wake sends Wake-on-LAN from this machine, while reboot,
 * shutdown and remote_start are pushed to the client gateway. Each accepted item gets exactly one
 * receipt and one info log line from answerItem. For queued actions, a CmdReceiptOrder hold spans
 * the dispatch and the receipt's send, so the PC's later answer cannot overtake that receipt.
 * HandleProcQuery queues proc_list and sends a receipt only when it fails.
 */
#include "clientcmd/clientcmd.h"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/gotext.h"
#include "base/timefmt.h"
#include "logx/logx.h"
#include "wol/wol.h"

namespace ov::clientcmd {

namespace {

// Reason given whenever the getter is empty or yields no gateway; it is shared by the power and
// process commands.
constexpr std::string_view kGatewayNotReady = "本店客户机网关还没就绪（策略未下发或本机不是主服务器）";

std::int64_t unixNow(const ClientCmdDeps& deps) { return timefmt::UnixSeconds(deps.clock.get().Now()); }

// One element of client.power as read.
struct PowerItem {
  std::int64_t id = 0;
  std::string mac, action, hostname;
  const json::Object* raw = nullptr;
};

struct Answer {
  std::string state, reason;
};

void answerItem(const bridges::SendFn& send, const ClientCmdDeps& deps, const PowerItem& item, const Answer& a) {
  json::Object fields;
  fields["mac"] = item.mac;
  fields["hostname"] = item.hostname;
  fields["id"] = item.id;
  fields["action"] = item.action;
  fields["state"] = a.state;
  fields["reason"] = a.reason;
  fields["ts"] = unixNow(deps);
  // Best effort: a receipt is lost while no connection is up.
  if (send) (void)send("report.client_cmd", std::move(fields));
  logx::Info("客户机指令", "host", item.hostname, "id", item.id, "action", item.action, "state", a.state, "reason",
             a.reason);
}

Answer wake(const ClientCmdDeps& deps, const PowerItem& item) {
  // deps.wake overrides wol::Send. The count is the number of datagrams sent: for example, 2 gives
  // "已发送唤醒包（2 个出口）".
  const Result<int> sent = deps.wake ? deps.wake(item.mac) : wol::Send(item.mac);
  if (!sent) return {"failed", "唤醒包发送失败: " + sent.error().Message()};
  return {"done", fmt::format("已发送唤醒包（{} 个出口）", *sent)};
}

Answer queuePower(const clientgw::GatewayGetter& gateway, const PowerItem& item) {
  const clientgw::GatewayPtr gw = gateway ? gateway() : nullptr;
  if (!gw) return {"failed", std::string(kGatewayNotReady)};
  // A refusal is reported as a duplicate still in the queue, the case Gateway::PushCmd names
  // first.
  if (!gw->PushCmd(item.mac, item.id, item.action, "", "", "", {})) return {"failed", "该机器已有一条相同指令在排队"};
  return {"delivered", ""};
}

std::vector<std::string> packageURLs(const json::Object& o) {
  std::vector<std::string> urls;
  const auto it = o.find("pkg_urls");
  // A missing or non-array pkg_urls yields no URLs. Blank entries and the text "<nil>" are
  // dropped.
  if (it == o.end() || !it->value().is_array()) return urls;
  for (const json::Value& v : it->value().get_array()) {
    std::string text = gotext::TrimSpace(json::loose::Text(v));
    if (!text.empty() && text != "<nil>") urls.push_back(std::move(text));
  }
  return urls;
}

Answer remoteStart(const clientgw::GatewayGetter& gateway, const PowerItem& item) {
  const clientgw::GatewayPtr gw = gateway ? gateway() : nullptr;
  if (!gw) return {"failed", std::string(kGatewayNotReady)};
  // raw points at the element's object, set by HandleClientPower, so it is not null here.
  const json::Object& o = *item.raw;
  const std::string peerId = json::loose::TrimmedTextOrEmpty(o, "peer_id");
  // Only peer_id is required; ver and sha may be empty and are passed on as they are.
  if (peerId.empty()) return {"failed", "中心没有下发被控端 ID，无法拉起"};
  const std::string ver = json::loose::TrimmedTextOrEmpty(o, "ver");
  const std::string sha = json::loose::TrimmedTextOrEmpty(o, "sha");
  if (!gw->PushCmd(item.mac, item.id, item.action, peerId, ver, sha, packageURLs(o))) {
    return {"failed", "该机器已有一条远程指令在排队"};
  }
  return {"delivered", ""};
}

// The actions queued at the gateway, whose client PC answers later.
bool queuedAtGateway(std::string_view action) {
  // This must name exactly the actions that handlePowerItem pushes to the gateway. Wake's receipt
  // is final at once, so it needs no hold.
  return action == "reboot" || action == "shutdown" || action == "remote_start";
}

Answer handlePowerItem(const ClientCmdDeps& deps, const clientgw::GatewayGetter& gateway, const PowerItem& item) {
  if (item.action == "wake") return wake(deps, item);
  if (item.action == "reboot" || item.action == "shutdown") return queuePower(gateway, item);
  if (item.action == "remote_start") return remoteStart(gateway, item);
  // Unknown actions still get a failed receipt rather than being skipped.
  return {"failed", "不支持的指令: " + item.action};
}

void sendProcFailure(const bridges::SendFn& send, const ClientCmdDeps& deps, std::int64_t id, const std::string& mac,
                     std::string_view reason) {
  json::Object fields;
  fields["id"] = id;
  fields["mac"] = mac;
  fields["action"] = "proc_list";
  fields["state"] = "failed";
  fields["reason"] = reason;
  fields["ts"] = unixNow(deps);
  // Best effort: a receipt is lost while no connection is up.
  if (send) (void)send("report.client_cmd", std::move(fields));
}

}  // namespace

void HandleClientPower(const bridges::SendFn& send, const json::Object& message, const clientgw::GatewayGetter& gateway,
                       const ClientCmdDeps& deps) {
  const auto items = message.find("items");
  if (items == message.end() || !items->value().is_array()) return;
  for (const json::Value& element : items->value().get_array()) {
    const json::Object* o = element.if_object();
    if (o == nullptr) continue;
    PowerItem item{json::loose::Int(*o, "id"), json::loose::TrimmedText(*o, "mac"),
                   json::loose::TrimmedText(*o, "action"), json::loose::TrimmedTextOrEmpty(*o, "hostname"), o};
    // Items without an id, or with an empty or "<nil>" MAC, get no receipt at all.
    if (item.id == 0 || item.mac.empty() || item.mac == "<nil>") continue;
    // Open before the command can reach a PC, closed once the receipt's send has returned.
    std::optional<bridges::CmdReceiptOrder::Hold> hold;
    // The hold lives until the end of this iteration, after answerItem's send has returned. It is
    // opened even if the gateway then refuses the command, in which case the failed receipt is
    // sent before the hold closes.
    if (deps.receipts != nullptr && queuedAtGateway(item.action)) hold.emplace(deps.receipts->Open(item.id));
    answerItem(send, deps, item, handlePowerItem(deps, gateway, item));
  }
}

void HandleProcQuery(const bridges::SendFn& send, const json::Object& message, const clientgw::GatewayGetter& gateway,
                     const ClientCmdDeps& deps) {
  const std::string mac = json::loose::TrimmedText(message, "mac");
  if (mac.empty() || mac == "<nil>") return;
  const std::int64_t id = json::loose::Int(message, "id");
  if (id == 0) return;
  const clientgw::GatewayPtr gw = gateway ? gateway() : nullptr;
  if (!gw) {
    sendProcFailure(send, deps, id, mac, kGatewayNotReady);
    return;
  }
  // On success nothing is sent now; the client PC's answer arrives later through the gateway.
  if (!gw->PushCmd(mac, id, "proc_list", "", "", "", {})) {
    sendProcFailure(send, deps, id, mac, "上一条查询还没被客户机取走，稍候重试");
    return;
  }
  logx::Info("客户机进程查询入队", "mac", mac, "id", id);
}

}  // namespace ov::clientcmd
