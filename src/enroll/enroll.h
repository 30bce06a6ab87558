// The HTTPS client of the center's enrollment API: the read-only check of an install code, the
// enrollment itself (which also records the pin of the center's public key), and the trust roots of
// that first contact.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/timefmt.h"

namespace ov::enroll {

// The payload of the pre-check.
struct CodeInfo {
  std::int64_t cafeId = 0;
  std::string cafeName, cafeAddress, serverType, serverTypeLabel, note;
  ov::timefmt::Time expiresAt;
  bool blocked = false;
  std::string blockedReason;
};

// The request body of the enrollment.
struct Request {
  std::string code, kind = "server", csr, fingerprint, hostname, os, agentVersion;
  std::map<std::string, std::string> probe;  // left out of the JSON when empty
};

// The payload of the enrollment, plus the pin recorded in its TLS handshake.
struct Result {
  std::string agentUid;
  std::int64_t cafeId = 0;
  std::string serverType, cert, ca, wsUrl;
  ov::json::Value policy;
  std::string cafeName, serverTypeLabel, certSerial;
  ov::timefmt::Time certExpiresAt;
  std::string serverPin;
};

ov::Result<void> FromJSON(const ov::json::Value& v, CodeInfo& out);
ov::Result<void> FromJSON(const ov::json::Value& v, Result& out);
// The request as JSON: code, kind, csr, fingerprint, hostname, os, agent_version, probe (when not empty).
ov::json::Object ToJSON(const Request& req);

// The system roots (an empty set when they cannot be read), the built-in root and every certificate of
// the extra PEM file (none when the path is empty).
ov::Result<std::shared_ptr<X509_STORE>> RootPool(std::string_view extraPemPath);

// The pre-check of an install code; it does not use the code up. timeout ≤ 0 means 25 s.
ov::Result<CodeInfo> Verify(const ov::Context& ctx, std::string_view endpoint, std::string_view extraPem,
                            std::chrono::milliseconds timeout, std::string_view code);
// The enrollment. timeout ≤ 0 means 25 s.
ov::Result<Result> Do(const ov::Context& ctx, std::string_view endpoint, std::string_view extraPem,
                      std::chrono::milliseconds timeout, const Request& req);

// The center's refusal: an error of kind Rejected whose text is msg ("HTTP <status>" when msg is
// empty) and whose SysCode() is the HTTP status.
ov::Error RejectedError(int status, std::string_view msg);
// True when e is, or wraps, a refusal; *status then receives the HTTP status.
bool IsRejected(const ov::Error& e, int* status = nullptr);

// The endpoint as "https://host[:port]" (scheme added when missing; path, query, fragment and trailing
// "/" removed), or the operator's error. A port must be 1 to 65535 in decimal digits; any other text
// after the host's ":" (none included) fails like a URL that does not parse.
ov::Result<std::string> NormalizeEndpoint(std::string_view endpoint);

// The largest body read of an answer (256 KiB); a longer one is cut.
inline constexpr std::size_t kBodyLimit = 262144;
// The envelope {code, message, data} of an answer: its data when code is 0 (whatever the status;
// nullopt when the member is absent, which no payload decodes from), a RejectedError otherwise,
// "中心返回格式异常（HTTP %d）" when it does not decode.
ov::Result<std::optional<ov::json::Value>> ReadEnvelope(int httpStatus, std::string_view body);

}  // namespace ov::enroll
