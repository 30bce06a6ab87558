#include "ipc/server.h"

#include <chrono>
#include <memory>
#include <utility>

#include "base/blocking.h"
#include "httpd/httpd.h"

namespace ov::ipc {

namespace {

constexpr auto kReadLimit = std::chrono::seconds(10);  // for the header and the body of one request
constexpr std::size_t kHeaderLimit = 16 * 1024;

httpd::Response plain(int status, std::string body) {
  return httpd::Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// What the handler needs: the options and the executor of the routes.
struct Serving {
  explicit Serving(ServeOptions o)
      : opts(std::move(o)), blocking(opts.blockingThreads, BlockingExecutor::Options{.threadName = "ipc.route"}) {}
  const ServeOptions opts;
  BlockingExecutor blocking;
};

void route(const ServeOptions& opts, const httpd::ExchangePtr& ex, std::string body) {
  Request r;
  r.path = ex->request().target.substr(0, ex->request().target.find('?'));
  r.body = std::move(body);
  Answer a;
  try {
    a = opts.route(r);
  } catch (...) {
    return ex->Reply(plain(500, "internal error\n"));
  }
  ex->Reply(httpd::Response{a.status, {{"Content-Type", a.contentType}}, std::move(a.body)});
}

// The token on the header first (a refused request's body is never read), then the body within its
// limit, then the route on the blocking executor.
void serve(Serving& s, const httpd::ExchangePtr& ex) {
  if (!s.opts.authorize(ex->request().HeaderValue("X-Token"))) return ex->Reply(plain(403, "forbidden\n"));
  ex->ReadBody(kBodyLimit, [&s, ex](Result<std::string> body) {
    if (!body) {
      if (body.error().Kind() == ErrKind::Invalid) return ex->Reply(plain(413, "request body too large\n"));
      return ex->Drop();  // the client went away or stalled, or the server refused its framing itself
    }
    const bool posted =
        s.blocking.Post([&s, ex, body = std::move(*body)]() mutable { route(s.opts, ex, std::move(body)); });
    if (!posted) ex->Drop();  // the channel is closing
  });
}

class HttpdServer final : public Server {
 public:
  HttpdServer(std::shared_ptr<Serving> serving, std::unique_ptr<httpd::Server> server)
      : serving_(std::move(serving)), server_(std::move(server)) {}
  // The server first, so that no request posts more work; then the routes' work.
  ~HttpdServer() override {
    server_->Close();
    serving_->blocking.Close();
  }
  int Port() const override { return server_->Port(); }

 private:
  std::shared_ptr<Serving> serving_;  // held by the handler too
  std::unique_ptr<httpd::Server> server_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServeOptions opts) {
  auto shared = std::make_shared<Serving>(std::move(opts));
  httpd::Options o;
  o.listen = "127.0.0.1:0";
  o.threads = 1;
  o.threadName = "ipc.http";
  o.headerTimeout = kReadLimit;
  o.headerLimit = kHeaderLimit;
  o.bodyTimeout = kReadLimit;
  Result<std::unique_ptr<httpd::Server>> s =
      httpd::Listen(o, [shared](const httpd::ExchangePtr& ex) { serve(*shared, ex); });
  if (!s) return Fail(s.error());
  return std::unique_ptr<Server>(std::make_unique<HttpdServer>(shared, std::move(*s)));
}

}  // namespace ov::ipc
