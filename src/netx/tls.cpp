/*
 * Holds the OpenSSL work of the HTTPS client. The context gets TLS 1.3, the roots and the client
 * credential once, and each connection then gets its server name and host check. After a
 * handshake, the leaf's public key is hashed into the pin. When the handshake or the chain check
 * fails, the OpenSSL verify result or error code becomes a text in the form of Go's crypto/tls and
 * crypto/x509 errors, reading the leaf's subject alternative names for a name mismatch.
 */
#include "netx/tls.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "base/ossl.h"

namespace ov::netx {

Result<std::string> SpkiPin(X509* cert) {
  if (cert == nullptr) return Fail("中心未提供证书", ErrKind::Certificate);
  // X509_get0_pubkey borrows the key from the certificate, so nothing is freed here; the pin is
  // the SHA-256 of the key's DER encoding.
  Result<std::string> der = ossl::PublicKeyInfoDer(X509_get0_pubkey(cert));
  if (!der) return Fail(der.error());
  return ossl::Sha256Hex(*der);
}

namespace detail {
namespace {

struct SanLists {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
};

std::string ipText(const ASN1_OCTET_STRING* ip) {
  char buf[64] = {};
  const unsigned char* p = ASN1_STRING_get0_data(ip);
  int len = ASN1_STRING_length(ip);
  if (len == 4) {
    snprintf(buf, sizeof buf, "%u.%u.%u.%u", p[0], p[1], p[2], p[3]);
    return buf;
  }
  if (len == 16) {
    // Go prints IPv6 addresses in their compressed form; the full form is close enough for a message.
    std::string out;
    for (int i = 0; i < 16; i += 2) {
      if (i > 0) out += ':';
      snprintf(buf, sizeof buf, "%x", (p[i] << 8) | p[i + 1]);
      out += buf;
    }
    return out;
  }
  return "?";
}

SanLists sansOf(X509* leaf) {
  SanLists out;
  // Null when the leaf has no SAN extension, which leaves both lists empty; name types other than
  // DNS and IP are skipped.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      const ASN1_STRING* s = n->d.dNSName;
      // The DNS name is copied by its length before GENERAL_NAMES_free below releases the entries.
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (n->type == GEN_IPADD) {
      out.ips.push_back(ipText(n->d.iPAddress));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

bool hasCommonName(X509* leaf) {
  return X509_NAME_get_index_by_NID(X509_get_subject_name(leaf), NID_commonName, -1) >= 0;
}

// crypto/x509's HostnameError texts.
std::string hostnameText(X509* leaf, std::string_view host, bool isIp) {
  std::string h(host);
  if (leaf == nullptr) return "certificate is not valid for " + h;
  SanLists sans = sansOf(leaf);
  // An IP literal is matched only against IP SANs and a name only against DNS SANs, so a leaf with
  // just DNS names fails every IP host with the "doesn't contain any IP SANs" text.
  if (isIp) {
    if (sans.ips.empty()) return "cannot validate certificate for " + h + " because it doesn't contain any IP SANs";
    return "certificate is valid for " + gotext::Join(sans.ips, ", ") + ", not " + h;
  }
  if (sans.dns.empty()) {
    if (hasCommonName(leaf)) return "certificate relies on legacy Common Name field, use SANs instead";
    return "certificate is not valid for any names, but wanted to match " + h;
  }
  // With SANs a.example and b.example and host c.example the text is "certificate is valid for
  // a.example, b.example, not c.example".
  return "certificate is valid for " + gotext::Join(sans.dns, ", ") + ", not " + h;
}

}  // namespace

Result<void> ConfigureClientContext(SSL_CTX* ctx, const TlsOptions& tls) {
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1) {
    return Fail(ossl::LastError("tls: SSL_CTX_set_min_proto_version"));
  }
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // set1 takes its own reference: the caller's store outlives nothing here.
  if (tls.roots) SSL_CTX_set1_cert_store(ctx, tls.roots.get());
  if (!tls.clientChain.empty()) {
    // A chain without a key fails before OpenSSL is touched, with kind Certificate.
    if (!tls.clientKey) return Fail("tls: client certificate without a private key", ErrKind::Certificate);
    if (SSL_CTX_use_certificate(ctx, tls.clientChain.front().get()) != 1) {
      return Fail(ossl::LastError("tls: client certificate"));
    }
    // The first certificate is the client's own; the rest are sent as its chain, each added with
    // its own reference.
    for (std::size_t i = 1; i < tls.clientChain.size(); ++i) {
      if (SSL_CTX_add1_chain_cert(ctx, tls.clientChain[i].get()) != 1) {
        return Fail(ossl::LastError("tls: client certificate chain"));
      }
    }
    if (SSL_CTX_use_PrivateKey(ctx, tls.clientKey.Get()) != 1 || SSL_CTX_check_private_key(ctx) != 1) {
      // The OpenSSL error text is read and dropped; the caller gets one fixed text whether the key
      // failed to load or does not match.
      ossl::LastErrorText();
      return Fail("tls: private key does not match public key", ErrKind::Certificate);
    }
  }
  return {};
}

Result<void> ConfigureConnection(SSL* ssl, std::string_view host, bool isIp, const TlsOptions& tls) {
  std::string h(host);
  // IP literals get no server name; only DNS names are sent as SNI.
  if (!isIp && SSL_set_tlsext_host_name(ssl, h.c_str()) != 1) {
    return Fail(ossl::LastError("tls: server name"));
  }
  if (tls.roots && tls.verifyHostname) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // Partial wildcards such as w*.example never match, and the subject Common Name is never used
    // as a fallback, which is the case hostnameText reports as legacy.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    int ok = isIp ? X509_VERIFY_PARAM_set1_ip_asc(param, h.c_str())
                  : X509_VERIFY_PARAM_set1_host(param, h.c_str(), h.size());
    if (ok != 1) return Fail(ossl::LastError("tls: host check"));
  }
  return {};
}

std::string VerifyFailureText(long verifyResult, X509* leaf, std::string_view host, bool isIp) {
  std::string detail;
  switch (verifyResult) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      detail = "certificate signed by unknown authority";
      break;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      detail = "certificate has expired or is not yet valid";
      break;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      detail = hostnameText(leaf, host, isIp);
      break;
    default:
      detail = X509_verify_cert_error_string(verifyResult);
      break;
  }
  return "tls: failed to verify certificate: x509: " + detail;
}

std::string HandshakeFailureText(unsigned long code) {
  int reason = ERR_GET_REASON(code);
  switch (reason) {
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      return "remote error: tls: protocol version not supported";
    case SSL_R_UNSUPPORTED_PROTOCOL:
      return "tls: server selected unsupported protocol version";
    case SSL_R_WRONG_VERSION_NUMBER:
    // Both reasons arise when the server's first bytes are not a TLS record, as when it answers in
    // plain HTTP.
    case SSL_R_PACKET_LENGTH_TOO_LONG:
      return "tls: first record does not look like a TLS handshake";
    case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      return "remote error: tls: handshake failure";
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
      return "remote error: tls: bad certificate";
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
      return "remote error: tls: unknown certificate authority";
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return "remote error: tls: certificate required";
    default:
      break;
  }
  // Other reasons take OpenSSL's reason string; a code with none falls back to "tls: handshake
  // failure".
  const char* text = ERR_reason_error_string(code);
  return std::string("tls: ") + (text != nullptr ? text : "handshake failure");
}

}  // namespace detail
}  // namespace ov::netx
