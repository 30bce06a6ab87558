// A raw HTTP/1.1 client for the server's tests: it sends exactly the bytes a test gives and reads one
// answer (by Content-Length, chunks or the connection's end), so tests can also send what a good client
// never would.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ov::httpdtest {

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool chunked = false;
};

class RawClient {
 public:
  // receiveBuffer, when given, is the socket's receive buffer (SO_RCVBUF), and segmentSize its largest
  // segment (TCP_MAXSEG: 1400 is an Ethernet PC's, where loopback's would be 64 KiB), set before it
  // connects.
  explicit RawClient(int port, int receiveBuffer = 0, int segmentSize = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    if (segmentSize > 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_MAXSEG, &segmentSize, sizeof segmentSize);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { Close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // The port of this end.
  int LocalPort() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
  }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Shuts the sending side down and goes on reading, as HTTP/1.1 allows.
  void HalfClose() { ::shutdown(fd_, SHUT_WR); }
  // Acknowledges what it reads late, as a client system that delays lone segments' acknowledgements.
  void DelayAcks() {
    const int off = 0;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
  }
  // Closes with a reset instead of the orderly end.
  void Reset() {
    const linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    Close();
  }
  // Sends head and then filler bytes up to total bytes in all, until the server stops taking them or
  // stop (when given) is set; the bytes sent.
  std::size_t SendUntilRefused(std::string_view head, char filler, std::size_t total,
                               const std::atomic<bool>* stop = nullptr) {
    if (!Send(head)) return 0;
    const std::string block(64 * 1024, filler);
    std::size_t sent = head.size();
    while (sent < total && !(stop && stop->load())) {
      const std::size_t n = std::min(block.size(), total - sent);
      const ssize_t w = ::send(fd_, block.data(), n, MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<std::size_t>(w);
    }
    return sent;
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // True when bytes (or the end) wait to be read within the limit; nothing is read.
  bool WaitReadable(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
  }

  // True when the server closed the connection (EOF or reset) within the limit, with nothing more read.
  bool WaitClosed(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    for (;;) {
      if (!buf_.empty()) return false;
      const int r = Fill(limit);
      if (r <= 0) return r == 0;
    }
  }

  // Reads one answer; nullopt when the connection ends before it is whole or nothing comes in time.
  std::optional<Answer> Read(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (Fill(limit) <= 0) return std::nullopt;
    }
    Answer a;
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    std::size_t lineEnd = head.find("\r\n");
    const std::string status = head.substr(0, lineEnd);
    if (status.size() < 12) return std::nullopt;
    a.status = std::stoi(status.substr(9, 3));
    while (lineEnd != std::string::npos) {
      const std::size_t next = head.find("\r\n", lineEnd + 2);
      const std::string line =
          head.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      const std::size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        a.headers.emplace(name, value);
      }
      lineEnd = next;
    }
    if (a.status == 204 || a.status == 304 || a.status / 100 == 1 || headOnly) return a;
    if (auto cl = a.headers.find("content-length"); cl != a.headers.end()) {
      const std::size_t n = std::stoull(cl->second);
      while (buf_.size() < n) {
        if (Fill(limit) <= 0) return std::nullopt;
      }
      a.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return a;
    }
    if (auto te = a.headers.find("transfer-encoding"); te != a.headers.end() && te->second == "chunked") {
      a.chunked = true;
      for (;;) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (Fill(limit) <= 0) return std::nullopt;
        }
        const std::size_t n = std::stoull(buf_.substr(0, le), nullptr, 16);
        buf_.erase(0, le + 2);
        while (buf_.size() < n + 2) {
          if (Fill(limit) <= 0) return std::nullopt;
        }
        a.body += buf_.substr(0, n);
        buf_.erase(0, n + 2);
        if (n == 0) return a;
      }
    }
    while (Fill(limit) > 0) {
    }
    a.body = std::move(buf_);
    buf_.clear();
    return a;
  }

  // Reads until what has come (and is not yet taken by Read) satisfies enough; false when the
  // connection ends first or nothing comes in time. Read takes it afterwards as it would have.
  template <class Enough>
  bool ReadUntil(Enough&& enough, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    while (!enough(std::string_view(buf_))) {
      if (Fill(limit) <= 0) return false;
    }
    return true;
  }
  // True once the connection ended with a reset rather than in order.
  bool WasReset() const { return reset_; }

  bool headOnly = false;

 private:
  // 1: read bytes; 0: the connection ended; -1: nothing within the limit.
  int Fill(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return -1;
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n < 0 && errno == ECONNRESET) reset_ = true;
    if (n <= 0) return 0;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return 1;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool reset_ = false;
  std::string buf_;
};

// The descriptor of this process's listening TCP socket bound to port on 127.0.0.1; -1 when none.
inline int ListeningFd(int port) {
  for (int fd = 0; fd < 65536; ++fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        ntohs(a.sin_port) != port) {
      continue;
    }
    int listening = 0;
    len = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0 && listening != 0) return fd;
  }
  return -1;
}

// The descriptors of this process open on files whose paths start with prefix (a file's path, or a
// folder's with its final "/").
inline int OpenDescriptors(std::string_view prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code linkEc;
    if (std::filesystem::read_symlink(entry.path(), linkEc).string().starts_with(prefix)) ++n;
  }
  return n;
}

// The state (tcp_info's tcpi_state) of this process's end of the connection from the client at
// clientPort to the server at serverPort: TCP_CLOSE_WAIT once the server's system has taken the
// client's FIN, whether the server has read up to it or not. -1 when there is no such socket.
inline int ServerEndState(int serverPort, int clientPort) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 || local.sin_family != AF_INET ||
        ntohs(local.sin_port) != serverPort) {
      continue;
    }
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 || ntohs(peer.sin_port) != clientPort)
      continue;
    tcp_info info{};
    len = sizeof info;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0) return info.tcpi_state;
  }
  return -1;
}

inline std::string Get(std::string_view target, std::string_view extra = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

// A request with extra header lines and a body (its Content-Length always given for a POST).
inline std::string Request(std::string_view method, std::string_view target, std::string_view headers = {},
                           std::string_view body = {}) {
  std::string r = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: gw\r\n" + std::string(headers);
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return r + "\r\n" + std::string(body);
}

}  // namespace ov::httpdtest
