// The gateway's routes under a request whose framing never ends: a chunk extension or a trailer field
// of many MiB, on a route that needs no token. Each is answered 400 by the server early, while the
// client still sends, and the connection closes; the server holds no more of it than a few KiB.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "clientgw/gateway.h"
#include "httpd/client.h"
#include "logx/logx.h"
#include "testutil/testutil.h"

namespace ov::clientgw {
namespace {

using httpdtest::RawClient;

TEST(GatewayFraming, AnEndlessChunkLineOrTrailerIsRefusedEarlyAndNotHeld) {
  constexpr std::size_t kTotal = 64u << 20;
  constexpr std::size_t kHeld = 128u << 10;  // a few KiB of framing and one read
  testutil::TempDir data;
  testutil::ScopedEnv dataEnv("OV_AGENT_DATA_DIR", data.Path());
  testutil::ScopedEnv platformEnv("OV_PLATFORM_DIR", data.Join("platform"));
  logx::detail::ResetForTests();
  ASSERT_FALSE(logx::Init(false).has_value());
  Options o;
  o.CafeID = 42;
  o.Listen = "127.0.0.1:0";
  o.Token = "secret";
  o.DataDir = data.Path();
  o.FileDir = data.Join("files");
  o.threads = 2;
  o.netsh = [](const std::vector<std::string>&) -> Result<void> { return {}; };
  // The seat map's access is on: /seatmap/unlock takes its code from anyone, without the token.
  const auto access = std::make_shared<const json::Value>(
      *json::Parse(R"({"rev":1,"layout":{},"access":{"enabled":true,"code":"123456","rev":1}})"));
  o.Seatmap = [access] { return access; };
  Result<std::shared_ptr<Running>> gw = Start(std::move(o));
  ASSERT_TRUE(gw) << gw.error().Message();

  const auto chunked = [](std::string_view target, std::string_view headers) {
    return "POST " + std::string(target) + " HTTP/1.1\r\nHost: gw\r\n" + std::string(headers) +
           "Transfer-Encoding: chunked\r\n\r\n";
  };
  struct Case {
    const char* name;
    std::string head;  // then filler bytes that never end the line
  } cases[] = {
      {"unlock, chunk extension", chunked("/seatmap/unlock", "") + "1;x="},
      {"snapshot, trailer field", chunked("/api/snap", "X-LY-Token: secret\r\n") + "1\r\n{\r\n0\r\nX-T: "},
  };
  for (const Case& c : cases) {
    RawClient client((*gw)->Port());
    std::atomic<bool> answered{false};
    std::size_t sent = 0;
    std::thread sender([&] { sent = client.SendUntilRefused(c.head, 'a', kTotal, &answered); });
    auto a = client.Read();
    answered = true;
    sender.join();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, 400) << c.name;
    EXPECT_EQ(a->body, "400 Bad Request") << c.name;
    EXPECT_EQ(a->headers["connection"], "close") << c.name;
    EXPECT_TRUE(client.WaitClosed()) << c.name;
    EXPECT_LT(sent, kTotal) << c.name;
    EXPECT_LE((*gw)->PeakReadBufferForTesting(), kHeld) << c.name;
  }
  (*gw)->Close();
  logx::detail::ResetForTests();
}

}  // namespace
}  // namespace ov::clientgw
