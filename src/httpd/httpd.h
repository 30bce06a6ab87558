// A small HTTP/1.1 server on a fixed pool of threads, for the LAN and loopback services of the agent.
// Every connection is asynchronous: a request that waits (a long poll, a slow client) holds no thread.
// The server reads a request's headers within a time limit and with a size limit, hands the request to
// a handler as an Exchange, and the handler answers it at once or later, from any thread: a whole body
// (its own or one shared by many answers), pieces of a file with their length, or a file that its
// writer is still making, in chunks as it grows; a whole answer may report whether the system took its
// bytes. Every answer goes out through one write loop that never blocks a thread, and ends when the
// client takes none of its bytes for a time. A body is read only when the handler asks for it, with a
// size limit and a time limit. While an exchange waits for its answer, the server watches the
// connection and tells the handler once when the client has gone (a reset or a failed read), and when
// asked, once when the client's sending side has ended (it closed in order, or shut that side down):
// such a client still gets an ordinary answer, after which the connection closes, but not one whose
// delivery matters (ReplyWritten).
//
// Handlers run on the pool's threads, which serve every connection: a handler never waits there on
// work that may block (hand it to a BlockingExecutor and answer from there).
//
// This header is free of Asio and Beast: the server lives in one translation unit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/threadcheck.h"

namespace ov::httpd {

struct Options {
  // "host:port", ":port" (every interface) or "[v6]:port"; port 0 picks a free one (see Server::Port).
  std::string listen;
  // The threads that run every connection; never more are started.
  int threads = 4;
  // The name of those threads, as top -H and gdb show them (at most 15 bytes are kept); the thread
  // that accepts the connections has ".accept" added.
  std::string threadName = "httpd";
  // From the first byte of a request (from the accept for a new connection) to the end of its headers.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  // The whole request line and headers.
  std::size_t headerLimit = 1 << 20;
  // Reading a body that a handler asked for, from the request to its last byte.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  // How long an answer's bytes may wait for the client to take any of them (the bytes it acknowledges):
  // past it the connection ends with a reset, what the answer held (its file) is let go, and a report
  // of its write tells false. Each byte the client takes starts the time anew, so a client that takes
  // bytes however slowly is never cut; nor is an answer that waits for its file to grow. Looked at a
  // quarter of it apart, on the server's own timers: the cut comes within a quarter after the time.
  std::chrono::milliseconds progressTimeout = std::chrono::seconds(30);
  // The time the progress time-out is measured on (tests: a FakeClock that they move); it must
  // outlive the server.
  Clock* clock = &Clock::Real();
  // Told once, on the accepting thread, when the server stops accepting connections for good: an
  // accept failed in a way that waiting cannot mend. The error reads "accept tcp <address>: <cause>".
  // The connections already open are served on until Close; Close itself tells nothing.
  std::function<void(const Error&)> onStopped;
  // Told of each accept failure that is waited out (descriptors or memory run out, a connection
  // aborted before it was taken), with the wait before the next accept: 5 ms, doubled after each
  // failure in a row up to 1 s, and 5 ms again after an accept succeeded. On the accepting thread.
  std::function<void(const Error&, std::chrono::milliseconds wait)> onAcceptRetry;
  // Tests only: asked before each accept, on the accepting thread; an errno it returns fails that
  // accept as the system would (the waiting connections stay queued), 0 lets it run.
  std::function<int()> acceptFaultForTesting;
  // Tests only: told on the connection's strand at each look at an answer whose bytes wait to go,
  // whether the client took any since the look before.
  std::function<void(bool tookBytes)> progressCheckForTesting;
};

struct Header {
  std::string name, value;
};

// The request as the handler sees it.
struct Request {
  std::string method;
  std::string target;    // as sent: path and query
  std::string path;      // the path with its escapes decoded
  std::string rawQuery;  // after "?", as sent
  std::vector<Header> headers;
  std::string remote;    // the peer's address, "ip:port" ("[v6]:port")
  bool hasBody = false;  // a Content-Length above 0 or a chunked body

  // The first value of a query key, decoded ("+" is a blank); "" when absent.
  std::string Query(std::string_view key) const;
  // The first value of a header, its name compared without regard to case; "" when absent.
  std::string HeaderValue(std::string_view name) const;
};

// A whole answer. Content-Length, Date and Connection are added by the server.
struct Response {
  int status = 200;
  std::vector<Header> headers;
  std::string body;
  // When set, the body, sent as it is without a copy (body is then ignored); shared by many answers.
  std::shared_ptr<const std::string> sharedBody;
};

// A plain-text error answer: the text and a line feed, "text/plain; charset=utf-8", "nosniff".
Response TextError(int status, std::string_view text);
// The status line's reason phrase ("OK", "Not Found", ...).
std::string_view StatusText(int status);

// A piece of a file answer's body: the bytes of text, then length bytes of the answer's file from offset.
struct FilePiece {
  std::string text;
  std::uint64_t offset = 0, length = 0;
};

// A file that its writer may still be making, as answers follow it (Exchange::ReplyGrowingFile): the
// bytes written so far and whether it is still growing, whole or cut for good. The writer tells each
// growth and the end; a reader that has nothing new leaves a wake-up, which the writer's next growth
// to the size the reader asked for, or its end, runs once. So a reader waits without a thread.
// Thread-safe: one writer and any number of readers, on any threads. Wake-ups run on the writer's
// thread with no lock held and must return at once. The writer must end what it started (Finish or
// Cut): a waiting wake-up holds what it was given until then.
class GrowingFile {
 public:
  enum class End { kGrowing, kWhole, kCut };
  struct State {
    std::uint64_t size = 0;  // the bytes written so far, from the file's start
    End end = End::kGrowing;
  };

  // A file that is whole already, at size bytes.
  static std::shared_ptr<GrowingFile> Whole(std::uint64_t size);

  // The writer: the file holds size bytes now (never fewer than before); it is whole at its size; it
  // will never be whole. Nothing changes once it has ended.
  void Grew(std::uint64_t size);
  void Finish();
  void Cut();

  // The state now when the file holds at least atLeast bytes or has ended; else none, and wake runs
  // once when it does.
  std::optional<State> Await(std::uint64_t atLeast, std::function<void()> wake);
  State Now() const;
  // Wake-ups waiting now.
  std::size_t Waiting() const;

 private:
  struct Waiter {
    std::uint64_t atLeast;
    std::function<void()> wake;
  };
  // Sets the state, unless the file has ended, and runs the wake-ups it is for.
  void change(std::uint64_t size, End end) OV_EXCLUDES(mu_);

  mutable Mutex mu_;
  State state_ OV_GUARDED_BY(mu_);
  std::vector<Waiter> waiters_ OV_GUARDED_BY(mu_);
};

// One request waiting for its answer. Every member may be called from any thread; the first answer
// wins and later ones do nothing, as does an answer after the client has gone. A client speaking
// HTTP/1.0 gets a chunked answer's bytes without chunks, ended by the connection's end (an orderly
// close when the body is whole, a reset when a file answer was cut).
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual const Request& request() const = 0;

  // Reads the whole body (at most limit bytes) and calls done on a server thread with it, or with an
  // error when it is longer, the client goes away or the body time-out passes. Once per exchange.
  virtual void ReadBody(std::size_t limit, std::function<void(Result<std::string>)> done) = 0;

  virtual void Reply(Response response) = 0;
  // An answer that only a client still there may take (it carries a queued command): done(true) once
  // the system has taken every byte of it (its write completed), done(false) when it was not written.
  // It is not written when the exchange had ended (the client had gone, or another answer came first),
  // when the client's sending side had ended before it (it closed in order or shut that side down:
  // seen on the connection right before the answer's first byte, also behind pipelined bytes), or
  // when its write failed (the connection ended, the client took none of it for the progress time-out,
  // or the server closed). In the second case instead is written in its place when given (the answer
  // the exchange has without what it carries), else the connection ends without an answer. done runs
  // once, on a server thread (on the closing thread when the server closes first). What the client's
  // program did with bytes the system took is not known here.
  virtual void ReplyWritten(Response response, std::optional<Response> instead,
                            std::function<void(bool written)> done) = 0;
  // The pieces in their order with a Content-Length of their sum: one range of the file (the whole
  // file, say), or the parts of a multipart answer with their heads between them. The file's bytes are
  // sent with sendfile; a file that ends before its last piece cuts the answer (the client sees fewer
  // bytes than its length). The descriptor is the exchange's from now on and is closed when the answer
  // ends.
  virtual void ReplyFile(int status, std::vector<Header> headers, int fd, std::vector<FilePiece> body) = 0;
  // The file's bytes from its start as a chunked body (no Content-Length) while its writer may still be
  // making it: what the file holds is sent with sendfile as it comes, and the answer waits for more
  // without a thread, woken by the writer. The head and the first bytes leave as soon as there are any.
  // Once the file is whole the last chunk ends the body. When the writer cuts it, or the file gives
  // fewer bytes than the writer said, or a read of it fails, the stream is cut without its last chunk,
  // so the client sees a failed transfer; an HTTP/1.0 client, whose body ends with the connection, gets
  // a reset instead of an orderly close. cut (when set) is told why, once, on a server thread, when the
  // file was at fault (a cut by the writer is the writer's to tell). The descriptor is the exchange's
  // from now on.
  virtual void ReplyGrowingFile(int status, std::vector<Header> headers, int fd, std::shared_ptr<GrowingFile> file,
                                std::function<void(const Error& why)> cut = {}) = 0;
  // Ends the exchange without an answer and closes the connection.
  virtual void Drop() = 0;

  // Called once, on a server thread, when the client goes away before an answer was given; at once
  // when it has gone already. Not called after an answer.
  virtual void OnGone(std::function<void()> gone) = 0;
  // Called once, on a server thread, when the client's sending side ends (it closed in order, or shut
  // that side down) or it goes away, before an answer was given; at once when that has happened
  // already. Not called after an answer. An end that comes behind more of a pipelined request than the
  // watch reads is seen only by ReplyWritten.
  virtual void OnSendingEnd(std::function<void()> ended) = 0;
  // Calls fire once after the delay, on a server thread, unless the exchange has ended by then.
  virtual void After(std::chrono::milliseconds delay, std::function<void()> fire) = 0;
  // True once an answer was given, the exchange was dropped or the client has gone.
  virtual bool Ended() const = 0;
};
using ExchangePtr = std::shared_ptr<Exchange>;
// Called on a server thread for every request; it answers now or keeps the exchange to answer later.
using Handler = std::function<void(const ExchangePtr&)>;

// Routing by exact path and by path prefix (a pattern ending in "/"), the longest pattern first. A path
// that is not clean ("//", ".", "..") is redirected to its clean form, a path whose form with a final
// "/" is a prefix pattern is redirected there, and any other path gets "404 page not found".
class Mux {
 public:
  void Handle(std::string pattern, Handler handler);
  void operator()(const ExchangePtr& ex) const;

 private:
  std::vector<std::pair<std::string, Handler>> routes_;
};

// path.Clean of a URL path, rooted, keeping a final "/".
std::string CleanPath(std::string_view path);

class Server {
 public:
  virtual ~Server() = default;
  // The bound port.
  virtual int Port() const = 0;
  // Stops accepting, closes every connection and joins the threads. Also done by the destructor.
  virtual void Close() = 0;
  // The most memory one connection's read buffer has taken since the start, in bytes.
  virtual std::size_t PeakReadBufferForTesting() const = 0;
  // The memory the read buffers of the open connections take now, in bytes.
  virtual std::size_t ReadBuffersForTesting() const = 0;
};

// Binds the address and starts the threads. The error reads "listen tcp <address>: <cause>".
Result<std::unique_ptr<Server>> Listen(const Options& opts, Handler handler);

}  // namespace ov::httpd
