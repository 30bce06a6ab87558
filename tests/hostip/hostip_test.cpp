/*
 * Checks PrimaryIP, which picks the host's main IPv4 address from management adapter rows first
 * and falls back to the interface list. Each case supplies the rows, whether the query fails and
 * the interfaces, through the two callbacks of a Sources value.
 */
#include "hostip/hostip.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ov::hostip {
namespace {

// Mirrors one adapter row: a Description plus IPAddress and DefaultIPGateway as JSON arrays of
// strings.
hwdetail::Row adapter(std::string desc, std::vector<std::string> ips, std::vector<std::string> gws) {
  hwdetail::Row r;
  r["Description"] = desc;
  json::Array a, g;
  for (auto& s : ips) a.emplace_back(s);
  for (auto& s : gws) g.emplace_back(s);
  r["IPAddress"] = a;
  r["DefaultIPGateway"] = g;
  return r;
}

platform::netif::Interface iface(std::string name, bool up, bool lo, std::vector<std::uint32_t> ips) {
  platform::netif::Interface i;
  i.name = std::move(name);
  i.up = up;
  i.loopback = lo;
  for (std::uint32_t ip : ips) i.ipv4.push_back({ip, 0xFFFFFF00u});
  return i;
}

// Packs the octets with a in the high byte; for example, ip4(10,0,0,7) is 0x0A000007.
constexpr std::uint32_t ip4(int a, int b, int c, int d) {
  return (static_cast<std::uint32_t>(a) << 24) | (static_cast<std::uint32_t>(b) << 16) |
         (static_cast<std::uint32_t>(c) << 8) | static_cast<std::uint32_t>(d);
}

struct Case {
  const char* name;
  std::vector<hwdetail::Row> rows;
  bool queryFails;
  std::vector<platform::netif::Interface> ifaces;
  std::string want;
};

TEST(PrimaryIP, PicksAdapterThenVirtualThenInterface) {
  // In these cases an adapter is used only with a gateway that is IPv4 and not link-local. Its
  // first IPv4 address outside 169.254 is taken, and physical descriptions beat virtual ones.
  // Otherwise an up, non-loopback interface supplies its non-link-local address, so the down eth0
  // yields an empty result.
  const std::vector<Case> cases = {
      {"link-local skipped",
       {adapter("Intel I211", {"169.254.10.20", "192.168.1.10"}, {"192.168.1.1"})},
       false,
       {},
       "192.168.1.10"},
      {"physical before virtual",
       {adapter("VMware Virtual Ethernet", {"10.8.0.2"}, {"10.8.0.1"}),
        adapter("Realtek PCIe", {"192.168.5.9"}, {"192.168.5.1"})},
       false,
       {},
       "192.168.5.9"},
      {"virtual when only one", {adapter("ZeroTier One", {"10.147.17.3"}, {"10.147.17.1"})}, false, {}, "10.147.17.3"},
      {"no gateway falls to interfaces",
       {adapter("Intel", {"192.168.1.10"}, {})},
       false,
       {iface("lo", true, true, {ip4(127, 0, 0, 1)}),
        iface("eth0", true, false, {ip4(169, 254, 1, 1), ip4(10, 0, 0, 7)})},
       "10.0.0.7"},
      {"gateway link-local only",
       {adapter("Intel", {"192.168.1.10"}, {"169.254.0.1"})},
       false,
       {iface("eth0", false, false, {ip4(10, 0, 0, 7)})},
       ""},
      {"IPv6 and blanks",
       {adapter("Intel", {"fe80::1", " 172.16.0.4 "}, {"::", "172.16.0.1"})},
       false,
       {},
       "172.16.0.4"},
      {"failed query", {}, true, {iface("eth1", true, false, {ip4(192, 168, 9, 9)})}, "192.168.9.9"},
      {"nothing", {}, false, {}, ""},
  };
  for (const Case& c : cases) {
    Sources src;
    // The lambdas capture c by reference, which holds because c outlives the PrimaryIP call in the
    // same iteration.
    src.query = [&c](std::string_view ns, std::string_view wql) -> Result<std::vector<hwdetail::Row>> {
      EXPECT_EQ(ns, "root\\cimv2");
      EXPECT_EQ(wql, kAdapterQuery);
      if (c.queryFails) return Fail("query failed");
      return c.rows;
    };
    src.interfaces = [&c]() -> Result<std::vector<platform::netif::Interface>> { return c.ifaces; };
    EXPECT_EQ(PrimaryIP(src), c.want) << c.name;
  }
}

// A default Sources with neither callback set yields an empty string.
TEST(PrimaryIP, NoSourcesGivesEmpty) { EXPECT_EQ(PrimaryIP(Sources{}), ""); }

}  // namespace
}  // namespace ov::hostip
