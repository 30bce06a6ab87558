// The lock-screen side of the channel: one POST per request on a fresh connection, 3 s in all.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

#include "fmt/format.h"
#include "ipc/ipc.h"

namespace ov::ipc {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The deadline is set once, before connecting, so connect, write and read share the 3 s together
// rather than getting 3 s each.
constexpr auto kRequestLimit = std::chrono::seconds(3);
// 1 << 20 is 1 MiB. The parser fails the read with an error when an answer body is longer than
// that.
constexpr std::uint64_t kAnswerLimit = 1 << 20;
// This completion token delivers the error code as a tuple member instead of throwing, so each
// step below can turn its own failure into err.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// Reports only through its out-parameters: err from the first step that fails, or the answer and
// ok = true. The caller must keep every referenced object alive until io.run() returns.
asio::awaitable<void> exchange(beast::tcp_stream& stream, const tcp::endpoint& ep,
                               const http::request<http::string_body>& req, std::string& out, Error& err, bool& ok) {
  stream.expires_after(kRequestLimit);
  if (auto [ec] = co_await stream.async_connect(ep, tuple); ec) {
    err = Error(fmt::format("dial tcp {}:{}: {}", ep.address().to_string(), ep.port(), ec.message()));
    co_return;
  }
  if (auto [ec, n] = co_await http::async_write(stream, req, tuple); ec) {
    err = Error("write: " + ec.message());
    co_return;
  }
  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kAnswerLimit);
  if (auto [ec, n] = co_await http::async_read(stream, buf, parser, tuple); ec) {
    err = Error(ec == beast::error::timeout ? std::string("请求超时（3s）") : "read: " + ec.message());
    co_return;
  }
  // ok is set last, so Post treats anything short of a full read as a failure and reports err.
  out = parser.get().body();
  ok = true;
}

}  // namespace

// Blocks the caller. The request is built, and exchange runs to completion on a private
// single-threaded io_context. run() returns once that coroutine ends, because it is the only work
// on the context.
Result<json::Value> Client::Post(std::string_view path, std::string_view body) const {
  http::request<http::string_body> req{http::verb::post, std::string(path), 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", info_.port));
  req.set("X-Token", info_.token);
  req.set(http::field::content_type, "application/json");
  // Each Post uses a fresh stream that is dropped afterwards, so the server is asked not to keep
  // the connection.
  req.set(http::field::connection, "close");
  req.body() = std::string(body);
  req.prepare_payload();

  asio::io_context io{1};
  beast::tcp_stream stream(io);
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(info_.port));
  std::string answer;
  // Stays the reported error only when exchange ends without setting either ok or err.
  Error err("请求未完成");
  bool ok = false;
  try {
    asio::co_spawn(io, exchange(stream, ep, req, answer, err, ok), asio::detached);
    io.run();
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  if (!ok) return Fail(err);
  // The status is not looked at: a refusal's plain text fails to decode.
  return json::Parse(answer);
}

void Client::State(bool locked, const std::string& via, const std::string& message) const {
  json::Object o;
  o["locked"] = locked;
  o["via"] = via;
  o["message"] = message;
  (void)Post("/state", json::Write(o));  // a lost report is corrected by the service's own checks
}

std::string Client::Command() const {
  Result<json::Value> v = Post("/command", "");
  // A failed request, a non-object answer or a missing or non-text "command" member all give "".
  if (!v || !v->is_object()) return {};
  return json::loose::Str(v->as_object(), "command");
}

json::Value Client::Stats() const {
  Result<json::Value> v = Post("/stats", "");
  if (!v) return json::Object();
  // null passes through because the service answers /stats with null when it has no OnStats hook.
  // Any other non-object answer becomes an empty object.
  if (v->is_null() || v->is_object()) return *v;
  return json::Object();
}

Result<Client> Dial() {
  Result<Info> info = ReadInfo();
  if (!info) return Fail(info.error());
  return Client(std::move(*info));
}

}  // namespace ov::ipc
