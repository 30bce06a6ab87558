/*
 * Decodes tasks and policies from JSON, defaults and clamps policies, maps close codes to session
 * errors, renders outgoing messages and builds the link client along with its send path. Incoming
 * values go through FromJSON, and a policy passes through Normalize before it is stored. Outgoing
 * fields go through Send, which renders them with MessageText and writes them on the current
 * connection while holding writeMu_ shared. The current connection conn_ is read and cleared under
 * mu_, and the identity has a shared mutex of its own. The constructor fills each missing option
 * with a default from netx, ossl or a new Upkeep.
 */
#include "link/link.h"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <map>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "base/gotext.h"
#include "gosafe/gosafe.h"
#include "link/internal.h"
#include "logx/logx.h"

namespace ov::link {
namespace {

// A raw section: absent stays absent; anything but an object fails like Go's typed decode would.
Result<void> checkSection(const std::optional<json::Value>& section, std::string_view key, std::string_view goType) {
  // An absent section or an object passes. For example, "remote": 5 fails with a type mismatch
  // that names Policy.remote and the type text from the table.
  if (!section || section->is_object()) return {};
  return Fail(json::TypeMismatch(*section, "Policy." + std::string(key), goType));
}

// The text member key of an object (exact key first, then without regard to case); "" otherwise.
std::string textMember(const json::Value& obj, std::string_view key) {
  json::ObjectDecoder d(obj, "ClientCfg");
  const json::Value* v = d.Find(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

}  // namespace

const Error& ErrRevoked() {
  static const Error err = Error::Sentinel("设备身份已失效，需要重新授权接入");
  return err;
}

const Error& ErrNotConnected() {
  static const Error err = Error::Sentinel("尚未连接中心");
  return err;
}

// ---- Task and policy ---------------------------------------------------------------------------

Result<void> FromJSON(const json::Value& v, Task& out) {
  // The payload is decoded into a generic value first: an object is copied, null leaves the
  // payload as it was, and any other type fails the whole task.
  json::Value payload;
  json::ObjectDecoder d(v, "Task");
  d.Field("task_no", out.taskNo)
      .Field("kind", out.kind)
      .Field("payload", payload)
      .Field("nonce", out.nonce)
      .Field("exp", out.exp);
  if (Result<void> r = d.Finish(); !r) return r;
  if (payload.is_object()) {
    out.payload = payload.get_object();
  } else if (!payload.is_null()) {
    return Fail(json::TypeMismatch(payload, "Task.payload", "map[string]interface {}"));
  }
  return {};
}

Result<void> FromJSON(const json::Value& v, Policy& out) {
  json::ObjectDecoder d(v, "Policy");
  d.Field("report_interval", out.reportInterval)
      .Field("collect", out.collect)
      .Field("relay_enabled", out.relayEnabled)
      .Field("relay_port", out.relayPort)
      .Field("relay_servers", out.relayServers)
      .Field("remote", out.remote)
      .Field("remote_watch", out.remoteWatch)
      .Field("diskless", out.diskless)
      .Field("detect", out.detect)
      .Field("client", out.client)
      .Field("client_pkg", out.clientPkg);
  if (Result<void> r = d.Finish(); !r) return r;
  // The table pairs each raw section with its JSON key and the type name used in mismatch errors.
  // The first section that fails stops the decode.
  const std::pair<const std::optional<json::Value>*, std::pair<std::string_view, std::string_view>> sections[] = {
      {&out.remote, {"remote", "remotepkg.Pkg"}},
      {&out.remoteWatch, {"remote_watch", "remotewatch.PolicyCfg"}},
      {&out.diskless, {"diskless", "diskless.PolicyCfg"}},
      {&out.detect, {"detect", "detector.PolicyCfg"}},
      {&out.client, {"client", "clientgw.ClientCfg"}},
      {&out.clientPkg, {"client_pkg", "clientpkg.Pkg"}},
  };
  for (const auto& [section, names] : sections) {
    if (Result<void> r = checkSection(*section, names.first, names.second); !r) return r;
  }
  return {};
}

json::Value Policy::ToJSON() const {
  json::Object o;
  o["report_interval"] = reportInterval;
  o["collect"] = json::StringArray(collect);
  o["relay_enabled"] = relayEnabled;
  o["relay_port"] = relayPort;
  o["relay_servers"] = json::StringArray(relayServers);
  const std::pair<std::string_view, const std::optional<json::Value>*> sections[] = {
      {"remote", &remote}, {"remote_watch", &remoteWatch}, {"diskless", &diskless}, {"detect", &detect},
      {"client", &client}, {"client_pkg", &clientPkg},
  };
  for (const auto& [key, section] : sections) {
    // An absent section is left out of the output instead of being written as null.
    if (*section) o[key] = **section;
  }
  return o;
}

Policy InitialPolicy() {
  Policy p;
  p.reportInterval = kDefaultReportInterval;
  p.collect = {"cpu", "mem", "disk", "net"};
  return p;
}

Policy Normalize(Policy p) {
  // Example: 0 or 3 becomes 30, 900 becomes 600, and 5 and 600 stay as they are.
  if (p.reportInterval < 5) p.reportInterval = kDefaultReportInterval;
  if (p.reportInterval > 600) p.reportInterval = 600;
  // When both sections are objects, client_pkg's "token" is overwritten with client's text
  // "token". That member is set to "" when client has no string token.
  if (p.client && p.clientPkg && p.client->is_object() && p.clientPkg->is_object()) {
    p.clientPkg->get_object()["token"] = textMember(*p.client, "token");
  }
  return p;
}

// ---- Shared helpers ------------------------------------------------------------------------------

Error CloseError(int code, std::string_view reason) {
  // 4401 and 4403 return the shared ErrRevoked sentinel, so callers can recognize it. 4402 carries
  // the reason, 4409 has a fixed text, and any other code shows both the code and the reason.
  switch (code) {
    case 4401:
    case 4403:
      logx::Error("中心拒绝本机身份", "code", code, "reason", reason);
      return ErrRevoked();
    case 4402:
      logx::Error("中心拒绝接入：本机时间偏差过大，请校准系统时间后会自动恢复", "code", code, "reason", reason);
      return Error("本机系统时间与中心相差过大（" + std::string(reason) + "）");
    case 4409:
      return Error("设备号在别处上线（顶号）");
    default:
      return Error("连接被关闭（" + std::to_string(code) + " " + std::string(reason) + "）");
  }
}

json::Object SortedObject(const json::Object& o) {
  // The map holds views and pointers into o, so o must outlive the loop. Values are copied into
  // out in ascending key order.
  std::map<std::string_view, const json::Value*> sorted;
  for (const auto& member : o) sorted[member.key()] = &member.value();
  json::Object out;
  out.reserve(sorted.size());
  for (const auto& [key, value] : sorted) out[key] = *value;
  return out;
}

// Members are sorted by key, and "type" is inserted before the first key that sorts after it. For
// example, fields {value, stage} with kind "k" give {"stage":…,"type":"k","value":…}, while {ts,
// status} get type last, because "ts" sorts before "type".
std::string MessageText(std::string_view kind, const json::Object& fields) {
  std::vector<std::pair<std::string_view, const json::Value*>> members;
  members.reserve(fields.size());
  for (const auto& member : fields) members.emplace_back(member.key(), &member.value());
  std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out = "{";
  auto add = [&out](std::string_view key, std::string_view valueText) {
    // out starts as "{" (one character), so a comma goes before every member except the first.
    if (out.size() > 1) out += ',';
    out += json::WriteString(key);
    out += ':';
    out += valueText;
  };
  // When the fields have their own "type" member, kind is never written and that member is written
  // in its sorted place.
  bool typeWritten = fields.contains("type");
  for (const auto& [key, value] : members) {
    if (!typeWritten && key > "type") {
      add("type", json::WriteString(kind));
      typeWritten = true;
    }
    add(key, json::Write(*value));
  }
  if (!typeWritten) add("type", json::WriteString(kind));
  out += '}';
  return out;
}

// ---- Client ----------------------------------------------------------------------------------------

std::shared_ptr<Client> Client::New(identity::Identity ident, Options opts) {
  // The Private tag limits construction to New, so every Client is owned by a shared_ptr, which
  // shared_from_this and weak_from_this require.
  return std::make_shared<Client>(Private{}, std::move(ident), std::move(opts));
}

Client::Client(Private, identity::Identity ident, Options opts)
    : ident_(std::move(ident)),
      policy_(InitialPolicy()),
      wake_(std::make_unique<Wakeup>()),
      pwdCh_(std::make_unique<Signal>()),
      kickCh_(std::make_unique<Signal>()),
      opts_(std::move(opts)) {
  if (!opts_.dial) opts_.dial = netx::DialWebSocket;
  if (!opts_.post) opts_.post = netx::Post;
  if (!opts_.random) opts_.random = ossl::RandomBytes;
  if (!opts_.upkeep) opts_.upkeep = std::make_shared<Upkeep>();
  // The default hook fails every task and names its kind in the message.
  OnTask = [](const Task& task) { return TaskOutcome::Failed(Error("不支持的任务类型：" + task.kind)); };
}

Client::~Client() = default;

identity::Identity Client::Identity() const {
  std::shared_lock lock(identMu_);
  return ident_;
}

void Client::setIdentity(identity::Identity ident) {
  std::unique_lock lock(identMu_);
  ident_ = std::move(ident);
}

Policy Client::CurrentPolicy() const {
  std::lock_guard lock(mu_);
  return policy_;
}

// The signal is raised before the wake, so the session loop sees the kick when its wait returns.
void Client::NudgeReport() {
  kickCh_->Raise();
  wake_->Notify();
}

// Exceptions from rendering or writing become a failure that carries the stack text and is logged,
// so one bad message does not end the process.
Result<void> Client::Send(std::string_view kind, json::Object fields) {
  auto caught = [](std::string_view what) -> Result<void> {
    logx::Error("上报序列化 panic（本轮上报丢弃，进程保住）", "detail", what);
    return Fail("上报序列化 panic: " + std::string(what) + "\n" + gosafe::StackText());
  };
  try {
    return sendText(MessageText(kind, fields));
  } catch (const std::exception& e) {
    return caught(e.what());
  } catch (...) {
    return caught("unknown exception");
  }
}

Result<void> Client::sendText(std::string_view text) {
  // The connection is copied under mu_ and written outside it. The shared_ptr copy keeps the
  // connection alive even if releaseConn clears conn_ meanwhile.
  std::shared_ptr<netx::WsConn> conn;
  {
    std::lock_guard lock(mu_);
    conn = conn_;
  }
  if (!conn) return Fail(ErrNotConnected());
  std::shared_lock write(writeMu_);
  return conn->WriteText(text, kWriteTimeout);
}

Result<void> Client::sendRemoteLog(std::string_view stage, std::string_view message) {
  json::Object fields;
  fields["stage"] = stage;
  fields["message"] = message;
  return Send("remote.log", std::move(fields));
}

EventHook Client::remoteLogSender() {
  // A weak pointer keeps the hook from holding the client alive. Once the client is gone, the hook
  // fails with ErrNotConnected.
  std::weak_ptr<Client> self = weak_from_this();
  return [self](std::string_view stage, std::string_view message) -> Result<void> {
    std::shared_ptr<Client> client = self.lock();
    if (!client) return Fail(ErrNotConnected());
    return client->sendRemoteLog(stage, message);
  };
}

// conn_ is cleared only if it is still this connection, so a newer connection set meanwhile stays.
// The given connection is closed in either case.
void Client::releaseConn(const std::shared_ptr<netx::WsConn>& conn) {
  {
    std::lock_guard lock(mu_);
    if (conn_ == conn) conn_.reset();
  }
  conn->Close();
}

}  // namespace ov::link
