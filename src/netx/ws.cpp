// The WebSocket client. The dial runs on the caller's thread, one step at a time against its deadline
// (as the HTTPS POST does); the open connection then lives on one strand of its own io_context, run by
// one network thread per connection. Read and Close post to that strand and wait for the completion.
// Writes queue in call order under a mutex; the writer that finds the network side idle posts to the
// strand, which takes everything queued at once, frames the whole batch into one buffer and hands it
// to TLS and the socket in one write, then tells each writer how its own frame fared; writers sleep on
// a condition variable meanwhile, and nothing spins. OpenSSL sees no concurrent use of the connection.
// A passed read deadline or write time-out closes the socket, which ends the operation in progress (a
// half-read frame cannot be resumed).
#include "netx/ws.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <condition_variable>
#include <atomic>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "netx/dial.h"
#include "netx/proxy.h"
#include "netx/tls.h"

namespace ov::netx {
namespace wsio {

namespace asio = boost::asio;
using boost::system::error_code;

// Above this a buffer's memory is given back after use (a large report or ack must not stay resident).
constexpr std::size_t kKeepCapacity = 256 * 1024;

// The TCP layer of the connection: Beast's tcp_stream under a type of its own.
struct TcpLayer : boost::beast::tcp_stream {
  using boost::beast::tcp_stream::basic_stream;
};
using TlsStream = asio::ssl::stream<TcpLayer>;

// The layer between the WebSocket stream and TLS. Until Buffer() it passes everything through (the
// upgrade). From then on it gathers what the WebSocket stream writes: a synchronous write (the batch of
// frames that the connection composes) only appends, and Flush() hands everything gathered to TLS in
// one write; an asynchronous write (the stream's own control frames: pong, close) appends and flushes
// at once unless a flush is in progress, in which case it goes with the next. WhenWritten tells when
// the bytes appended so far reached the socket. Reads pass through. Strand only.
class WriteBehind {
 public:
  using next_layer_type = TlsStream;
  using executor_type = TlsStream::executor_type;

  template <class... Args>
  explicit WriteBehind(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }

  void Buffer() { buffering_ = true; }
  std::uint64_t Appended() const { return appended_; }

  // Flushes what was gathered, unless a flush is in progress (what it leaves goes next).
  void Flush() {
    if (flushing_ || pending_.empty() || failed_) return;
    flushing_ = true;
    inFlight_.swap(pending_);
    asio::async_write(next_, asio::buffer(inFlight_), [this](error_code ec, std::size_t n) { flushed(ec, n); });
  }

  // Calls done once the first upTo bytes ever appended are written, or with the error that ended the
  // writing.
  void WhenWritten(std::uint64_t upTo, std::function<void(error_code)> done) {
    if (failed_) {
      asio::post(next_.get_executor(), [done = std::move(done), ec = error_]() { done(ec); });
      return;
    }
    if (written_ >= upTo) {
      asio::post(next_.get_executor(), [done = std::move(done)]() { done({}); });
      return;
    }
    waiters_.push_back({upTo, std::move(done)});
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    if (!buffering_) return next_.write_some(buffers, ec);
    ec = {};
    if (failed_) {
      ec = asio::error::operation_aborted;
      return 0;
    }
    return append(buffers);
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers) {
    error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBuffers, class Handler>
  auto async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    return asio::async_initiate<Handler, void(error_code, std::size_t)>(
        [this](auto h, const ConstBuffers& b) {
          if (!buffering_) {
            next_.async_write_some(b, std::move(h));
            return;
          }
          error_code ec;
          std::size_t n = 0;
          if (failed_) {
            ec = asio::error::operation_aborted;
          } else {
            n = append(b);
          }
          asio::post(next_.get_executor(), boost::beast::bind_front_handler(std::move(h), ec, n));
          Flush();
        },
        handler, buffers);
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    return next_.read_some(buffers);
  }
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

 private:
  struct Waiter {
    std::uint64_t upTo;
    std::function<void(error_code)> done;
  };

  template <class ConstBuffers>
  std::size_t append(const ConstBuffers& buffers) {
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      pending_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    appended_ += n;
    return n;
  }

  void flushed(error_code ec, std::size_t n) {
    flushing_ = false;
    inFlight_.clear();
    if (inFlight_.capacity() > kKeepCapacity) std::string().swap(inFlight_);
    if (ec) {
      failed_ = true;
      error_ = ec;
      pending_.clear();
    } else {
      written_ += n;
    }
    while (!waiters_.empty() && (failed_ || waiters_.front().upTo <= written_)) {
      Waiter w = std::move(waiters_.front());
      waiters_.pop_front();
      w.done(ec);
    }
    Flush();
  }

  TlsStream next_;
  bool buffering_ = false;
  bool flushing_ = false;
  bool failed_ = false;
  error_code error_;
  std::string pending_, inFlight_;
  std::uint64_t appended_ = 0, written_ = 0;
  std::deque<Waiter> waiters_;
};

// The end of a WebSocket session (after the close handshake or a failure of the connection) closes the
// socket at once, as a Go client does: no wait for the peer's close_notify or for it to close the TCP
// connection first, so Read returns the close frame (or the size limit) without waiting on the peer.
template <class Handler>
void async_teardown(boost::beast::role_type, WriteBehind& stream, Handler&& handler) {
  stream.next_layer().next_layer().close();
  asio::post(stream.get_executor(),
             [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code{}); });
}

inline void teardown(boost::beast::role_type, WriteBehind& stream, error_code& ec) {
  ec = {};
  stream.next_layer().next_layer().close();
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

// One write on its way through the network thread. Its writer sleeps until the network thread gives
// it its result; the lock and the condition variable are the job's own, so a woken writer contends
// with nobody. The network thread holds the job too, so it may still notify after the writer returned.
struct WriteJob {
  bool close = false;  // a close frame (reason) instead of a text frame (data)
  std::string_view data;  // the writer's text; read only until done
  websocket::close_reason reason;
  Clock::time_point deadline;
  std::optional<Error> failure;  // strand side: the job failed before its batch was written

  void Complete(Result<void> r) {
    {
      std::lock_guard lock(mu_);
      result_ = std::move(r);
      done_ = true;
    }
    cv_.notify_one();
  }
  Result<void> Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return done_; });
    return std::move(result_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Result<void> result_;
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
    thread_ = std::jthread([this] { runNetwork(); });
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
    auto job = std::make_shared<WriteJob>();
    job->data = data;
    job->deadline = Clock::now() + timeout;
    return submit(job);
  }

  Result<void> WriteClose(int code, std::string_view reason, std::chrono::milliseconds timeout) override {
    if (reason.size() > kMaxCloseReason || code < 0 || code > 0xffff) {
      return Fail(Error("websocket: invalid control frame", ErrKind::Invalid));
    }
    auto job = std::make_shared<WriteJob>();
    job->close = true;
    job->reason = websocket::close_reason(static_cast<std::uint16_t>(code));
    job->reason.reason.assign(reason.data(), reason.size());
    job->deadline = Clock::now() + timeout;
    return submit(job);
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
    socketClosed_ = true;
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
    error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);  // a frame goes out when written, not with the next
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
    auto& tlsStream = ws_.next_layer().next_layer();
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
    if (!ec) {
      ws_.next_layer().Buffer();
      return {};
    }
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

  // The network thread: runs the connection's handlers until the connection is destroyed. A handler
  // that throws (an allocation that failed, say) ends this connection, never the process: the
  // exception leaves run() between two handlers, so nothing of the connection runs while it breaks.
  void runNetwork() {
    ioc_.restart();
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::bad_alloc&) {
        breakConnection(Error("websocket: out of memory"));
      } catch (const std::exception& e) {
        breakConnection(Error("websocket: " + std::string(e.what())));
      } catch (...) {
        breakConnection(Error("websocket: unexpected failure on the network thread"));
      }
    }
  }

  // The socket closes; the read and every write in progress or queued fail with the failure's text,
  // and so does every later call. The handler that threw is gone with its operation, so its caller is
  // answered here; the completions of the others still come, with nobody left to answer.
  void breakConnection(Error failure) {
    if (!broken_) broken_ = std::move(failure);
    reading_ = false;
    ++readTimerGen_;
    closeSocket();
    completeRead(Fail(*broken_));
    std::vector<std::shared_ptr<WriteJob>> failed = std::move(batch_);
    batch_.clear();
    {
      std::lock_guard lock(writeMu_);
      writesBroken_ = broken_;
      failed.insert(failed.end(), queued_.begin(), queued_.end());
      queued_.clear();
    }
    for (const std::shared_ptr<WriteJob>& job : failed) job->Complete(Fail(*broken_));
  }

  // The test's fault, where a handler of the connection may fail.
  void networkStep(std::string_view step) {
    if (opts_.networkStepForTesting) opts_.networkStepForTesting(step);
  }

  std::optional<Clock::time_point> readDeadline() const {
    Clock::rep at = readDeadline_.load();
    if (at == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

  void startRead(const std::shared_ptr<std::promise<Result<WsMessage>>>& done) {
    if (broken_) {
      done->set_value(Fail(*broken_));
      return;
    }
    if (closed_) {
      done->set_value(Fail(closedError("read", peer_)));
      return;
    }
    readDone_ = done;  // first: a failure below is answered through it
    reading_ = true;
    readTimedOut_ = false;
    ws_.read_message_max(readLimit_.load());
    armReadTimer();
    ws_.async_read(readBuf_, [this](error_code ec, std::size_t) {
      reading_ = false;
      ++readTimerGen_;
      readTimer_.cancel();
      networkStep("read");
      completeRead(readResult(ec));
    });
  }

  // Answers the Read in progress, if there still is one.
  void completeRead(Result<WsMessage> r) {
    if (std::shared_ptr<std::promise<Result<WsMessage>>> done = std::exchange(readDone_, nullptr)) {
      done->set_value(std::move(r));
    }
  }

  void releaseReadBuffer() {
    readBuf_.consume(readBuf_.size());
    if (readBuf_.capacity() > wsio::kKeepCapacity) readBuf_.shrink_to_fit();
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
      releaseReadBuffer();
      return m;
    }
    releaseReadBuffer();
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
    if (closed_ || socketClosed_ || ec == asio::error::operation_aborted) return Fail(closedError("read", peer_));
    if (ec == websocket::error::message_too_big) return Fail(Error("websocket: read limit exceeded"));
    if (IsEof(ec)) return Fail(Error("websocket: close 1006 (abnormal closure): unexpected EOF", ErrKind::Closed));
    if (ec.category() == asio::error::get_ssl_category()) {
      return Fail(Error(HandshakeFailureText(static_cast<unsigned long>(ec.value()))));
    }
    if (ec.category() == boost::system::system_category()) return Fail(IoError("read", peer_, ec));
    return Fail(Error("websocket: " + ec.message()));
  }

  // --- writes ---
  //
  // The load the write path is built for: a café of 500 client PCs whose snapshots, events and
  // results the gateway forwards, plus the agent's own reports and task results: some 20 to 50
  // messages a second, bursts of up to about 1,000 a second for a few seconds (a boot storm, a task
  // rolled out to every PC) from at most the gateway's 16 sink threads and a few more. A message then
  // comes every millisecond at best, so neither side waits by spinning: a writer queues its frame and
  // sleeps on a condition variable of its own, the network thread sleeps in the reactor. In
  // bench_link a look-out (spinning for the other side before sleeping) paid only where a sender
  // sends again the moment it has its answer (64 senders back to back); paced, a writer's look-out
  // for its answer cost more CPU per message than its sleep. Frames that queue while a write is on
  // its way go out together in the next write.

  // Queues the job and waits for its result. Only the writer that finds the network side idle posts to
  // the strand; the strand then takes every job queued meanwhile at once.
  Result<void> submit(const std::shared_ptr<WriteJob>& job) {
    bool wakeStrand = false;
    {
      std::lock_guard lock(writeMu_);
      if (writesBroken_) return Fail(*writesBroken_);
      queued_.push_back(job);
      wakeStrand = !std::exchange(draining_, true);
    }
    if (wakeStrand) postDrain();
    return job->Wait();
  }

  // Writer side, without writeMu_: asks the strand to write what is queued. When even that fails (no
  // memory for the handler), no drain is coming: every queued job fails, its own included.
  void postDrain() {
    try {
      asio::post(strand_, [this] { drainWrites(); });
    } catch (const std::exception& e) {
      std::vector<std::shared_ptr<WriteJob>> failed;
      {
        std::lock_guard lock(writeMu_);
        failed.assign(queued_.begin(), queued_.end());
        queued_.clear();
        draining_ = false;
      }
      const Error failure("websocket: " + std::string(e.what()));
      for (const std::shared_ptr<WriteJob>& job : failed) job->Complete(Fail(failure));
    }
  }

  // Under writeMu_: moves the next batch from the queue into batch_, the text frames queued up to the
  // next close frame, or that close frame alone; false when the queue is empty. draining_ stays set
  // while batches are taken, so writers that queue meanwhile only queue.
  bool takeBatch() {
    if (queued_.empty()) {
      draining_ = false;
      return false;
    }
    if (queued_.front()->close) {
      batch_.push_back(std::move(queued_.front()));
      queued_.pop_front();
      return true;
    }
    while (!queued_.empty() && !queued_.front()->close) {
      batch_.push_back(std::move(queued_.front()));
      queued_.pop_front();
    }
    return true;
  }

  // Strand side, posted by the writer that found the network side idle.
  void drainWrites() {
    {
      std::lock_guard lock(writeMu_);
      if (!takeBatch()) return;
    }
    writeNext();
  }

  // Strand side: writes batch_.
  void writeNext() {
    writeTimedOut_ = false;  // a time-out of an earlier batch is not this batch's
    if (closed_) {
      finishLater(asio::error::operation_aborted);
      return;
    }
    if (batch_.front()->close) {
      startClose(*batch_.front());
    } else {
      writeBatch();
    }
  }

  // Frames every text of the batch into the write-behind buffer, then writes the buffer at once.
  void writeBatch() {
    networkStep("write");
    Clock::time_point deadline = Clock::time_point::max();
    for (const std::shared_ptr<WriteJob>& job : batch_) {
      if (closeSent_) {
        job->failure = Error("websocket: close sent", ErrKind::Closed);
        continue;
      }
      error_code ec;
      ws_.text(true);
      ws_.write(asio::buffer(job->data.data(), job->data.size()), ec);
      if (ec) {
        job->failure = writeResult(ec).error();
        continue;
      }
      deadline = std::min(deadline, job->deadline);
    }
    if (deadline == Clock::time_point::max()) {  // nothing of the batch to write
      finishLater({});
      return;
    }
    beginWrite(deadline);
    wsio::WriteBehind& out = ws_.next_layer();
    out.WhenWritten(out.Appended(), [this](error_code ec) { finishBatch(ec); });
    out.Flush();
  }

  void startClose(WriteJob& job) {
    beginWrite(job.deadline);
    closeSent_ = true;
    ws_.async_close(job.reason, [this](error_code ec) {
      // The close handshake that a Read in progress completed ends the close operation as aborted.
      if (ec == asio::error::operation_aborted && peerClosed_ && !closed_ && !writeTimedOut_) ec = {};
      finishBatch(ec);
    });
  }

  // Strand side: a write of the given deadline starts; the watchdog ends the connection when it passes.
  void beginWrite(Clock::time_point deadline) {
    writeTimedOut_ = false;
    writeDeadline_ = deadline;
    if (!watchdogArmed_ || writeTimer_.expiry() > deadline) armWriteWatchdog(deadline);
  }

  // finishBatch from the strand's queue: a batch that fails at once must not recurse into the next.
  void finishLater(error_code ec) {
    asio::post(strand_, [this, ec] { finishBatch(ec); });
  }

  // Gives every job of the batch its result, which wakes its writer, then takes and writes the next
  // batch.
  void finishBatch(const error_code& ec) {
    writeDeadline_.reset();
    // The watchdog may see the deadline pass while the batch's completion is already queued: it closed
    // the connection, so the batch timed out even when its last bytes had gone out.
    const Result<void> outcome = writeTimedOut_ ? Result<void>(Fail(timeoutError("write", peer_))) : writeResult(ec);
    for (const std::shared_ptr<WriteJob>& job : batch_) {
      job->Complete(job->failure ? Result<void>(Fail(*job->failure)) : outcome);
    }
    batch_.clear();
    bool more = false;
    {
      std::lock_guard lock(writeMu_);
      more = takeBatch();
    }
    if (more) writeNext();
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

  Result<void> writeResult(const error_code& ec) const {
    constexpr std::string_view op = "write";
    if (!ec) return {};
    if (writeTimedOut_) return Fail(timeoutError(op, peer_));
    if (closed_ || socketClosed_ || ec == asio::error::operation_aborted) return Fail(closedError(op, peer_));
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
  websocket::stream<wsio::WriteBehind> ws_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  PeerCheck peerCheck_;
  std::string peer_;  // "local->remote: " of the connection, for error texts

  // Caller side.
  std::mutex readMu_;
  std::atomic<Clock::rep> readDeadline_{0};
  std::atomic<std::size_t> readLimit_{0};

  // Strand side.
  beast::flat_buffer readBuf_;
  std::shared_ptr<std::promise<Result<WsMessage>>> readDone_;  // of the Read in progress
  std::optional<Error> broken_;  // a handler failed: the connection is unusable
  bool closed_ = false;  // Close() or destruction
  bool socketClosed_ = false;  // by Close(), a time-out or the dial's cancellation: later calls find it closed
  bool reading_ = false;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool peerClosed_ = false;
  bool closeSent_ = false;
  std::uint64_t readTimerGen_ = 0;
  std::uint64_t writeTimerGen_ = 0;
  bool watchdogArmed_ = false;
  std::optional<Clock::time_point> writeDeadline_;  // of the batch in progress
  std::vector<std::shared_ptr<WriteJob>> batch_;  // the batch in progress

  // Writers and the strand.
  std::mutex writeMu_;
  std::deque<std::shared_ptr<WriteJob>> queued_;  // not yet taken by the strand, in call order
  bool draining_ = false;  // the strand takes batches until it finds the queue empty; writers only queue
  std::optional<Error> writesBroken_;  // broken_, for the writers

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
