// Certificate renewal: automatic before a connection attempt when 30 days or fewer remain (at most once
// an hour), and forced by the task agent.renew. Renewals run one at a time, from the identity copy to
// the installation of the new identity, so the identity installed last is the one on disk.
#include <openssl/err.h>

#include "base/buildinfo.h"
#include "base/gotext.h"
#include "base/ossl.h"
#include "enroll/enroll.h"
#include "link/internal.h"
#include "logx/logx.h"
#include "neterr/neterr.h"

namespace ov::link {
namespace {

using namespace std::chrono_literals;

// Automatic renewal goes ahead when DaysLeft is 30 or fewer: 30 days left renews, 31 returns
// early.
constexpr std::int64_t kRenewDays = 30;
// Each automatic attempt stamps lastRenewTry_ whether or not it succeeds, so the next automatic
// try waits at least this long; RenewNow sets the stamp too but never checks it.
constexpr auto kRetryAfter = 1h;
// Used only when the new leaf's expiry cannot be read: the record then expires 365 days from now.
constexpr auto kDefaultValidity = std::chrono::hours(24 * 365);

// The members of the renewal answer.
struct RenewData {
  std::string agentUid;
  std::int64_t cafeId = 0;
  std::string cert, ca, wsUrl, endpoint;
};

Result<void> FromJSON(const json::Value& v, RenewData& out) {
  json::ObjectDecoder d(v, "renewData");
  d.Field("agent_uid", out.agentUid)
      .Field("cafe_id", out.cafeId)
      .Field("cert", out.cert)
      .Field("ca", out.ca)
      .Field("ws_url", out.wsUrl)
      .Field("endpoint", out.endpoint);
  return d.Finish();
}

// Trimmed of white space and of trailing "/".
std::string trimEndpoint(std::string_view endpoint) {
  std::string out = gotext::TrimSpace(endpoint);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// Serial and expiry of the leaf; nullopt when no expiry can be read.
std::optional<identity::CertInfo> leafInfo(X509* leaf) {
  // The leaf goes to DER, then to PEM, because identity::ParseCert reads PEM; any failure along
  // the way gives nullopt.
  Result<std::string> der = ossl::CertificateDer(leaf);
  if (!der) return std::nullopt;
  Result<identity::CertInfo> info = identity::ParseCert(ossl::EncodePem("CERTIFICATE", *der));
  if (!info) return std::nullopt;
  return *info;
}

}  // namespace

// The cheap expiry check runs first without locks. The stamp is set under mu_ before waiting on
// renewMu_, so a second caller within the hour returns at once instead of queueing. The identity
// is read again under renewMu_ because a renewal that just finished may have installed a new one.
// A failure is only logged, and the old certificate stays in use.
void Client::maybeRenew(const Context& ctx) {
  {
    const identity::Identity id = Identity();
    if (id.DaysLeft(clock().Now()) > kRenewDays) return;
  }
  {
    std::lock_guard lock(mu_);
    const Clock::SteadyTime now = clock().Steady();
    // With no earlier try the optional is empty and the check passes.
    if (lastRenewTry_ && now - *lastRenewTry_ < kRetryAfter) return;
    lastRenewTry_ = now;
  }
  std::lock_guard renewing(renewMu_);
  const identity::Identity id = Identity();
  const std::int64_t daysLeft = id.DaysLeft(clock().Now());
  logx::Info("证书临近到期，开始自动续期", "days_left", daysLeft, "serial", id.record.serial);
  Result<identity::Identity> renewed = renewIdentity(ctx, id);
  if (!renewed) {
    logx::Warn("自动续期失败，本次继续使用原证书", "err", renewed.error(), "days_left", daysLeft);
    return;
  }
  const std::string serial = renewed->record.serial;
  const std::string expires = timefmt::FormatDate(renewed->record.expiresAt);
  setIdentity(std::move(*renewed));
  logx::Info("证书已自动续期", "serial", serial, "expires", expires);
}

// Renews whatever the days left. Its stamp holds off automatic renewal for the next hour.
Result<json::Object> Client::RenewNow(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    lastRenewTry_ = clock().Steady();
  }
  std::lock_guard renewing(renewMu_);
  const identity::Identity old = Identity();
  logx::Info("收到强制续期任务", "serial", old.record.serial, "days_left", old.DaysLeft(clock().Now()));
  Result<identity::Identity> renewed = renewIdentity(ctx, old);
  if (!renewed) return FailWrap("强制续期失败：", renewed.error());
  const identity::Record rec = renewed->record;
  setIdentity(std::move(*renewed));

  json::Object out;
  out["ok"] = true;
  out["serial"] = rec.serial;
  out["expires"] = timefmt::FormatDate(rec.expiresAt);
  out["endpoint"] = rec.endpoint;
  out["ws_url"] = rec.wsUrl;
  // A changed ws_url or endpoint is only reported in the output map (reconnect, old_endpoint);
  // this method does not close the connection.
  if (rec.wsUrl != old.record.wsUrl || rec.endpoint != old.record.endpoint) {
    out["reconnect"] = true;
    out["old_endpoint"] = old.record.endpoint;
    logx::Info("中心地址已迁移，待回执发出后断开重连", "old", old.record.endpoint, "new", rec.endpoint);
  }
  return out;
}

// The steps run in order: key, endpoint, CSR and pin checks, then the POST, then answer decoding.
// The new chain must pair with the existing key before the record is saved. The record is written
// by UpdateRecord before it is returned, so callers install only an identity that is already on
// disk.
Result<identity::Identity> Client::renewIdentity(const Context& ctx, const identity::Identity& id) {
  if (!id.key) return Fail("设备身份不完整");
  const std::string endpoint = trimEndpoint(id.record.endpoint);
  if (endpoint.empty()) return Fail("身份文件缺少接入地址");
  Result<std::string> csr = identity::MakeCSR(id.key);
  if (!csr) return Fail(csr.error());
  if (id.record.serverPin.empty()) return Fail("设备身份缺少中心公钥指纹，请重新接入");

  netx::TlsOptions tls;
  // The pin is lower-cased to match the dial path; a mismatch aborts with pinMismatchText.
  tls.expectedPin = gotext::ToLowerASCII(id.record.serverPin);
  tls.pinMismatchText = "中心证书公钥与首次接入时不一致，已中止续期";
  tls.clientChain = id.certChain;
  tls.clientKey = id.key;
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"}, {"User-Agent", "ov-agent/" + std::string(build::Version())}};
  json::Object body;
  body["csr"] = *csr;
  Result<netx::PostResult> posted = opts_.post(ctx, endpoint + "/api/agent/renew", headers, json::Write(body), tls,
                                               netx::Timeouts{}, enroll::kBodyLimit);
  if (!posted) return Fail(neterr::Explain(posted.error(), endpoint));
  const netx::Response& resp = posted->response;
  if (resp.bodyError) return FailWrap("读取响应失败：", *resp.bodyError);

  Result<std::optional<json::Value>> data = enroll::ReadEnvelope(resp.status, resp.body);
  if (!data) return Fail(data.error());
  // An envelope without data is reported as a JSON end-of-input error.
  if (!*data) return FailWrap("续期响应解析失败：", Error("unexpected end of JSON input", ErrKind::Invalid));
  RenewData answer;
  if (Result<void> r = json::Decode(**data, answer); !r) return FailWrap("续期响应解析失败：", r.error());
  if (gotext::TrimSpace(answer.cert).empty()) return Fail("续期响应缺少证书");

  // Leaf first, then the CA if one was sent, each trimmed and ended with a newline.
  std::string certPem = gotext::TrimSpace(answer.cert) + "\n";
  if (!answer.ca.empty()) certPem += gotext::TrimSpace(answer.ca) + "\n";
  Result<std::vector<identity::X509Shared>> chain = identity::PairCertificates(certPem, id.key);
  if (!chain) return FailWrap("新证书与私钥不匹配：", chain.error());

  identity::Record rec = id.record;
  rec.certPem = certPem;
  // The chain's first entry is the leaf; when its details can't be read, the serial is cleared.
  if (std::optional<identity::CertInfo> leaf = leafInfo(chain->front().get())) {
    rec.serial = leaf->serial;
    rec.expiresAt = leaf->expiresAt;
  } else {
    rec.serial.clear();
    rec.expiresAt = timefmt::FromSystemUTC(clock().Now() + kDefaultValidity);
  }
  if (!answer.wsUrl.empty()) rec.wsUrl = answer.wsUrl;
  if (std::string ep = trimEndpoint(answer.endpoint); ep.starts_with("https://")) rec.endpoint = ep;
  if (Result<void> r = identity::UpdateRecord(rec); !r) return FailWrap("保存新证书失败：", r.error());

  // The private key and its PEM carry over unchanged; only the certificate chain and the record
  // are new.
  identity::Identity out;
  out.record = std::move(rec);
  out.key = id.key;
  out.certChain = std::move(*chain);
  out.keyPem = id.keyPem;
  return out;
}

}  // namespace ov::link
