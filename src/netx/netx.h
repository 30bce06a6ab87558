// The HTTPS client of the agent: one POST over a fresh direct TLS 1.3 connection, with deadlines for
// each step, chain or pin checks of the server, and Go-style error texts that the network hints read.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ossl.h"

namespace ov::netx {

// Limits of one call. connect covers the name lookup and the TCP connect; request covers the whole
// exchange, body included; keepAlive is the TCP keep-alive idle time and interval.
struct Timeouts {
  std::chrono::milliseconds connect{8000}, handshake{10000}, request{25000}, keepAlive{30000};
};

struct TlsOptions {
  // Chain verification against these roots (X509_STORE built by the caller); null = no chain check.
  std::shared_ptr<X509_STORE> roots;
  bool verifyHostname = true;  // with roots: check the certificate names the host
  // Pin check: when set, the leaf's SPKI SHA-256 hex (compared without regard to case) must equal it;
  // otherwise the handshake fails with pinMismatchText (kind Certificate).
  std::string expectedPin;
  std::string pinMismatchText = "中心证书公钥与首次接入时不一致，已中止连接（可能被中间人劫持）";
  // Client credential: certificate chain (own certificate first) and key; empty = none.
  std::vector<std::shared_ptr<X509>> clientChain;
  ov::ossl::Key clientKey;
};

struct Response {
  int status = 0;
  std::string body;  // at most bodyLimit bytes
  // Set when the answer arrived but reading its body failed (what was read is in body).
  std::optional<ov::Error> bodyError;
};

struct PostResult {
  Response response;
  std::string serverPin;  // lower-case hex SHA-256 of the leaf's SubjectPublicKeyInfo
};

// POST body to url (https only) with the headers; TLS 1.3 only; direct connection; HTTP/1.1; reads at
// most bodyLimit bytes of the body (a longer body is cut). The context's stop token and deadline end
// the call too. Errors: kinds Refused / Timeout / NameResolution / Certificate / Cancelled with
// Go-style chained texts such as
// `Post "https://127.0.0.1:8443/api/agent/verify-code": dial tcp 127.0.0.1:8443: connect: connection refused`
// and "中心未提供证书" when the server presented no certificate.
ov::Result<PostResult> Post(const ov::Context& ctx, std::string_view url,
                            const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                            const TlsOptions& tls, const Timeouts& t, std::size_t bodyLimit);

// Lower-case hex SHA-256 of a certificate's DER SubjectPublicKeyInfo (the pin form).
ov::Result<std::string> SpkiPin(X509* cert);

// The text after the host's ':' when it is not a port from 1 to 65535 in decimal digits ("" for an
// empty one); nullopt when the URL has no port or a valid one. URL parsers end a port at the first
// character that is not a digit and take the rest up to the next "/" as a path, which no URL with a
// host can have: that rest counts as part of the port here.
std::optional<std::string> InvalidPort(std::string_view url);

}  // namespace ov::netx
