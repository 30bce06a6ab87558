// The WebSocket client. The dial runs on the caller's thread, one step at a time against its deadline
// (as the HTTPS POST does); the open connection then lives on a network thread of its own, which runs
// every handler of the connection (reads, timers, the stream's control frames) under the connection's
// lock. A writer takes the same lock and writes its own frame on its own thread: framing, TLS and a
// socket send that never blocks. What the socket does not take at once stays queued, in order, and
// the network thread writes it on while the writer waits on a condition variable. So OpenSSL and the
// WebSocket stream never see two threads at once, and a write that the socket takes costs no
// wake-up of another thread. A passed read deadline or write time-out closes the socket, which ends
// the operation in progress (a half-read frame cannot be resumed).
#include "netx/ws.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/execution.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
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
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/threadcheck.h"
#include "base/threadname.h"
#include "netx/dial.h"
#include "netx/proxy.h"
#include "netx/tls.h"

namespace ov::netx {
namespace wsio {

namespace asio = boost::asio;
using boost::system::error_code;

// Above this a buffer's memory is given back after use (a large report or ack must not stay resident).
constexpr std::size_t kKeepCapacity = 256 * 1024;

// The lock of one connection. The network thread holds it while it runs a handler of the connection,
// a writer while it writes its frame; any thread may take it, and a thread holds at most one
// connection's lock at a time (HeldHere tells whether the calling thread holds this one).
class OV_CAPABILITY("mutex") ConnLock {
 public:
  void lock() OV_ACQUIRE() {
    mu_.lock();
    held_ = this;
  }
  void unlock() OV_RELEASE() {
    held_ = nullptr;
    mu_.unlock();
  }
  bool HeldHere() const noexcept { return held_ == this; }
  void AssertHeld() const OV_ASSERT_CAPABILITY(this) { mu_.AssertHeld(); }

 private:
  static inline thread_local const ConnLock* held_ = nullptr;
  Mutex mu_;
};

// The connection's strand: an executor over the io_context's that runs every function under the
// connection's lock, so no handler of the connection ever runs beside a writer. A function
// dispatched (blocking.possibly) by a thread that holds the lock runs at once, as a strand runs what
// is dispatched from inside it; everything else goes to the inner executor, which runs it at once
// on the network thread (taking the lock) or queues it there. Copies share the lock, which must
// outlive them (the connection owns both).
template <class Inner>
class LockStrand {
 public:
  LockStrand(Inner inner, ConnLock& lock) noexcept : inner_(std::move(inner)), lock_(&lock) {}

  template <class Property>
  requires asio::can_query<const Inner&, Property>::value decltype(auto) query(const Property& p) const
      noexcept(asio::is_nothrow_query<const Inner&, Property>::value) {
    return asio::query(inner_, p);
  }

  template <class Property>
  requires(
      asio::can_require<const Inner&, Property>::value &&
      !std::is_convertible_v<Property, asio::execution::blocking_t::always_t>) auto require(const Property& p) const {
    using Next = std::decay_t<typename asio::require_result<const Inner&, Property>::type>;
    return LockStrand<Next>(asio::require(inner_, p), *lock_);
  }

  template <class Property>
  requires(
      asio::can_prefer<const Inner&, Property>::value &&
      !std::is_convertible_v<Property, asio::execution::blocking_t::always_t>) auto prefer(const Property& p) const {
    using Next = std::decay_t<typename asio::prefer_result<const Inner&, Property>::type>;
    return LockStrand<Next>(asio::prefer(inner_, p), *lock_);
  }

  template <class Function>
  void execute(Function&& f) const {
    if (lock_->HeldHere() && asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never) {
      std::forward<Function>(f)();
      return;
    }
    asio::execution::execute(inner_, Locked<std::decay_t<Function>>{lock_, std::forward<Function>(f)});
  }

  // True where the connection's handlers may run: the calling thread holds the connection's lock.
  bool running_in_this_thread() const noexcept { return lock_->HeldHere(); }

  friend bool operator==(const LockStrand& a, const LockStrand& b) noexcept {
    return a.lock_ == b.lock_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const LockStrand& a, const LockStrand& b) noexcept { return !(a == b); }

 private:
  template <class>
  friend class LockStrand;

  template <class Function>
  struct Locked {
    ConnLock* lock;
    Function f;
    void operator()() {
      std::lock_guard hold(*lock);
      f();
    }
  };

  Inner inner_;
  ConnLock* lock_;
};

// The TCP layer of the connection: Beast's tcp_stream under a type of its own.
struct TcpLayer : boost::beast::tcp_stream {
  using boost::beast::tcp_stream::basic_stream;
};

// The layer between TLS and TCP. Until TakeWrites() it passes everything through (the dial). From then
// on the socket does not block, and every write, synchronous (a writer's frame) or asynchronous (the
// stream's control frames, TLS's own records), is taken whole at once and appended behind what is
// still waiting: Push() hands what waits to the socket as far as it takes it now, and what it leaves
// the network thread writes on (the socket's asynchronous write), calling onProgress after every
// step. Sent() counts the bytes the socket took, so a writer knows when its own are out. Reads pass
// through; a synchronous read fails, as no writer may read. Under the connection's lock only.
class SendBehind {
 public:
  using next_layer_type = TcpLayer;
  using lowest_layer_type = TcpLayer::socket_type;
  using executor_type = TcpLayer::executor_type;

  template <class... Args>
  explicit SendBehind(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  next_layer_type& next_layer() noexcept { return next_; }
  const next_layer_type& next_layer() const noexcept { return next_; }
  lowest_layer_type& lowest_layer() noexcept { return next_.socket(); }
  const lowest_layer_type& lowest_layer() const noexcept { return next_.socket(); }

  void TakeWrites(std::function<void()> onProgress) {
    error_code ignored;
    next_.socket().non_blocking(true, ignored);
    onProgress_ = std::move(onProgress);
    taking_ = true;
  }
  std::uint64_t Taken() const { return taken_; }
  std::uint64_t Sent() const { return sent_; }
  // The error that ended the writing (a send or the network thread's write failed); none so far.
  const std::optional<error_code>& Failure() const { return failure_; }

  // Sends what waits, as far as the socket takes it without blocking; the rest goes on from the
  // network thread. Nothing when the network thread's write is in progress: it takes the rest after.
  void Push() {
    if (writing_ || waiting_.empty() || failure_) return;
    error_code ec;
    std::size_t n = next_.socket().write_some(asio::buffer(waiting_), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec = {};
      n = 0;
    }
    if (ec) {
      fail(ec);
      return;
    }
    sent_ += n;
    if (n == waiting_.size()) {
      clear(waiting_);
      return;
    }
    waiting_.erase(0, n);
    writeOn();
  }

  template <class ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, error_code& ec) {
    if (!taking_) return next_.write_some(buffers, ec);
    ec = {};
    if (failure_) {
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
          if (!taking_) {
            next_.async_write_some(b, std::move(h));
            return;
          }
          error_code ec;
          std::size_t n = 0;
          if (failure_) {
            ec = asio::error::operation_aborted;
          } else {
            n = append(b);
          }
          asio::post(next_.get_executor(), boost::beast::bind_front_handler(std::move(h), ec, n));
          Push();
        },
        handler, buffers);
  }

  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers, error_code& ec) {
    if (taking_) {
      ec = asio::error::operation_not_supported;
      return 0;
    }
    return next_.read_some(buffers, ec);
  }
  template <class MutableBuffers>
  std::size_t read_some(const MutableBuffers& buffers) {
    error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class MutableBuffers, class Handler>
  auto async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    return next_.async_read_some(buffers, std::forward<Handler>(handler));
  }

 private:
  template <class ConstBuffers>
  std::size_t append(const ConstBuffers& buffers) {
    std::size_t n = 0;
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::const_buffer b(*it);
      waiting_.append(static_cast<const char*>(b.data()), b.size());
      n += b.size();
    }
    taken_ += n;
    return n;
  }

  static void clear(std::string& s) {
    s.clear();
    if (s.capacity() > kKeepCapacity) std::string().swap(s);
  }

  void fail(error_code ec) {
    failure_ = ec;
    clear(waiting_);
  }

  // The network thread's write of what waits; writers that write meanwhile append behind it.
  void writeOn() {
    writing_ = true;
    inFlight_.swap(waiting_);
    asio::async_write(next_, asio::buffer(inFlight_), [this](error_code ec, std::size_t n) { written(ec, n); });
  }

  void written(error_code ec, std::size_t n) {
    writing_ = false;
    clear(inFlight_);
    if (ec) {
      fail(ec);
    } else {
      sent_ += n;
      if (!waiting_.empty()) writeOn();
    }
    onProgress_();
  }

  TcpLayer next_;
  bool taking_ = false;
  bool writing_ = false;  // the network thread's write is in progress
  std::optional<error_code> failure_;
  std::string waiting_, inFlight_;
  std::uint64_t taken_ = 0, sent_ = 0;
  std::function<void()> onProgress_;
};

using TlsStream = asio::ssl::stream<SendBehind>;

// The end of a WebSocket session (after the close handshake or a failure of the connection) closes the
// socket at once, as a Go client does: no close_notify, no wait for the peer to close the TCP
// connection first, so Read returns the close frame (or the size limit) without waiting on the peer.
template <class Handler>
void async_teardown(boost::beast::role_type, TlsStream& stream, Handler&& handler) {
  stream.next_layer().next_layer().close();
  asio::post(stream.get_executor(), [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code{}); });
}

inline void teardown(boost::beast::role_type, TlsStream& stream, error_code& ec) {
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

// The failure that breaks a connection, from what a handler or a writer's framing threw.
Error failureOf(const std::exception_ptr& thrown) {
  try {
    std::rethrow_exception(thrown);
  } catch (const std::bad_alloc&) {
    return Error("websocket: out of memory");
  } catch (const std::exception& e) {
    return Error("websocket: " + std::string(e.what()));
  } catch (...) {
    return Error("websocket: unexpected failure on the network thread");
  }
}

// The outcome of a WriteClose: given by the close's completion, or by breakConnection when the
// handler that would have completed it failed. Under the connection's lock.
struct Closing {
  bool done = false;
  Result<void> result;
};

using Strand = wsio::LockStrand<asio::io_context::executor_type>;

// The open connection (WsConn says who may call it). Its handlers run on its network thread under
// lock_, through strand_; a writer runs its frame under lock_ on its own thread. The connection owns
// the io_context, the lock and the thread, and joins the thread when it is destroyed.
class Conn final : public WsConn {
 public:
  // sslCtx is configured already: the TLS stream takes the client credential from it when it is made.
  Conn(const WsDialOptions& opts, TlsOptions tls, ssl::context sslCtx)
      : opts_(opts),
        tls_(std::move(tls)),
        sslCtx_(std::move(sslCtx)),
        strand_(ioc_.get_executor(), lock_),
        ws_(strand_, sslCtx_),
        readTimer_(strand_),
        peerCheck_(tls_) {}

  ~Conn() override {
    if (!thread_.joinable()) return;
    {
      std::lock_guard hold(lock_);
      closed_ = true;
      closeSocket();
    }
    workGuard_.reset();
    thread_.join();
  }

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Runs on the caller's thread, before Start: the dial's handlers run on it too, under the lock.
  Result<void> Dial(const Context& ctx, const Target& target, const std::optional<ProxyServer>& proxy) {
    tcp::resolver resolver(ioc_);  // before steps: their abort uses it for as long as they exist
    Steps steps(ioc_, ctx, [this, &resolver] {
      resolver.cancel();
      std::lock_guard hold(lock_);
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
      SetThreadName(opts_.threadName);
      runNetwork();
    });
  }

  Result<WsMessage> Read() override {
    std::lock_guard reader(readMu_);
    auto done = std::make_shared<std::promise<Result<WsMessage>>>();
    std::future<Result<WsMessage>> result = done->get_future();
    asio::post(strand_, [this, done] { startRead(done); });
    return result.get();
  }

  void SetReadDeadline(Clock::time_point t) override {
    readDeadline_.store(t.time_since_epoch().count());
    asio::post(strand_, [this] {
      OV_DCHECK_ON_STRAND(strand_);
      if (reading_) armReadTimer();
    });
  }

  void SetReadLimit(std::size_t bytes) override { readLimit_.store(bytes); }

  Result<void> WriteText(std::string_view data, std::chrono::milliseconds timeout) override {
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock hold(lock_);
    if (Result<void> open = writable(); !open) return open;
    std::optional<Result<void>> failed;
    const bool intact = guarded([&] {
      networkStep("write");
      error_code ec;
      ws_.text(true);
      ws_.write(asio::buffer(data.data(), data.size()), ec);
      if (ec) {
        failed = writeResult(ec);
        return;
      }
      out().Push();
    });
    if (!intact) return Fail(*broken_);
    if (failed) return *failed;
    return awaitSent(hold, out().Taken(), deadline);
  }

  Result<void> WriteClose(int code, std::string_view reason, std::chrono::milliseconds timeout) override {
    if (reason.size() > kMaxCloseReason || code < 0 || code > 0xffff) {
      return Fail(Error("websocket: invalid control frame", ErrKind::Invalid));
    }
    const Clock::time_point deadline = Clock::now() + timeout;
    websocket::close_reason frame(static_cast<std::uint16_t>(code));
    frame.reason.assign(reason.data(), reason.size());
    std::unique_lock hold(lock_);
    if (Result<void> open = writable(); !open) return open;
    auto closing = std::make_shared<Closing>();
    closing_ = closing;
    closeSent_ = true;
    const bool intact = guarded([&] {
      ws_.async_close(frame, [this, closing](error_code ec) {
        OV_DCHECK_ON_STRAND(strand_);
        // The close handshake that a Read in progress completed ends the close operation as aborted.
        if (ec == asio::error::operation_aborted && peerClosed_ && !closed_ && !writeTimedOut_) ec = {};
        finishClose(*closing, writeResult(ec));
      });
    });
    if (!intact) return Fail(*broken_);
    if (!progress_.wait_until(hold, deadline, [&] { return closing->done; })) {
      writeTimedOut_ = true;
      closeSocket();  // the close's completion follows at once
      progress_.wait(hold, [&] { return closing->done; });
    }
    return closing->result;
  }

  void Close() override {
    std::lock_guard hold(lock_);
    closed_ = true;
    closeSocket();
  }

 private:
  Socket& socket() { return beast::get_lowest_layer(ws_).socket(); }
  wsio::SendBehind& out() OV_REQUIRES(lock_) { return ws_.next_layer().next_layer(); }

  void closeSocket() OV_REQUIRES(lock_) {
    lock_.AssertHeld();
    socketClosed_ = true;
    readTimer_.cancel();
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
    // The socket keeps the system's coalescing of small segments (no TCP_NODELAY). Its cost: a frame
    // written while an earlier one is unacknowledged leaves only with the acknowledgement, up to a
    // round trip later, or after the center's delayed acknowledgement (some 40 ms). At the link's 20
    // to 50 messages a second most frames find the last one acknowledged and go out at once; in a
    // burst the waiting ones go out together. Reports, events and results bear that delay, and the
    // writers never wait for it (a write is done once the socket took it). In bench_link TCP_NODELAY
    // cost some 30 to 60 % more CPU per message, paced and with one sender: a segment per frame.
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
    error_code ec =
        steps.Run(d, [&](auto done) { ws_.async_handshake(res, target.hostHeader, target.requestTarget, done); });
    if (std::optional<Error> stop = steps.Interruption(timeoutError("read", peer_).Message())) return Fail(*stop);
    if (!ec) {
      std::lock_guard hold(lock_);
      out().TakeWrites([this] { onWriteProgress(); });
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

  // --- the open connection ---

  // The network thread: runs the connection's handlers until the connection is destroyed. A handler
  // that throws (an allocation that failed, say) ends this connection, never the process: the
  // exception leaves run() between two handlers, with the lock released, so nothing of the
  // connection runs while it breaks.
  void runNetwork() {
    ioc_.restart();
    for (;;) {
      std::exception_ptr thrown;
      try {
        ioc_.run();
        return;
      } catch (...) {
        thrown = std::current_exception();
      }
      std::lock_guard hold(lock_);
      breakConnection(failureOf(thrown));
    }
  }

  // Runs f, a step of the connection's work on a writer's thread; when it throws, the connection
  // breaks (a frame may be half-written) and guarded returns false.
  template <class F>
  bool guarded(F&& f) OV_REQUIRES(lock_) {
    try {
      f();
      return true;
    } catch (...) {
      breakConnection(failureOf(std::current_exception()));
      return false;
    }
  }

  // The socket closes; the read, the writes waiting for the socket and the close in progress fail
  // with the failure's text, and so does every later call. The handler that threw is gone with its
  // operation, so its caller is answered here; the completions of the others still come, with
  // nobody left to answer.
  void breakConnection(Error failure) OV_REQUIRES(lock_) {
    if (!broken_) broken_ = std::move(failure);
    reading_ = false;
    ++readTimerGen_;
    closeSocket();
    completeRead(Fail(*broken_));
    if (std::shared_ptr<Closing> closing = closing_) finishClose(*closing, Fail(*broken_));
    progress_.notify_all();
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

  void startRead(const std::shared_ptr<std::promise<Result<WsMessage>>>& done) OV_REQUIRES(lock_) {
    OV_DCHECK_ON_STRAND(strand_);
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
      OV_DCHECK_ON_STRAND(strand_);
      reading_ = false;
      ++readTimerGen_;
      readTimer_.cancel();
      networkStep("read");
      completeRead(readResult(ec));
    });
  }

  // Answers the Read in progress, if there still is one.
  void completeRead(Result<WsMessage> r) OV_REQUIRES(lock_) {
    OV_DCHECK_ON_STRAND(strand_);
    if (std::shared_ptr<std::promise<Result<WsMessage>>> done = std::exchange(readDone_, nullptr)) {
      done->set_value(std::move(r));
    }
  }

  void releaseReadBuffer() OV_REQUIRES(lock_) {
    OV_DCHECK_ON_STRAND(strand_);
    readBuf_.consume(readBuf_.size());
    if (readBuf_.capacity() > wsio::kKeepCapacity) readBuf_.shrink_to_fit();
  }

  // (Re-)arms the timer of the read in progress at the current deadline.
  void armReadTimer() OV_REQUIRES(lock_) {
    OV_DCHECK_ON_STRAND(strand_);
    std::uint64_t gen = ++readTimerGen_;
    std::optional<Clock::time_point> at = readDeadline();
    if (!at) {
      readTimer_.cancel();
      return;
    }
    readTimer_.expires_at(*at);
    readTimer_.async_wait([this, gen](error_code ec) {
      OV_DCHECK_ON_STRAND(strand_);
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

  Result<WsMessage> readResult(const error_code& ec) OV_REQUIRES(lock_) {
    OV_DCHECK_ON_STRAND(strand_);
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
  // comes every millisecond at best and finds the connection idle: the writer takes the lock, frames
  // its text, TLS encrypts it and one non-blocking send gives it to the socket, all on the writer's
  // own thread, as a plain synchronous client writes. No other thread is woken and nothing spins
  // (bench_link: a handoff to the network thread cost two thread wake-ups per message, several times
  // a plain client's CPU per message, paced or not). Writers that come together queue on the lock,
  // so frames go out one at a time in call order. Only when the socket does not take everything (a
  // peer or a network slower than the writers) does the network thread write on what is left, and
  // writers whose bytes wait behind sleep on progress_ until their bytes are out or their time-out
  // closes the connection.

  // Whether a write may start: the connection is not broken, closed, or past its close frame.
  Result<void> writable() const OV_REQUIRES(lock_) {
    if (broken_) return Fail(*broken_);
    if (closed_ || socketClosed_) return Fail(closedError("write", peer_));
    if (closeSent_) return Fail(Error("websocket: close sent", ErrKind::Closed));
    return {};
  }

  // Waits until the first end bytes taken by the TLS layer's socket side are sent. A deadline that
  // passes first closes the connection: this write and every one waiting behind it time out.
  Result<void> awaitSent(std::unique_lock<wsio::ConnLock>& hold, std::uint64_t end, Clock::time_point deadline)
      OV_REQUIRES(lock_) {
    wsio::SendBehind& o = out();
    if (o.Sent() >= end) return {};
    ++waitingWriters_;
    // Whether the wait ended by its predicate is asked again below, under the same lock.
    (void)progress_.wait_until(hold, deadline, [&] { return o.Sent() >= end || o.Failure() || broken_; });
    --waitingWriters_;
    if (broken_) return Fail(*broken_);
    if (o.Sent() >= end) return {};
    if (o.Failure()) return writeResult(*o.Failure());
    // The deadline passed with the bytes still waiting.
    writeTimedOut_ = true;
    closeSocket();
    return Fail(timeoutError("write", peer_));
  }

  // The network thread wrote on what waited (or failed): the writers waiting look at their bytes.
  void onWriteProgress() OV_REQUIRES(lock_) {
    OV_DCHECK_ON_STRAND(strand_);
    networkStep("flush");
    if (waitingWriters_ > 0) progress_.notify_all();
  }

  void finishClose(Closing& closing, Result<void> r) OV_REQUIRES(lock_) {
    if (closing.done) return;
    closing.result = std::move(r);
    closing.done = true;
    if (closing_.get() == &closing) closing_.reset();
    progress_.notify_all();
  }

  Result<void> writeResult(const error_code& ec) const OV_REQUIRES(lock_) {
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

  const WsDialOptions opts_;
  const TlsOptions tls_;
  asio::io_context ioc_;
  ssl::context sslCtx_;
  // Held by every handler of the connection (through strand_) and by a writer while it writes; it
  // guards the stream and everything below. The dial, before the network thread starts, runs its
  // steps on the caller's thread alone.
  wsio::ConnLock lock_;
  Strand strand_;
  websocket::stream<wsio::TlsStream> ws_ OV_GUARDED_BY(lock_);
  asio::steady_timer readTimer_ OV_GUARDED_BY(lock_);
  PeerCheck peerCheck_;
  std::string peer_;  // "local->remote: " of the connection, for error texts; set by the dial

  // Caller side.
  Mutex readMu_;  // held by the Read in progress: one reader at a time
  std::atomic<Clock::rep> readDeadline_{0};
  std::atomic<std::size_t> readLimit_{0};

  beast::flat_buffer readBuf_ OV_GUARDED_BY(lock_);
  std::shared_ptr<std::promise<Result<WsMessage>>> readDone_ OV_GUARDED_BY(lock_);  // of the Read in progress
  std::optional<Error> broken_ OV_GUARDED_BY(lock_);  // a handler failed: the connection is unusable
  bool closed_ OV_GUARDED_BY(lock_) = false;          // Close() or destruction
  // By Close(), a time-out or the dial's cancellation: later calls find it closed.
  bool socketClosed_ OV_GUARDED_BY(lock_) = false;
  bool reading_ OV_GUARDED_BY(lock_) = false;
  bool readTimedOut_ OV_GUARDED_BY(lock_) = false;
  bool writeTimedOut_ OV_GUARDED_BY(lock_) = false;
  bool peerClosed_ OV_GUARDED_BY(lock_) = false;
  bool closeSent_ OV_GUARDED_BY(lock_) = false;
  std::uint64_t readTimerGen_ OV_GUARDED_BY(lock_) = 0;
  std::shared_ptr<Closing> closing_ OV_GUARDED_BY(lock_);  // the WriteClose in progress
  int waitingWriters_ OV_GUARDED_BY(lock_) = 0;            // writers in awaitSent
  // Signalled (with lock_) when the network thread wrote on, a close completed or the connection broke.
  std::condition_variable_any progress_;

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
