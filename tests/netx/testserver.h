// Test helpers for HTTPS clients: a test CA and server certificates made in the test, and a small TLS
// server on 127.0.0.1 (port 0) written with plain OpenSSL on a socket in its own thread. It serves one
// connection at a time, reads one HTTP/1.1 request and answers what the test's handler returns.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/gotext.h"
#include "base/ossl.h"

namespace ov::testnet {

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
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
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

struct HttpRequest {
  std::string method, target, body;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string sni;                             // the server name the client sent, empty without one
  std::string clientCn;                        // CN of the client certificate, empty without one
};

struct HttpReply {
  int status = 200;
  std::string body;
  bool silent = false;  // never answer: keep the connection open until the client leaves
};

struct ServerOptions {
  int maxVersion = TLS1_3_VERSION;
  bool speakTls = true;          // false: accept the TCP connection and never say a word
  const CertKey* clientCa = nullptr;  // when set, require a client certificate signed by it
};

class TlsServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  TlsServer(const CertKey& leaf, const CertKey& ca, Handler handler, ServerOptions opts = {})
      : handler_(std::move(handler)), opts_(opts) {
    std::signal(SIGPIPE, SIG_IGN);  // a client that stops reading must not end the test process
    ctx_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    Check(ctx_ != nullptr, "SSL_CTX_new");
    SSL_CTX_set_max_proto_version(ctx_.get(), opts_.maxVersion);
    Check(SSL_CTX_use_certificate(ctx_.get(), leaf.cert.get()) == 1, "use_certificate");
    Check(SSL_CTX_add1_chain_cert(ctx_.get(), ca.cert.get()) == 1, "add1_chain_cert");
    Check(SSL_CTX_use_PrivateKey(ctx_.get(), leaf.key.Get()) == 1, "use_PrivateKey");
    if (opts_.clientCa != nullptr) {
      X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), opts_.clientCa->cert.get());
      SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    Check(listenFd_ >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    Check(::listen(listenFd_, 8) == 0, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TlsServer() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    thread_.join();
    ::close(listenFd_);
    ::close(stopFd_);
  }
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  int Port() const { return port_; }
  std::string Endpoint() const { return "https://127.0.0.1:" + std::to_string(port_); }
  std::vector<HttpRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  // Waits until fd is readable; false when the server is stopping.
  bool WaitReadable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }

  void DrainUntilClosed(int fd) {
    while (WaitReadable(fd) && ::read(fd, buf_, sizeof buf_) > 0) {
    }
  }

  void Serve() {
    while (WaitReadable(listenFd_)) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      if (opts_.speakTls) {
        ServeTls(fd);
      } else {
        DrainUntilClosed(fd);  // read and ignore until the client gives up (or the server stops)
      }
      ::close(fd);
    }
  }

  void ServeTls(int fd) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
      ossl::LastErrorText();
      return;
    }
    HttpRequest req;
    if (!ReadRequest(ssl.get(), req)) return;
    if (const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) req.sni = sni;
    if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      req.clientCn = cn;
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    HttpReply reply = handler_(req);
    if (reply.silent) {
      while (WaitReadable(fd) && SSL_read(ssl.get(), buf_, sizeof buf_) > 0) {
      }
      ossl::LastErrorText();
      return;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " Status\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(reply.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      reply.body;
    std::size_t done = 0;
    while (done < out.size()) {
      int n = SSL_write(ssl.get(), out.data() + done, static_cast<int>(std::min<std::size_t>(out.size() - done, 16384)));
      if (n <= 0) break;  // the client stopped reading
      done += static_cast<std::size_t>(n);
    }
    SSL_shutdown(ssl.get());
    ossl::LastErrorText();
  }

  static bool ReadRequest(SSL* ssl, HttpRequest& req) {
    std::string data;
    char buf[4096];
    std::size_t headerEnd;
    while ((headerEnd = data.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::string head = data.substr(0, headerEnd);
    std::size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    req.method = first.substr(0, sp1);
    req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        req.headers[gotext::ToLowerASCII(line.substr(0, colon))] = gotext::TrimSpace(line.substr(colon + 1));
      }
      pos = e + 2;
    }
    std::size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    req.body = data.substr(headerEnd + 4);
    while (req.body.size() < length) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return false;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  Handler handler_;
  ServerOptions opts_;
  std::shared_ptr<SSL_CTX> ctx_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
  char buf_[4096];
  std::thread thread_;
};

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

}  // namespace ov::testnet
