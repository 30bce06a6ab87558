// A send through the real download client against a loopback server.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/ossl.h"
#include "filedist/fixtures.h"
#include "testutil/httpserver.h"

namespace ov::filedist::testing {
namespace {

using testutil::HttpServer;

class HttpSendTest : public SendTest {
 protected:
  // Plain downloads: the real transport, our fake clock.
  Deps RealFetch() {
    Deps d;
    d.clock = &clock_;
    return d;
  }
};

TEST_F(HttpSendTest, DownloadsFromALoopbackServerAfterASourceThatRefuses) {
  const std::string body(300 * 1024, 'q');
  HttpServer server([&](HttpServer::Conn& c) {
    if (c.Request().target == "/missing") {
      c.Write("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      return;
    }
    c.Write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n");
    c.Write(body);
  });
  int closedPort = 0;
  {
    HttpServer gone([](HttpServer::Conn&) {});
    closedPort = gone.Port();
  }
  Request req{
      .urls = {"http://127.0.0.1:" + std::to_string(closedPort) + "/f", server.Url("/missing"), server.Url("/pkg.bin")},
      .sha256 = ossl::Sha256Hex(body),
      .fileName = "pkg.bin",
      .destDir = dest_};
  auto r = Send(req, RealFetch());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size, static_cast<std::int64_t>(body.size()));
  EXPECT_EQ(testutil::ReadAll(In("pkg.bin")), body);
  EXPECT_EQ(rec_.Messages("download"),
            (std::vector<std::string>{"主地址失败，改用备用地址（第 2/3 个源）",
                                      "主地址失败，改用备用地址（第 3/3 个源）", "已通过备用地址下载完成"}));
}

TEST_F(HttpSendTest, AStatusOtherThan200FailsWithIt) {
  HttpServer server([](HttpServer::Conn& c) {
    c.Write("HTTP/1.1 403 Forbidden\r\nContent-Length: 6\r\nConnection: close\r\n\r\nnope!\n");
  });
  auto r = Send(Request{.urls = {server.Url("/f")}, .fileName = "f.bin", .destDir = dest_}, RealFetch());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "下载失败：HTTP 403");
  EXPECT_FALSE(files::Exists(In("f.bin.part")));
}

}  // namespace
}  // namespace ov::filedist::testing
