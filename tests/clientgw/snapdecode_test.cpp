// Snapshots are decoded on the executor, in a lane of their own: while every snapshot sink waits on the
// link, a PC's next snapshot is still decoded, shown on the seat map and refused when it is bad, and
// its sink waits its turn.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "clientgw/gateway.h"
#include "httpd/client.h"
#include "logx/logx.h"
#include "testutil/gate.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::clientgw {
namespace {

using httpdtest::RawClient;

TEST(SnapshotDecoding, WaitsOnNoSink) {
  testutil::TempDir data;
  testutil::ScopedEnv dataEnv("OV_AGENT_DATA_DIR", data.Path());
  testutil::ScopedEnv platformEnv("OV_PLATFORM_DIR", data.Join("platform"));
  logx::detail::ResetForTests();
  ASSERT_FALSE(logx::Init(false).has_value());
  testutil::Gate link;  // the center link reads nothing until the test opens it
  FakeClock clock;
  Options o;
  o.CafeID = 42;
  o.Listen = "127.0.0.1:0";
  o.DataDir = data.Path();
  o.FileDir = data.Join("files");
  o.clock = &clock;
  o.threads = 2;
  o.blockingThreads = 4;
  o.netsh = [](const std::vector<std::string>&) -> Result<void> { return {}; };
  const auto settings = std::make_shared<const json::Value>(*json::Parse(R"({"rev":1,"layout":{}})"));
  o.Seatmap = [settings] { return settings; };
  o.OnSnap = [&link](const Snap&) { link.Wait(); };
  Result<std::shared_ptr<Running>> gw = Start(std::move(o));
  ASSERT_TRUE(gw) << gw.error().Message();
  struct OpenAtEnd {  // however the test ends, no sink holds the gateway's close
    testutil::Gate& gate;
    ~OpenAtEnd() { gate.Open(); }
  } openAtEnd{link};
  const int port = (*gw)->Port();
  const auto post = [port](const std::string& body) {
    auto pc = std::make_unique<RawClient>(port);
    EXPECT_TRUE(pc->Send(httpdtest::Request("POST", "/api/snap", {}, body)));
    return pc;
  };
  const auto seatmap = [port] {
    RawClient tv(port);
    EXPECT_TRUE(tv.Send(httpdtest::Get("/seatmap/data")));
    const auto a = tv.Read();
    return a ? a->body : std::string();
  };

  std::vector<std::unique_ptr<RawClient>> pcs;
  pcs.push_back(post(R"({"mac":"m1","hostname":"A01","playing":"csgo"})"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return link.Waiting() == 1; }));
  // The snapshots' sink waits on the link: the next snapshots are decoded all the same.
  pcs.push_back(post(R"({"mac":"m2","hostname":"A02","playing":"csgo"})"));
  pcs.push_back(post(R"({"mac":"m3","hostname":"A03","playing":"dota2"})"));
  EXPECT_TRUE(testutil::WaitUntil([&] { return seatmap().find(R"("A03":{"online":true)") != std::string::npos; }));
  const std::unique_ptr<RawClient> bad = post(R"({"mac":)");
  const auto refused = bad->Read();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_EQ(refused->body, "bad json\n");
  EXPECT_EQ(link.Waiting(), 1);  // the other sinks wait their turn

  link.Open();
  for (const auto& pc : pcs) {
    const auto a = pc->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 204);
  }
  (*gw)->Close();
  logx::detail::ResetForTests();
}

}  // namespace
}  // namespace ov::clientgw
