#include "ipc/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <chrono>
#include <thread>

namespace ov::ipc {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kReadLimit = std::chrono::seconds(10);  // for the header and the body of one request
constexpr auto kDrainTime = std::chrono::seconds(2);
constexpr std::size_t kDrainLimit = 1 << 20;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

http::response<http::string_body> plain(unsigned status, std::string body) {
  http::response<http::string_body> res{static_cast<http::status>(status), 11};
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::move(body);
  return res;
}

class BeastServer final : public Server {
 public:
  explicit BeastServer(ServeOptions opts) : opts_(std::move(opts)), acceptor_(io_) {}

  ~BeastServer() override {
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

  Result<void> open() {
    boost::system::error_code ec;
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    if (acceptor_.open(ep.protocol(), ec); ec) return Fail(Error("listen tcp 127.0.0.1:0: " + ec.message()));
    if (acceptor_.bind(ep, ec); ec) return Fail(Error("listen tcp 127.0.0.1:0: bind: " + ec.message()));
    if (acceptor_.listen(asio::socket_base::max_listen_connections, ec); ec) {
      return Fail(Error("listen tcp 127.0.0.1:0: listen: " + ec.message()));
    }
    port_ = acceptor_.local_endpoint(ec).port();
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error& e) {
      return Fail(Error(std::string("本机通道线程未启动：") + e.what()));
    }
    return {};
  }

  int Port() const override { return port_; }

 private:
  void run() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A failure escaped one connection's handling; the others and the listener go on.
      }
    }
  }

  asio::awaitable<void> acceptLoop() {
    asio::steady_timer pause(io_);
    for (;;) {
      auto [ec, sock] = co_await acceptor_.async_accept(tuple);
      if (ec == asio::error::operation_aborted) co_return;
      if (ec) {  // out of descriptors and the like: wait a little instead of spinning
        pause.expires_after(std::chrono::milliseconds(50));
        (void)co_await pause.async_wait(tuple);  // the pause only spaces the retries
        continue;
      }
      asio::co_spawn(io_, serve(std::move(sock)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buf;
    try {
      for (bool keep = true; keep;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        stream.expires_after(kReadLimit);
        auto [hec, hn] = co_await http::async_read_header(stream, buf, parser, tuple);
        // A declared length over the limit ends the header read with body_limit, the fields parsed.
        const bool tooLong = hec == http::error::body_limit;
        if (hec && !tooLong) break;
        http::response<http::string_body> res;
        keep = parser.get().keep_alive();
        if (!opts_.authorize(std::string_view(parser.get()[beast::string_view("X-Token")]))) {
          res = plain(403, "forbidden\n");
          keep = false;  // the body stays unread
        } else if (tooLong) {
          res = plain(413, "request body too large\n");
          keep = false;
        } else {
          auto [bec, bn] = co_await http::async_read(stream, buf, parser, tuple);
          if (bec == http::error::body_limit) {
            res = plain(413, "request body too large\n");
            keep = false;
          } else if (bec) {
            break;
          } else {
            res = answer(parser.get());
          }
        }
        res.keep_alive(keep);
        res.prepare_payload();
        auto [wec, wn] = co_await http::async_write(stream, res, tuple);
        if (wec) break;
      }
    } catch (...) {
      // The connection ends; nothing of it outlives this coroutine.
    }
    co_await drainAndClose(stream);
  }

  // Ends our side first and reads what the client still sends (a refused body, at most kDrainLimit
  // bytes for a short while), so that closing does not reset the connection before the client has
  // read the answer.
  asio::awaitable<void> drainAndClose(beast::tcp_stream& stream) {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kDrainTime);
    std::array<char, 8192> sink;
    for (std::size_t total = 0; total < kDrainLimit;) {
      auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), tuple);
      if (ec) break;
      total += n;
    }
    stream.socket().close(ignored);
  }

  http::response<http::string_body> answer(const http::request<http::string_body>& req) {
    std::string_view target(req.target().data(), req.target().size());
    Request r;
    r.path = std::string(target.substr(0, target.find('?')));
    r.body = req.body();
    Answer a;
    try {
      a = opts_.route(r);
    } catch (...) {
      return plain(500, "internal error\n");
    }
    http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
    res.set(http::field::content_type, a.contentType);
    res.body() = std::move(a.body);
    return res;
  }

  ServeOptions opts_;
  asio::io_context io_{1};
  tcp::acceptor acceptor_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServeOptions opts) {
  auto s = std::make_unique<BeastServer>(std::move(opts));
  if (Result<void> r = s->open(); !r) return Fail(r.error());
  return std::unique_ptr<Server>(std::move(s));
}

}  // namespace ov::ipc
