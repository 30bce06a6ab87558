/*
 * Implements the shared dial pieces. ParseTarget turns a URL into a Target, and the helper
 * functions render socket failures as Go-style texts. Steps drives each async operation on an
 * io_context run by the calling thread until that operation or its timer finishes. Resolve and
 * Connect run through Steps::Run and then consult Interruption, so a stop or an expired limit wins
 * over the operation's own error. PeerCheck records the leaf certificate and the pin outcome
 * inside OpenSSL's verify callback during the handshake; Confirm and HandshakeError read that
 * state afterwards, so they must be called after the handshake on the same PeerCheck.
 */
#include "netx/dial.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cerrno>

#include "base/gotext.h"
#include "netx/netx.h"

namespace ov::netx::detail {

Result<Target> ParseTarget(std::string_view url, std::string_view wantScheme) {
  auto parsed = boost::urls::parse_uri(url);
  // A URL that Boost.URL cannot parse is reported with its parser message as an Invalid error.
  if (!parsed) return Fail(Error(parsed.error().message(), ErrKind::Invalid));
  const boost::urls::url_view& u = *parsed;
  std::string scheme = gotext::ToLowerASCII(std::string_view(u.scheme()));
  if (scheme != wantScheme) {
    return Fail(Error("unsupported protocol scheme " + gotext::Quote(std::string_view(u.scheme())), ErrKind::Invalid));
  }
  Target t;
  // An IP literal is stored as its address text and flagged isIp, so Resolve skips the lookup and
  // JoinHostPort knows to bracket it; "[::1]" is stored as "::1".
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      t.host = u.host_ipv4_address().to_string();
      t.isIp = true;
      break;
    case boost::urls::host_type::ipv6:
      t.host = u.host_ipv6_address().to_string();
      t.isIp = true;
      break;
    default:
      t.host = u.host();
      break;
  }
  if (t.host.empty()) return Fail(Error("http: no Host in request URL", ErrKind::Invalid));
  // The port is checked on the raw URL text before port_number is read, and the error quotes the
  // whole URL with the offending ":port".
  if (std::optional<std::string> port = netx::InvalidPort(url)) {
    return Fail(Error("parse " + gotext::Quote(url) + ": invalid port " + gotext::Quote(":" + *port) + " after host",
                      ErrKind::Invalid));
  }
  // Without an explicit port, Target's default of 443 stays.
  if (u.has_port()) t.port = u.port_number();
  // The Host header keeps the host and port as encoded in the URL, e.g. "example.com:8443", not
  // the resolved address.
  t.hostHeader = std::string(u.encoded_host_and_port());
  t.requestTarget = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.requestTarget += "?" + std::string(u.encoded_query());
  return t;
}

std::string JoinHostPort(std::string_view host, bool isIp, std::uint16_t port) {
  // Only an IP literal containing ':' is bracketed: ("::1", true, 443) gives "[::1]:443", while a
  // host name is left bare.
  bool v6 = isIp && host.find(':') != std::string_view::npos;
  std::string h = v6 ? "[" + std::string(host) + "]" : std::string(host);
  return h + ":" + std::to_string(port);
}

// An endpoint's address is always an IP, so isIp is passed as true.
std::string EndpointText(const tcp::endpoint& ep) { return JoinHostPort(ep.address().to_string(), true, ep.port()); }

std::string SysText(const error_code& ec) { return SystemText(ec.message()); }

ErrKind KindOfSys(const error_code& ec) {
  // Only system-category codes go through the errno table; resolver, SSL and Beast codes all
  // become Other.
  return ec.category() == boost::system::system_category() ? KindOfErrno(ec.value()) : ErrKind::Other;
}

bool IsEof(const error_code& ec) {
  namespace http = boost::beast::http;
  return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == http::error::end_of_stream ||
         ec == http::error::partial_message;
}

std::string PeerText(const Socket& sock) {
  error_code e1, e2;
  // The error-code overloads keep an unconnected socket from throwing; if either lookup fails, the
  // result is an empty prefix.
  auto local = sock.local_endpoint(e1);
  auto remote = sock.remote_endpoint(e2);
  if (e1 || e2) return {};
  return EndpointText(local) + "->" + EndpointText(remote) + ": ";
}

Error IoError(std::string_view op, std::string_view peer, const error_code& ec) {
  return Error(std::string(op) + " tcp " + std::string(peer) + std::string(op) + ": " + SysText(ec), KindOfSys(ec),
               ec.category() == boost::system::system_category() ? ec.value() : 0);
}

error_code OpenSocket(Socket& sock, const tcp::endpoint& ep) {
  error_code ec;
  // Any socket left open by an earlier endpoint attempt is closed first, because Asio's assign
  // refuses a socket that is still open.
  sock.close(ec);
  // SOCK_CLOEXEC is set atomically at creation, so no child process executed in between inherits
  // the descriptor.
  int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) return error_code(errno, boost::system::system_category());
  sock.assign(ep.protocol(), fd, ec);
  // When assign fails, sock does not own fd, so it is closed here.
  if (ec) ::close(fd);
  return ec;
}

void SetKeepAlive(Socket& sock, std::chrono::milliseconds period) {
  // Option failures are ignored; keep-alive is best effort.
  error_code ignored;
  sock.set_option(asio::socket_base::keep_alive(true), ignored);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  // The period is truncated to whole seconds with a floor of 1, so 1500 ms gives 1 and 200 ms
  // gives 1. The same value serves as both idle time and interval.
  int value = secs < 1 ? 1 : static_cast<int>(secs);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &value, sizeof value);
  ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &value, sizeof value);
}

Steps::Steps(asio::io_context& ioc, const Context& ctx, std::function<void()> abort)
    : ioc_(ioc), ctx_(ctx), abort_(std::move(abort)), timer_(ioc), stopTarget_(std::make_shared<StopTarget>()) {
  {
    // The pointer is published before the stop callback is registered, so a handler never sees it
    // unset while the Steps exist.
    std::lock_guard hold(stopTarget_->mu);
    stopTarget_->steps = this;
  }
  // On the thread that requests the stop: the abort must run on the io_context's thread.
  stopWatch_.emplace(ctx.Stop(), std::function<void()>([&ioc, target = stopTarget_] {
                       asio::post(ioc, [target] {
                         std::lock_guard hold(target->mu);
                         if (target->steps != nullptr) target->steps->stopRequested();
                       });
                     }));
}

Steps::~Steps() {
  // std::stop_callback's destructor blocks while the callback runs on another thread. Clearing
  // steps afterwards under mu makes any handler still posted in the io_context do nothing.
  stopWatch_.reset();  // waits for a stop callback in progress; none comes after
  std::lock_guard hold(stopTarget_->mu);
  stopTarget_->steps = nullptr;
}

void Steps::stopRequested() {
  // cancelled_ is set before the abort, so Interruption reports cancellation rather than the
  // aborted operation's error.
  cancelled_ = true;
  abort_();
}

Deadline Steps::For(std::optional<SteadyClock::time_point> stepEnd,
                    std::optional<SteadyClock::time_point> overallEnd) const {
  // The start is the overall end with limit Request, or time_point::max with limit Step when there
  // is none. The step end replaces it only if strictly earlier, and the context deadline wins
  // ties. For step 5 s, overall 10 s and context 5 s, the result is the context deadline.
  Deadline d{overallEnd.value_or(SteadyClock::time_point::max()), overallEnd ? Limit::Request : Limit::Step};
  if (stepEnd && *stepEnd < d.at) d = {*stepEnd, Limit::Step};
  if (std::optional<SteadyClock::time_point> c = ctx_.Deadline(); c && *c <= d.at) d = {*c, Limit::Context};
  return d;
}

std::optional<Error> Steps::Interruption(std::string_view stepTimeoutText) const {
  // Cancellation is checked before the timer, so a stop beats an expired limit.
  if (Cancelled()) return Context::ErrCanceled();
  if (!expired_) return std::nullopt;
  switch (*expired_) {
    case Limit::Context:
      return Context::ErrDeadlineExceeded();
    case Limit::Request:
      return Error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)", ErrKind::Timeout);
    case Limit::Step:
      break;
  }
  return Error(std::string(stepTimeoutText), ErrKind::Timeout);
}

Result<std::vector<tcp::endpoint>> Steps::Resolve(tcp::resolver& resolver, const std::string& host, bool isIp,
                                                  std::uint16_t port, const Deadline& d) {
  // An IP literal needs no lookup; a text that make_address rejects is reported as "no such host".
  if (isIp) {
    error_code ec;
    asio::ip::address addr = asio::ip::make_address(host, ec);
    if (ec) return Fail(Error("dial tcp: lookup " + host + ": no such host", ErrKind::NameResolution));
    return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};
  }
  tcp::resolver::results_type results;
  // The completion handler moves the results into this frame before calling done; Run returns only
  // after the io_context has run out of work, so the reference stays valid.
  error_code ec = Run(d, [&](auto done) {
    resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                           [&results, done](error_code e, tcp::resolver::results_type r) {
                             results = std::move(r);
                             done(e);
                           });
  });
  std::string lookup = "dial tcp: lookup " + host + ": ";
  // A step time-out here reads "dial tcp: lookup <host>: i/o timeout".
  if (std::optional<Error> stop = Interruption(lookup + "i/o timeout")) return Fail(*stop);
  // A lookup that succeeds with no addresses counts as "no such host" too.
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || ec == asio::error::no_data ||
      (!ec && results.empty())) {
    return Fail(Error(lookup + "no such host", ErrKind::NameResolution));
  }
  if (ec) return Fail(Error(lookup + SysText(ec), ErrKind::NameResolution));
  std::vector<tcp::endpoint> out;
  for (const auto& entry : results) out.push_back(entry.endpoint());
  return out;
}

Result<void> Steps::Connect(Socket& sock, const std::vector<tcp::endpoint>& endpoints, const std::string& host,
                            const Deadline& d) {
  std::optional<Error> first;
  // Each endpoint gets a fresh socket. A failure moves on to the next endpoint, but only the first
  // failure is kept for the report.
  for (const tcp::endpoint& ep : endpoints) {
    std::string prefix = "dial tcp " + EndpointText(ep) + ": ";
    error_code ec = OpenSocket(sock, ep);
    if (ec) {
      if (!first) first = Error(prefix + "socket: " + SysText(ec), KindOfSys(ec), ec.value());
      continue;
    }
    // All endpoints share the one deadline d, so the whole serial dial fits within it.
    ec = Run(d, [&](auto done) { sock.async_connect(ep, done); });
    // A stop or time-out ends the loop at once, and the remaining endpoints are not tried.
    if (std::optional<Error> stop = Interruption(prefix + "i/o timeout")) return Fail(*stop);
    if (!ec) return {};
    if (!first) first = Error(prefix + "connect: " + SysText(ec), KindOfSys(ec), ec.value());
  }
  // With no recorded failure, this is reached only for an empty endpoint list.
  if (!first) first = Error("dial tcp: lookup " + host + ": no such host", ErrKind::NameResolution);
  return Fail(*first);
}

bool PeerCheck::Verify(bool preverified, X509_STORE_CTX* store) {
  // OpenSSL calls this once per certificate in the chain, and depth 0 is the leaf.
  int depth = X509_STORE_CTX_get_error_depth(store);
  // Without roots, the chain result is ignored and verify_peer is on only for the pin.
  bool chainOk = tls_.roots ? preverified : true;
  if (depth != 0) return chainOk;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  // The first leaf seen is kept. X509_up_ref adds the reference that leaf_ releases.
  if (cert != nullptr && !leaf_) {
    X509_up_ref(cert);
    leaf_.reset(cert);
  }
  if (tls_.expectedPin.empty()) return chainOk;
  Result<std::string> pin = SpkiPin(cert);
  pinChecked_ = true;
  // A pin that cannot be computed counts as a mismatch. pinChecked_ lets Confirm detect a
  // handshake in which the callback never reached depth 0.
  pinMismatch_ = !pin || *pin != gotext::ToLowerASCII(tls_.expectedPin);
  return chainOk && !pinMismatch_;
}

Result<std::string> PeerCheck::Confirm(SSL* ssl) const {
  // SSL_get1_peer_certificate returns a new reference, which the X509Ptr owns.
  ossl::X509Ptr peer(SSL_get1_peer_certificate(ssl));
  if (!peer) return Fail("中心未提供证书", ErrKind::Certificate);
  if (!tls_.expectedPin.empty() && (!pinChecked_ || pinMismatch_)) {
    return Fail(tls_.pinMismatchText, ErrKind::Certificate);
  }
  // The pin is recomputed from the certificate of the finished session and checked again against
  // the expected one.
  Result<std::string> pin = SpkiPin(peer.get());
  if (!pin) return Fail(pin.error());
  if (!tls_.expectedPin.empty() && *pin != gotext::ToLowerASCII(tls_.expectedPin)) {
    return Fail(tls_.pinMismatchText, ErrKind::Certificate);
  }
  return pin;
}

Error PeerCheck::HandshakeError(const error_code& ec, SSL* ssl, const Target& target, std::string_view peer) const {
  // A pin rejection makes OpenSSL fail the handshake as a verify failure, so the pin text is
  // checked first and wins.
  if (pinMismatch_) return Error(tls_.pinMismatchText, ErrKind::Certificate);
  if (ec.category() == asio::error::get_ssl_category()) {
    auto code = static_cast<unsigned long>(ec.value());
    // For a verify failure, the session's verify result and the leaf captured in Verify give the
    // detailed text; other SSL errors use the handshake text with the default kind.
    if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
      long result = SSL_get_verify_result(ssl);
      return Error(VerifyFailureText(result, leaf_.get(), target.host, target.isIp), ErrKind::Certificate);
    }
    return Error(HandshakeFailureText(code));
  }
  // A peer that leaves mid-handshake gives "EOF" of kind Closed; anything else is a read I/O error
  // with the peer prefix.
  if (IsEof(ec)) return Error("EOF", ErrKind::Closed);
  return IoError("read", peer, ec);
}

}  // namespace ov::netx::detail
