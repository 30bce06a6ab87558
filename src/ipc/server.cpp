#include "ipc/server.h"

#include <chrono>
#include <memory>
#include <utility>

#include "httpd/httpd.h"

namespace ov::ipc {

namespace {

constexpr auto kReadLimit = std::chrono::seconds(10);  // for the header and the body of one request
constexpr std::size_t kHeaderLimit = 16 * 1024;

httpd::Response plain(int status, std::string body) {
  return httpd::Response{status, {{"Content-Type", "text/plain; charset=utf-8"}}, std::move(body)};
}

// The token on the header first (a refused request's body is never read), then the body within its
// limit, then the route.
void serve(const ServeOptions& opts, const httpd::ExchangePtr& ex) {
  if (!opts.authorize(ex->request().HeaderValue("X-Token"))) return ex->Reply(plain(403, "forbidden\n"));
  ex->ReadBody(kBodyLimit, [&opts, ex](Result<std::string> body) {
    if (!body) {
      if (body.error().Kind() == ErrKind::Invalid) return ex->Reply(plain(413, "request body too large\n"));
      return ex->Drop();  // the client went away or stalled
    }
    Request r;
    r.path = ex->request().target.substr(0, ex->request().target.find('?'));
    r.body = std::move(*body);
    Answer a;
    try {
      a = opts.route(r);
    } catch (...) {
      return ex->Reply(plain(500, "internal error\n"));
    }
    ex->Reply(httpd::Response{a.status, {{"Content-Type", a.contentType}}, std::move(a.body)});
  });
}

class HttpdServer final : public Server {
 public:
  HttpdServer(std::shared_ptr<const ServeOptions> opts, std::unique_ptr<httpd::Server> server)
      : opts_(std::move(opts)), server_(std::move(server)) {}
  int Port() const override { return server_->Port(); }

 private:
  std::shared_ptr<const ServeOptions> opts_;  // held by the handler too
  std::unique_ptr<httpd::Server> server_;
};

}  // namespace

Result<std::unique_ptr<Server>> Server::Start(ServeOptions opts) {
  auto shared = std::make_shared<const ServeOptions>(std::move(opts));
  httpd::Options o;
  o.listen = "127.0.0.1:0";
  o.threads = 1;
  o.headerTimeout = kReadLimit;
  o.headerLimit = kHeaderLimit;
  o.bodyTimeout = kReadLimit;
  Result<std::unique_ptr<httpd::Server>> s =
      httpd::Listen(o, [shared](const httpd::ExchangePtr& ex) { serve(*shared, ex); });
  if (!s) return Fail(s.error());
  return std::unique_ptr<Server>(std::make_unique<HttpdServer>(shared, std::move(*s)));
}

}  // namespace ov::ipc
