// The WebSocket client. The dial runs on the caller's thread, one step at a time against its deadline
// (as the HTTPS POST does); the open connection then belongs to a network thread of its own, the only
// thread that runs the connection's io_context (an implicit strand), so the TLS and WebSocket stream
// is never used by two threads at once. Every operation on the stream runs there: the read, the
// writes, the close handshake, the timers and the control frames the stream answers itself. Callers
// post their work to that thread and wait for its completion. Read waits for its message; WriteText
// hands its frame to the thread's queue, which one async_write at a time drains in call order, and
// waits for its completion. A frame's time-out runs from the start of its own write, as a writer that
// holds the stream alone would count it. A passed read deadline or write time-out closes the socket,
// which ends the operation in progress (a half-read frame cannot be resumed).
#include "netx/ws.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/gotext.h"
#include "base/threadcheck.h"
#include "base/threadname.h"
#include "netx/dial.h"
#include "netx/proxy.h"
#include "netx/tls.h"

namespace ov::netx {
namespace wsio {

// The TCP layer of the connection: Beast's tcp_stream under a type of its own, so that the WebSocket
// teardown below is the one found for the TLS stream over it.
struct TcpLayer : boost::beast::tcp_stream {
  using boost::beast::tcp_stream::basic_stream;
};

using TlsStream = boost::asio::ssl::stream<TcpLayer>;

// The end of a WebSocket session (after the close handshake or a failure of the connection) closes the
// socket at once, as a Go client does: no close_notify, no wait for the peer to close the TCP
// connection first, so Read returns the close frame (or the size limit) without waiting on the peer.
template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  stream.next_layer().close();
  boost::asio::post(stream.get_executor(),
                    [h = std::forward<Handler>(handler)]() mutable { std::move(h)(boost::system::error_code{}); });
}

}  // namespace wsio

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using namespace detail;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kBufferBytes = 4096;

constexpr std::size_t kMaxCloseReason = 123;  // a control frame carries at most 125 bytes

// Above this a buffer's memory is given back after use (a large report or ack must not stay resident).
constexpr std::size_t kKeepCapacity = 256 * 1024;

// The code of a close frame that carries none ("no status received").
constexpr int kNoStatusReceived = 1005;

Error timeoutError(std::string_view op, std::string_view peer) {
  return Error(std::string(op) + " tcp " + std::string(peer) + "i/o timeout", ErrKind::Timeout);
}

Error closedError(std::string_view op, std::string_view peer) {
  return Error(std::string(op) + " tcp " + std::string(peer) + "use of closed network connection", ErrKind::Closed);
}

// The answer to the upgrade names an extension: the agent offers none, so the answer is bad.
bool namesAnExtension(const websocket::response_type& res) {
  auto [first, last] = res.equal_range(http::field::sec_websocket_extensions);
  for (auto it = first; it != last; ++it) {
    if (!gotext::TrimSpaceView(std::string_view(it->value().data(), it->value().size())).empty()) return true;
  }
  return false;
}

// One frame for the network thread's queue: a text frame, or the close frame. The writer makes it and
// waits on done; from then on the network thread alone touches the rest, until it sets done.
struct WriteJob {
  std::string text;                              // a text frame's payload
  std::optional<websocket::close_reason> close;  // set: the close frame instead
  std::chrono::milliseconds timeout{0};          // from the start of its write
  std::promise<Result<void>> done;
  bool finished = false;  // done is set
};

// Why a connection ended; the first cause is kept. Closed: Close() or the destruction; ReadDeadline,
// WriteDeadline: a deadline passed; Failed: the connection's work failed (failure says how).
struct End {
  enum Cause { Closed, ReadDeadline, WriteDeadline, Failed } cause;
  std::optional<Error> failure;
};

// How far the close handshake went. PeerFirst: the peer's close frame came before ours was queued.
// Sent: ours is queued or out, no answer yet. Answered: both frames went (the peer's before or after
// ours). Unanswered: ours ended without the peer's. From Sent on, no write may follow.
enum class Closing { None, PeerFirst, Sent, Answered, Unanswered };

// The stream: TLS under WebSocket, without the code for per-message compression (none is offered).
using Stream = websocket::stream<wsio::TlsStream, /*deflateSupported=*/false>;

// The open connection (WsConn says who may call it). The network thread owns the stream and every
// member below it that says so; callers reach them only through what they post to it. The connection
// owns the io_context and the thread, and joins the thread when it is destroyed.
class Conn final : public WsConn {
 public:
  // sslCtx is configured already: the TLS stream takes the client credential from it when it is made.
  Conn(const WsDialOptions& opts, TlsOptions tls, ssl::context sslCtx)
      : opts_(opts),
        tls_(std::move(tls)),
        sslCtx_(std::move(sslCtx)),
        ws_(ioc_, sslCtx_),
        readTimer_(ioc_),
        writeTimer_(ioc_),
        peerCheck_(tls_),
        outOfMemory_("websocket: out of memory") {}

  ~Conn() override {
    if (!thread_.joinable()) return;
    try {
      asio::post(ioc_, [this] { end({End::Closed}); });
    } catch (...) {
      ioc_.stop();  // no memory even for that: the pending operations go with the io_context
    }
    workGuard_.reset();
    thread_.join();
  }

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs on the caller's thread, before Start: the dial's handlers run on it too.
  Result<void> Dial(const Context& ctx, const Target& target, const std::optional<ProxyServer>& proxy) {
    owner_.store(std::this_thread::get_id());
    tcp::resolver resolver(ioc_);  // before steps: their abort uses it for as long as they exist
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

  // Starts the network thread, which owns the open connection from here on.
  void Start() {
    workGuard_.emplace(asio::make_work_guard(ioc_));
    thread_ = std::jthread([this] {
      owner_.store(std::this_thread::get_id());
      SetThreadName(opts_.threadName);
      runNetwork();
    });
  }

  Result<WsMessage> Read() override {
    std::lock_guard reader(readMu_);
    auto done = std::make_shared<std::promise<Result<WsMessage>>>();
    std::future<Result<WsMessage>> result = done->get_future();
    asio::post(ioc_, [this, done] { startRead(done); });
    return result.get();
  }

  void SetReadDeadline(std::chrono::milliseconds fromNow) override {
    readDeadline_.store((Clock::now() + fromNow).time_since_epoch().count());
    asio::post(ioc_, [this] {
      if (reading_) armReadTimer();
    });
  }

  void SetReadLimit(std::size_t bytes) override { readLimit_.store(bytes); }

  Result<void> WriteText(std::string_view data, std::chrono::milliseconds timeout) override {
    std::shared_ptr<WriteJob> job;
    try {
      job = std::make_shared<WriteJob>();
      job->text.assign(data.data(), data.size());
    } catch (const std::bad_alloc&) {
      return failHere(outOfMemory_);
    }
    job->timeout = timeout;
    return submit(job);
  }

  Result<void> WriteClose(int code, std::string_view reason, std::chrono::milliseconds timeout) override {
    if (reason.size() > kMaxCloseReason || code < 0 || code > 0xffff) {
      return Fail(Error("websocket: invalid control frame", ErrKind::Invalid));
    }
    std::shared_ptr<WriteJob> job;
    try {
      job = std::make_shared<WriteJob>();
    } catch (const std::bad_alloc&) {
      return failHere(outOfMemory_);
    }
    job->close.emplace(static_cast<std::uint16_t>(code));
    job->close->reason.assign(reason.data(), reason.size());
    job->timeout = timeout;
    return submit(job);
  }

  void Close() override {
    try {
      asio::post(ioc_, [this] { end({End::Closed}); });
    } catch (...) {
      // No memory for the request: the connection ends with the next failure it meets.
    }
  }

 private:
  Socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

  // The calling thread owns the stream: the dial's thread until Start, the network thread after.
  bool ownsStream() const { return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

  // Closes the socket, which ends the operations on it, and stops the timers.
  void closeSocket() {
    OV_DCHECK(ownsStream());
    readTimer_.cancel();
    writeTimer_.cancel();
    beast::get_lowest_layer(ws_).close();
  }

  // Ends the open connection: the first cause is kept, the socket closes.
  void end(End why) {
    OV_DCHECK(ownsStream());
    if (!end_) end_ = std::move(why);
    closeSocket();
  }

  // What an operation on the ended connection gets: the failure that broke it; the time-out, for the
  // operation in progress whose own deadline passed (for a write: it and the writes queued behind it);
  // else that the connection is closed. ownDeadline is the operation's deadline cause.
  Error endedError(std::string_view op, End::Cause ownDeadline, bool inProgress) const {
    OV_DCHECK(end_.has_value());
    if (end_->cause == End::Failed) return *end_->failure;
    if (inProgress && end_->cause == ownDeadline) return timeoutError(op, peer_);
    return closedError(op, peer_);
  }

  bool ourCloseQueued() const {
    return closing_ == Closing::Sent || closing_ == Closing::Answered || closing_ == Closing::Unanswered;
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
    // The socket keeps the system's coalescing of small segments (no TCP_NODELAY). Its cost: a frame
    // written while an earlier one is unacknowledged leaves only with the acknowledgement, up to a
    // round trip later, or after the center's delayed acknowledgement (some 40 ms). At the link's 20
    // to 50 messages a second most frames find the last one acknowledged and go out at once; in a
    // burst the waiting ones go out together. Reports, events and results bear that delay, and the
    // writers never wait for it (a write completes once the socket took its bytes).
    return {};
  }

  // CONNECT host:port through the proxy; a 200 answer opens the tunnel.
  Result<void> openTunnel(Steps& steps, const Deadline& d, const Target& target, const ProxyServer& proxy) {
    std::string hostPort = JoinHostPort(target.host, target.isIp, target.port);
    http::request<http::empty_body> req(http::verb::connect, hostPort, 11);
    req.set(http::field::host, hostPort);
    if (!proxy.authorization.empty()) req.set(http::field::proxy_authorization, proxy.authorization);
    beast::tcp_stream& tcpStream = beast::get_lowest_layer(ws_);
    error_code ec = steps.Run(
        d, [&](auto done) { http::async_write(tcpStream, req, [done](error_code e, std::size_t) { done(e); }); });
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
    ws_.set_option(websocket::stream_base::decorator(
        [ua = opts_.userAgent](websocket::request_type& req) { req.set(http::field::user_agent, ua); }));
    ws_.write_buffer_bytes(kBufferBytes);
    ws_.auto_fragment(true);
    ws_.read_message_max(0);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      if (closing_ == Closing::None) {
        closing_ = Closing::PeerFirst;
      } else if (closing_ == Closing::Sent) {
        closing_ = Closing::Answered;
      }
    });
    websocket::response_type res;
    error_code ec =
        steps.Run(d, [&](auto done) { ws_.async_handshake(res, target.hostHeader, target.requestTarget, done); });
    if (std::optional<Error> stop = steps.Interruption(timeoutError("read", peer_).Message())) return Fail(*stop);
    if (!ec) {
      // The agent offers no extension (no per-message compression): an answer that names one is bad,
      // here and not at the first frame that uses it.
      if (namesAnExtension(res)) return Fail(Error("websocket: bad handshake"));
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

  // --- the open connection, on the network thread ---

  // Runs the connection's handlers until the connection is destroyed. A handler that throws (an
  // allocation that failed, say) ends this connection, never the process: the exception leaves run()
  // between two handlers, where this thread, the only one that runs them, breaks the connection.
  void runNetwork() {
    ioc_.restart();
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (...) {
        breakConnection(failureOf(std::current_exception()));
      }
    }
  }

  // The failure that breaks a connection, from what a handler threw; an allocation failure takes the
  // text made beforehand.
  Error failureOf(const std::exception_ptr& thrown) const {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::bad_alloc&) {
      return outOfMemory_;
    } catch (const std::exception& e) {
      return Error("websocket: " + std::string(e.what()));
    } catch (...) {
      return Error("websocket: unexpected failure on the network thread");
    }
  }

  // The socket closes; the read and every queued write fail with the failure's text, and so does
  // every later call when the failure was the connection's first end. The handler that threw is gone
  // with its operation, so its caller is answered here; the completions of the other operations still
  // come, with nobody left to answer. The head of the queue stays until its write's completion, which
  // still reads it (a head whose write never started stays with the connection).
  void breakConnection(const Error& failure) {
    OV_DCHECK(ownsStream());
    end({End::Failed, failure});
    reading_ = false;
    ++readTimerGen_;
    completeRead(Fail(failure));
    for (const std::shared_ptr<WriteJob>& job : queue_) finish(*job, Fail(failure));
    if (!queue_.empty()) queue_.erase(queue_.begin() + 1, queue_.end());
  }

  // A failure on the writer's own thread (its copy of the text, the request to the network thread):
  // the write fails, and the connection is asked to break as a failure on its own thread would.
  Result<void> failHere(const Error& failure) {
    try {
      asio::post(ioc_, [this, failure] { breakConnection(failure); });
    } catch (...) {
      // No memory for the request either: the connection ends with the next failure it meets.
    }
    return Fail(failure);
  }

  // The test's fault, where the connection's work may fail.
  void networkStep(std::string_view step) {
    if (opts_.networkStepForTesting) opts_.networkStepForTesting(step);
  }

  std::optional<Clock::time_point> readDeadline() const {
    Clock::rep at = readDeadline_.load();
    if (at == 0) return std::nullopt;
    return Clock::time_point(Clock::duration(at));
  }

  void startRead(const std::shared_ptr<std::promise<Result<WsMessage>>>& done) {
    OV_DCHECK(ownsStream());
    if (end_) {
      done->set_value(Fail(endedError("read", End::ReadDeadline, /*inProgress=*/false)));
      return;
    }
    readDone_ = done;  // first: a failure below is answered through it
    reading_ = true;
    ws_.read_message_max(readLimit_.load());
    armReadTimer();
    ws_.async_read(readBuf_, [this](error_code ec, std::size_t) {
      reading_ = false;
      ++readTimerGen_;
      readTimer_.cancel();
      networkStep("read");
      // Once our close frame is out, the close handshake reads the peer's answer in place of this
      // read, which Beast ends as aborted: the read's answer is the close handshake's outcome, which
      // it waits for (readAwaitsClose) while the handshake goes on.
      if (ec == asio::error::operation_aborted && ourCloseQueued() && !end_) {
        releaseReadBuffer();
        if (closing_ != Closing::Sent) completeRead(closeAnswer());
        return;
      }
      completeRead(readResult(ec));
    });
  }

  // A Read waits for the close handshake's outcome: its answer is due but no read runs.
  bool readAwaitsClose() const { return readDone_ != nullptr && !reading_; }

  // The peer's close frame as a message: its code (1005 when it carries none) and reason.
  WsMessage peerClose() const {
    WsMessage m;
    m.kind = WsKind::Close;
    const websocket::close_reason& r = ws_.reason();
    m.closeCode = r.code == websocket::close_code::none ? kNoStatusReceived : r.code;
    m.closeReason = std::string(r.reason.data(), r.reason.size());
    return m;
  }

  // The answer of a read that our close handshake ended: the peer's close frame when it came.
  Result<WsMessage> closeAnswer() const {
    if (closing_ == Closing::Answered) return peerClose();
    return Fail(closedError("read", peer_));
  }

  // Answers the Read in progress, if there still is one.
  void completeRead(Result<WsMessage> r) {
    if (std::shared_ptr<std::promise<Result<WsMessage>>> done = std::exchange(readDone_, nullptr)) {
      done->set_value(std::move(r));
    }
  }

  void releaseReadBuffer() {
    readBuf_.consume(readBuf_.size());
    if (readBuf_.capacity() > kKeepCapacity) readBuf_.shrink_to_fit();
  }

  // (Re-)arms the timer of the read in progress at the current deadline.
  void armReadTimer() {
    OV_DCHECK(ownsStream());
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
      end({End::ReadDeadline});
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
    // A close frame ends the read as closed (also while our own close is in progress).
    if (ec == websocket::error::closed) return peerClose();
    if (end_) return Fail(endedError("read", End::ReadDeadline, /*inProgress=*/true));
    if (ec == asio::error::operation_aborted) return Fail(closedError("read", peer_));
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
  // messages a second, bursts of about 1,000 a second for a few seconds (a boot storm, a task rolled
  // out to every PC) from some 20 threads. Each write is a post to the network thread and a wait for
  // its completion, as the libraries document it; bench_link measures what that costs at this load
  // next to a plain Beast client of the same design.

  // Hands the job to the network thread and waits for its completion, which its write's time-out
  // bounds once the writes before it are done.
  Result<void> submit(const std::shared_ptr<WriteJob>& job) {
    std::future<Result<void>> result;
    try {
      result = job->done.get_future();
      asio::post(ioc_, [this, job] { enqueue(job); });
    } catch (const std::bad_alloc&) {
      return failHere(outOfMemory_);
    }
    return result.get();
  }

  // Whether a write may start: the connection has not ended, and no close frame is queued.
  Result<void> writable() const {
    if (end_) return Fail(endedError("write", End::WriteDeadline, /*inProgress=*/false));
    if (ourCloseQueued()) return Fail(Error("websocket: close sent", ErrKind::Closed));
    return {};
  }

  // Queues the job. The head of the queue is the frame being written: a job that finds the queue
  // empty starts at once, the others when the ones before them are done.
  void enqueue(const std::shared_ptr<WriteJob>& job) {
    OV_DCHECK(ownsStream());
    if (Result<void> open = writable(); !open) {
      finish(*job, std::move(open));
      return;
    }
    try {
      queue_.push_back(job);
    } catch (const std::bad_alloc&) {
      finish(*job, Fail(outOfMemory_));
      throw;  // and the connection breaks
    }
    if (job->close) closing_ = closing_ == Closing::PeerFirst ? Closing::Answered : Closing::Sent;
    if (queue_.size() == 1) writeNext();
  }

  // Starts the write of the frame at the head of the queue (one write on the stream at a time) and
  // its time-out, which counts from here.
  void writeNext() {
    OV_DCHECK(ownsStream());
    if (queue_.empty()) return;
    const std::shared_ptr<WriteJob>& job = queue_.front();
    networkStep("write");
    writeTimer_.expires_after(job->timeout);
    writeTimer_.async_wait([this, job](error_code ec) {
      if (!ec && !job->finished) end({End::WriteDeadline});
    });
    if (job->close) {
      ws_.async_close(*job->close, [this](error_code ec) { closeDone(ec); });
      return;
    }
    ws_.text(true);
    ws_.async_write(asio::buffer(job->text), [this](error_code ec, std::size_t) { written(ec); });
  }

  // Our close handshake ended. A Read in progress that took the peer's close frame ends the close
  // operation as aborted; the handshake was answered all the same. The read that the handshake ended
  // learns its outcome now, if it waits for it.
  void closeDone(error_code ec) {
    if (ec == asio::error::operation_aborted && closing_ == Closing::Answered && !end_) ec = {};
    closing_ = ec ? Closing::Unanswered : Closing::Answered;
    if (readAwaitsClose()) completeRead(closeAnswer());
    written(ec);
  }

  // The write at the head of the queue completed: its writer learns how, and the next one starts. A
  // failed write leaves the stream unusable, so the writes queued behind it fail the same way. (A
  // writer that a failure of the connection answered already is not answered again.)
  void written(const error_code& ec) {
    OV_DCHECK(ownsStream());
    OV_DCHECK(!queue_.empty());
    writeTimer_.cancel();
    const std::shared_ptr<WriteJob> job = std::move(queue_.front());
    queue_.pop_front();
    Result<void> r = writeResult(ec);
    finish(*job, r);
    if (!r) {
      for (const std::shared_ptr<WriteJob>& behind : queue_) finish(*behind, r);
      queue_.clear();
      return;
    }
    writeNext();
  }

  static void finish(WriteJob& job, Result<void> r) {
    if (job.finished) return;
    job.finished = true;
    job.done.set_value(std::move(r));
  }

  Result<void> writeResult(const error_code& ec) const {
    constexpr std::string_view op = "write";
    if (!ec) return {};
    if (end_) return Fail(endedError(op, End::WriteDeadline, /*inProgress=*/true));
    if (ec == asio::error::operation_aborted) return Fail(closedError(op, peer_));
    if (ec == websocket::error::closed) return Fail(Error("websocket: close sent", ErrKind::Closed));
    if (ec.category() == asio::error::get_ssl_category()) {
      return Fail(Error(HandshakeFailureText(static_cast<unsigned long>(ec.value()))));
    }
    if (IsEof(ec)) return Fail(Error("websocket: close 1006 (abnormal closure): unexpected EOF", ErrKind::Closed));
    if (ec.category() == boost::system::system_category()) return Fail(IoError(op, peer_, ec));
    return Fail(Error("websocket: " + ec.message()));
  }

  const WsDialOptions opts_;
  const TlsOptions tls_;
  asio::io_context ioc_;
  ssl::context sslCtx_;
  // The thread that owns the stream and everything below that is marked so (checked in check builds).
  std::atomic<std::thread::id> owner_{};
  Stream ws_;                      // owned
  asio::steady_timer readTimer_;   // owned
  asio::steady_timer writeTimer_;  // owned: the time-out of the write at the head of the queue
  PeerCheck peerCheck_;
  std::string peer_;         // "local->remote: " of the connection, for error texts; set by the dial
  const Error outOfMemory_;  // made beforehand: a failed allocation needs no other to be told

  // Caller side.
  Mutex readMu_;  // held by the Read in progress: one reader at a time
  std::atomic<Clock::rep> readDeadline_{0};
  std::atomic<std::size_t> readLimit_{0};

  // Owned by the network thread.
  beast::flat_buffer readBuf_;
  std::shared_ptr<std::promise<Result<WsMessage>>> readDone_;  // of the Read in progress
  bool reading_ = false;                                       // its async_read runs
  std::uint64_t readTimerGen_ = 0;
  std::deque<std::shared_ptr<WriteJob>> queue_;  // the writes in call order; the head is being written
  std::optional<End> end_;                       // set once the connection ended
  Closing closing_ = Closing::None;

  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard_;
  std::jthread thread_;
};

}  // namespace

Result<std::shared_ptr<WsConn>> DialWebSocket(const Context& ctx, const WsDialOptions& opts) {
  if (std::optional<Error> e = ctx.Err()) return Fail(*e);
  if (opts.expectedPin.empty())
    return Fail(Error("websocket: no server pin to check the center against", ErrKind::Invalid));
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
