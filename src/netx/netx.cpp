// The one translation unit of the HTTPS client that includes Asio and Beast. Every call runs its own
// io_context on the calling thread; each step (lookup, connect, handshake, write, read) is an async
// operation raced against one timer set to the earliest of the step's limit, the request's limit and
// the context's deadline. A stop request of the context closes the socket from the io_context.
// A name lookup runs in the system resolver, which cannot be interrupted: a hung lookup returns its
// time-out error only once the resolver gives up. HTTP/2 is not offered (ALPN unset): HTTP/1.1 only.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "netx/netx.h"
#include "netx/tls.h"

namespace ov::netx {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Where a request goes, read from its URL.
struct Target {
  std::string host;           // host name or IP literal (IPv6 without brackets)
  bool isIp = false;
  std::uint16_t port = 443;
  std::string hostHeader;     // host[:port] as written in the URL
  std::string requestTarget;  // path and query, "/" at least
};

Result<Target> parseTarget(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail(Error(parsed.error().message(), ErrKind::Invalid));
  const boost::urls::url_view& u = *parsed;
  std::string scheme = gotext::ToLowerASCII(std::string_view(u.scheme()));
  if (scheme != "https") {
    return Fail(Error("unsupported protocol scheme " + gotext::Quote(std::string_view(u.scheme())), ErrKind::Invalid));
  }
  Target t;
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
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0) {
      return Fail(Error("dial tcp: address " + std::string(u.port()) + ": invalid port", ErrKind::Invalid));
    }
    t.port = u.port_number();
  }
  t.hostHeader = std::string(u.encoded_host_and_port());
  t.requestTarget = u.encoded_path().empty() ? "/" : std::string(u.encoded_path());
  if (u.has_query()) t.requestTarget += "?" + std::string(u.encoded_query());
  return t;
}

std::string endpointText(const tcp::endpoint& ep) {
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Go's syscall texts start in lower case ("connection refused").
std::string sysText(const error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' && (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z'))) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

ErrKind kindOfSys(const error_code& ec) {
  if (ec.category() != boost::system::system_category()) return ErrKind::Other;
  switch (ec.value()) {
    case ECONNREFUSED:
      return ErrKind::Refused;
    case ETIMEDOUT:
      return ErrKind::Timeout;
    default:
      return ErrKind::Other;
  }
}

bool isEof(const error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream ||
         ec == http::error::partial_message;
}

// Which limit a timer stood for.
enum class Limit { Step, Request, Context };
struct Deadline {
  Clock::time_point at;
  Limit limit;
};

// One POST: the io_context, the connection and the state of the step in progress.
class Exchange {
 public:
  Exchange(const Context& ctx, const Timeouts& t, ssl::context& sslCtx, const TlsOptions& tls, Target target)
      : ctx_(ctx),
        timeouts_(t),
        tls_(tls),
        target_(std::move(target)),
        requestEnd_(Clock::now() + t.request),
        timer_(ioc_),
        resolver_(ioc_),
        stream_(ioc_, sslCtx) {
    stopWatch_.emplace(ctx.Stop(), std::function<void()>([this] {
                         asio::post(ioc_, [this] {
                           cancelled_ = true;
                           abort();
                         });
                       }));
  }
  ~Exchange() {
    stopWatch_.reset();
    abort();
  }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Result<PostResult> Run(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                         std::size_t bodyLimit) {
    Result<std::vector<tcp::endpoint>> endpoints = resolve();
    if (!endpoints) return Fail(endpoints.error());
    if (Result<void> c = connect(*endpoints); !c) return Fail(c.error());
    setKeepAlive();
    Result<std::string> pin = handshake();
    if (!pin) return Fail(pin.error());
    if (Result<void> w = writeRequest(headers, body); !w) return Fail(w.error());
    PostResult out;
    out.serverPin = std::move(*pin);
    if (Result<void> r = readResponse(out.response, bodyLimit); !r) return Fail(r.error());
    return out;
  }

 private:
  Deadline deadlineFor(std::optional<Clock::time_point> stepEnd) const {
    Deadline d{requestEnd_, Limit::Request};
    if (stepEnd && *stepEnd < d.at) d = {*stepEnd, Limit::Step};
    if (std::optional<Clock::time_point> c = ctx_.Deadline(); c && *c <= d.at) d = {*c, Limit::Context};
    return d;
  }

  void abort() {
    error_code ignored;
    resolver_.cancel();
    stream_.lowest_layer().close(ignored);
  }

  // Runs one async operation against the deadline. start receives the completion to call with the
  // operation's error.
  template <class Start>
  error_code step(const Deadline& d, Start&& start) {
    expired_.reset();
    if (ctx_.Cancelled()) {
      cancelled_ = true;
      return asio::error::operation_aborted;
    }
    if (Clock::now() >= d.at) {
      expired_ = d.limit;
      return asio::error::timed_out;
    }
    std::optional<error_code> result;
    timer_.expires_at(d.at);
    timer_.async_wait([this, &result, limit = d.limit](error_code ec) {
      if (ec || result) return;
      expired_ = limit;
      abort();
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
  std::optional<Error> interruption(std::string_view stepTimeoutText) const {
    if (cancelled_ || ctx_.Cancelled()) return Context::ErrCanceled();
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

  Result<std::vector<tcp::endpoint>> resolve() {
    dialEnd_ = Clock::now() + timeouts_.connect;
    std::string port = std::to_string(target_.port);
    if (target_.isIp) {
      error_code ec;
      asio::ip::address addr = asio::ip::make_address(target_.host, ec);
      if (ec) return Fail(Error("dial tcp: lookup " + target_.host + ": no such host", ErrKind::NameResolution));
      return std::vector<tcp::endpoint>{tcp::endpoint(addr, target_.port)};
    }
    tcp::resolver::results_type results;
    error_code ec = step(deadlineFor(dialEnd_), [&](auto done) {
      resolver_.async_resolve(target_.host, port, tcp::resolver::numeric_service,
                              [&results, done](error_code e, tcp::resolver::results_type r) {
                                results = std::move(r);
                                done(e);
                              });
    });
    std::string lookup = "dial tcp: lookup " + target_.host + ": ";
    if (std::optional<Error> stop = interruption(lookup + "i/o timeout")) return Fail(*stop);
    if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
        ec == asio::error::no_data || (!ec && results.empty())) {
      return Fail(Error(lookup + "no such host", ErrKind::NameResolution));
    }
    if (ec) return Fail(Error(lookup + sysText(ec), ErrKind::NameResolution));
    std::vector<tcp::endpoint> out;
    for (const auto& entry : results) out.push_back(entry.endpoint());
    return out;
  }

  // Tries the addresses in order; the first failure is the one reported, as Go's serial dial does.
  Result<void> connect(const std::vector<tcp::endpoint>& endpoints) {
    std::optional<Error> first;
    for (const tcp::endpoint& ep : endpoints) {
      std::string prefix = "dial tcp " + endpointText(ep) + ": ";
      error_code ec = openSocket(ep);
      if (ec) {
        if (!first) first = Error(prefix + "socket: " + sysText(ec), kindOfSys(ec), ec.value());
        continue;
      }
      ec = step(deadlineFor(dialEnd_), [&](auto done) { stream_.lowest_layer().async_connect(ep, done); });
      if (std::optional<Error> stop = interruption(prefix + "i/o timeout")) return Fail(*stop);
      if (!ec) return {};
      if (!first) first = Error(prefix + "connect: " + sysText(ec), kindOfSys(ec), ec.value());
    }
    if (!first) first = Error("dial tcp: lookup " + target_.host + ": no such host", ErrKind::NameResolution);
    return Fail(*first);
  }

  // Sockets are opened close-on-exec (Asio would not).
  error_code openSocket(const tcp::endpoint& ep) {
    error_code ec;
    stream_.lowest_layer().close(ec);
    int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (fd < 0) return error_code(errno, boost::system::system_category());
    stream_.lowest_layer().assign(ep.protocol(), fd, ec);
    if (ec) ::close(fd);
    return ec;
  }

  void setKeepAlive() {
    error_code ignored;
    auto& sock = stream_.lowest_layer();
    sock.set_option(asio::socket_base::keep_alive(true), ignored);
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeouts_.keepAlive).count();
    int period = secs < 1 ? 1 : static_cast<int>(secs);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
    ::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  }

  // The verify callback: the chain result when roots are set, and the pin at depth 0 whatever the
  // chain said.
  bool verifyPeer(bool preverified, ssl::verify_context& vc) {
    X509_STORE_CTX* store = vc.native_handle();
    int depth = X509_STORE_CTX_get_error_depth(store);
    bool chainOk = tls_.roots ? preverified : true;
    if (depth != 0) return chainOk;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    if (cert != nullptr && !leaf_) {
      X509_up_ref(cert);
      leaf_.reset(cert);
    }
    if (tls_.expectedPin.empty()) return chainOk;
    Result<std::string> pin = SpkiPin(cert);
    pinChecked_ = true;
    pinMismatch_ = !pin || *pin != gotext::ToLowerASCII(tls_.expectedPin);
    return chainOk && !pinMismatch_;
  }

  Result<std::string> handshake() {
    SSL* ssl = stream_.native_handle();
    if (Result<void> c = detail::ConfigureConnection(ssl, target_.host, target_.isIp, tls_); !c) {
      return Fail(c.error());
    }
    error_code ec;
    bool checkPeer = tls_.roots || !tls_.expectedPin.empty();
    stream_.set_verify_mode(checkPeer ? ssl::verify_peer : ssl::verify_none, ec);
    if (checkPeer) {
      stream_.set_verify_callback([this](bool pre, ssl::verify_context& vc) { return verifyPeer(pre, vc); }, ec);
    }
    ec = step(deadlineFor(Clock::now() + timeouts_.handshake),
              [&](auto done) { stream_.async_handshake(ssl::stream_base::client, done); });
    if (std::optional<Error> stop = interruption("net/http: TLS handshake timeout")) return Fail(*stop);
    if (ec) return Fail(handshakeError(ec));
    ossl::X509Ptr peer(SSL_get1_peer_certificate(ssl));
    if (!peer) return Fail("中心未提供证书", ErrKind::Certificate);
    if (!tls_.expectedPin.empty() && (!pinChecked_ || pinMismatch_)) {
      return Fail(tls_.pinMismatchText, ErrKind::Certificate);
    }
    Result<std::string> pin = SpkiPin(peer.get());
    if (!pin) return Fail(pin.error());
    if (!tls_.expectedPin.empty() && *pin != gotext::ToLowerASCII(tls_.expectedPin)) {
      return Fail(tls_.pinMismatchText, ErrKind::Certificate);
    }
    return pin;
  }

  Error handshakeError(const error_code& ec) {
    if (pinMismatch_) return Error(tls_.pinMismatchText, ErrKind::Certificate);
    if (ec.category() == asio::error::get_ssl_category()) {
      auto code = static_cast<unsigned long>(ec.value());
      if (ERR_GET_REASON(code) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        long result = SSL_get_verify_result(stream_.native_handle());
        return Error(detail::VerifyFailureText(result, leaf_.get(), target_.host, target_.isIp),
                     ErrKind::Certificate);
      }
      return Error(detail::HandshakeFailureText(code));
    }
    if (isEof(ec)) return Error("EOF", ErrKind::Closed);
    return ioError("read", ec);
  }

  // "read tcp 127.0.0.1:5->127.0.0.1:6: read: connection reset by peer"
  Error ioError(std::string_view op, const error_code& ec) const {
    error_code e1, e2;
    auto local = stream_.lowest_layer().local_endpoint(e1);
    auto remote = stream_.lowest_layer().remote_endpoint(e2);
    std::string where = (e1 || e2) ? std::string() : endpointText(local) + "->" + endpointText(remote) + ": ";
    return Error(std::string(op) + " tcp " + where + std::string(op) + ": " + sysText(ec), kindOfSys(ec),
                 ec.category() == boost::system::system_category() ? ec.value() : 0);
  }

  Result<void> writeRequest(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    http::request<http::string_body> req(http::verb::post, target_.requestTarget, 11);
    req.set(http::field::host, target_.hostHeader);
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = std::string(body);
    req.prepare_payload();
    error_code ec = step(deadlineFor(std::nullopt), [&](auto done) {
      http::async_write(stream_, req, [done](error_code e, std::size_t) { done(e); });
    });
    if (std::optional<Error> stop = interruption("")) return Fail(*stop);
    if (ec) return Fail(isEof(ec) ? Error("EOF", ErrKind::Closed) : ioError("write", ec));
    return {};
  }

  Result<void> readResponse(Response& out, std::size_t bodyLimit) {
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    parser.header_limit(1 << 20);
    error_code ec = step(deadlineFor(std::nullopt), [&](auto done) {
      http::async_read_header(stream_, buffer_, parser, [done](error_code e, std::size_t) { done(e); });
    });
    if (std::optional<Error> stop = interruption("")) return Fail(*stop);
    if (ec && isEof(ec)) return Fail(Error("EOF", ErrKind::Closed));
    if (ec && ec.category() == boost::system::system_category()) return Fail(ioError("read", ec));
    if (ec) return Fail(Error("net/http: HTTP/1.x transport connection broken: malformed HTTP response: " + ec.message()));
    out.status = static_cast<int>(parser.get().result_int());
    readBody(parser, out, bodyLimit);
    return {};
  }

  // Go's io.ReadAll(io.LimitReader(body, limit)): stops at the limit without reading further.
  void readBody(http::response_parser<http::buffer_body>& parser, Response& out, std::size_t bodyLimit) {
    std::string chunk(16384, '\0');
    while (!parser.is_done() && out.body.size() < bodyLimit) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      error_code ec = step(deadlineFor(std::nullopt), [&](auto done) {
        http::async_read(stream_, buffer_, parser, [done](error_code e, std::size_t) { done(e); });
      });
      out.body.append(chunk.data(), chunk.size() - parser.get().body().size);
      if (ec == http::error::need_buffer) continue;
      if (std::optional<Error> stop = bodyInterruption()) {
        out.bodyError = *stop;
        break;
      }
      if (ec && isEof(ec) && parser.need_eof()) {
        error_code ignored;
        parser.put_eof(ignored);
        break;
      }
      if (ec) {
        out.bodyError = isEof(ec) ? Error("unexpected EOF", ErrKind::Closed) : ioError("read", ec);
        break;
      }
    }
    if (out.body.size() > bodyLimit) out.body.resize(bodyLimit);
  }

  std::optional<Error> bodyInterruption() const {
    if (cancelled_ || ctx_.Cancelled()) return Context::ErrCanceled();
    if (!expired_) return std::nullopt;
    if (*expired_ == Limit::Context) return Context::ErrDeadlineExceeded();
    return Error("context deadline exceeded (Client.Timeout or context cancellation while reading body)",
                 ErrKind::Timeout);
  }

  const Context& ctx_;
  Timeouts timeouts_;
  const TlsOptions& tls_;
  Target target_;
  Clock::time_point requestEnd_;
  Clock::time_point dialEnd_{};
  asio::io_context ioc_;
  asio::steady_timer timer_;
  tcp::resolver resolver_;
  ssl::stream<tcp::socket> stream_;
  boost::beast::flat_buffer buffer_;
  ossl::X509Ptr leaf_;
  bool cancelled_ = false;
  bool pinChecked_ = false;
  bool pinMismatch_ = false;
  std::optional<Limit> expired_;
  std::optional<std::stop_callback<std::function<void()>>> stopWatch_;
};

}  // namespace

Result<PostResult> Post(const Context& ctx, std::string_view url,
                        const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                        const TlsOptions& tls, const Timeouts& t, std::size_t bodyLimit) {
  std::string prefix = "Post " + gotext::Quote(url) + ": ";
  auto fail = [&prefix](const Error& inner) { return FailWrap(prefix, inner); };
  if (std::optional<Error> e = ctx.Err()) return fail(*e);
  try {
    Result<Target> target = parseTarget(url);
    if (!target) return fail(target.error());
    ssl::context sslCtx(ssl::context::tls_client);
    if (Result<void> c = detail::ConfigureClientContext(sslCtx.native_handle(), tls); !c) return fail(c.error());
    Exchange exchange(ctx, t, sslCtx, tls, std::move(*target));
    Result<PostResult> r = exchange.Run(headers, body, bodyLimit);
    if (!r) return fail(r.error());
    return r;
  } catch (const std::exception& e) {
    return fail(Error(e.what()));
  }
}

}  // namespace ov::netx
