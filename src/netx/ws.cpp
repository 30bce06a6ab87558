// The WebSocket client. The dial runs on the caller's thread, one step at a time against its deadline
// (as the HTTPS POST does); the open connection then lives on one strand of its own io_context, run by
// one network thread per connection. Read, writes and Close post to that strand and wait for the
// completion; writes queue there and run one after another in call order. OpenSSL sees no concurrent
// use of the connection. A passed read deadline or write time-out
// closes the socket, which ends the operation in progress (a half-read frame cannot be resumed).
#include "netx/ws.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <exception>
#include <future>
#include <mutex>
#include <deque>
#include <functional>
#include <optional>
#include <thread>

#include "netx/dial.h"
#include "netx/proxy.h"
#include "netx/tls.h"

namespace ov::netx {
namespace wsio {

// The TCP layer of the connection: Beast's tcp_stream under a type of its own, so that the WebSocket
// teardown below is the one chosen for the TLS stream over it.
struct TcpLayer : boost::beast::tcp_stream {
  using boost::beast::tcp_stream::basic_stream;
};

// The end of a WebSocket session (after the close handshake or a failure of the connection) closes the
// socket at once, as a Go client does: no wait for the peer's close_notify or for it to close the TCP
// connection first, so Read returns the close frame (or the size limit) without waiting on the peer.
template <class Handler>
void async_teardown(boost::beast::role_type, boost::asio::ssl::stream<TcpLayer>& stream, Handler&& handler) {
  stream.next_layer().close();
  boost::asio::post(stream.get_executor(),
                    [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

}  // namespace wsio

namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using namespace detail;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferBytes = 4096;
constexpr std::size_t kMaxCloseReason = 123;  // a control frame carries at most 125 bytes

Error timeoutError(std::string_view op, std::string_view peer) {
  return Error(std::string(op) + " tcp " + std::string(peer) + "i/o timeout", ErrKind::Timeout);
}

Error closedError(std::string_view op, std::string_view peer) {
  return Error(std::string(op) + " tcp " + std::string(peer) + "use of closed network connection", ErrKind::Closed);
}

using WriteCompletion = std::function<void(boost::system::error_code, std::size_t)>;

// A write waiting on the strand: it starts with its completion and ends by its deadline.
struct PendingWrite {
  std::string_view op;
  std::chrono::steady_clock::time_point deadline;
  std::shared_ptr<std::promise<Result<void>>> done;
  std::function<void(WriteCompletion)> start;
};

class Conn final : public WsConn {
 public:
  // sslCtx is configured already: the TLS stream takes the client credential from it when it is made.
  Conn(const WsDialOptions& opts, TlsOptions tls, ssl::context sslCtx)
      : opts_(opts),
        tls_(std::move(tls)),
        sslCtx_(std::move(sslCtx)),
        strand_(asio::make_strand(ioc_)),
        ws_(strand_, sslCtx_),
        readTimer_(strand_),
        writeTimer_(strand_),
        peerCheck_(tls_) {}

  ~Conn() override {
    if (!thread_.joinable()) return;
    asio::post(strand_, [this] {
      closed_ = true;
      closeSocket();
    });
    workGuard_.reset();
    thread_.join();
  }

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs on the caller's thread, before Start.
  Result<void> Dial(const Context& ctx, const Target& target, const std::optional<ProxyServer>& proxy) {
    tcp::resolver resolver(ioc_);
    Steps steps(ioc_, ctx, [this, &resolver] {
      resolver.cancel();
      closeSocket();
    });
    if (Result<void> c = connectTcp(steps, resolver, target, proxy); !c) return Fail(c.error());
    peer_ = PeerText(socket());
    Deadline handshakeEnd = steps.For(Clock::now() + opts_.handshake);
    if (proxy) {
      if (Result<void> t = openTunnel(steps, handshakeEnd, target, *proxy); !t) return Fail(t.error());
    }
    if (Result<void> t = tlsHandshake(steps, handshakeEnd, target); !t) return Fail(t.error());
    return upgrade(steps, handshakeEnd, target);
  }

  // Starts the network thread that runs the open connection.
  void Start() {
    workGuard_.emplace(asio::make_work_guard(ioc_));
    thread_ = std::jthread([this] {
      ioc_.restart();
      ioc_.run();
    });
  }

  Result<WsMessage> Read() override {
    std::lock_guard lock(readMu_);
    auto done = std::make_shared<std::promise<Result<WsMessage>>>();
    std::future<Result<WsMessage>> result = done->get_future();
    asio::post(strand_, [this, done] { startRead(done); });
    return result.get();
  }

  void SetReadDeadline(Clock::time_point t) override {
    readDeadline_.store(t.time_since_epoch().count());
    asio::post(strand_, [this] {
      if (reading_) armReadTimer();
    });
  }

  void SetReadLimit(std::size_t bytes) override { readLimit_.store(bytes); }

  Result<void> WriteText(std::string_view data, std::chrono::milliseconds timeout) override {
    return write("write", timeout, [this, data](auto completion) {
      ws_.text(true);
      ws_.async_write(asio::buffer(data.data(), data.size()), completion);
    });
  }

  Result<void> WriteClose(int code, std::string_view reason, std::chrono::milliseconds timeout) override {
    if (reason.size() > kMaxCloseReason || code < 0 || code > 0xffff) {
      return Fail(Error("websocket: invalid control frame", ErrKind::Invalid));
    }
    websocket::close_reason cr(static_cast<std::uint16_t>(code));
    cr.reason.assign(reason.data(), reason.size());
    return write("write", timeout, [this, cr](auto completion) {
      closeSent_ = true;
      ws_.async_close(cr, [this, completion](error_code ec) {
        // The close handshake that a Read in progress completed ends the close operation as aborted.
        if (ec == asio::error::operation_aborted && peerClosed_ && !closed_ && !writeTimedOut_) ec = {};
        completion(ec, 0);
      });
    });
  }

  void Close() override {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    asio::post(strand_, [this, done] {
      closed_ = true;
      closeSocket();
      done->set_value();
    });
    finished.wait();
  }

 private:
  Socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

  void closeSocket() {
    readTimer_.cancel();
    writeTimer_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  // --- the dial ---

  Result<void> connectTcp(Steps& steps, tcp::resolver& resolver, const Target& target,
                          const std::optional<ProxyServer>& proxy) {
    Deadline dialEnd = steps.For(Clock::now() + opts_.connect);
    const std::string& host = proxy ? proxy->host : target.host;
    auto viaProxy = [&proxy](const Error& e) { return proxy ? Error::Wrap("proxyconnect tcp: ", e) : e; };
    Result<std::vector<tcp::endpoint>> endpoints =
        steps.Resolve(resolver, host, proxy ? proxy->isIp : target.isIp, proxy ? proxy->port : target.port, dialEnd);
    if (!endpoints) return Fail(viaProxy(endpoints.error()));
    if (Result<void> c = steps.Connect(socket(), *endpoints, host, dialEnd); !c) return Fail(viaProxy(c.error()));
    SetKeepAlive(socket(), opts_.keepAlive);
    return {};
  }

  // CONNECT host:port through the proxy; a 200 answer opens the tunnel.
  Result<void> openTunnel(Steps& steps, const Deadline& d, const Target& target, const ProxyServer& proxy) {
    std::string hostPort = JoinHostPort(target.host, target.isIp, target.port);
    http::request<http::empty_body> req(http::verb::connect, hostPort, 11);
    req.set(http::field::host, hostPort);
    if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
    beast::tcp_stream& tcpStream = beast::get_lowest_layer(ws_);
    error_code ec = steps.Run(d, [&](auto done) {
      http::async_write(tcpStream, req, [done](error_code e, std::size_t) { done(e); });
    });
    if (std::optional<Error> stop = steps.Interruption(timeoutError("write", peer_).Message())) return Fail(*stop);
    if (ec) return Fail(Error::Wrap("proxyconnect tcp: ", IoError("write", peer_, ec)));
    http::response_parser<http::empty_body> parser;
    parser.skip(true);
    beast::flat_buffer buffer;
    ec = steps.Run(d, [&](auto done) {
      http::async_read_header(tcpStream, buffer, parser, [done](error_code e, std::size_t) { done(e); });
    });
    if (std::optional<Error> stop = steps.Interruption(timeoutError("read", peer_).Message())) return Fail(*stop);
    if (ec && IsEof(ec)) return Fail(Error("proxyconnect tcp: unexpected EOF", ErrKind::Closed));
    if (ec && ec.category() == boost::system::system_category()) {
      return Fail(Error::Wrap("proxyconnect tcp: ", IoError("read", peer_, ec)));
    }
    if (ec) return Fail(Error("proxyconnect tcp: malformed HTTP response: " + ec.message()));
    unsigned status = parser.get().result_int();
    if (status != 200) {
      return Fail(Error("proxy refused CONNECT " + hostPort + ": " + std::to_string(status) + " " +
                        std::string(parser.get().reason())));
    }
    if (buffer.size() != 0) return Fail(Error("proxyconnect tcp: unexpected data after the CONNECT answer"));
    return {};
  }

  // TLS, then the pin: nothing of HTTP is written before the server passed the check.
  Result<void> tlsHandshake(Steps& steps, const Deadline& d, const Target& target) {
    auto& tlsStream = ws_.next_layer();
    if (Result<void> c = peerCheck_.Install(tlsStream, target); !c) return Fail(c.error());
    error_code ec = steps.Run(d, [&](auto done) { tlsStream.async_handshake(ssl::stream_base::client, done); });
    if (std::optional<Error> stop = steps.Interruption(timeoutError("read", peer_).Message())) return Fail(*stop);
    if (ec) return Fail(peerCheck_.HandshakeError(ec, tlsStream.native_handle(), target, peer_));
    Result<std::string> pin = peerCheck_.Confirm(tlsStream.native_handle());
    if (!pin) return Fail(pin.error());
    return {};
  }

  Result<void> upgrade(Steps& steps, const Deadline& d, const Target& target) {
    websocket::permessage_deflate noDeflate;
    noDeflate.client_enable = false;
    noDeflate.server_enable = false;
    ws_.set_option(noDeflate);
    ws_.set_option(websocket::stream_base::decorator(
        [ua = opts_.userAgent](websocket::request_type& req) { req.set(http::field::user_agent, ua); }));
    ws_.write_buffer_bytes(kBufferBytes);
    ws_.auto_fragment(true);
    ws_.read_message_max(0);
    websocket::response_type res;
    error_code ec = steps.Run(d, [&](auto done) {
      ws_.async_handshake(res, target.hostHeader, target.requestTarget, done);
    });
    if (std::optional<Error> stop = steps.Interruption(timeoutError("read", peer_).Message())) return Fail(*stop);
    if (!ec) return {};
    if (ec == websocket::error::upgrade_declined) {
      int status = static_cast<int>(res.result_int());
      return Fail(Error("websocket: bad handshake (HTTP " + std::to_string(status) + ")", ErrKind::Rejected, status));
    }
    // A client certificate that the server refused shows here, at the first read after a TLS 1.3 handshake.
    if (ec.category() == asio::error::get_ssl_category()) {
      return Fail(Error(HandshakeFailureText(static_cast<unsigned long>(ec.value()))));
    }
    if (IsEof(ec)) return Fail(Error("EOF", ErrKind::Closed));
    if (ec.category() == boost::system::system_category()) return Fail(IoError("read", peer_, ec));
    return Fail(Error("websocket: bad handshake"));
  }

  // --- the open connection (strand only) ---

  std::optional<Clock::time_point> readDeadline() const {
    Clock::rep at = readDeadline_.load();
    if (at == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

  void startRead(const std::shared_ptr<std::promise<Result<WsMessage>>>& done) {
    if (closed_) {
      done->set_value(Fail(closedError("read", peer_)));
      return;
    }
    reading_ = true;
    readTimedOut_ = false;
    ws_.read_message_max(readLimit_.load());
    armReadTimer();
    ws_.async_read(readBuf_, [this, done](error_code ec, std::size_t) {
      reading_ = false;
      ++readTimerGen_;
      readTimer_.cancel();
      done->set_value(readResult(ec));
    });
  }

  // (Re-)arms the timer of the read in progress at the current deadline.
  void armReadTimer() {
    std::uint64_t gen = ++readTimerGen_;
    std::optional<Clock::time_point> at = readDeadline();
    if (!at) {
      readTimer_.cancel();
      return;
    }
    readTimer_.expires_at(*at);
    readTimer_.async_wait([this, gen](error_code ec) {
      if (ec || gen != readTimerGen_ || !reading_) return;
      std::optional<Clock::time_point> now = readDeadline();
      if (now && Clock::now() < *now) {
        armReadTimer();  // moved later meanwhile
        return;
      }
      if (!now) return;
      readTimedOut_ = true;
      closeSocket();
    });
  }

  Result<WsMessage> readResult(const error_code& ec) {
    if (!ec) {
      WsMessage m;
      m.kind = ws_.got_text() ? WsKind::Text : WsKind::Binary;
      m.data = beast::buffers_to_string(readBuf_.data());
      readBuf_.consume(readBuf_.size());
      return m;
    }
    readBuf_.consume(readBuf_.size());
    // A close frame ends the read as closed; while our own close is in progress, Beast ends the read
    // as aborted once the peer's answering close frame arrived.
    bool answeredClose = closeSent_ && ec == asio::error::operation_aborted && !closed_ && !readTimedOut_ &&
                         ws_.reason().code != websocket::close_code::none;
    if (ec == websocket::error::closed || answeredClose) {
      peerClosed_ = true;
      WsMessage m;
      m.kind = WsKind::Close;
      const websocket::close_reason& r = ws_.reason();
      m.closeCode = r.code;
      m.closeReason = std::string(r.reason.data(), r.reason.size());
      return m;
    }
    if (readTimedOut_) return Fail(timeoutError("read", peer_));
    if (closed_ || ec == asio::error::operation_aborted) return Fail(closedError("read", peer_));
    if (ec == websocket::error::message_too_big) return Fail(Error("websocket: read limit exceeded"));
    if (IsEof(ec)) return Fail(Error("websocket: close 1006 (abnormal closure): unexpected EOF", ErrKind::Closed));
    if (ec.category() == asio::error::get_ssl_category()) {
      return Fail(Error(HandshakeFailureText(static_cast<unsigned long>(ec.value()))));
    }
    if (ec.category() == boost::system::system_category()) return Fail(IoError("read", peer_, ec));
    return Fail(Error("websocket: " + ec.message()));
  }

  // Writes run one after another in the order of the calls: writeMu_ is held only while the write is
  // queued on the strand, so several callers may wait for their writes at once while the strand keeps
  // the socket busy. start receives the completion (error_code, std::size_t). Each write must finish
  // within its timeout, counted from the call.
  template <class Start>
  Result<void> write(std::string_view op, std::chrono::milliseconds timeout, Start start) {
    auto done = std::make_shared<std::promise<Result<void>>>();
    std::future<Result<void>> result = done->get_future();
    PendingWrite pending{op, Clock::now() + timeout, done, std::move(start)};
    {
      std::lock_guard lock(writeMu_);
      asio::post(strand_, [this, pending = std::move(pending)]() mutable {
        if (closed_) {
          pending.done->set_value(Fail(closedError(pending.op, peer_)));
          return;
        }
        writeQueue_.push_back(std::move(pending));
        if (!writing_) startNextWrite();
      });
    }
    return result.get();
  }

  // Strand side: starts the first queued write under its deadline.
  void startNextWrite() {
    if (writeQueue_.empty()) {
      writing_ = false;
      writeDeadline_.reset();
      return;
    }
    writing_ = true;
    PendingWrite& next = writeQueue_.front();
    writeTimedOut_ = false;
    writeDeadline_ = next.deadline;
    if (!watchdogArmed_ || writeTimer_.expiry() > next.deadline) armWriteWatchdog(next.deadline);
    next.start([this](error_code ec, std::size_t) {
      PendingWrite finished = std::move(writeQueue_.front());
      writeQueue_.pop_front();
      finished.done->set_value(writeResult(finished.op, ec));
      startNextWrite();
    });
  }

  // The write deadline's watchdog: one timer that stays armed across writes and is moved only when a
  // write's deadline comes earlier, so a write costs no timer operation. When it fires it ends the
  // connection if the write in progress is past its deadline, else waits for that write's deadline.
  void armWriteWatchdog(Clock::time_point at) {
    const std::uint64_t gen = ++writeTimerGen_;
    watchdogArmed_ = true;
    writeTimer_.expires_at(at);
    writeTimer_.async_wait([this, gen](error_code ec) {
      if (gen != writeTimerGen_) return;  // moved to an earlier deadline meanwhile
      watchdogArmed_ = false;
      if (ec || !writeDeadline_) return;
      if (Clock::now() < *writeDeadline_) {
        armWriteWatchdog(*writeDeadline_);
        return;
      }
      writeTimedOut_ = true;
      closeSocket();
    });
  }

  Result<void> writeResult(std::string_view op, const error_code& ec) const {
    if (!ec) return {};
    if (writeTimedOut_) return Fail(timeoutError(op, peer_));
    if (closed_ || ec == asio::error::operation_aborted) return Fail(closedError(op, peer_));
    if (ec == websocket::error::closed) return Fail(Error("websocket: close sent", ErrKind::Closed));
    if (ec.category() == asio::error::get_ssl_category()) {
      return Fail(Error(HandshakeFailureText(static_cast<unsigned long>(ec.value()))));
    }
    if (IsEof(ec)) return Fail(Error("websocket: close 1006 (abnormal closure): unexpected EOF", ErrKind::Closed));
    if (ec.category() == boost::system::system_category()) return Fail(IoError(op, peer_, ec));
    return Fail(Error("websocket: " + ec.message()));
  }

  WsDialOptions opts_;
  TlsOptions tls_;
  asio::io_context ioc_;
  ssl::context sslCtx_;
  asio::strand<asio::io_context::executor_type> strand_;
  websocket::stream<ssl::stream<wsio::TcpLayer>> ws_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  PeerCheck peerCheck_;
  std::string peer_;  // "local->remote: " of the connection, for error texts

  // Caller side.
  std::mutex readMu_;
  std::mutex writeMu_;
  std::atomic<Clock::rep> readDeadline_{0};
  std::atomic<std::size_t> readLimit_{0};

  // Strand side.
  beast::flat_buffer readBuf_;
  bool closed_ = false;  // Close() or destruction
  bool reading_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool peerClosed_ = false;
  bool closeSent_ = false;
  std::uint64_t readTimerGen_ = 0;
  std::uint64_t writeTimerGen_ = 0;
  bool watchdogArmed_ = false;
  std::optional<Clock::time_point> writeDeadline_;  // of the write in progress
  bool writing_ = false;
  std::deque<PendingWrite> writeQueue_;  // the write in progress first

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard_;
  std::jthread thread_;
};

}  // namespace

Result<std::shared_ptr<WsConn>> DialWebSocket(const Context& ctx, const WsDialOptions& opts) {
  if (std::optional<Error> e = ctx.Err()) return Fail(*e);
  if (opts.expectedPin.empty()) return Fail(Error("websocket: no server pin to check the center against", ErrKind::Invalid));
  try {
    Result<Target> target = ParseTarget(opts.url, "wss");
    if (!target) return Fail(target.error());
    Result<std::optional<ProxyServer>> proxy = ProxyFor(opts.proxy, target->host, target->port);
    if (!proxy) return Fail(proxy.error());
    TlsOptions tls;
    tls.expectedPin = opts.expectedPin;
    tls.clientChain = opts.clientChain;
    tls.clientKey = opts.clientKey;
    ssl::context sslCtx(ssl::context::tls_client);
    if (Result<void> c = ConfigureClientContext(sslCtx.native_handle(), tls); !c) return Fail(c.error());
    auto conn = std::make_shared<Conn>(opts, std::move(tls), std::move(sslCtx));
    if (Result<void> d = conn->Dial(ctx, *target, *proxy); !d) return Fail(d.error());
    conn->Start();
    return std::shared_ptr<WsConn>(std::move(conn));
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
}

}  // namespace ov::netx
