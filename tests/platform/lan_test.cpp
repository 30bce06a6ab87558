/*
 * Tests SimulatedSegment, which reads lan.json in OV_PLATFORM_DIR. It gives an endpoint only for a
 * "segment" string made of a 127.x.x.x address and a port from 1 to 65535. Every other value, a
 * wrong JSON type or broken JSON gives nullopt, which the test reads as using the real network.
 */
#include "platform/lan.h"

#include <gtest/gtest.h>

#include "testutil/testutil.h"

namespace ov::platform::lan {
namespace {

TEST(SimulatedSegment, OnlyALoopbackSegmentIsHonoured) {
  testutil::TempDir dir;
  testutil::ScopedEnv env("OV_PLATFORM_DIR", dir.Path());
  EXPECT_FALSE(SimulatedSegment()) << "no file: the real network";
  const struct {
    const char* file;
    bool honoured;
  } cases[] = {
      {R"({"segment":"127.0.0.1:40009"})", true},
      {R"({"segment":"127.1.2.3:9"})", true},
      {R"({"segment":"10.0.0.1:9"})", false},
      {R"({"segment":"255.255.255.255:9"})", false},
      {R"({"segment":"127.0.0.1"})", false},
      {R"({"segment":"127.0.0.1:0"})", false},
      {R"({"segment":"127.0.0.1:65536"})", false},
      {R"({"segment":"127.0.0.1:9x"})", false},
      {R"({"segment":"localhost:9"})", false},
      {R"({"segment":9})", false},
      {"not json", false},
  };
  // Each case overwrites the same file, so only its own text is read.
  for (const auto& c : cases) {
    testutil::WriteAll(dir.Join("lan.json"), c.file);
    EXPECT_EQ(SimulatedSegment().has_value(), c.honoured) << c.file;
  }
  testutil::WriteAll(dir.Join("lan.json"), R"({"segment":"127.0.0.1:40009"})");
  // The honoured text is split into its address string and its port number.
  const std::optional<Endpoint> e = SimulatedSegment();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->ip, "127.0.0.1");
  EXPECT_EQ(e->port, 40009);
}

}  // namespace
}  // namespace ov::platform::lan
