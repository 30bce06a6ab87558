// A small HTTP/1.1 server for client tests (downloads, the center's HTTPS API): plain POSIX sockets on
// 127.0.0.1 (port 0), optionally TLS through an OpenSSL context the test made (testutil/tls.h makes
// one). Every connection runs on its own thread; the server reads the request head and a body of
// Content-Length bytes, records the request, and the test's handler writes the raw reply, so it can
// send anything: a whole answer (Reply), a short body, a slow one, a chunked one, a redirect, or
// nothing at all. A silent server accepts connections and never says a word.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ov::testutil {

struct HttpRequest {
  std::string method, target;                  // target as sent: "/x?y", or absolute-form through a proxy
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // Content-Length bytes
  std::string sni;                             // the server name the client sent (TLS), empty without one
  std::string clientCn;                        // CN of the client's certificate (TLS), empty without one
};

class HttpServer {
 public:
  // One accepted connection as the handler sees it.
  class Conn {
   public:
    const HttpRequest& Request() const { return req_; }
    // Writes all of data; false once the client has gone.
    bool Write(std::string_view data) {
      while (!data.empty()) {
        const ssize_t n = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                          : ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
      }
      return true;
    }
    // A whole answer with the status, Content-Length and "Connection: close".
    bool Reply(int status, std::string_view body, std::string_view contentType = "application/json") {
      return Write("HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Type: " + std::string(contentType) +
                   "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n") &&
             Write(body);
    }
    // Blocks until the client closes the connection (or the server stops).
    void WaitUntilClientLeaves() {
      char buf[4096];
      while (WaitReadable()) {
        const ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::read(fd_, buf, sizeof buf);
        if (n <= 0) return;
      }
    }

   private:
    friend class HttpServer;
    // Waits until there is something to read; false once the server is stopping.
    bool WaitReadable() const {
      if (ssl_ != nullptr && SSL_has_pending(ssl_) == 1) return true;
      for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        return fds[1].revents == 0;
      }
    }
    ssize_t ReadSome(char* buf, std::size_t n) {
      if (!WaitReadable()) return -1;
      return ssl_ != nullptr ? SSL_read(ssl_, buf, static_cast<int>(n)) : ::read(fd_, buf, n);
    }

    int fd_ = -1;
    int stopFd_ = -1;
    SSL* ssl_ = nullptr;
    HttpRequest req_;
  };
  using Handler = std::function<void(Conn&)>;

  // tls: a server context with certificate and key set; null for plain HTTP.
  explicit HttpServer(Handler handler, std::shared_ptr<SSL_CTX> tls = nullptr)
      : handler_(std::move(handler)), tls_(std::move(tls)) {
    Listen();
  }
  // A server that accepts connections and never says a word (what a client sends is read and dropped).
  struct Silent {};
  explicit HttpServer(Silent) : silent_(true) { Listen(); }

  ~HttpServer() {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
    acceptor_.join();
    for (std::thread& t : conns_) t.join();
    ::close(listenFd_);
    ::close(stopFd_);
  }
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" + path (https with TLS).
  std::string Url(std::string_view path = "/", std::string_view host = "127.0.0.1") const {
    return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_) +
           std::string(path);
  }
  // The requests read so far, in the order they arrived.
  std::vector<HttpRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Connections accepted so far.
  int Accepted() const { return accepted_.load(); }

 private:
  void Listen() {
    std::signal(SIGPIPE, SIG_IGN);  // SSL_write to a client that left must not end the test process
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 16) != 0) {
      throw std::runtime_error("test HTTP server: cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
    acceptor_ = std::thread([this] { Accept(); });
  }

  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++accepted_;
      conns_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    timeval tv{10, 0};  // a client that stalls the request does not hold the test for ever
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    Conn conn;
    conn.fd_ = fd;
    conn.stopFd_ = stopFd_;
    if (silent_) {
      conn.WaitUntilClientLeaves();  // what the client sends is read and ignored
      ::close(fd);
      return;
    }
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    if (tls_) {
      ssl.reset(SSL_new(tls_.get()));
      SSL_set_fd(ssl.get(), fd);
      if (!conn.WaitReadable() || SSL_accept(ssl.get()) != 1) {
        // Let the client read the alert: closing with its bytes unread would reset the connection.
        ::shutdown(fd, SHUT_WR);
        conn.WaitUntilClientLeaves();
        ERR_clear_error();
        ::close(fd);
        return;
      }
      conn.ssl_ = ssl.get();
      if (const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) conn.req_.sni = sni;
      if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        conn.req_.clientCn = cn;
      }
    }
    if (ReadRequest(conn)) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(conn.req_);
      }
      handler_(conn);
      if (ssl) SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
    ::close(fd);
  }

  static bool ReadRequest(Conn& conn) {
    std::string data;
    char buf[4096];
    std::size_t end;
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = conn.ReadSome(buf, sizeof buf);
      if (n <= 0) return false;
      data.append(buf, static_cast<std::size_t>(n));
    }
    std::string_view head(data.data(), end);
    std::size_t lineEnd = head.find("\r\n");
    std::string_view first = head.substr(0, lineEnd);
    const std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    conn.req_.method = std::string(first.substr(0, sp1));
    conn.req_.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
    while (lineEnd != std::string_view::npos) {
      head.remove_prefix(lineEnd + 2);
      lineEnd = head.find("\r\n");
      std::string_view line = head.substr(0, lineEnd);
      const std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string name(line.substr(0, colon));
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      conn.req_.headers[name] = std::string(value);
    }
    auto length = conn.req_.headers.find("content-length");
    const std::size_t want = length == conn.req_.headers.end() ? 0 : std::strtoul(length->second.c_str(), nullptr, 10);
    conn.req_.body = data.substr(end + 4);
    while (conn.req_.body.size() < want) {
      const ssize_t n = conn.ReadSome(buf, sizeof buf);
      if (n <= 0) return false;
      conn.req_.body.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  Handler handler_;
  std::shared_ptr<SSL_CTX> tls_;
  bool silent_ = false;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only, joined after it
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

}  // namespace ov::testutil
