// Private to netx: the pieces that the HTTPS POST and the WebSocket dial share. The URL target, the
// Go-style texts of socket failures, close-on-exec sockets with keep-alive, the step runner that races
// one async operation against a deadline on an io_context driven by the calling thread, the name
// lookup and serial connect, and the check of the server's certificate (pin at depth 0, confirmed
// after the handshake).
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/ossl.h"
#include "base/threadcheck.h"
#include "netx/netx.h"
#include "netx/tls.h"

namespace ov::netx::detail {

namespace asio = boost::asio;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using SteadyClock = std::chrono::steady_clock;
// The socket under any stream (a plain socket, Beast's tcp_stream, the lowest layer of a TLS stream).
using Socket = asio::basic_socket<tcp, asio::any_io_executor>;

// Where a connection goes, read from its URL.
struct Target {
  std::string host;  // host name or IP literal (IPv6 without brackets)
  bool isIp = false;
  std::uint16_t port = 443;
  std::string hostHeader;     // host[:port] as written in the URL
  std::string requestTarget;  // path and query, "/" at least
};

// Parses url; any scheme but the given one (lower case) is refused.
Result<Target> ParseTarget(std::string_view url, std::string_view scheme);
// host:port with IPv6 literals in brackets.
std::string JoinHostPort(std::string_view host, bool isIp, std::uint16_t port);
std::string EndpointText(const tcp::endpoint& ep);
// Go's syscall texts start in lower case ("connection refused").
std::string SysText(const error_code& ec);
// The kind of a system error (base's errno table); Other for any other category.
ErrKind KindOfSys(const error_code& ec);
// The peer left (EOF, a TLS stream cut without close_notify, an HTTP stream ended early).
bool IsEof(const error_code& ec);
// "127.0.0.1:5->127.0.0.1:6: " of a connected socket; empty when the socket is not connected.
std::string PeerText(const Socket& sock);
// "read tcp 127.0.0.1:5->127.0.0.1:6: read: connection reset by peer"
Error IoError(std::string_view op, std::string_view peer, const error_code& ec);
// Opens the socket for ep close-on-exec (Asio would not).
error_code OpenSocket(Socket& sock, const tcp::endpoint& ep);
// SO_KEEPALIVE with the idle time and interval (whole seconds, at least 1).
void SetKeepAlive(Socket& sock, std::chrono::milliseconds period);

// Which limit a step's timer stood for.
enum class Limit { Step, Request, Context };
struct Deadline {
  SteadyClock::time_point at;
  Limit limit;
};

// Runs async operations one at a time on ioc, driven by the calling thread, each raced against a
// deadline. abort closes whatever the operations wait on; it runs when a deadline passes and, from the
// io_context, when the context's stop is requested. Used by one thread at a time; the io_context and
// what abort refers to must outlive the Steps, never the other way round: a stop request's handler
// that the io_context runs after the Steps are gone does nothing.
class Steps {
 public:
  Steps(asio::io_context& ioc, const Context& ctx, std::function<void()> abort);
  ~Steps();
  Steps(const Steps&) = delete;
  Steps& operator=(const Steps&) = delete;

  // The earliest of the step's end, the overall end (limit Request) and the context's deadline.
  Deadline For(std::optional<SteadyClock::time_point> stepEnd,
               std::optional<SteadyClock::time_point> overallEnd = std::nullopt) const;

  // Runs one operation; start receives the completion to call with the operation's error.
  template <class Start>
  error_code Run(const Deadline& d, Start&& start) {
    expired_.reset();
    if (ctx_.Cancelled()) {
      cancelled_ = true;
      return asio::error::operation_aborted;
    }
    if (SteadyClock::now() >= d.at) {
      expired_ = d.limit;
      return asio::error::timed_out;
    }
    std::optional<error_code> result;
    timer_.expires_at(d.at);
    timer_.async_wait([this, &result, limit = d.limit](error_code ec) {
      if (ec || result) return;
      expired_ = limit;
      abort_();
    });
    start([this, &result](error_code ec) {
      result = ec;
      timer_.cancel();
    });
    ioc_.restart();
    ioc_.run();
    return result.value_or(asio::error::operation_aborted);
  }

  // The error of a step that the context or a limit ended; nullopt when neither did.
  std::optional<Error> Interruption(std::string_view stepTimeoutText) const;
  bool Cancelled() const { return cancelled_ || ctx_.Cancelled(); }
  std::optional<Limit> Expired() const { return expired_; }

  // The addresses of host (an IP literal without a lookup).
  Result<std::vector<tcp::endpoint>> Resolve(tcp::resolver& resolver, const std::string& host, bool isIp,
                                             std::uint16_t port, const Deadline& d);
  // Tries the addresses in order; the first failure is the one reported, as Go's serial dial does.
  Result<void> Connect(Socket& sock, const std::vector<tcp::endpoint>& endpoints, const std::string& host,
                       const Deadline& d);

 private:
  // What a stop request's handler reaches the Steps through. It waits in the io_context, which may
  // run it after the Steps are gone (the WebSocket connection's network thread runs what its dial
  // left), so the destructor clears steps under mu, and the handler runs the abort under mu only
  // while steps is set. Order: mu before whatever lock abort takes.
  struct StopTarget {
    Mutex mu;
    Steps* steps OV_GUARDED_BY(mu) = nullptr;
  };

  void stopRequested();

  asio::io_context& ioc_;
  const Context& ctx_;
  std::function<void()> abort_;
  asio::steady_timer timer_;
  bool cancelled_ = false;
  std::optional<Limit> expired_;
  std::shared_ptr<StopTarget> stopTarget_;
  std::optional<std::stop_callback<std::function<void()>>> stopWatch_;
};

// The check of the server's certificate on one TLS connection: the chain result when roots are set,
// and the pin of the leaf (depth 0, whatever the chain said) in the verify callback; Confirm after the
// handshake makes sure the pin was checked.
class PeerCheck {
 public:
  explicit PeerCheck(const TlsOptions& tls) : tls_(tls) {}
  PeerCheck(const PeerCheck&) = delete;
  PeerCheck& operator=(const PeerCheck&) = delete;

  // SNI and host check (ConfigureConnection), verify mode and callback on the stream.
  template <class Next>
  Result<void> Install(asio::ssl::stream<Next>& stream, const Target& target) {
    if (Result<void> c = ConfigureConnection(stream.native_handle(), target.host, target.isIp, tls_); !c) {
      return Fail(c.error());
    }
    error_code ec;
    bool checkPeer = tls_.roots || !tls_.expectedPin.empty();
    stream.set_verify_mode(checkPeer ? asio::ssl::verify_peer : asio::ssl::verify_none, ec);
    if (checkPeer) {
      stream.set_verify_callback(
          [this](bool pre, asio::ssl::verify_context& vc) { return Verify(pre, vc.native_handle()); }, ec);
    }
    if (ec) return Fail(Error("tls: " + ec.message()));
    return {};
  }
  // After a successful handshake: the server's pin, or "中心未提供证书" / the pin mismatch text.
  Result<std::string> Confirm(SSL* ssl) const;
  // The error of a failed handshake; peer as PeerText gives it.
  Error HandshakeError(const error_code& ec, SSL* ssl, const Target& target, std::string_view peer) const;

 private:
  bool Verify(bool preverified, X509_STORE_CTX* store);

  const TlsOptions& tls_;
  ossl::X509Ptr leaf_;
  bool pinChecked_ = false;
  bool pinMismatch_ = false;
};

}  // namespace ov::netx::detail
