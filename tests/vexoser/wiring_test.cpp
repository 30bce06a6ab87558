#include "vexoser/wiring.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace ov::cli {
namespace {

TEST(Wiring, GatewayOptionsComeFromTheStartAndTheBridge) {
  testutil::TempDir data;
  testutil::ScopedEnv dataDir("OV_AGENT_DATA_DIR", data.Path());
  FakeClock clock;
  auto bridge = std::make_shared<bridges::ClgwBridge>(clock);
  bridge->setCfg(json::Parse(R"({"token":"t","tasks":[{"id":1}],"super":[{"vendor":"v"}],
                                 "detect":{"rules":[{"id":2}]},"metrics":{"interval":5}})")
                     .value());
  {
    testutil::ScopedEnv listen("OV_GATEWAY_LISTEN", std::nullopt);
    const clientgw::Options o = gatewayOptions({7, "t", bridge});
    EXPECT_EQ(o.Listen, "");  // the gateway's own default
    EXPECT_EQ(o.CafeID, 7);
    EXPECT_EQ(o.Token, "t");
    EXPECT_EQ(o.DataDir, data.Path());
    ASSERT_TRUE(o.Tasks && o.SuperRules && o.Rules && o.Metrics && o.OnSnap && o.OnCmdRslt);
    EXPECT_EQ(json::Write(o.Tasks()), R"([{"id":1}])");
    EXPECT_EQ(json::Write(o.SuperRules()), R"([{"vendor":"v"}])");
    EXPECT_EQ(json::Write(o.Rules()), R"([{"id":2}])");
    EXPECT_FALSE(o.ZeDeravo);
  }
  testutil::ScopedEnv listen("OV_GATEWAY_LISTEN", "127.0.0.1:18444");
  EXPECT_EQ(gatewayOptions({7, "t", bridge}).Listen, "127.0.0.1:18444");
}

}  // namespace
}  // namespace ov::cli
