// OpenSSL side of the HTTPS client, kept apart from the Asio translation unit: context and connection
// set-up, the pin, and the Go-style texts of TLS failures.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "netx/netx.h"

namespace ov::netx::detail {

// TLS 1.3 only, the roots (when given) and the client credential (when given).
Result<void> ConfigureClientContext(SSL_CTX* ctx, const TlsOptions& tls);
// SNI for DNS names only; with roots and verifyHostname, the certificate must name host (an IP
// literal is matched against the IP addresses of the certificate).
Result<void> ConfigureConnection(SSL* ssl, std::string_view host, bool isIp, const TlsOptions& tls);

// "tls: failed to verify certificate: x509: ..." for a chain or name check that failed.
std::string VerifyFailureText(long verifyResult, X509* leaf, std::string_view host, bool isIp);
// The text of a failed handshake from the OpenSSL error code ("remote error: tls: ...", "tls: ...").
std::string HandshakeFailureText(unsigned long code);

}  // namespace ov::netx::detail
