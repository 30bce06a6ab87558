// Test helpers for the WebSocket client: a WSS server on 127.0.0.1 (port 0) written with plain OpenSSL
// and a hand-made frame codec, so the client's bytes are checked by code that is not the client's own
// library; and an HTTP CONNECT proxy that records what it was asked and pipes the bytes. Each serves one
// connection at a time on its own thread; the test's script runs on the server thread.
#pragma once

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/gotext.h"
#include "testutil/tls.h"

namespace ov::testnet {

// A listening socket on 127.0.0.1 with a stop signal for the thread that serves it.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    testutil::Check(fd_ >= 0, "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    testutil::Check(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "bind");
    testutil::Check(::listen(fd_, 8) == 0, "listen");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    stopFd_ = ::eventfd(0, EFD_CLOEXEC);
  }
  ~Listener() {
    ::close(fd_);
    ::close(stopFd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Port() const { return port_; }
  void Stop() {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(stopFd_, &one, sizeof one);
  }
  // Waits until fd is readable; false once the server is stopping.
  bool WaitReadable(int fd) const {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
    }
    return (fds[1].revents & POLLIN) == 0;
  }
  // Blocks until the server stops.
  void WaitStop() const {
    pollfd fd{stopFd_, POLLIN, 0};
    while (::poll(&fd, 1, -1) < 0) {
    }
  }
  // The next connection; -1 once the server is stopping.
  int Accept() const {
    while (WaitReadable(fd_)) {
      int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      timeval tv{10, 0};  // a backstop: a test that goes wrong ends instead of hanging
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      return fd;
    }
    return -1;
  }
  int StopFd() const { return stopFd_; }

 private:
  int fd_ = -1;
  int stopFd_ = -1;
  int port_ = 0;
};

// What the server saw of one connection.
struct WsSeen {
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string sni, clientCn;
  bool tlsDone = false;
  std::size_t bytesAfterTls = 0;  // everything the client sent after the TLS handshake
};

struct WsFrameMessage {
  int opcode = 0;  // 1 text, 2 binary, 8 close (payload: code and reason)
  std::string data;
  std::size_t frames = 0, largestFrame = 0;
  int CloseCode() const {
    return data.size() >= 2 ? (static_cast<unsigned char>(data[0]) << 8) | static_cast<unsigned char>(data[1]) : 0;
  }
  std::string CloseReason() const { return data.size() > 2 ? data.substr(2) : ""; }
};

// The server side of one upgraded connection, for the test's script.
class WsPeer {
 public:
  WsPeer(SSL* ssl, int fd, const Listener& listener, WsSeen& seen)
      : ssl_(ssl), fd_(fd), listener_(listener), seen_(seen) {}

  // The next whole message (fragments joined); pings are answered; nullopt when the client left. A
  // pong or close frame that comes between the fragments of a message (as the protocol allows) is
  // returned first; the message goes on with the next call.
  std::optional<WsFrameMessage> ReadMessage() {
    WsFrameMessage& msg = partial_;
    while (true) {
      std::string head;
      if (!ReadExact(2, head)) return std::nullopt;
      auto b0 = static_cast<unsigned char>(head[0]), b1 = static_cast<unsigned char>(head[1]);
      std::uint64_t len = b1 & 0x7f;
      std::string ext;
      if (len == 126 || len == 127) {
        if (!ReadExact(len == 126 ? 2 : 8, ext)) return std::nullopt;
        len = 0;
        for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
      }
      std::string mask, payload;
      if ((b1 & 0x80) != 0 && !ReadExact(4, mask)) return std::nullopt;
      if (!ReadExact(static_cast<std::size_t>(len), payload)) return std::nullopt;
      for (std::size_t i = 0; i < payload.size() && !mask.empty(); ++i) payload[i] ^= mask[i % 4];
      int opcode = b0 & 0x0f;
      if (opcode == 9) {
        WriteFrame(10, payload);
        continue;
      }
      if (opcode >= 8) {
        WsFrameMessage control;
        control.opcode = opcode;
        control.data = std::move(payload);
        control.frames = 1;
        control.largestFrame = control.data.size();
        return control;
      }
      if (opcode != 0) msg.opcode = opcode;
      msg.data += payload;
      ++msg.frames;
      msg.largestFrame = std::max(msg.largestFrame, payload.size());
      if ((b0 & 0x80) != 0) return std::exchange(msg, WsFrameMessage{});
    }
  }

  bool WriteFrame(int opcode, std::string_view payload) {
    // A large payload is written from where it lies, not copied behind its header first.
    if (payload.size() > kWriteChunk) return WriteAll(FrameHeader(opcode, payload.size())) && WriteAll(payload);
    return WriteAll(FrameHeader(opcode, payload.size()) + std::string(payload));
  }
  // The header of a frame that declares length bytes of payload, and none of the payload.
  bool WriteFrameHeader(int opcode, std::uint64_t length) { return WriteAll(FrameHeader(opcode, length)); }
  bool WriteText(std::string_view text) { return WriteFrame(1, text); }
  bool WriteClose(int code, std::string_view reason) {
    std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
    payload += reason;
    return WriteFrame(8, payload);
  }

  // Reads and drops everything until the client leaves or the server stops.
  void DrainUntilClosed() {
    begin_ = end_ = 0;
    std::vector<char> buf(kReadChunk);
    while ((SSL_has_pending(ssl_) == 1 || listener_.WaitReadable(fd_)) &&
           SSL_read(ssl_, buf.data(), static_cast<int>(buf.size())) > 0) {
    }
    ossl::LastErrorText();
  }
  // Never reads again: waits for the server to stop.
  void StopReading() { listener_.WaitStop(); }

 private:
  // An unmasked final frame's header with the shortest length form.
  static std::string FrameHeader(int opcode, std::uint64_t length) {
    std::string out(1, static_cast<char>(0x80 | opcode));
    if (length < 126) {
      out += static_cast<char>(length);
    } else if (length <= 0xffff) {
      out += static_cast<char>(126);
      out += static_cast<char>(length >> 8);
      out += static_cast<char>(length & 0xff);
    } else {
      out += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((length >> shift) & 0xff);
    }
    return out;
  }

  // Reads in large chunks into in_ and hands out n bytes of it.
  static constexpr std::size_t kReadChunk = 64 * 1024;
  static constexpr std::size_t kWriteChunk = 64 * 1024;  // bytes per SSL_write

  bool ReadExact(std::size_t n, std::string& out) {
    while (end_ - begin_ < n) {
      if (begin_ > 0) {
        std::memmove(in_.data(), in_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (in_.size() < std::max(n, kReadChunk)) in_.resize(std::max(n, kReadChunk));
      if (SSL_has_pending(ssl_) == 0 && !listener_.WaitReadable(fd_)) return false;
      const int room = static_cast<int>(std::min<std::size_t>(in_.size() - end_, 1 << 30));
      const int got = SSL_read(ssl_, in_.data() + end_, room);
      if (got <= 0) {
        ossl::LastErrorText();
        return false;
      }
      end_ += static_cast<std::size_t>(got);
      seen_.bytesAfterTls += static_cast<std::size_t>(got);
    }
    out.assign(in_.data() + begin_, n);
    begin_ += n;
    return true;
  }

  bool WriteAll(std::string_view data) {
    std::size_t done = 0;
    while (done < data.size()) {
      int n = SSL_write(ssl_, data.data() + done, static_cast<int>(std::min(data.size() - done, kWriteChunk)));
      if (n <= 0) {
        ossl::LastErrorText();
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  SSL* ssl_;
  int fd_;
  const Listener& listener_;
  WsSeen& seen_;
  WsFrameMessage partial_;  // the fragments of a message read so far
  std::vector<char> in_;    // in_[begin_, end_): read and not yet handed out
  std::size_t begin_ = 0, end_ = 0;
};

struct WsServerOptions {
  int upgradeStatus = 101;  // anything else: answered with that status and closed
  // Header lines ("Name: value\r\n" each) added to the 101 answer of the n-th connection (from 1).
  std::function<std::string(int connection)> answerHeaders;
};

// A WSS server that requires a client certificate signed by clientCa, upgrades and runs the script.
class WsServer {
 public:
  using Script = std::function<void(WsPeer&)>;

  WsServer(const testutil::CertKey& leaf, const testutil::CertKey& ca, const testutil::CertKey& clientCa, Script script,
           WsServerOptions opts = {})
      : script_(std::move(script)), opts_(opts) {
    std::signal(SIGPIPE, SIG_IGN);
    ctx_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    testutil::Check(ctx_ != nullptr, "SSL_CTX_new");
    testutil::Check(SSL_CTX_use_certificate(ctx_.get(), leaf.cert.get()) == 1, "use_certificate");
    testutil::Check(SSL_CTX_add1_chain_cert(ctx_.get(), ca.cert.get()) == 1, "add1_chain_cert");
    testutil::Check(SSL_CTX_use_PrivateKey(ctx_.get(), leaf.key.Get()) == 1, "use_PrivateKey");
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_.get()), clientCa.cert.get());
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_read_ahead(ctx_.get(), 1);  // fewer, larger socket reads
    thread_ = std::thread([this] { Serve(); });
  }
  ~WsServer() { Stop(); }
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  // Ends the connection in progress and the server thread; what the script wrote is then safe to read.
  void Stop() {
    listener_.Stop();
    if (thread_.joinable()) thread_.join();
  }
  int Port() const { return listener_.Port(); }
  int Accepted() const { return accepted_.load(); }
  std::vector<WsSeen> Seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void Serve() {
    int fd;
    while ((fd = listener_.Accept()) >= 0) {
      ++accepted_;
      WsSeen seen;
      ServeOne(fd, seen);
      ::close(fd);
      std::lock_guard lock(mu_);
      seen_.push_back(std::move(seen));
    }
  }

  void ServeOne(int fd, WsSeen& seen) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_accept(ssl.get()) != 1) {
      ossl::LastErrorText();
      // Let the client read the alert: closing with its bytes unread would reset the connection.
      ::shutdown(fd, SHUT_WR);
      char buf[4096];
      while (listener_.WaitReadable(fd) && ::read(fd, buf, sizeof buf) > 0) {
      }
      return;
    }
    seen.tlsDone = true;
    if (const char* sni = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name)) seen.sni = sni;
    if (X509* peer = SSL_get0_peer_certificate(ssl.get())) {
      char cn[256] = {};
      X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
      seen.clientCn = cn;
    }
    if (!ReadRequestHead(ssl.get(), fd, seen)) return;
    WsPeer peer(ssl.get(), fd, listener_, seen);
    if (opts_.upgradeStatus != 101) {
      std::string answer = "HTTP/1.1 " + std::to_string(opts_.upgradeStatus) +
                           " Refused\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl.get());
      ossl::LastErrorText();
      return;
    }
    std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        AcceptKey(seen.headers["sec-websocket-key"]) + "\r\n";
    if (opts_.answerHeaders) answer += opts_.answerHeaders(accepted_.load());
    answer += "\r\n";
    SSL_write(ssl.get(), answer.data(), static_cast<int>(answer.size()));
    script_(peer);
    ossl::LastErrorText();
  }

  static std::string AcceptKey(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(in.data(), in.size(), md, &len, EVP_sha1(), nullptr);
    return encoding::Base64Encode(std::string_view(reinterpret_cast<const char*>(md), len));
  }

  // Reads the upgrade request byte by byte, so no frame byte after it is consumed here.
  bool ReadRequestHead(SSL* ssl, int fd, WsSeen& seen) {
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (SSL_has_pending(ssl) == 0 && !listener_.WaitReadable(fd)) return false;
      if (SSL_read(ssl, &c, 1) != 1) {
        ossl::LastErrorText();
        return false;
      }
      ++seen.bytesAfterTls;
      head += c;
    }
    std::size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    std::size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    seen.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t pos = lineEnd + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        seen.headers[gotext::ToLowerASCII(line.substr(0, colon))] = gotext::TrimSpace(line.substr(colon + 1));
      }
      pos = e + 2;
    }
    return true;
  }

  Script script_;
  WsServerOptions opts_;
  std::shared_ptr<SSL_CTX> ctx_;
  Listener listener_;
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;
  std::vector<WsSeen> seen_;
  std::thread thread_;
};

// An HTTP CONNECT proxy: records the request, answers with status and, on 200, connects to
// 127.0.0.1 at the requested port (whatever the host name: the proxy "resolves" it) and pipes bytes.
class ConnectProxy {
 public:
  struct Request {
    std::string line;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  explicit ConnectProxy(int status = 200) : status_(status) {
    std::signal(SIGPIPE, SIG_IGN);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ConnectProxy() {
    listener_.Stop();
    thread_.join();
  }
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  int Port() const { return listener_.Port(); }
  std::vector<Request> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    int fd;
    while ((fd = listener_.Accept()) >= 0) {
      ServeOne(fd);
      ::close(fd);
    }
  }

  void ServeOne(int fd) {
    std::string head;
    char c;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
      if (!listener_.WaitReadable(fd) || ::read(fd, &c, 1) != 1) return;
      head += c;
    }
    Request req;
    std::size_t lineEnd = head.find("\r\n");
    req.line = head.substr(0, lineEnd);
    for (std::size_t pos = lineEnd + 2; pos < head.size();) {
      std::size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        req.headers[gotext::ToLowerASCII(line.substr(0, colon))] = gotext::TrimSpace(line.substr(colon + 1));
      }
      pos = e + 2;
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    if (status_ != 200) {
      std::string answer = "HTTP/1.1 " + std::to_string(status_) + " Proxy Authentication Required\r\n\r\n";
      [[maybe_unused]] ssize_t n = ::write(fd, answer.data(), answer.size());
      return;
    }
    std::size_t colon = req.line.rfind(':');
    int port = std::stoi(req.line.substr(colon + 1));
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(up);
      std::string answer = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
      [[maybe_unused]] ssize_t n = ::write(fd, answer.data(), answer.size());
      return;
    }
    std::string answer = "HTTP/1.1 200 Connection established\r\n\r\n";
    [[maybe_unused]] ssize_t n = ::write(fd, answer.data(), answer.size());
    Pipe(fd, up);
    ::close(up);
  }

  void Pipe(int a, int b) {
    char buf[16384];
    while (true) {
      pollfd fds[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {listener_.StopFd(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got <= 0) return;
        int to = i == 0 ? b : a;
        for (ssize_t done = 0; done < got;) {
          ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(got - done));
          if (w <= 0) return;
          done += w;
        }
      }
    }
  }

  int status_;
  Listener listener_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace ov::testnet
