// The server: one io_context run by a fixed pool of threads; each connection on a strand of its own;
// connections accepted on a thread of their own.
// A connection reads a request's headers (time and size limits), hands the exchange to the handler,
// watches the socket while the exchange waits (so a client that goes away is noticed), writes the
// answer and reads the next request on the same connection when both sides keep it alive. Everything
// a connection writes, answers and its own lines alike, is a list of pieces (text, then a range of a
// file for sendfile) that one loop writes without blocking (Conn::pump), a growing file adding its
// pieces as it grows; the loop is where an answer that its client stops taking ends. What one
// connection holds of a request is bounded whatever its framing (Conn::parse), and a failure on a
// pool thread (a callback that throws, memory that runs out) ends only its own connection. An accept
// that fails for want of descriptors or memory is tried again after a growing wait, never at once.
//
// Load: the gateway of a café of 500 client PCs (a snapshot and a long poll each, a TV on the seat
// map) and the loopback channel. An answer that carries a queued command reports whether the system
// took its bytes; every other answer is written and forgotten.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/threadcheck.h"
#include "base/threadname.h"
#include "httpd/httpd.h"
#include "httpd/internal.h"

namespace ov::httpd {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kFirstRead = 4 * 1024;        // the first read of a head, and a watching read
constexpr std::size_t kKeptReadBuffer = 16 * 1024;  // what a waiting connection's read buffer may keep
constexpr std::size_t kWatchBufferLimit = 64 * 1024;
// A chunk-size line with its extensions, and the trailer: no client of ours sends either beyond a few
// bytes, and a body's own bytes are taken as they come, so a body read holds this and one read.
constexpr std::size_t kFramingLimit = 4 * 1024;
constexpr std::uint64_t kFileChunk = 1u << 20;      // one chunk of a file sent chunked
constexpr int kAcceptBurst = 64;                    // connections taken from the backlog in one turn
constexpr std::size_t kSendfileSlice = 512u << 10;  // bytes sent before the strand lets others run
constexpr auto kFirstAcceptWait = std::chrono::milliseconds(5);
constexpr auto kLastAcceptWait = std::chrono::seconds(1);

constexpr std::string_view kBadRequest =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";
constexpr std::string_view kUnsupportedCoding =
    "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "Unsupported transfer encoding";

std::string GoErrorText(const ErrorCode& ec) {
  std::string text = ec.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// The Date header's text, made once a second per thread.
const std::string& DateHeader() {
  thread_local std::time_t made = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != made) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    text.assign(buf, n);
    made = now;
  }
  return text;
}

bool BodyForbidden(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

// Accept failures that pass: the process is out of descriptors or memory for the moment, or one
// connection failed before it was taken. Any other failure ends the accepting.
bool TemporaryAcceptError(const ErrorCode& ec) {
  if (ec.category() != boost::system::system_category() && ec.category() != boost::system::generic_category()) {
    return false;
  }
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENETUNREACH:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

std::chrono::milliseconds NextAcceptWait(std::chrono::milliseconds last) {
  if (last.count() == 0) return kFirstAcceptWait;
  return std::min<std::chrono::milliseconds>(last * 2, kLastAcceptWait);
}

// "ip:port", "[v6]:port"; an IPv4-mapped address in its IPv4 form.
std::string EndpointText(const tcp::endpoint& ep) {
  const asio::ip::address addr = ep.address();
  const bool mapped = addr.is_v6() && addr.to_v6().is_v4_mapped();
  const std::string host = mapped ? addr.to_v6().to_v4().to_string() : addr.to_string();
  return (addr.is_v6() && !mapped ? "[" + host + "]" : host) + ":" + std::to_string(ep.port());
}

// A request may name no transfer coding but "chunked", alone: with another one (or a list that ends in
// chunked) the body would be taken in a form its sender did not mean.
bool OnlyChunkedCoding(const http::fields& fields) {
  const auto [first, end] = fields.equal_range(http::field::transfer_encoding);
  if (first == end) return true;
  return std::next(first) == end && beast::iequals(first->value(), "chunked");
}

// An open file that closes when its last holder lets go.
using Fd = std::shared_ptr<const int>;
Fd OwnFd(int fd) {
  return Fd(new int(fd), [](const int* p) {
    ::close(*p);
    delete p;
  });
}
// Told why a file answer was cut, when the file was at fault (see Exchange::ReplyGrowingFile).
using FileCut = std::shared_ptr<const std::function<void(const Error&)>>;

std::shared_ptr<const std::string> Text(std::string text) {
  return std::make_shared<const std::string>(std::move(text));
}

// The report of an answer whose write is told: told once, on the connection's strand; told false when
// it goes away untold (the answer was never written: the connection or the server closed first).
class WriteReport {
 public:
  explicit WriteReport(std::function<void(bool)> done) : done_(std::move(done)) {}
  WriteReport(const WriteReport&) = delete;
  WriteReport& operator=(const WriteReport&) = delete;
  ~WriteReport() {
    try {
      Tell(false);
    } catch (const std::exception&) {
      (void)0;  // a report that fails while it is dropped has no one left to tell
    }
  }
  void Tell(bool written) {
    if (!done_) return;
    const std::function<void(bool)> done = std::move(done_);
    done_ = nullptr;
    done(written);
  }

 private:
  std::function<void(bool)> done_;
};
using ReportPtr = std::shared_ptr<WriteReport>;

// A piece of what a connection writes: text, then a range of its answer's file (sent with sendfile).
struct Piece {
  std::shared_ptr<const std::string> text;  // none: the range alone
  std::size_t textDone = 0;
  std::uint64_t offset = 0, length = 0;

  std::size_t TextLeft() const { return text ? text->size() - textDone : 0; }
};

// The pieces still to write, in their order: a few, taken from the front.
class Pieces {
 public:
  bool empty() const { return first_ == list_.size(); }
  Piece& front() { return list_[first_]; }
  void push_back(Piece piece) {
    if (empty()) {
      list_.clear();
      first_ = 0;
    }
    list_.push_back(std::move(piece));
  }
  void pop_front() { list_[first_++].text.reset(); }
  std::vector<Piece>::iterator begin() { return list_.begin() + static_cast<std::ptrdiff_t>(first_); }
  std::vector<Piece>::iterator end() { return list_.end(); }

 private:
  std::vector<Piece> list_;
  std::size_t first_ = 0;
};

// What a connection writes in one go, answers and the lines it writes itself alike: the pieces in
// their order, and for a growing file the pieces that follow as it grows. Conn::pump is its one
// write loop.
struct Outgoing {
  Pieces pieces;
  Fd fd;                                 // the file of the pieces' ranges
  std::shared_ptr<GrowingFile> growing;  // the file that gives more pieces until it ends; none after
  std::uint64_t grown = 0;               // its bytes in pieces so far
  bool chunked = false;                  // its bytes go in chunks (not for HTTP/1.0)
  FileCut cut;                           // told when the file ends early or fails
  ReportPtr report;                      // told true once the system took every byte
  std::function<void()> then;            // after the last byte was taken
};

class Core;
class Conn;

// The io_context, with the shutdown that its destructor would run made callable: a closed server ends
// every operation still pending, so no handler keeps a connection (and through it the server) alive.
class IoContext : public asio::io_context {
 public:
  using asio::io_context::shutdown;
};

class Ex final : public Exchange, public std::enable_shared_from_this<Ex> {
 public:
  Ex(std::shared_ptr<Conn> conn, Request req) : conn_(std::move(conn)), req_(std::move(req)) {}

  const Request& request() const override { return req_; }
  void ReadBody(std::size_t limit, std::function<void(Result<std::string>)> done) override;
  void Reply(Response response) override;
  void ReplyWritten(Response response, std::optional<Response> instead,
                    std::function<void(bool written)> done) override;
  void ReplyFile(int status, std::vector<Header> headers, int fd, std::vector<FilePiece> body) override;
  void ReplyGrowingFile(int status, std::vector<Header> headers, int fd, std::shared_ptr<GrowingFile> file,
                        std::function<void(const Error&)> cut) override;
  void Drop() override;
  void OnGone(std::function<void()> gone) override;
  void OnSendingEnd(std::function<void()> ended) override;
  void After(std::chrono::milliseconds delay, std::function<void()> fire) override;
  bool Ended() const override { return ended_.load(); }
  bool BodyAsked() const { return bodyAsked_.load(); }

  // On the strand: the client went away before an answer.
  void ClientGone();
  // On the strand: the client's sending side ended (it closed in order or shut that side down).
  void SendingEnded();
  // Claims the answer; false when the exchange has ended already.
  bool Claim() {
    bool expected = false;
    if (!ended_.compare_exchange_strong(expected, true)) return false;
    // The callbacks will never run now: let go of what they hold (they often hold this exchange).
    std::function<void()> dropped, droppedToo;
    {
      const std::lock_guard lock(mu_);
      dropped = std::move(gone_);
      gone_ = nullptr;
      droppedToo = std::move(sendingEnd_);
      sendingEnd_ = nullptr;
    }
    return true;
  }
  void CancelTimers();

 private:
  template <class F>
  void onStrand(F&& f);

  std::shared_ptr<Conn> conn_;
  Request req_;
  std::atomic<bool> ended_{false};
  std::atomic<bool> bodyAsked_{false};
  Mutex mu_;
  std::function<void()> gone_ OV_GUARDED_BY(mu_);
  std::function<void()> sendingEnd_ OV_GUARDED_BY(mu_);
  bool wentAway_ OV_GUARDED_BY(mu_) = false;
  bool sendingEnded_ OV_GUARDED_BY(mu_) = false;
  std::vector<std::shared_ptr<asio::steady_timer>> timers_;  // on the connection's strand
};

// The server's shared state: kept alive by every connection, so a late answer never touches a
// destroyed io_context.
class Core : public std::enable_shared_from_this<Core> {
 public:
  Core(Options opts, Handler handler)
      : opts_(std::move(opts)),
        handler_(std::move(handler)),
        acceptStrand_(asio::make_strand(acceptIo_)),
        acceptor_(acceptIo_),
        acceptTimer_(acceptStrand_) {}

  Result<void> Bind();
  void Start();
  void Close();
  int Port() const { return port_; }
  bool Closed() const { return closed_.load(); }
  const Options& Opts() const { return opts_; }
  void Handle(const ExchangePtr& ex) const;
  bool Register(const std::shared_ptr<Conn>& c);
  void Unregister(Conn* c);
  // From any connection's strand: its read buffer has gone from the memory before to the memory now.
  void NoteReadBuffer(std::size_t before, std::size_t now) {
    readBuffers_ += now - before;  // modulo arithmetic: a buffer that shrank subtracts
    std::size_t peak = peakReadBuffer_.load();
    while (now > peak && !peakReadBuffer_.compare_exchange_weak(peak, now)) {
    }
  }
  std::size_t PeakReadBuffer() const { return peakReadBuffer_.load(); }
  std::size_t ReadBuffers() const { return readBuffers_.load(); }

 private:
  void accept();
  bool injectedAcceptFault();
  void waitForAccept();
  void acceptFailed(const ErrorCode& ec);
  void serve(tcp::socket socket);
  void start(tcp::socket socket);

  Options opts_;
  Handler handler_;
  using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;
  IoContext io_;  // the connections, run by the pool
  WorkGuard work_{io_.get_executor()};
  // The accepting, run by a thread of its own (see Start).
  IoContext acceptIo_;
  WorkGuard acceptWork_{acceptIo_.get_executor()};
  std::thread acceptThread_;
  // The acceptor is used only on this strand, on the accepting thread; Close posts its close here.
  asio::strand<asio::io_context::executor_type> acceptStrand_;
  tcp::acceptor acceptor_;
  asio::steady_timer acceptTimer_;           // the wait after a failed accept; on acceptStrand_
  std::chrono::milliseconds acceptWait_{0};  // the last such wait; 0 after a success
  std::string address_;                      // the bound address, as accept errors name it
  int port_ = 0;
  std::vector<std::thread> threads_;
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> peakReadBuffer_{0};
  std::atomic<std::size_t> readBuffers_{0};
  Mutex connMu_;
  std::unordered_map<Conn*, std::weak_ptr<Conn>> conns_ OV_GUARDED_BY(connMu_);
};

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<Core> core, tcp::socket socket)
      : core_(std::move(core)), stream_(std::move(socket)), strand_(stream_.get_executor()), progressTimer_(strand_) {}
  ~Conn() {
    core_->NoteReadBuffer(bufNoted_, 0);
    core_->Unregister(this);
  }

  // The answers are written without blocking (Conn::pump), sendfile included.
  void Start() {
    ErrorCode failed;
    stream_.socket().non_blocking(true, failed);
    if (failed) {
      Shutdown();
      return;
    }
    readRequest(true);
  }
  auto& Strand() { return strand_; }
  Core& core() { return *core_; }

  // All below run on the strand.
  void StartBody(std::size_t limit, std::function<void(Result<std::string>)> done);
  // report, when set, is told whether the system took the answer's bytes; such an answer is written
  // only while the client's sending side is open, instead (when set) in its place.
  void WriteWhole(Response response, ReportPtr report, std::optional<Response> instead = std::nullopt);
  void WriteFile(int status, std::vector<Header> headers, Fd fd, std::vector<FilePiece> body);
  void WriteGrowingFile(int status, std::vector<Header> headers, Fd fd, std::shared_ptr<GrowingFile> file, FileCut cut);
  void Shutdown();
  void ExchangeParked();
  // After the pool has stopped: drops the exchange and what was being written without touching the
  // socket's operations.
  void Release() {
    closed_ = true;
    current_.reset();
    out_.clear();
  }

 private:
  // A completion handler on the strand; when it throws (memory ran out, a callback failed) only this
  // connection ends.
  template <class F>
  auto guarded(F f) {
    return asio::bind_executor(strand_, [self = shared_from_this(), f = std::move(f)](auto&&... args) mutable {
      try {
        f(std::forward<decltype(args)>(args)...);
      } catch (const std::exception&) {
        self->Shutdown();
      }
    });
  }
  asio::mutable_buffer room(std::size_t n);
  void readRequest(bool first);
  void readHeader();
  template <class Parser>
  void parse(Parser& parser, bool headerOnly, std::function<void(const ErrorCode&)> done);
  void onHeader(const ErrorCode& ec);
  void writeRaw(std::string_view text);
  void watch();
  void afterWatch(std::function<void()> next);
  std::string headText(int status, const std::vector<Header>& headers, std::optional<std::uint64_t> length,
                       bool chunked);
  void refuseFraming();
  bool sendingEnded();
  void sendWhole(Response response, ReportPtr report);
  void finish();
  // The one write loop: send queues what is to be written, pump writes it.
  void send(Outgoing out);
  void pump();
  enum class Wrote { kSome, kFull, kSocketFailed, kFileEnded, kFileFailed };
  Wrote writeSome(Outgoing& out, std::uint64_t& turn);
  bool follow(Outgoing& out);
  void complete();
  void cutAnswer();
  void resetConnection();
  // The progress time-out of an answer whose bytes wait to go.
  void watchProgress();
  void nextProgressLook(std::uint64_t run);
  void lookAtProgress(std::uint64_t run);
  void stopProgress();

  std::shared_ptr<Core> core_;
  beast::tcp_stream stream_;
  asio::strand<asio::any_io_executor> strand_;
  beast::flat_buffer buf_;
  std::size_t bufNoted_ = 0;  // buf_'s memory as the core last heard of it
  std::optional<http::request_parser<http::empty_body>> parser_;
  std::optional<http::request_parser<http::string_body>> bodyParser_;
  std::shared_ptr<Ex> current_;
  bool keepAlive_ = false;
  bool mustClose_ = false;  // the body was not read whole, or the client speaks HTTP/1.0 chunks
  bool http10_ = false;
  bool headOnly_ = false;
  bool bodyRead_ = false;
  bool expectContinue_ = false;
  bool watching_ = false;
  bool readEnded_ = false;        // the client shut its sending side down
  bool bodyEndsAtClose_ = false;  // the answer's body has no framing: a cut one ends with a reset
  bool resetOnClose_ = false;     // Shutdown closes with a reset (SO_LINGER 0), not in order
  std::function<void()> afterWatch_;
  std::list<Outgoing> out_;  // what is to be written, in order; the first is being written
  enum class Waiting { kNothing, kSocket, kFile };
  Waiting waiting_ = Waiting::kNothing;  // what the first of out_ waits for
  asio::steady_timer progressTimer_;     // the next look at the progress of what waits to go
  bool progressWatched_ = false;
  std::uint64_t progressRun_ = 0;  // tells a look of the current watch from a late one of an earlier
  bool tookSinceLook_ = false;     // the socket took bytes since the last look
  std::uint64_t ackedSeen_ = 0;    // the bytes the client had acknowledged at the last look
  Clock::SteadyTime progressSince_{};
  bool closed_ = false;
};

// ---- Ex --------------------------------------------------------------------------------------------

template <class F>
void Ex::onStrand(F&& f) {
  if (conn_->core().Closed()) return;
  // Inline when already on the connection's strand (a handler answering at once), else queued there.
  asio::dispatch(conn_->Strand(), [self = shared_from_this(), f = std::forward<F>(f)]() mutable {
    try {
      f();
    } catch (const std::exception&) {
      self->conn_->Shutdown();  // memory ran out on the way to the answer: this connection ends
    }
  });
}

void Ex::ReadBody(std::size_t limit, std::function<void(Result<std::string>)> done) {
  bodyAsked_ = true;
  onStrand([this, limit, done = std::move(done)]() mutable {
    if (ended_.load()) {
      done(std::unexpected(Error("http: exchange ended")));
      return;
    }
    conn_->StartBody(limit, std::move(done));
  });
}

void Ex::Reply(Response response) {
  if (!Claim()) return;
  onStrand([this, response = std::move(response)]() mutable {
    CancelTimers();
    conn_->WriteWhole(std::move(response), nullptr);
  });
}

void Ex::ReplyWritten(Response response, std::optional<Response> instead, std::function<void(bool written)> done) {
  auto report = std::make_shared<WriteReport>(std::move(done));
  if (!Claim()) {
    onStrand([report] { report->Tell(false); });
    return;
  }
  onStrand([this, response = std::move(response), instead = std::move(instead), report]() mutable {
    CancelTimers();
    conn_->WriteWhole(std::move(response), std::move(report), std::move(instead));
  });
}

void Ex::ReplyFile(int status, std::vector<Header> headers, int raw, std::vector<FilePiece> body) {
  const Fd fd = OwnFd(raw);
  if (!Claim()) return;
  onStrand([this, status, headers = std::move(headers), fd, body = std::move(body)]() mutable {
    CancelTimers();
    conn_->WriteFile(status, std::move(headers), fd, std::move(body));
  });
}

void Ex::ReplyGrowingFile(int status, std::vector<Header> headers, int raw, std::shared_ptr<GrowingFile> file,
                          std::function<void(const Error&)> cut) {
  const Fd fd = OwnFd(raw);
  if (!Claim()) return;
  FileCut told = cut ? std::make_shared<const std::function<void(const Error&)>>(std::move(cut)) : nullptr;
  onStrand([this, status, headers = std::move(headers), fd, file = std::move(file), told = std::move(told)]() mutable {
    CancelTimers();
    conn_->WriteGrowingFile(status, std::move(headers), fd, std::move(file), std::move(told));
  });
}

void Ex::Drop() {
  if (!Claim()) return;
  onStrand([this] {
    CancelTimers();
    conn_->Shutdown();
  });
}

void Ex::OnGone(std::function<void()> gone) {
  bool now = false;
  {
    const std::lock_guard lock(mu_);
    if (wentAway_) {
      now = true;
    } else if (!ended_.load()) {
      gone_ = std::move(gone);
    }
  }
  if (now) onStrand([gone = std::move(gone)] { gone(); });
}

void Ex::OnSendingEnd(std::function<void()> ended) {
  bool now = false;
  {
    const std::lock_guard lock(mu_);
    if (wentAway_ || sendingEnded_) {
      now = true;
    } else if (!ended_.load()) {
      sendingEnd_ = std::move(ended);
    }
  }
  if (now) onStrand([ended = std::move(ended)] { ended(); });
}

void Ex::SendingEnded() {
  OV_DCHECK_ON_STRAND(conn_->Strand());
  std::function<void()> ended;
  {
    const std::lock_guard lock(mu_);
    sendingEnded_ = true;
    ended = std::move(sendingEnd_);
    sendingEnd_ = nullptr;
  }
  if (!ended || ended_.load()) return;
  try {
    ended();
  } catch (const std::exception&) {
    (void)0;  // as for a gone callback: the exchange is the caller's to end
  }
}

void Ex::ClientGone() {
  OV_DCHECK_ON_STRAND(conn_->Strand());
  std::function<void()> gone, ended;
  {
    const std::lock_guard lock(mu_);
    gone = std::move(gone_);
    gone_ = nullptr;
    ended = std::move(sendingEnd_);
    sendingEnd_ = nullptr;
  }
  if (!Claim()) return;
  {
    const std::lock_guard lock(mu_);
    wentAway_ = true;
  }
  CancelTimers();
  for (const std::function<void()>* told : {&gone, &ended}) {
    if (!*told) continue;
    try {
      (*told)();
    } catch (const std::exception&) {
      (void)0;  // the connection ends anyway: a gone callback that fails changes nothing
    }
  }
}

void Ex::After(std::chrono::milliseconds delay, std::function<void()> fire) {
  onStrand([this, delay, fire = std::move(fire)]() mutable {
    if (ended_.load()) return;
    auto timer = std::make_shared<asio::steady_timer>(conn_->Strand(), delay);
    timers_.push_back(timer);
    timer->async_wait([self = shared_from_this(), fire = std::move(fire)](const ErrorCode& ec) {
      if (ec || self->ended_.load()) return;
      try {
        fire();
      } catch (const std::exception&) {
        self->conn_->Shutdown();
      }
    });
  });
}

void Ex::CancelTimers() {
  OV_DCHECK_ON_STRAND(conn_->Strand());
  for (const auto& t : timers_) t->cancel();
  timers_.clear();
}

// ---- Conn ------------------------------------------------------------------------------------------

// Room for n more bytes in the read buffer, which then takes no more memory than what it holds and n
// more: every phase of a request passes its bound here. A buffer that grew beyond kKeptReadBuffer for
// an earlier phase (a long head, a body's reads) is given back when this phase needs less, so that a
// connection that waits (for its answer, for its next request) holds a small buffer whatever it sent.
asio::mutable_buffer Conn::room(std::size_t n) {
  OV_DCHECK_ON_STRAND(strand_);
  if (buf_.capacity() > kKeptReadBuffer && buf_.size() + n <= kKeptReadBuffer) buf_.shrink_to_fit();
  buf_.max_size(buf_.size() + n);
  const asio::mutable_buffer room = buf_.prepare(n);
  // Most reads reuse the buffer as it is; the shared counters hear only of a change.
  if (buf_.capacity() != bufNoted_) core_->NoteReadBuffer(std::exchange(bufNoted_, buf_.capacity()), buf_.capacity());
  return room;
}

void Conn::readRequest(bool first) {
  OV_DCHECK_ON_STRAND(strand_);
  if (closed_) return;
  current_.reset();
  bodyParser_.reset();
  if (first || buf_.size() > 0) {
    readHeader();
    return;
  }
  // Between requests a connection may idle; the header limit starts with the next request's first byte.
  stream_.expires_never();
  stream_.async_read_some(room(kFirstRead), guarded([this](const ErrorCode& ec, std::size_t n) {
                            buf_.commit(n);
                            if (ec) {
                              Shutdown();
                              return;
                            }
                            readHeader();
                          }));
}

void Conn::readHeader() {
  OV_DCHECK_ON_STRAND(strand_);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(core_->Opts().headerLimit));
  // The body's limit is the handler's (ReadBody): a long body is refused by the handler's own answer,
  // after the checks it makes first.
  parser_->body_limit(boost::none);
  stream_.expires_after(core_->Opts().headerTimeout);
  parse(*parser_, true, [this](const ErrorCode& ec) { onHeader(ec); });
}

// Feeds the buffered bytes to the parser, reading more as it needs them, until the headers (or the
// whole message) are in. The parser takes a body's bytes as they come but waits for the end of a line
// before it takes the line: what waits in the buffer is bounded by the header limit for the request
// line and headers (431 past it) and by kFramingLimit for a chunk-size line with its extensions and
// for the trailer (buffer_overflow past it, answered 400). A field too long for the parser's field
// table, which the parser throws for, ends the read as the header limit does; memory that runs out in
// the parser ends it as no_memory.
template <class Parser>
void Conn::parse(Parser& parser, bool headerOnly, std::function<void(const ErrorCode&)> done) {
  OV_DCHECK_ON_STRAND(strand_);
  for (;;) {
    if (headerOnly ? parser.is_header_done() : parser.is_done()) {
      done({});
      return;
    }
    if (buf_.size() == 0) break;
    ErrorCode ec;
    std::size_t used = 0;
    try {
      used = parser.put(buf_.data(), ec);
    } catch (const std::length_error&) {
      done(http::error::header_limit);
      return;
    } catch (const std::bad_alloc&) {
      done(asio::error::no_memory);
      return;
    }
    buf_.consume(used);
    if (ec == http::error::need_more || (!ec && used == 0)) break;
    if (ec) {
      done(ec);
      return;
    }
  }
  const std::size_t bound = headerOnly ? core_->Opts().headerLimit : kFramingLimit;
  if (buf_.size() >= bound) {
    done(headerOnly ? http::error::header_limit : http::error::buffer_overflow);
    return;
  }
  // A head is read into a buffer that doubles as it grows, from kFirstRead: most heads fit the first.
  const std::size_t want =
      headerOnly ? std::min({kChunk, bound - buf_.size(), std::max(kFirstRead, buf_.size())}) : kChunk;
  stream_.async_read_some(
      room(want),
      guarded([this, &parser, headerOnly, done = std::move(done)](const ErrorCode& ec, std::size_t n) mutable {
        buf_.commit(n);
        if (ec == asio::error::eof) {
          if (!parser.got_some()) {
            done(http::error::end_of_stream);
            return;
          }
          ErrorCode end;
          parser.put_eof(end);
          done(end ? end : parser.is_done() ? ErrorCode() : ErrorCode(http::error::partial_message));
          return;
        }
        if (ec) {
          done(ec);
          return;
        }
        parse(parser, headerOnly, std::move(done));
      }));
}

void Conn::onHeader(const ErrorCode& ec) {
  OV_DCHECK_ON_STRAND(strand_);
  stream_.expires_never();
  if (ec == http::error::header_limit) {
    writeRaw(
        "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    return;
  }
  if (ec == beast::error::timeout || ec == http::error::end_of_stream || ec == asio::error::eof ||
      ec == asio::error::operation_aborted || ec == asio::error::connection_reset || ec == asio::error::no_memory) {
    Shutdown();
    return;
  }
  if (ec) {
    writeRaw(kBadRequest);
    return;
  }
  const auto& msg = parser_->get();
  if (!OnlyChunkedCoding(msg)) {
    writeRaw(kUnsupportedCoding);
    return;
  }
  Request req;
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  std::string_view target = req.target;
  if (target.starts_with("http://") || target.starts_with("https://")) {
    const std::size_t scheme = target.find("//");
    const std::size_t slash = target.find('/', scheme + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const std::size_t q = target.find('?');
  const std::optional<std::string> path = DecodePath(target.substr(0, q));
  if (!path || target.empty() || (target.front() != '/' && req.method != "OPTIONS")) {
    writeRaw(kBadRequest);
    return;
  }
  req.path = *path;
  if (q != std::string_view::npos) req.rawQuery = std::string(target.substr(q + 1));
  for (const auto& field : msg) req.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  ErrorCode epErr;
  const tcp::endpoint peer = stream_.socket().remote_endpoint(epErr);
  if (!epErr) req.remote = EndpointText(peer);
  const auto length = parser_->content_length();
  req.hasBody = parser_->chunked() || (length && *length > 0);
  keepAlive_ = msg.keep_alive();
  http10_ = msg.version() < 11;
  headOnly_ = msg.method() == http::verb::head;
  bodyRead_ = !req.hasBody;
  mustClose_ = false;
  const auto expect = msg.find(http::field::expect);
  expectContinue_ = expect != msg.end() && beast::iequals(expect->value(), "100-continue");

  current_ = std::make_shared<Ex>(shared_from_this(), std::move(req));
  const std::shared_ptr<Ex> ex = current_;
  try {
    core_->Handle(ex);
  } catch (const std::exception&) {
    ex->Drop();
  }
  // A handler that asked for the body is told of a client's end by the body read itself.
  if (!ex->Ended() && current_ == ex && !bodyParser_ && !ex->BodyAsked()) ExchangeParked();
}

void Conn::ExchangeParked() {
  OV_DCHECK_ON_STRAND(strand_);
  if (!watching_ && !closed_) watch();
}

// While an exchange waits, a read on the socket notices the client's end: a reset or a failed read
// is a client gone; the end of its sending side is not (HTTP lets a client shut it down and still read
// the answer): no further request comes, and the exchange is told (Exchange::OnSendingEnd). Bytes that
// arrive (a pipelined request) stay in the buffer for the next request.
void Conn::watch() {
  OV_DCHECK_ON_STRAND(strand_);
  if (buf_.size() >= kWatchBufferLimit || readEnded_) return;
  watching_ = true;
  stream_.expires_never();
  stream_.async_read_some(room(kFirstRead), guarded([this](const ErrorCode& ec, std::size_t n) {
                            buf_.commit(n);
                            watching_ = false;
                            // What waited for this read to end runs now, or goes with the connection.
                            const std::function<void()> next = std::move(afterWatch_);
                            afterWatch_ = nullptr;
                            const bool cancelled = ec == asio::error::operation_aborted && next;
                            if (ec && ec != asio::error::eof && !cancelled) {
                              if (current_) current_->ClientGone();
                              Shutdown();
                              return;
                            }
                            if (ec == asio::error::eof) {
                              readEnded_ = true;
                              keepAlive_ = false;
                              if (current_) current_->SendingEnded();
                            }
                            if (next) {
                              next();
                              return;
                            }
                            if (current_ && !current_->Ended() && !bodyParser_) watch();
                          }));
}

// Runs next now, or once the watching read has been cancelled and has come back.
void Conn::afterWatch(std::function<void()> next) {
  OV_DCHECK_ON_STRAND(strand_);
  if (!watching_) {
    next();
    return;
  }
  afterWatch_ = std::move(next);
  ErrorCode ignored;
  stream_.socket().cancel(ignored);
}

void Conn::StartBody(std::size_t limit, std::function<void(Result<std::string>)> done) {
  OV_DCHECK_ON_STRAND(strand_);
  if (closed_ || bodyParser_ || !parser_) {
    done(std::unexpected(Error("http: body already read")));
    return;
  }
  const auto declared = parser_->content_length();
  if (declared && *declared > limit) {  // refused before a byte of it is read
    mustClose_ = true;
    done(std::unexpected(Error("http: request body too large", ErrKind::Invalid)));
    if (current_ && !current_->Ended()) ExchangeParked();
    return;
  }
  afterWatch([self = shared_from_this(), limit, done = std::move(done)]() mutable {
    self->bodyParser_.emplace(std::move(*self->parser_));
    self->bodyParser_->body_limit(limit);
    self->bodyParser_->eager(true);
    auto read = [self, done = std::move(done)]() mutable {
      self->stream_.expires_after(self->core_->Opts().bodyTimeout);
      self->parse(*self->bodyParser_, false, [self, done = std::move(done)](const ErrorCode& ec) mutable {
        self->stream_.expires_never();
        if (ec) {
          self->mustClose_ = true;
          if (ec == http::error::buffer_overflow) self->refuseFraming();
          const bool tooLong = ec == http::error::body_limit;
          const std::string text = tooLong                              ? "http: request body too large"
                                   : ec == http::error::buffer_overflow ? "http: chunk line or trailer too long"
                                   : ec == beast::error::timeout        ? "i/o timeout"
                                                                        : GoErrorText(ec);
          // The handler may still answer (a refusal); the connection closes after it.
          done(std::unexpected(Error(text, tooLong ? ErrKind::Invalid : ErrKind::Other)));
          if (self->current_ && !self->current_->Ended()) self->ExchangeParked();
          return;
        }
        self->bodyRead_ = true;
        std::string body = std::move(self->bodyParser_->get().body());
        done(std::move(body));
        if (self->current_ && !self->current_->Ended()) self->ExchangeParked();
      });
    };
    if (self->expectContinue_) {
      self->expectContinue_ = false;
      Outgoing out;
      out.pieces.push_back({Text("HTTP/1.1 100 Continue\r\n\r\n")});
      out.then = std::move(read);
      self->send(std::move(out));
      return;
    }
    read();
  });
}

// A chunk-size line or a trailer past its bound: the server answers it itself, before the handler
// can, and the connection ends. When the handler has answered already, that answer ends it.
void Conn::refuseFraming() {
  OV_DCHECK_ON_STRAND(strand_);
  if (current_ && current_->Claim()) writeRaw(kBadRequest);
}

std::string Conn::headText(int status, const std::vector<Header>& headers, std::optional<std::uint64_t> length,
                           bool chunked) {
  OV_DCHECK_ON_STRAND(strand_);
  if (!bodyRead_) mustClose_ = true;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) + "\r\n";
  for (const Header& h : headers) out += h.name + ": " + h.value + "\r\n";
  out += "Date: " + DateHeader() + "\r\n";
  if (!BodyForbidden(status)) {
    if (length) {
      out += "Content-Length: " + std::to_string(*length) + "\r\n";
    } else if (chunked) {
      out += "Transfer-Encoding: chunked\r\n";
    }
  }
  if (!keepAlive_ || mustClose_) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// An answer whose write is reported goes only to a client whose sending side is still open, looked at
// right before its first byte: the watching read's end (which has just come back) and the socket's
// state, which also shows an end that came behind bytes the watch left unread. To a client whose
// sending side has ended, instead is written, or nothing (the connection ends).
void Conn::WriteWhole(Response response, ReportPtr report, std::optional<Response> instead) {
  OV_DCHECK_ON_STRAND(strand_);
  afterWatch([self = shared_from_this(), response = std::move(response), report = std::move(report),
              instead = std::move(instead)]() mutable {
    if (self->closed_) return;  // an untold report tells false as it goes
    if (report && self->sendingEnded()) {
      report->Tell(false);
      if (!instead) {
        self->Shutdown();
        return;
      }
      self->sendWhole(std::move(*instead), nullptr);
      return;
    }
    self->sendWhole(std::move(response), std::move(report));
  });
}

bool Conn::sendingEnded() {
  OV_DCHECK_ON_STRAND(strand_);
  return readEnded_ || !ReadTcpState(stream_.socket().native_handle()).established;
}

// The head and the body in one gathered write: the body, the response's own or a shared one, is not
// copied.
void Conn::sendWhole(Response response, ReportPtr report) {
  OV_DCHECK_ON_STRAND(strand_);
  std::shared_ptr<const std::string> body =
      response.sharedBody ? std::move(response.sharedBody) : Text(std::move(response.body));
  const bool noBody = BodyForbidden(response.status);
  Outgoing out;
  out.pieces.push_back(
      {Text(headText(response.status, response.headers, noBody ? std::nullopt : std::optional(body->size()), false))});
  if (!noBody && !headOnly_ && !body->empty()) out.pieces.push_back({std::move(body)});
  out.report = std::move(report);
  out.then = [this] { finish(); };
  send(std::move(out));
}

// An answer the server gives itself to a request it will not hand on; the connection ends after it.
void Conn::writeRaw(std::string_view text) {
  OV_DCHECK_ON_STRAND(strand_);
  keepAlive_ = false;
  Outgoing out;
  out.pieces.push_back({Text(std::string(text))});
  out.then = [this] { Shutdown(); };
  send(std::move(out));
}

void Conn::finish() {
  OV_DCHECK_ON_STRAND(strand_);
  current_.reset();
  if (!keepAlive_ || mustClose_) {
    Shutdown();
    return;
  }
  readRequest(false);
}

void Conn::WriteFile(int status, std::vector<Header> headers, Fd fd, std::vector<FilePiece> body) {
  OV_DCHECK_ON_STRAND(strand_);
  afterWatch([self = shared_from_this(), status, headers = std::move(headers), fd = std::move(fd),
              body = std::move(body)]() mutable {
    if (self->closed_) return;
    std::uint64_t length = 0;
    for (const FilePiece& p : body) length += p.text.size() + p.length;
    Outgoing out;
    out.pieces.push_back({Text(self->headText(status, headers, length, false))});
    if (!self->headOnly_ && !BodyForbidden(status)) {
      for (FilePiece& p : body) {
        if (p.text.empty() && p.length == 0) continue;
        out.pieces.push_back({p.text.empty() ? nullptr : Text(std::move(p.text)), 0, p.offset, p.length});
      }
    }
    out.fd = std::move(fd);
    out.then = [conn = self.get()] { conn->finish(); };
    self->send(std::move(out));
  });
}

void Conn::WriteGrowingFile(int status, std::vector<Header> headers, Fd fd, std::shared_ptr<GrowingFile> file,
                            FileCut cut) {
  OV_DCHECK_ON_STRAND(strand_);
  afterWatch([self = shared_from_this(), status, headers = std::move(headers), fd = std::move(fd),
              file = std::move(file), cut = std::move(cut)]() mutable {
    if (self->closed_) return;
    if (self->http10_) self->keepAlive_ = false;  // no chunks: the body ends with the connection
    Outgoing out;
    out.pieces.push_back({Text(self->headText(status, headers, std::nullopt, !self->http10_))});
    if (!self->headOnly_ && !BodyForbidden(status)) {
      self->bodyEndsAtClose_ = self->http10_;
      out.growing = std::move(file);
      out.chunked = !self->http10_;
      out.fd = std::move(fd);
      out.cut = std::move(cut);
    }
    out.then = [conn = self.get()] { conn->finish(); };
    self->send(std::move(out));
  });
}

void Conn::send(Outgoing out) {
  OV_DCHECK_ON_STRAND(strand_);
  if (closed_) return;
  out_.push_back(std::move(out));
  if (out_.size() == 1) pump();
}

// Writes the first of out_ as far as the socket takes it now, without blocking: when the socket is
// full it waits until it can take more; after kSendfileSlice bytes it lets the strand's other work
// run; when a growing file's pieces run out it asks the file for more, and waits for the file's writer
// without a thread when there is nothing new. A file that ends early or a socket that fails cuts the
// answer, so the client sees a failed transfer; the answer's cut is told when the file was at fault.
void Conn::pump() {
  OV_DCHECK_ON_STRAND(strand_);
  if (waiting_ != Waiting::kNothing) return;
  std::uint64_t turn = 0;  // bytes written in this turn of the strand
  while (!closed_ && !out_.empty()) {
    Outgoing& out = out_.front();
    if (out.pieces.empty()) {
      if (!out.growing) {
        complete();
        return;
      }
      if (!follow(out)) return;
      continue;
    }
    if (turn >= kSendfileSlice) {
      asio::post(strand_, guarded([this] { pump(); }));
      return;
    }
    const std::uint64_t at = out.pieces.front().offset;
    switch (writeSome(out, turn)) {
      case Wrote::kSome:
        tookSinceLook_ = true;
        continue;
      case Wrote::kFull:
        watchProgress();
        waiting_ = Waiting::kSocket;
        stream_.socket().async_wait(tcp::socket::wait_write, guarded([this](const ErrorCode& ec) {
                                      waiting_ = Waiting::kNothing;
                                      if (ec) {
                                        Shutdown();
                                        return;
                                      }
                                      pump();
                                    }));
        return;
      case Wrote::kSocketFailed:
        cutAnswer();
        return;
      case Wrote::kFileEnded:
        if (out.cut) (*out.cut)(Error("the file ended at byte " + std::to_string(at)));
        cutAnswer();
        return;
      case Wrote::kFileFailed:
        if (out.cut) (*out.cut)(SysError("sendfile", EIO));
        cutAnswer();
        return;
    }
  }
}

// What the socket takes now of the first pieces: the text of the pieces up to the next range of the
// file, gathered in one write (told that the file's bytes follow at once, so that the text goes out
// with them), or that range by sendfile.
Conn::Wrote Conn::writeSome(Outgoing& out, std::uint64_t& turn) {
  OV_DCHECK_ON_STRAND(strand_);
  const int sock = stream_.socket().native_handle();
  Piece& first = out.pieces.front();
  if (first.TextLeft() == 0) {
    off_t off = static_cast<off_t>(first.offset);
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(first.length, kSendfileSlice));
    for (;;) {
      const ssize_t n = ::sendfile(sock, *out.fd, &off, want);
      if (n > 0) {
        first.offset += static_cast<std::uint64_t>(n);
        first.length -= static_cast<std::uint64_t>(n);
        turn += static_cast<std::uint64_t>(n);
        if (first.length == 0) out.pieces.pop_front();
        return Wrote::kSome;
      }
      if (n == 0) return Wrote::kFileEnded;
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Wrote::kFull;
      return errno == EIO ? Wrote::kFileFailed : Wrote::kSocketFailed;
    }
  }
  std::array<iovec, 8> iov{};
  std::size_t count = 0;
  bool more = false;
  for (const Piece& p : out.pieces) {
    if (count == iov.size()) break;
    if (p.TextLeft() > 0) iov[count++] = {const_cast<char*>(p.text->data() + p.textDone), p.TextLeft()};
    if (p.length > 0) {
      more = true;
      break;
    }
  }
  msghdr msg{};
  msg.msg_iov = iov.data();
  msg.msg_iovlen = count;
  ssize_t n = 0;
  do {
    n = ::sendmsg(sock, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? Wrote::kFull : Wrote::kSocketFailed;
  turn += static_cast<std::uint64_t>(n);
  auto left = static_cast<std::size_t>(n);
  while (!out.pieces.empty()) {
    Piece& p = out.pieces.front();
    const std::size_t taken = std::min(left, p.TextLeft());
    p.textDone += taken;
    left -= taken;
    if (p.TextLeft() > 0 || p.length > 0) break;
    out.pieces.pop_front();
  }
  return Wrote::kSome;
}

// The next pieces of a growing file, as far as its writer has made it: a chunk of at most kFileChunk
// (for HTTP/1.0 the bytes alone). With nothing new the answer waits for the writer's wake-up, which
// comes when a whole chunk more is there (the first bytes at once) or the file has ended, and posts
// the loop's next turn to the strand; false then. A whole file gets its last chunk; a cut one cuts the
// answer (false).
bool Conn::follow(Outgoing& out) {
  OV_DCHECK_ON_STRAND(strand_);
  const std::uint64_t want = out.grown == 0 ? 1 : out.grown + kFileChunk;
  const std::optional<GrowingFile::State> now = out.growing->Await(want, [weak = weak_from_this()] {
    const std::shared_ptr<Conn> self = weak.lock();
    if (!self || self->core().Closed()) return;
    asio::post(self->strand_, self->guarded([conn = self.get()] {
      conn->waiting_ = Waiting::kNothing;
      conn->pump();
    }));
  });
  if (!now) {
    stopProgress();  // nothing waits to go but what the client has taken
    waiting_ = Waiting::kFile;
    return false;
  }
  if (now->end == GrowingFile::End::kCut) {
    cutAnswer();
    return false;
  }
  if (now->size > out.grown) {
    const std::uint64_t n = std::min(now->size - out.grown, kFileChunk);
    Piece piece{nullptr, 0, out.grown, n};
    if (out.chunked) {
      char hex[24];
      const int w = std::snprintf(hex, sizeof hex, "%llx\r\n", static_cast<unsigned long long>(n));
      piece.text = Text((out.grown > 0 ? "\r\n" : "") + std::string(hex, static_cast<std::size_t>(w)));
    }
    out.grown += n;
    out.pieces.push_back(std::move(piece));
    return true;
  }
  // Whole, and every byte in pieces: the last chunk (after the line end of the chunk before it).
  if (out.chunked) out.pieces.push_back({Text(out.grown > 0 ? "\r\n0\r\n\r\n" : "0\r\n\r\n")});
  out.growing = nullptr;
  return true;
}

// The first of out_ is written whole: its report is told, then what follows it runs, on this stack
// unless the next request waits in the read buffer already (a run of pipelined requests would nest
// there).
void Conn::complete() {
  OV_DCHECK_ON_STRAND(strand_);
  Outgoing done = std::move(out_.front());
  out_.pop_front();
  stopProgress();
  if (done.report) done.report->Tell(true);
  if (!out_.empty()) asio::post(strand_, guarded([this] { pump(); }));
  if (!done.then) return;
  if (buf_.size() > 0) {
    asio::post(strand_, guarded([then = std::move(done.then)] { then(); }));
    return;
  }
  done.then();
}

// A file answer that cannot be whole ends without its last chunk; a body that only the connection's
// end frames (HTTP/1.0) ends with a reset, so that the client cannot take what came for the whole.
void Conn::cutAnswer() {
  OV_DCHECK_ON_STRAND(strand_);
  if (bodyEndsAtClose_) return resetConnection();
  Shutdown();
}

// Ends the connection with a reset (SO_LINGER 0) instead of an orderly close.
void Conn::resetConnection() {
  OV_DCHECK_ON_STRAND(strand_);
  ErrorCode ignored;
  stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
  resetOnClose_ = true;
  Shutdown();
}

// Watches what waits to go from now on, unless it is watched already (a write that waited once is
// watched until its answer is written or waits for its file).
void Conn::watchProgress() {
  OV_DCHECK_ON_STRAND(strand_);
  if (progressWatched_) return;
  progressWatched_ = true;
  tookSinceLook_ = false;
  ackedSeen_ = ReadTcpState(stream_.socket().native_handle()).acked;
  progressSince_ = core_->Opts().clock->Steady();
  nextProgressLook(++progressRun_);
}

void Conn::nextProgressLook(std::uint64_t run) {
  OV_DCHECK_ON_STRAND(strand_);
  const auto quarter =
      std::max<std::chrono::milliseconds>(core_->Opts().progressTimeout / 4, std::chrono::milliseconds(1));
  progressTimer_.expires_after(quarter);
  progressTimer_.async_wait(guarded([this, run](const ErrorCode& ec) {
    if (ec || closed_ || !progressWatched_ || run != progressRun_) return;
    lookAtProgress(run);
  }));
}

// The client took bytes since the last look when the socket took more or its acknowledgements moved
// on (a slow client's acknowledgements may free less than the socket waits for before it takes more).
// When it took none for the whole time-out, it stopped reading with its window full, or it is gone
// without a reset, where TCP's retransmissions would hold the connection for many minutes: the
// connection ends with a reset, so that nothing of it waits in the system either.
void Conn::lookAtProgress(std::uint64_t run) {
  OV_DCHECK_ON_STRAND(strand_);
  const Options& opts = core_->Opts();
  const std::uint64_t acked = ReadTcpState(stream_.socket().native_handle()).acked;
  const bool took = tookSinceLook_ || acked != ackedSeen_;
  tookSinceLook_ = false;
  ackedSeen_ = acked;
  const Clock::SteadyTime now = opts.clock->Steady();
  if (took) progressSince_ = now;
  if (opts.progressCheckForTesting) opts.progressCheckForTesting(took);
  if (now - progressSince_ < opts.progressTimeout) {
    nextProgressLook(run);
    return;
  }
  resetConnection();
}

void Conn::stopProgress() {
  OV_DCHECK_ON_STRAND(strand_);
  if (!progressWatched_) return;
  progressWatched_ = false;
  progressTimer_.cancel();
}

void Conn::Shutdown() {
  OV_DCHECK_ON_STRAND(strand_);
  if (closed_) return;
  closed_ = true;
  if (current_ && !current_->Ended()) current_->ClientGone();
  if (current_) current_->CancelTimers();
  current_.reset();
  out_.clear();  // the files close; a report not told yet tells false
  stopProgress();
  ErrorCode ignored;
  if (!resetOnClose_) stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.socket().close(ignored);
}

// ---- Core ------------------------------------------------------------------------------------------

// "host:port", ":port", "[v6]:port" to an endpoint; the host may be a name.
Result<tcp::endpoint> Resolve(asio::io_context& io, const std::string& address) {
  const std::size_t colon = address.rfind(':');
  if (colon == std::string::npos) return std::unexpected(Error("address " + address + ": missing port in address"));
  std::string host = address.substr(0, colon);
  const std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long portNum = 0;
  try {
    std::size_t used = 0;
    portNum = std::stoul(port, &used);
    if (used != port.size() || portNum > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return std::unexpected(Error("address " + address + ": invalid port"));
  }
  if (host.empty()) return tcp::endpoint(tcp::v6(), static_cast<unsigned short>(portNum));
  ErrorCode ec;
  const asio::ip::address addr = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(addr, static_cast<unsigned short>(portNum));
  tcp::resolver resolver(io);
  const auto results = resolver.resolve(host, port, ec);
  if (ec || results.empty()) return std::unexpected(Error("lookup " + host + ": " + GoErrorText(ec)));
  return results.begin()->endpoint();
}

Result<void> Core::Bind() {
  const std::string& address = opts_.listen;
  const auto fail = [&](const char* op, const ErrorCode& ec) {
    return std::unexpected(Error("listen tcp " + address + ": " + op + ": " + GoErrorText(ec)));
  };
  Result<tcp::endpoint> ep = Resolve(io_, address);
  if (!ep) return std::unexpected(Error::Wrap("listen tcp " + address + ": ", ep.error()));
  ErrorCode ec;
  const bool anyV6 = ep->address().is_v6() && ep->address().is_unspecified();
  acceptor_.open(ep->protocol(), ec);
  if (ec && anyV6) {  // no IPv6 on this host: every IPv4 interface
    *ep = tcp::endpoint(tcp::v4(), ep->port());
    acceptor_.open(ep->protocol(), ec);
  }
  if (ec) return fail("socket", ec);
  if (ep->address().is_v6()) acceptor_.set_option(asio::ip::v6_only(false), ec);
  acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  acceptor_.bind(*ep, ec);
  if (ec && anyV6 && ec != asio::error::address_in_use) {  // IPv6 switched off: every IPv4 interface
    ErrorCode ignored;
    acceptor_.close(ignored);
    *ep = tcp::endpoint(tcp::v4(), ep->port());
    acceptor_.open(ep->protocol(), ec);
    if (ec) return fail("socket", ec);
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor_.bind(*ep, ec);
  }
  if (ec) return fail("bind", ec);
  acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) acceptor_.non_blocking(true, ec);
  if (ec) return fail("listen", ec);
  const tcp::endpoint bound = acceptor_.local_endpoint(ec);
  port_ = bound.port();
  address_ = EndpointText(bound);
  return {};
}

// Runs io until it has no work left; a handler's failure ends only its own work.
void RunIo(asio::io_context& io) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception&) {
      (void)0;  // the thread goes on with the next handler
    }
  }
}

// Connections are accepted on a thread of their own, which does nothing else. Asio keeps a record for
// every socket it has registered at once, for reuse, for the life of the io_context; glibc takes a
// thread's memory from that thread's own arena. Registered on a pool thread, each record lay between
// the buffers of the connections served there, and after a storm of 9,000 connections the records
// held one page each against the trim: 30 MiB above the idle figure for good. Registered here, they
// lie together in the accepting thread's arena (about 3.5 MiB after such a storm), and what the pool's
// threads freed goes back to the system (bench/flood_rss.cpp). The connection is set up on its strand.
void Core::Start() {
  asio::post(acceptStrand_, [self = shared_from_this()] { self->accept(); });
  acceptThread_ = std::thread([self = shared_from_this()] {
    SetThreadName(self->opts_.threadName + ".accept");
    RunIo(self->acceptIo_);
  });
  const int n = std::max(1, opts_.threads);
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([self = shared_from_this()] {
      SetThreadName(self->opts_.threadName);
      RunIo(self->io_);
    });
  }
}

// On the accept strand. Takes the connections already waiting in the backlog at once, up to
// kAcceptBurst, then waits for the next through the reactor: a burst of client PCs connecting together
// is taken in one turn, rather than one connection per turn of the reactor, which left a request that
// came behind them waiting for every one of them.
void Core::accept() {
  for (int taken = 0; taken < kAcceptBurst; ++taken) {
    if (injectedAcceptFault()) return;
    tcp::socket socket(asio::make_strand(io_));
    ErrorCode ec;
    acceptor_.accept(socket, ec);  // the acceptor does not block: an empty backlog is would_block
    if (ec == asio::error::would_block || ec == asio::error::try_again) return waitForAccept();
    if (ec) return acceptFailed(ec);
    acceptWait_ = std::chrono::milliseconds(0);
    serve(std::move(socket));
  }
  if (!injectedAcceptFault()) waitForAccept();
}

// The test fault for the next accept, when there is one: the accept fails with it, as the system's
// would. True when it did.
bool Core::injectedAcceptFault() {
  if (!opts_.acceptFaultForTesting) return false;
  const int err = opts_.acceptFaultForTesting();
  if (err == 0) return false;
  asio::post(acceptStrand_, [self = shared_from_this(), err] {
    if (!self->closed_.load()) self->acceptFailed(ErrorCode(err, boost::system::system_category()));
  });
  return true;
}

// The next connection through the reactor; the test fault for this accept was asked already.
void Core::waitForAccept() {
  acceptor_.async_accept(
      asio::make_strand(io_),
      asio::bind_executor(acceptStrand_, [self = shared_from_this()](const ErrorCode& ec, tcp::socket socket) {
        if (self->closed_.load()) return;
        if (ec) {
          self->acceptFailed(ec);
          return;
        }
        self->acceptWait_ = std::chrono::milliseconds(0);
        self->serve(std::move(socket));
        self->accept();
      }));
}

// On the accept strand: hands the socket to its strand, where the connection is set up. A connection
// that cannot be set up (memory ran out) is closed as its socket goes; the accepting goes on.
void Core::serve(tcp::socket socket) {
  ErrorCode ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  try {
    const asio::any_io_executor strand = socket.get_executor();
    asio::post(strand,
               [self = shared_from_this(), socket = std::move(socket)]() mutable { self->start(std::move(socket)); });
  } catch (const std::exception&) {
    (void)0;  // the socket closes as it is destroyed
  }
}

// On the new connection's strand. Once the server has closed, the socket only closes.
void Core::start(tcp::socket socket) {
  try {
    auto conn = std::make_shared<Conn>(shared_from_this(), std::move(socket));
    if (!Register(conn)) return;
    asio::dispatch(conn->Strand(), [conn] {
      try {
        conn->Start();
      } catch (const std::exception&) {
        conn->Shutdown();
      }
    });
  } catch (const std::exception&) {
    (void)0;  // the socket, or the connection holding it, closes as it is destroyed
  }
}

// On the accept strand. A failure that passes is waited out before the next accept (trying again at
// once would only spin while the descriptors are gone); any other ends the accepting, once.
void Core::acceptFailed(const ErrorCode& ec) {
  OV_DCHECK_ON_STRAND(acceptStrand_);
  const Error err("accept tcp " + address_ + ": " + GoErrorText(ec));
  if (!TemporaryAcceptError(ec)) {
    ErrorCode ignored;
    acceptor_.close(ignored);
    if (opts_.onStopped) opts_.onStopped(err);
    return;
  }
  acceptWait_ = NextAcceptWait(acceptWait_);
  if (opts_.onAcceptRetry) opts_.onAcceptRetry(err, acceptWait_);
  acceptTimer_.expires_after(acceptWait_);
  acceptTimer_.async_wait(asio::bind_executor(acceptStrand_, [self = shared_from_this()](const ErrorCode& waited) {
    if (waited || self->closed_.load()) return;
    self->accept();
  }));
}

void Core::Handle(const ExchangePtr& ex) const { handler_(ex); }

bool Core::Register(const std::shared_ptr<Conn>& c) {
  const std::lock_guard lock(connMu_);
  if (closed_.load()) return false;
  conns_[c.get()] = c;
  return true;
}

void Core::Unregister(Conn* c) {
  const std::lock_guard lock(connMu_);
  conns_.erase(c);
}

void Core::Close() {
  if (closed_.exchange(true)) return;
  asio::post(acceptStrand_, [self = shared_from_this()] {
    ErrorCode ignored;
    self->acceptor_.close(ignored);
    self->acceptTimer_.cancel();
  });
  // The accepting ends first. A connection being set up on its strand meanwhile is either registered
  // before the list below is taken, or sees the close in Register.
  acceptWork_.reset();
  work_.reset();
  if (acceptThread_.get_id() == std::this_thread::get_id()) {
    acceptThread_.detach();  // Close from a hook of the accepting: the thread ends once the close has run
  } else {
    if (acceptThread_.joinable()) acceptThread_.join();
    acceptIo_.shutdown();  // the first accept, still posted when the thread could not be started
  }
  std::vector<std::shared_ptr<Conn>> live;
  {
    const std::lock_guard lock(connMu_);
    for (auto& [ptr, weak] : conns_) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (const auto& c : live) asio::post(c->Strand(), [c] { c->Shutdown(); });
  live.clear();
  for (std::thread& t : threads_) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
  threads_.clear();
  io_.restart();
  io_.poll();
  // Whatever is still pending (a connection accepted while the server closed) is destroyed now, and
  // a connection that still holds its exchange lets go of it: no cycle outlives the server.
  io_.shutdown();
  {
    const std::lock_guard lock(connMu_);
    for (auto& [ptr, weak] : conns_) {
      if (auto c = weak.lock()) live.push_back(std::move(c));
    }
  }
  for (const auto& c : live) c->Release();
}

class ServerImpl final : public Server {
 public:
  explicit ServerImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  ~ServerImpl() override { core_->Close(); }
  int Port() const override { return core_->Port(); }
  void Close() override { core_->Close(); }
  std::size_t PeakReadBufferForTesting() const override { return core_->PeakReadBuffer(); }
  std::size_t ReadBuffersForTesting() const override { return core_->ReadBuffers(); }

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace

Result<std::unique_ptr<Server>> Listen(const Options& opts, Handler handler) {
  try {
    auto core = std::make_shared<Core>(opts, std::move(handler));
    if (Result<void> bound = core->Bind(); !bound) return std::unexpected(bound.error());
    try {
      core->Start();
    } catch (const std::system_error&) {
      core->Close();  // the threads that did start end
      throw;
    }
    return std::unique_ptr<Server>(std::make_unique<ServerImpl>(std::move(core)));
  } catch (const std::system_error& e) {
    return std::unexpected(Error(std::string("listen tcp ") + opts.listen + ": " + e.what()));
  }
}

}  // namespace ov::httpd
