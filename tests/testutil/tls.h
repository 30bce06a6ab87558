// Test PKI: a test CA and certificates made in the test, the client's trust store of them, and the TLS
// context of a test server. Also a loopback port that nothing listens on.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/ossl.h"

namespace ov::testutil {

inline void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + ossl::LastErrorText());
}

inline ossl::Key NewEcKey() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  Check(k != nullptr, "EVP_PKEY_Q_keygen");
  return ossl::Key(ossl::PkeyPtr(k));
}

// A certificate and its key.
struct CertKey {
  ossl::Key key;
  std::shared_ptr<X509> cert;
  std::string Pem() const {
    Result<std::string> der = ossl::CertificateDer(cert.get());
    Check(der.has_value(), "CertificateDer");
    return ossl::EncodePem("CERTIFICATE", *der);
  }
  // Lower-case hex SHA-256 of the SubjectPublicKeyInfo.
  std::string Pin() const {
    Result<std::string> der = ossl::PublicKeyInfoDer(key.Get());
    Check(der.has_value(), "PublicKeyInfoDer");
    return ossl::Sha256Hex(*der);
  }
};

inline void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "X509V3_EXT_conf_nid");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for cn signed by issuer (self-signed when issuer is null). sans like
// "IP:127.0.0.1,DNS:localhost"; isCa marks a CA.
inline CertKey MakeCert(const std::string& cn, const CertKey* issuer, bool isCa, const std::string& sans) {
  static std::atomic<long> serial{1000};
  CertKey out{NewEcKey(), nullptr};
  X509* raw = X509_new();
  Check(raw != nullptr, "X509_new");
  out.cert.reset(raw, X509_free);
  X509_set_version(raw, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(raw), serial++);
  X509_gmtime_adj(X509_getm_notBefore(raw), -3600);
  X509_gmtime_adj(X509_getm_notAfter(raw), 86400);
  X509_set_pubkey(raw, out.key.Get());
  X509_NAME* name = X509_get_subject_name(raw);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* issuerCert = issuer != nullptr ? issuer->cert.get() : raw;
  X509_set_issuer_name(raw, X509_get_subject_name(issuerCert));
  if (isCa) {
    AddExt(raw, issuerCert, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(raw, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(raw, issuerCert, NID_basic_constraints, "CA:FALSE");
    AddExt(raw, issuerCert, NID_ext_key_usage, "serverAuth,clientAuth");
  }
  if (!sans.empty()) AddExt(raw, issuerCert, NID_subject_alt_name, sans.c_str());
  const ossl::Key& signer = issuer != nullptr ? issuer->key : out.key;
  Check(X509_sign(raw, signer.Get(), EVP_sha256()) > 0, "X509_sign");
  return out;
}

inline CertKey MakeCa(const std::string& cn) { return MakeCert(cn, nullptr, true, ""); }

// A store holding the given certificates (the roots of a client).
inline std::shared_ptr<X509_STORE> StoreOf(const std::vector<const CertKey*>& certs) {
  std::shared_ptr<X509_STORE> store(X509_STORE_new(), X509_STORE_free);
  for (const CertKey* c : certs) X509_STORE_add_cert(store.get(), c->cert.get());
  return store;
}

struct ServerTlsOptions {
  int maxVersion = TLS1_3_VERSION;
  const CertKey* clientCa = nullptr;  // when set, a client certificate signed by it is required
};

// The context of a test server presenting leaf with ca as its chain.
inline std::shared_ptr<SSL_CTX> ServerTls(const CertKey& leaf, const CertKey& ca, ServerTlsOptions opts = {}) {
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  Check(ctx != nullptr, "SSL_CTX_new");
  SSL_CTX_set_max_proto_version(ctx.get(), opts.maxVersion);
  Check(SSL_CTX_use_certificate(ctx.get(), leaf.cert.get()) == 1, "use_certificate");
  Check(SSL_CTX_add1_chain_cert(ctx.get(), ca.cert.get()) == 1, "add1_chain_cert");
  Check(SSL_CTX_use_PrivateKey(ctx.get(), leaf.key.Get()) == 1, "use_PrivateKey");
  if (opts.clientCa != nullptr) {
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.get()), opts.clientCa->cert.get());
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  }
  return ctx;
}

// A port on 127.0.0.1 that nothing listens on (bound, then closed).
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace ov::testutil
