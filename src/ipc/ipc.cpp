/*
 * Implements the service side of the loopback channel and the helpers for ipc.json that both sides
 * share. NewToken and WriteInfo publish the listening port and a random hex token in a file with
 * mode 0600, and ReadInfo loads and checks that file for the client. Handler::Listen starts a
 * Server. Its authorize callback compares the X-Token header with TokenMatches, and its route
 * callback is Route, which picks a hook by path or takes the pending command under mu_. Every
 * known route answers 200 with JSON and reports failure in an "ok" member; any other path gets a
 * plain-text 404.
 */
#include "ipc/ipc.h"

#include <fcntl.h>

#include "base/encoding.h"
#include "base/files.h"
#include "base/ossl.h"
#include "ipc/server.h"
#include "paths/paths.h"
#include "platform/drives.h"

namespace ov::ipc {

namespace {

constexpr std::size_t kTokenBytes = 16;
constexpr std::size_t kInfoLimit = 64 * 1024;

// The JSON text gets a trailing newline.
Answer jsonAnswer(const json::Value& v) { return Answer{200, "application/json", json::Write(v) + "\n"}; }

// Only the first kRouteBodyBytes (4096) bytes are parsed, so a longer body is cut mid-text and
// usually fails to decode. A body that fails to decode, or that is not an object, yields an empty
// object, and the hooks then see default values.
json::Object bodyObject(const std::string& body) {
  Result<json::Value> v = json::Parse(std::string_view(body).substr(0, kRouteBodyBytes));
  if (!v || !v->is_object()) return {};
  return std::move(v->as_object());
}

// A typed field of a decoded body; the zero value when absent or of another type.
std::string textOf(const json::Object& o, std::string_view key) { return json::loose::Str(o, key); }

}  // namespace

std::string InfoPath() { return files::Join(paths::DataDir(), "ipc.json"); }

std::string NewToken() {
  Result<std::string> bytes = ossl::RandomBytes(kTokenBytes);
  if (!bytes) return {};  // an empty token makes the published file unusable, never a guessable one
  return encoding::HexEncode(*bytes);
}

Result<void> WriteInfo(int port, const std::string& token) {
  json::Object o;
  o["port"] = port;
  o["token"] = token;
  const std::string path = platform::drives::HostPath(InfoPath());
  if (Result<void> w = files::WriteFile(path, json::Write(o), 0600); !w) return w;
  return files::Chmod(path, 0600);  // an older file keeps its mode otherwise
}

Result<Info> ReadInfo() {
  // The file is read only if it is a regular file, and only up to kInfoLimit (64 KiB).
  Result<std::string> text = files::ReadRegular(platform::drives::HostPath(InfoPath()), kInfoLimit);
  if (!text) return Fail(text.error());
  Info info;
  Result<json::Value> v = json::Parse(*text);
  if (!v) return Fail(v.error());
  json::ObjectDecoder d(*v, "ipc.Info");
  std::int64_t port = 0;
  // The port is decoded into a 64-bit value so that out-of-range numbers meet the range check
  // below instead of wrapping when narrowed to int.
  d.Field("port", port).Field("token", info.token);
  if (Result<void> r = d.Finish(); !r) return Fail(r.error());
  // For example, port 0 or 70000 is rejected, and so is a file with port 8080 and an empty token.
  if (port <= 0 || port > 65535 || info.token.empty()) return Fail(Error("ipc 信息不完整"));
  info.port = static_cast<int>(port);
  return info;
}

// Every byte pair is XORed into diff, so diff is zero only when all bytes match. The loop always
// runs the full length instead of stopping at the first mismatch.
bool TokenMatches(std::string_view presented, std::string_view token) {
  if (presented.size() != token.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < token.size(); ++i) {
    diff |= static_cast<unsigned char>(presented[i] ^ token[i]);
  }
  return diff == 0;
}

Handler::Handler() = default;
Handler::~Handler() = default;

void Handler::SetCommand(std::string command) {
  const std::lock_guard lock(mu_);
  command_ = std::move(command);
}

std::string Handler::TakeCommand() {
  const std::lock_guard lock(mu_);
  // The command is returned and left empty in one locked step, so each command set is handed to at
  // most one /command request.
  return std::exchange(command_, std::string());
}

Answer Handler::Route(const Request& r) {
  if (r.path == "/state") {
    const json::Object o = bodyObject(r.body);
    // A missing or non-boolean "locked" member reads as false.
    if (OnState) OnState(json::loose::Bool(o, "locked"), textOf(o, "via"), textOf(o, "message"));
    return jsonAnswer(json::Object{{"ok", true}});
  }
  if (r.path == "/verify") {
    const json::Object o = bodyObject(r.body);
    // Without an OnVerify hook, every code is refused.
    const bool ok = OnVerify ? OnVerify(textOf(o, "code")) : false;
    return jsonAnswer(json::Object{{"ok", ok}});
  }
  if (r.path == "/code") {
    if (!OnRequestCode) return jsonAnswer(json::Object{{"ok", false}, {"message", "服务未就绪"}});
    Result<std::string> code = OnRequestCode();
    if (!code) return jsonAnswer(json::Object{{"ok", false}, {"message", code.error().Message()}});
    return jsonAnswer(json::Object{{"ok", true}, {"message", *code}});
  }
  if (r.path == "/command") return jsonAnswer(json::Object{{"command", TakeCommand()}});
  // Without an OnStats hook the answer is JSON null, which Client::Stats passes on as "no
  // figures".
  if (r.path == "/stats") return jsonAnswer(OnStats ? OnStats() : json::Value());
  return Answer{404, "text/plain; charset=utf-8", "404 page not found\n"};
}

Result<int> Handler::Listen(const std::string& token) {
  ServeOptions opts;
  // The token is captured by value. An empty channel token refuses every request, including one
  // whose header is also empty.
  opts.authorize = [token](std::string_view presented) { return !token.empty() && TokenMatches(presented, token); };
  opts.route = [this](const Request& r) { return Route(r); };
  Result<std::unique_ptr<Server>> s = Server::Start(std::move(opts));
  if (!s) return Fail(s.error());
  server_ = std::move(*s);
  return server_->Port();
}

}  // namespace ov::ipc
