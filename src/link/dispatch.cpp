// The read task with the downlink dispatch, the center's tasks and their results, and the report.
#include <exception>

#include "base/buildinfo.h"
#include "gosafe/gosafe.h"
#include "link/internal.h"
#include "logx/logx.h"

namespace ov::link {
namespace {

// 26 × 3600 = 93600 seconds, the furthest a task's exp may lie ahead of the local clock.
constexpr std::int64_t kTaskWindow = 93600;  // 26 hours

// The message's type: "" for null; nullopt when the text is not a message.
std::optional<std::string> messageType(const json::Value& v) {
  std::string type;
  json::ObjectDecoder d(v, "envelope");
  d.Field("type", type);
  if (!d.Finish()) return std::nullopt;
  return type;
}

// True only when the output has a boolean "reconnect" member set to true. A string "true" or a
// number does not count.
bool wantsReconnect(const std::optional<json::Object>& output) {
  if (!output) return false;
  auto it = output->find("reconnect");
  return it != output->end() && it->value().is_bool() && it->value().get_bool();
}

// The payload of report.server: the sample with the members the link adds.
json::Object reportPayload(json::Object sample, const std::string& fingerprint, const std::string& clientPkgVer,
                           json::Object clientLand) {
  // The three members take their places in the report's order: fingerprint right after
  // agent_version (last when the sample has none), client_pkg_ver and client_land at the end. Empty
  // ones are left out, also when the sample carries a placeholder of that name.
  const bool landed = !json::loose::Str(clientLand, "state").empty();
  // Example: sample {a, agent_version, fingerprint:"", b} with fingerprint "F" and a package
  // version gives {a, agent_version, fingerprint:"F", b, client_pkg_ver}, plus client_land when
  // its "state" is not empty.
  json::Object out;
  bool placed = false;
  // placed is set even when the fingerprint is empty, so at most one fingerprint member is
  // written, either after agent_version or at the end.
  const auto placeFingerprint = [&] {
    if (!placed && !fingerprint.empty()) out["fingerprint"] = fingerprint;
    placed = true;
  };
  for (auto& m : sample) {
    const std::string_view key = m.key();
    // The sample's own members of these names are dropped, so only the link's values appear, and
    // only when they are not empty.
    if (key == "fingerprint" || key == "client_pkg_ver" || key == "client_land") continue;
    out[key] = std::move(m.value());
    if (key == "agent_version") placeFingerprint();
  }
  placeFingerprint();
  if (!clientPkgVer.empty()) out["client_pkg_ver"] = clientPkgVer;
  if (landed) out["client_land"] = std::move(clientLand);
  return out;
}

}  // namespace

// ---- Read task ---------------------------------------------------------------------------------------

Result<void> Client::readLoop(const std::shared_ptr<netx::WsConn>& conn) {
  for (;;) {
    // The read deadline is renewed before every read. If no frame arrives within kReadAhead (90
    // s), Read fails and the loop returns that error.
    conn->SetReadDeadline(kReadAhead);
    Result<netx::WsMessage> msg = conn->Read();
    if (!msg) return Fail(msg.error());
    if (msg->kind == netx::WsKind::Close) return Fail(CloseError(msg->closeCode, msg->closeReason));
    // Frames that are neither text nor close, such as binary frames, are skipped.
    if (msg->kind != netx::WsKind::Text) continue;

    Result<json::Value> parsed = json::Parse(msg->data);
    // Text that does not parse, and parsed text whose envelope does not decode, are both logged by
    // size only and skipped. The loop keeps reading.
    std::optional<std::string> type = parsed ? messageType(*parsed) : std::nullopt;
    if (!type) {
      logx::Warn("收到无法解析的下行消息", "bytes", msg->data.size());
      continue;
    }
    if (*type == "ping" || *type == "pong") continue;
    if (*type == "error") {
      std::string message;
      json::ObjectDecoder d(*parsed, "errorMsg");
      d.Field("message", message);
      // An error message whose "message" member does not decode is logged with empty text.
      if (!d.Finish()) message.clear();
      logx::Warn("中心返回错误", "message", message);
      continue;
    }
    if (*type == "revoked") return Fail(ErrRevoked());
    if (*type == "task.new") {
      onTaskNew(*parsed);
      continue;
    }
    if (*type == "policy.update") {
      onPolicyUpdate(*parsed);
      continue;
    }
    // Any other type goes to OnRaw when it is set. Objects are passed as they are and null as an
    // empty object; other JSON values are not passed on.
    if (!OnRaw) {
      logx::Warn("未知的下行消息类型", "type", *type);
      continue;
    }
    if (parsed->is_object()) {
      OnRaw(*type, parsed->get_object());
    } else if (parsed->is_null()) {
      OnRaw(*type, json::Object());
    }
  }
}

void Client::onTaskNew(const json::Value& msg) {
  Task task;
  if (!json::Decode(msg, task)) return;
  // When exp is 0 or below, both time checks are skipped.
  if (task.exp > 0) {
    const std::int64_t now = UnixSeconds(clock().Now());
    // Example with now = 1000: exp 999 is expired, exp 94601 (1000 + 93601) exceeds the window,
    // and exp 94600 is accepted.
    if (task.exp < now) {
      sendTaskResult(task.taskNo, "failed", "任务已过期（本机时间偏差？）", std::nullopt, 0);
      return;
    }
    if (task.exp - now > kTaskWindow) {
      sendTaskResult(task.taskNo, "failed", "任务时间窗异常（超过 26 小时）", std::nullopt, 0);
      return;
    }
  }
  // The task runs on a task of its own, so the read loop keeps reading meanwhile. The captured
  // shared_ptr keeps the client alive until runTask returns.
  gosafe::Go("link.runTask", [self = shared_from_this(), task = std::move(task)] { self->runTask(task); });
}

void Client::onPolicyUpdate(const json::Value& msg) {
  struct Update {
    Policy policy;
  } update;
  json::ObjectDecoder d(msg, "policyUpdate");
  d.Field("policy", update.policy);
  if (!d.Finish()) return;
  // The policy is normalized and stored under mu_ before the hooks run, so CurrentPolicy already
  // returns it while OnPolicy and the upkeep calls work. An update that fails to decode changes
  // nothing.
  const Policy policy = Normalize(std::move(update.policy));
  {
    std::lock_guard lock(mu_);
    policy_ = policy;
  }
  logx::Info("策略已更新", "report_interval", policy.reportInterval);
  if (OnPolicy) OnPolicy(policy);
  opts_.upkeep->SyncTaskLand(policy.clientPkg);
  opts_.upkeep->EnsureFiles(TaskFilesFromClient(policy.client));
}

// ---- Tasks -------------------------------------------------------------------------------------------

void Client::runTask(const Task& task) {
  logx::Info("收到任务", "task_no", task.taskNo, "kind", task.kind);
  TaskOutcome outcome;
  // A hook that throws is reported as failed, with exit code -1 and no output.
  auto crashed = [&](std::string_view what) {
    logx::Error("任务执行 panic", "task_no", task.taskNo, "panic", what);
    sendTaskResult(task.taskNo, "failed", "执行异常", std::nullopt, -1);
  };
  try {
    outcome = OnTask(task);
  } catch (const std::exception& e) {
    return crashed(e.what());
  } catch (...) {
    return crashed("unknown exception");
  }
  // A returned error is reported with exit code -1 and keeps any output. Success reports exit code
  // 0.
  if (outcome.err) {
    sendTaskResult(task.taskNo, "failed", outcome.err->Message(), outcome.output, -1);
    return;
  }
  sendTaskResult(task.taskNo, "success", "", outcome.output, 0);
  // The reconnect check runs only after the success result has been sent, so that result is
  // written before the connection closes.
  if (!wantsReconnect(outcome.output)) return;
  std::shared_ptr<netx::WsConn> conn;
  {
    std::lock_guard lock(mu_);
    // The current connection is copied under mu_ and closed outside the lock. When no connection
    // is held, there is nothing to close.
    conn = conn_;
  }
  if (!conn) return;
  logx::Info("续期回执已发出，断开重连到新地址", "old", json::loose::Text(*outcome.output, "old_endpoint"), "new",
             json::loose::Text(*outcome.output, "endpoint"));
  conn->Close();
}

void Client::sendTaskResult(const std::string& taskNo, std::string_view status, std::string_view message,
                            const std::optional<json::Object>& output, int exitCode) {
  json::Object fields;
  fields["task_no"] = taskNo;
  fields["status"] = status;
  fields["message"] = message;
  // The handler's map goes out with its keys in sorted order, as a map does.
  fields["output"] = output ? json::Value(SortedObject(*output)) : json::Value(nullptr);
  fields["exit_code"] = exitCode;
  fields["ts"] = UnixSeconds(clock().Now());
  (void)Send("task.result", std::move(fields));  // a result that cannot be sent is lost and not repeated
}

// ---- Report ------------------------------------------------------------------------------------------

void Client::report(bool first) {
  // The fingerprint is filled in only for the first report. Later reports pass "", and
  // reportPayload then leaves the member out.
  std::string fingerprint;
  if (first) fingerprint = Identity().record.fingerprint;
  json::Object payload = reportPayload(opts_.upkeep->Sample(build::Version()), fingerprint,
                                       opts_.upkeep->ClientLocalVersion(), opts_.upkeep->ClientStatus());
  json::Object fields;
  fields["payload"] = std::move(payload);
  // A report that fails to send is logged and not repeated.
  if (Result<void> r = Send("report.server", std::move(fields)); !r) logx::Warn("上报失败", "err", r.error());
}

}  // namespace ov::link
