// Snapshots are decoded where they were read (small ones) or on the executor, in a lane of their own
// (large ones): while the snapshots' sink waits on the link, a PC's next snapshot is still decoded,
// shown on the seat map and refused when it is bad, and its sink waits its turn.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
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
  // The center link reads nothing until the test opens it; a gate for each case.
  testutil::Gate links[2];
  std::atomic<std::size_t> current{0};
  FakeClock clock;
  Options o;
  o.CafeID = 42;
  o.Listen = "127.0.0.1:0";
  o.DataDir = data.Path();
  o.FileDir = data.Join("files");
  o.clock = &clock;
  o.threads = 2;
  o.netsh = [](const std::vector<std::string>&) -> Result<void> { return {}; };
  const auto settings = std::make_shared<const json::Value>(*json::Parse(R"({"rev":1,"layout":{}})"));
  o.Seatmap = [settings] { return settings; };
  o.OnSnap = [&](const Snap&) { links[current.load()].Wait(); };
  Result<std::shared_ptr<Running>> gw = Start(std::move(o));
  ASSERT_TRUE(gw) << gw.error().Message();
  struct OpenAtEnd {  // however the test ends, no sink holds the gateway's close
    testutil::Gate (&gates)[2];
    ~OpenAtEnd() {
      for (testutil::Gate& g : gates) g.Open();
    }
  } openAtEnd{links};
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

  // A snapshot of at least size bytes: padded inside its payload, or cut short of its end when bad.
  const auto body = [](const std::string& members, std::size_t size, bool bad = false) {
    std::string b = "{" + members + R"(,"payload":{"pad":")";
    if (b.size() < size) b.append(size - b.size(), 'p');
    return bad ? b : b + "\"}}";
  };
  const struct Case {
    const char* name;
    std::size_t size;
  } cases[] = {{"small", 0}, {"large", 64 * 1024}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    testutil::Gate& link = links[i];
    current = i;
    const std::string tag(c.name);
    std::vector<std::unique_ptr<RawClient>> pcs;
    pcs.push_back(post(body(R"("mac":"m1-)" + tag + R"(","hostname":"A01","playing":"csgo")", c.size)));
    ASSERT_TRUE(testutil::WaitUntil([&] { return link.Waiting() == 1; })) << c.name;
    // The snapshots' sink waits on the link: the next snapshots are decoded all the same.
    pcs.push_back(post(body(R"("mac":"m2-)" + tag + R"(","hostname":"B-)" + tag + R"(","playing":"dota2")", c.size)));
    const std::string shown = R"("B-)" + tag + R"(":{"online":true)";
    EXPECT_TRUE(testutil::WaitUntil([&] { return seatmap().find(shown) != std::string::npos; })) << c.name;
    const std::unique_ptr<RawClient> bad = post(body(R"("mac":"m3")", c.size, true));
    const auto refused = bad->Read();
    ASSERT_TRUE(refused) << c.name;
    EXPECT_EQ(refused->status, 400) << c.name;
    EXPECT_EQ(refused->body, "bad json\n") << c.name;
    EXPECT_EQ(link.Waiting(), 1) << c.name;  // the second sink waits its turn

    link.Open();
    for (const auto& pc : pcs) {
      const auto a = pc->Read();
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ(a->status, 204) << c.name;
    }
  }
  (*gw)->Close();
  logx::detail::ResetForTests();
}

}  // namespace
}  // namespace ov::clientgw
