// The one translation unit of the HTTPS client that includes Asio and Beast. Every call runs its own
// io_context on the calling thread; each step (lookup, connect, handshake, write, read) is an async
// operation raced against one timer set to the earliest of the step's limit, the request's limit and
// the context's deadline. A stop request of the context closes the socket from the io_context.
// A name lookup runs in the system resolver, which cannot be interrupted: a hung lookup returns its
// time-out error only once the resolver gives up. HTTP/2 is not offered (ALPN unset): HTTP/1.1 only.
#include "netx/netx.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/gotext.h"
#include "netx/dial.h"
#include "netx/tls.h"

namespace ov::netx {
namespace {

namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using namespace detail;
using Clock = std::chrono::steady_clock;

// One POST: the io_context, the connection and the state of the step in progress.
class Exchange {
 public:
  // requestEnd_ is fixed here, so the request limit counts from construction. ioc_ is declared
  // before resolver_, stream_ and steps_, so it is built before them and destroyed after them.
  Exchange(const Context& ctx, const Timeouts& t, ssl::context& sslCtx, const TlsOptions& tls, Target target)
      : timeouts_(t),
        target_(std::move(target)),
        requestEnd_(Clock::now() + t.request),
        resolver_(ioc_),
        stream_(ioc_, sslCtx),
        steps_(ioc_, ctx, [this] { abort(); }),
        peerCheck_(tls) {}
  // Cancelling and closing before the members go keeps no operation pending on the io_context.
  ~Exchange() { abort(); }
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The steps run in order (resolve, connect, keep-alive, handshake, write, read), and the first
  // failure is returned unwrapped for Post to prefix.
  Result<PostResult> Run(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                         std::size_t bodyLimit) {
    Result<std::vector<tcp::endpoint>> endpoints = resolve();
    if (!endpoints) return Fail(endpoints.error());
    if (Result<void> c = connect(*endpoints); !c) return Fail(c.error());
    SetKeepAlive(stream_.lowest_layer(), timeouts_.keepAlive);
    Result<std::string> pin = handshake();
    if (!pin) return Fail(pin.error());
    if (Result<void> w = writeRequest(headers, body); !w) return Fail(w.error());
    PostResult out;
    out.serverPin = std::move(*pin);
    if (Result<void> r = readResponse(out.response, bodyLimit); !r) return Fail(r.error());
    return out;
  }

 private:
  // Every step is also bounded by requestEnd_ as limit Request, so a nullopt step end still yields
  // a Request or Context deadline.
  Deadline deadlineFor(std::optional<Clock::time_point> stepEnd) const { return steps_.For(stepEnd, requestEnd_); }

  void abort() {
    error_code ignored;
    // Cancelling the resolver and closing the socket makes pending operations complete with
    // errors, so ioc_.run() returns.
    resolver_.cancel();
    stream_.lowest_layer().close(ignored);
  }

  template <class Start>
  error_code step(const Deadline& d, Start&& start) {
    return steps_.Run(d, std::forward<Start>(start));
  }
  std::optional<Error> interruption(std::string_view stepTimeoutText) const {
    return steps_.Interruption(stepTimeoutText);
  }

  Result<std::vector<tcp::endpoint>> resolve() {
    // dialEnd_ is set once, so lookup and connect share one connect budget: a lookup taking 2 s of
    // a 5 s budget leaves 3 s for connecting.
    dialEnd_ = Clock::now() + timeouts_.connect;
    return steps_.Resolve(resolver_, target_.host, target_.isIp, target_.port, deadlineFor(dialEnd_));
  }

  Result<void> connect(const std::vector<tcp::endpoint>& endpoints) {
    return steps_.Connect(stream_.lowest_layer(), endpoints, target_.host, deadlineFor(dialEnd_));
  }

  Result<std::string> handshake() {
    // Install must come before the handshake, so that the verify callback is on the stream when
    // OpenSSL checks the chain.
    if (Result<void> c = peerCheck_.Install(stream_, target_); !c) return Fail(c.error());
    error_code ec = step(deadlineFor(Clock::now() + timeouts_.handshake),
                         [&](auto done) { stream_.async_handshake(ssl::stream_base::client, done); });
    // Interruption is consulted before ec, so a timed-out handshake reports Go's TLS handshake
    // timeout text, not the closed socket's error.
    if (std::optional<Error> stop = interruption("net/http: TLS handshake timeout")) return Fail(*stop);
    if (ec)
      return Fail(peerCheck_.HandshakeError(ec, stream_.native_handle(), target_, PeerText(stream_.lowest_layer())));
    return peerCheck_.Confirm(stream_.native_handle());
  }

  Error ioError(std::string_view op, const error_code& ec) const {
    return IoError(op, PeerText(stream_.lowest_layer()), ec);
  }

  Result<void> writeRequest(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body) {
    // Version 11 is HTTP/1.1. The caller's headers are set after Host, and prepare_payload derives
    // Content-Length from the body.
    http::request<http::string_body> req(http::verb::post, target_.requestTarget, 11);
    req.set(http::field::host, target_.hostHeader);
    for (const auto& [name, value] : headers) req.set(name, value);
    req.body() = std::string(body);
    req.prepare_payload();
    error_code ec = step(deadlineFor(std::nullopt), [&](auto done) {
      http::async_write(stream_, req, [done](error_code e, std::size_t) { done(e); });
    });
    // The write has no step limit, so only a Request or Context limit can expire here and the
    // empty step text is never used.
    if (std::optional<Error> stop = interruption("")) return Fail(*stop);
    if (ec) return Fail(IsEof(ec) ? Error("EOF", ErrKind::Closed) : ioError("write", ec));
    return {};
  }

  Result<void> readResponse(Response& out, std::size_t bodyLimit) {
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);
    // The header size is capped at 1 MiB. The body is unlimited in the parser because readBody
    // applies its own limit.
    parser.header_limit(1 << 20);
    error_code ec = step(deadlineFor(std::nullopt), [&](auto done) {
      http::async_read_header(stream_, buffer_, parser, [done](error_code e, std::size_t) { done(e); });
    });
    if (std::optional<Error> stop = interruption("")) return Fail(*stop);
    if (ec && IsEof(ec)) return Fail(Error("EOF", ErrKind::Closed));
    // System errors read as socket read failures; Beast's own parse errors are reported as a
    // malformed response.
    if (ec && ec.category() == boost::system::system_category()) return Fail(ioError("read", ec));
    if (ec)
      return Fail(Error("net/http: HTTP/1.x transport connection broken: malformed HTTP response: " + ec.message()));
    out.status = static_cast<int>(parser.get().result_int());
    // Errors after the headers do not fail the call: readBody stores them in out.bodyError, and
    // the status is still returned.
    readBody(parser, out, bodyLimit);
    return {};
  }

  // Go's io.ReadAll(io.LimitReader(body, limit)): stops at the limit without reading further.
  void readBody(http::response_parser<http::buffer_body>& parser, Response& out, std::size_t bodyLimit) {
    // With buffer_body, the parser writes into chunk and leaves body().size at the unused room, so
    // each round reads at most 16384 bytes.
    std::string chunk(16384, '\0');
    while (!parser.is_done() && out.body.size() < bodyLimit) {
      parser.get().body().data = chunk.data();
      parser.get().body().size = chunk.size();
      error_code ec = step(deadlineFor(std::nullopt), [&](auto done) {
        http::async_read(stream_, buffer_, parser, [done](error_code e, std::size_t) { done(e); });
      });
      // The filled length is chunk size minus leftover: with 16000 left, 384 bytes are appended.
      out.body.append(chunk.data(), chunk.size() - parser.get().body().size);
      // need_buffer only means the chunk is full; it is checked before interruption, so the loop
      // simply supplies the buffer again.
      if (ec == http::error::need_buffer) continue;
      if (std::optional<Error> stop = bodyInterruption()) {
        out.bodyError = *stop;
        break;
      }
      // A response without a length ends at EOF; put_eof completes the message instead of
      // reporting an error.
      if (ec && IsEof(ec) && parser.need_eof()) {
        error_code ignored;
        parser.put_eof(ignored);
        break;
      }
      if (ec) {
        out.bodyError = IsEof(ec) ? Error("unexpected EOF", ErrKind::Closed) : ioError("read", ec);
        break;
      }
    }
    // A round can overshoot the limit by up to a chunk: with a limit of 10 and 384 bytes read, the
    // body is trimmed to 10.
    if (out.body.size() > bodyLimit) out.body.resize(bodyLimit);
  }

  // Follows Interruption's order, with Go's body-reading text for the Request limit.
  std::optional<Error> bodyInterruption() const {
    if (steps_.Cancelled()) return Context::ErrCanceled();
    std::optional<Limit> expired = steps_.Expired();
    if (!expired) return std::nullopt;
    if (*expired == Limit::Context) return Context::ErrDeadlineExceeded();
    return Error("context deadline exceeded (Client.Timeout or context cancellation while reading body)",
                 ErrKind::Timeout);
  }

  Timeouts timeouts_;
  Target target_;
  Clock::time_point requestEnd_;
  Clock::time_point dialEnd_{};
  asio::io_context ioc_;
  tcp::resolver resolver_;
  ssl::stream<tcp::socket> stream_;
  Steps steps_;
  PeerCheck peerCheck_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace

Result<PostResult> Post(const Context& ctx, std::string_view url,
                        const std::vector<std::pair<std::string, std::string>>& headers, std::string_view body,
                        const TlsOptions& tls, const Timeouts& t, std::size_t bodyLimit) {
  std::string prefix = "Post " + gotext::Quote(url) + ": ";
  auto fail = [&prefix](const Error& inner) { return FailWrap(prefix, inner); };
  // A context that is already done fails before any parsing or network work.
  if (std::optional<Error> e = ctx.Err()) return fail(*e);
  // Exceptions from Asio or OpenSSL setup become errors wrapped with the same "Post" prefix.
  try {
    Result<Target> target = ParseTarget(url, "https");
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

namespace {

// Only digits are allowed, in 1..65535. Overflow is checked after each digit, so a long run of
// digits stops early, and "0" is rejected.
bool validPort(std::string_view port) {
  if (port.empty()) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return false;
  }
  return value > 0;
}

}  // namespace

// URLs that do not parse, or have no port, yield nullopt. When the path after the port does not
// begin with '/', its first segment joins the port text, so the reported port runs up to the next
// '/'.
std::optional<std::string> InvalidPort(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed || !parsed->has_port()) return std::nullopt;
  std::string port(parsed->port());
  const std::string_view path = parsed->encoded_path();
  if (!path.empty() && path.front() != '/') port += path.substr(0, path.find('/'));
  if (validPort(port)) return std::nullopt;
  return port;
}

}  // namespace ov::netx
