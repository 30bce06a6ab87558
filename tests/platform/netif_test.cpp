#include "platform/netif.h"

#include <gtest/gtest.h>

#include <set>

namespace ov::platform::netif {
namespace {

TEST(NetifList, LoopbackHasItsAddressAndNoHardwareAddress) {
  Result<std::vector<Interface>> list = List();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  const Interface* lo = nullptr;
  for (const Interface& i : *list) {
    if (i.name == "lo") lo = &i;
  }
  ASSERT_NE(lo, nullptr);
  EXPECT_TRUE(lo->loopback);
  EXPECT_TRUE(lo->hardwareAddr.empty());
  // A loopback that is down may have no address, so the address check is skipped instead of
  // failed.
  if (!lo->up) GTEST_SKIP() << "loopback is down in this network namespace";
  bool found = false;
  for (const Address& a : lo->ipv4) {
    if (a.ip == 0x7f000001u) {
      found = true;
      EXPECT_EQ(a.mask, 0xff000000u);
    }
  }
  EXPECT_TRUE(found);
}

TEST(NetifList, OneEntryPerName) {
  Result<std::vector<Interface>> list = List();
  ASSERT_TRUE(list.has_value());
  std::set<std::string> names;
  for (const Interface& i : *list) {
    // insert returns false in second for a name already seen.
    EXPECT_TRUE(names.insert(i.name).second) << i.name;
  }
}

}  // namespace
}  // namespace ov::platform::netif
