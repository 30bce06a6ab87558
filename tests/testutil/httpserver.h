// A small HTTP/1.1 server for client tests: plain POSIX sockets on 127.0.0.1 (port 0), optionally TLS
// through an OpenSSL context the test made. Every connection runs on its own thread; the test's handler
// reads the request and writes the raw reply, so it can send anything: a short body, a slow one, a
// chunked one, a redirect, or nothing at all.
#pragma once

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdint>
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
    // Blocks until the client closes the connection (or the server stops).
    void WaitUntilClientLeaves() {
      char buf[4096];
      for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const ssize_t n = ssl_ != nullptr ? SSL_read(ssl_, buf, sizeof buf) : ::read(fd_, buf, sizeof buf);
        if (n <= 0) return;
      }
    }

   private:
    friend class HttpServer;
    int fd_ = -1;
    int stopFd_ = -1;
    SSL* ssl_ = nullptr;
    HttpRequest req_;
  };
  using Handler = std::function<void(Conn&)>;

  // tls: a server context with certificate and key set; null for plain HTTP.
  explicit HttpServer(Handler handler, std::shared_ptr<SSL_CTX> tls = nullptr)
      : handler_(std::move(handler)), tls_(std::move(tls)) {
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
  std::vector<HttpRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Accept() {
    for (;;) {
      pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents != 0) return;
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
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
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(nullptr, SSL_free);
    if (tls_) {
      ssl.reset(SSL_new(tls_.get()));
      SSL_set_fd(ssl.get(), fd);
      conn.ssl_ = ssl.get();
    }
    if ((!ssl || SSL_accept(ssl.get()) == 1) && ReadRequest(conn)) {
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
      const ssize_t n = conn.ssl_ != nullptr ? SSL_read(conn.ssl_, buf, sizeof buf) : ::read(conn.fd_, buf, sizeof buf);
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
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      conn.req_.headers[name] = std::string(value);
    }
    return true;
  }

  Handler handler_;
  std::shared_ptr<SSL_CTX> tls_;
  int listenFd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> conns_;  // touched by the acceptor only, joined after it
  mutable std::mutex mu_;
  std::vector<HttpRequest> requests_;
};

}  // namespace ov::testutil
