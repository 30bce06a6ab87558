/*
 * Talks to the enrollment center over HTTPS. Verify checks an install code and Do enrolls the
 * agent; both first reduce the endpoint to a bare https origin and then go through call. call
 * builds a trust store from the system roots, the built-in roots and an optional extra PEM file,
 * POSTs the JSON body and unpacks the center's code/message/data envelope. A nonzero envelope code
 * becomes an error of kind Rejected carrying the HTTP status, which IsRejected can later find in a
 * cause chain. Do also keeps the server pin, derives a websocket URL when none is returned, and
 * appends the CA to the certificate.
 */
#include "enroll/enroll.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/buildinfo.h"
#include "base/files.h"
#include "base/gotext.h"
#include "base/ossl.h"
#include "neterr/neterr.h"
#include "netx/netx.h"

namespace ov::enroll {
namespace {

// Used whenever the caller's timeout is zero or negative.
constexpr std::chrono::milliseconds kDefaultTimeout{25000};

// Adds every CERTIFICATE block of pem that parses; the number added.
int addCertificates(X509_STORE* store, std::string_view pem) {
  int added = 0;
  // Blocks of other types, certificates that do not parse and certificates the store refuses are
  // skipped and not counted; ERR_clear_error then drops any OpenSSL errors those failures queued,
  // so they do not show up in later error reports.
  for (const ossl::PemBlock& block : ossl::AllPemBlocks(pem)) {
    if (block.type != "CERTIFICATE") continue;
    ov::Result<ossl::X509Ptr> cert = ossl::ParseCertificateDer(block.bytes);
    if (!cert) continue;
    if (X509_STORE_add_cert(store, cert->get()) == 1) ++added;
  }
  ERR_clear_error();
  return added;
}

// X509_STORE_free is the deleter, so the store is freed when its last holder lets go; a null from
// X509_STORE_new gives an empty pointer, which RootPool tests.
std::shared_ptr<X509_STORE> newStore() { return std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free); }

struct Envelope {
  std::int64_t code = 0;
  std::string message;
};

// One call of the API: POST body as JSON to endpoint + path; the envelope's data on success.
ov::Result<std::optional<json::Value>> call(const Context& ctx, const std::string& endpoint, std::string_view extraPem,
                                            std::chrono::milliseconds timeout, std::string_view path,
                                            const std::string& userAgent, const json::Object& body, std::string* pin) {
  // Each call builds a fresh trust store and so rereads the extra PEM file.
  ov::Result<std::shared_ptr<X509_STORE>> roots = RootPool(extraPem);
  if (!roots) return Fail(roots.error());
  netx::TlsOptions tls;
  tls.roots = std::move(*roots);
  netx::Timeouts t;
  t.request = timeout.count() <= 0 ? kDefaultTimeout : timeout;
  std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", "application/json"},
                                                              {"User-Agent", userAgent}};
  ov::Result<netx::PostResult> r =
      netx::Post(ctx, endpoint + std::string(path), headers, json::Write(body), tls, t, kBodyLimit);
  // The transport error is explained against the endpoint alone, not the full URL with the API
  // path.
  if (!r) return Fail(neterr::Explain(r.error(), endpoint));
  // A body that could not be fully read fails before the status or the envelope is looked at.
  if (r->response.bodyError) return FailWrap("读取响应失败：", *r->response.bodyError);
  // The pin is stored before the envelope is read, so it is set even when the center refuses.
  if (pin != nullptr) *pin = r->serverPin;
  return ReadEnvelope(r->response.status, r->response.body);
}

}  // namespace

ov::Result<void> FromJSON(const json::Value& v, CodeInfo& out) {
  json::ObjectDecoder d(v, "CodeInfo");
  d.Field("cafe_id", out.cafeId)
      .Field("cafe_name", out.cafeName)
      .Field("cafe_address", out.cafeAddress)
      .Field("server_type", out.serverType)
      .Field("server_type_label", out.serverTypeLabel)
      .Field("note", out.note)
      .Field("blocked", out.blocked)
      .Field("blocked_reason", out.blockedReason)
      .Field("expires_at", out.expiresAt);
  return d.Finish();
}

ov::Result<void> FromJSON(const json::Value& v, Result& out) {
  json::ObjectDecoder d(v, "Result");
  d.Field("agent_uid", out.agentUid)
      .Field("cafe_id", out.cafeId)
      .Field("server_type", out.serverType)
      .Field("cert", out.cert)
      .Field("ca", out.ca)
      .Field("ws_url", out.wsUrl)
      .Field("policy", out.policy)
      .Field("cafe_name", out.cafeName)
      .Field("server_type_label", out.serverTypeLabel)
      .Field("cert_serial", out.certSerial)
      .Field("cert_expires_at", out.certExpiresAt);
  return d.Finish();
}

json::Object ToJSON(const Request& req) {
  json::Object o;
  o["code"] = req.code;
  o["kind"] = req.kind;
  o["csr"] = req.csr;
  o["fingerprint"] = req.fingerprint;
  o["hostname"] = req.hostname;
  o["os"] = req.os;
  o["agent_version"] = req.agentVersion;
  // The probe key is sent only when there are entries; an empty map leaves it out entirely.
  if (!req.probe.empty()) {
    json::Object probe;
    for (const auto& [k, v] : req.probe) probe[k] = v;
    o["probe"] = std::move(probe);
  }
  return o;
}

// The system default paths are tried first; if they cannot be loaded, the store starts empty
// instead of failing. The built-in roots must add at least one certificate, and a named extra file
// must add at least one too, so a file with no usable certificate is an error rather than being
// silently ignored.
ov::Result<std::shared_ptr<X509_STORE>> RootPool(std::string_view extraPemPath) {
  std::shared_ptr<X509_STORE> store = newStore();
  if (!store) return Fail(ossl::LastError("X509_STORE_new"));
  if (X509_STORE_set_default_paths(store.get()) != 1) {
    ERR_clear_error();
    store = newStore();  // the system roots could not be read: start from an empty set
    if (!store) return Fail(ossl::LastError("X509_STORE_new"));
  }
  if (addCertificates(store.get(), build::BuiltinRootPem()) == 0) return Fail("内置根证书异常，请重新获取安装包");
  if (!extraPemPath.empty()) {
    ov::Result<std::string> pem = files::ReadFile(extraPemPath);
    if (!pem) return FailWrap("读取根证书失败：", pem.error());
    if (addCertificates(store.get(), *pem) == 0) return Fail("根证书文件内容无效");
  }
  return store;
}

ov::Error RejectedError(int status, std::string_view msg) {
  // An empty message falls back to the status: 403 gives "HTTP 403".
  std::string text = msg.empty() ? "HTTP " + std::to_string(status) : std::string(msg);
  return Error(std::move(text), ErrKind::Rejected, status);
}

bool IsRejected(const Error& e, int* status) {
  // The loop walks the cause chain from the outermost error and reports the last Rejected of a
  // run. For Rejected wrapping Rejected(403), the outer one is skipped because its cause is also
  // Rejected, and the result is 403.
  for (std::optional<Error> n = e; n; n = n->Cause()) {
    if (n->Kind() != ErrKind::Rejected) continue;
    std::optional<Error> cause = n->Cause();
    if (cause && cause->Kind() == ErrKind::Rejected) continue;  // the refusal itself lies deeper
    if (status != nullptr) *status = n->SysCode();
    return true;
  }
  return false;
}

ov::Result<std::string> NormalizeEndpoint(std::string_view endpoint) {
  std::string text = gotext::TrimSpace(endpoint);
  if (text.empty()) return Fail("缺少接入地址");
  if (text.find("://") == std::string::npos) text = "https://" + text;
  auto parsed = boost::urls::parse_uri_reference(text);
  if (!parsed) {
    return FailWrap("接入地址无效：",
                    Error("parse " + gotext::Quote(text) + ": " + parsed.error().message(), ErrKind::Invalid));
  }
  boost::urls::url u(*parsed);
  // The port is checked on the text by netx::InvalidPort and reported quoted after a colon.
  if (std::optional<std::string> port = netx::InvalidPort(text)) {
    return FailWrap("接入地址无效：", Error("parse " + gotext::Quote(text) + ": invalid port " +
                                                gotext::Quote(":" + *port) + " after host",
                                            ErrKind::Invalid));
  }
  // The scheme is compared case-insensitively, so "HTTPS" passes and is rewritten below as
  // lower-case https.
  if (gotext::ToLowerASCII(std::string_view(u.scheme())) != "https") {
    return Fail("接入地址必须是 https（首次接入需走加密通道取证书）");
  }
  if (u.encoded_host().empty()) return Fail("接入地址缺少主机名");
  u.set_scheme("https");
  u.set_encoded_path("");
  u.remove_query();
  u.remove_fragment();
  std::string out(u.buffer());
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

ov::Result<std::optional<json::Value>> ReadEnvelope(int httpStatus, std::string_view body) {
  // Both a body that is not JSON and an envelope whose code or message will not decode give the
  // same malformed error with the HTTP status.
  auto malformed = [httpStatus] { return Fail("中心返回格式异常（HTTP " + std::to_string(httpStatus) + "）"); };
  ov::Result<json::Value> v = json::Parse(body);
  if (!v) return malformed();
  Envelope env;
  json::ObjectDecoder d(*v, "Envelope");
  d.Field("code", env.code).Field("message", env.message);
  if (!d.Finish()) return malformed();
  std::optional<json::Value> data;
  if (const json::Value* member = d.Find("data"); member != nullptr) data = *member;
  // Only the envelope's code decides: the HTTP status alone refuses nothing, and a nonzero code
  // wins whether or not data is present. With code 0 and no data member, the empty optional is
  // returned, and Verify and Do treat it as a parse failure.
  if (env.code != 0) return Fail(RejectedError(httpStatus, env.message));
  return data;
}

ov::Result<CodeInfo> Verify(const Context& ctx, std::string_view endpoint, std::string_view extraPem,
                            std::chrono::milliseconds timeout, std::string_view code) {
  ov::Result<std::string> base = NormalizeEndpoint(endpoint);
  if (!base) return Fail(base.error());
  // The endpoint is checked before the code, so a bad endpoint is reported first.
  if (code.empty()) return Fail("缺少安装码");
  json::Object body;
  body["code"] = code;
  ov::Result<std::optional<json::Value>> data =
      call(ctx, *base, extraPem, timeout, "/api/agent/verify-code", "ov-agent/verify", body, nullptr);
  if (!data) return Fail(data.error());
  // A missing data member is reported with the same text a JSON decoder gives for empty input.
  if (!*data) return FailWrap("预检响应解析失败：", Error("unexpected end of JSON input", ErrKind::Invalid));
  CodeInfo info;
  if (ov::Result<void> r = json::Decode(**data, info); !r) return FailWrap("预检响应解析失败：", r.error());
  if (info.cafeName.empty()) return Fail("预检响应缺少网吧名称");
  return info;
}

ov::Result<Result> Do(const Context& ctx, std::string_view endpoint, std::string_view extraPem,
                      std::chrono::milliseconds timeout, const Request& req) {
  ov::Result<std::string> base = NormalizeEndpoint(endpoint);
  if (!base) return Fail(base.error());
  if (req.code.empty()) return Fail("缺少安装码");
  std::string pin;
  ov::Result<std::optional<json::Value>> data =
      call(ctx, *base, extraPem, timeout, "/api/agent/enroll", "ov-agent/" + req.agentVersion, ToJSON(req), &pin);
  if (!data) return Fail(data.error());
  if (!*data) return FailWrap("接入响应解析失败：", Error("unexpected end of JSON input", ErrKind::Invalid));
  Result out;
  if (ov::Result<void> r = json::Decode(**data, out); !r) return FailWrap("接入响应解析失败：", r.error());
  // Both the device id and the certificate are required; the other fields may be empty.
  if (out.agentUid.empty() || out.cert.empty()) return Fail("接入响应缺少设备号或证书");
  if (out.wsUrl.empty()) {
    std::string ws = *base;
    if (std::size_t at = ws.find("https://"); at != std::string::npos) ws.replace(at, 8, "wss://");
    out.wsUrl = ws + "/ws/agent";
  }
  out.serverPin = pin;
  // When a CA is returned, cert becomes a PEM chain of the trimmed certificate and the trimmed CA,
  // each followed by a newline.
  if (!out.ca.empty()) out.cert = gotext::TrimSpace(out.cert) + "\n" + gotext::TrimSpace(out.ca) + "\n";
  return out;
}

}  // namespace ov::enroll
