#include "collect/netinfo.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/unexpected.h"
#include "testutil/wait.h"

namespace ov::collect {
namespace {

using hwdetail::Row;

TEST(NetHostOf, HostPartOfAnEndpoint) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://center.example.com:8443/api/v1?x=1#f", "center.example.com"},
      {"wss://[2001:db8::1]:443/ws", "2001:db8::1"},
      {"center.example.com:8443", "center.example.com"},
      {"  center.example.com  ", "center.example.com"},
      {"10.1.2.3", "10.1.2.3"},
      {"::1", "::1"},
      {"[::1]", "[::1]"},
      {"host:", "host"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(HostOf(in), want) << in;
}

TEST(NetLabels, SpeedVirtualWordsAndFirstIPv4) {
  const std::pair<std::uint64_t, std::string> speeds[] = {{0, ""},
                                                          {999999, ""},
                                                          {100000000, "100Mbps"},
                                                          {1000000000, "1Gbps"},
                                                          {2500000000, "2.5Gbps"},
                                                          {10000000000, "10Gbps"},
                                                          {999999999, "999Mbps"},
                                                          {1050000000, "1.1Gbps"}};
  for (const auto& [bps, want] : speeds) EXPECT_EQ(SpeedLabel(bps), want) << bps;
  for (std::string_view d : {"Hyper-V Virtual Ethernet Adapter", "TAP-Windows Adapter V9", "ZeroTier One",
                             "Npcap Loopback", "vEthernet (Default Switch)", "Microsoft 基本显示 适配器"}) {
    EXPECT_TRUE(IsVirtualNic(d)) << d;
  }
  EXPECT_FALSE(IsVirtualNic("Intel(R) Ethernet Connection I219-V"));
  EXPECT_EQ(FirstIPv4({"fe80::1", " ", "::ffff:192.168.0.9", "10.0.0.1"}), "192.168.0.9");
  EXPECT_EQ(FirstIPv4({"64", "fe80::1"}), "");
}

json::Array list(std::initializer_list<const char*> v) {
  json::Array a;
  for (const char* s : v) a.emplace_back(s);
  return a;
}

Row adapter(int index, std::string desc, std::initializer_list<const char*> ips, std::initializer_list<const char*> gws,
            std::string mac = "00-11-22-33-44-55") {
  Row r;
  r["Index"] = index;
  r["Description"] = std::move(desc);
  r["MACAddress"] = std::move(mac);
  r["IPAddress"] = list(ips);
  r["IPSubnet"] = list({"255.255.255.0", "64"});
  r["DefaultIPGateway"] = list(gws);
  r["DNSServerSearchOrder"] = list({"fe80::53", "114.114.114.114"});
  r["DHCPEnabled"] = true;
  return r;
}

struct Machine {
  std::vector<Row> configs;
  std::vector<Row> hw;
  bool configFails = false;
  std::string outbound;
  std::vector<platform::netif::Interface> ifs;

  NetSources Sources() {
    NetSources s;
    s.query = [this](std::string_view, std::string_view wql) -> Result<std::vector<Row>> {
      if (wql.find("Win32_NetworkAdapterConfiguration") != std::string_view::npos) {
        if (configFails) return Fail("0x80041003");
        return configs;
      }
      std::vector<Row> out;
      for (const Row& r : hw) {
        if (wql.ends_with("Index = " + std::to_string(r.at("Index").to_number<int>()))) out.push_back(r);
      }
      return out;
    };
    s.outboundLocalIP = [this](std::string_view) { return outbound; };
    s.interfaces = [this]() -> Result<std::vector<platform::netif::Interface>> { return ifs; };
    return s;
  }
};

TEST(NetIdentity, AdapterPreferenceOrder) {
  struct Case {
    const char* what;
    std::string outbound, ip;
    int want;
  };
  // 1: virtual switch with gateway, listed first; 2: physical with gateway; 3: physical without gateway.
  Machine m;
  m.configs = {adapter(1, "Hyper-V Virtual Ethernet Adapter", {"172.20.0.2"}, {"172.20.0.1"}),
               adapter(2, "Realtek PCIe GbE", {"192.168.1.20"}, {"192.168.1.1"}),
               adapter(3, "Intel I211", {"10.9.0.7"}, {})};
  const Case cases[] = {
      {"the outbound address decides first", "10.9.0.7", "192.168.1.20", 3},
      {"the guess with a gateway", "", "172.20.0.2", 1},
      {"a guess without a gateway falls to the physical one with a gateway", "", "10.9.0.7", 2},
      {"the physical adapter with a gateway beats the virtual one listed first", "", "", 2},
      {"an outbound address that no adapter holds", "8.8.8.8", "", 2},
  };
  for (const Case& c : cases) {
    m.outbound = c.outbound;
    const NetInfo n = PlatformIdentity(m.Sources(), c.ip, "center");
    const std::string want[] = {"", "172.20.0.2", "192.168.1.20", "10.9.0.7"};
    EXPECT_EQ(n.IP, want[c.want]) << c.what;
  }
  // Only virtual adapters with gateways, then only adapters without: steps 4 to 6.
  m.outbound.clear();
  m.configs = {adapter(4, "VMware Virtual Ethernet", {"fe80::1", "192.168.56.1"}, {"192.168.56.254"})};
  EXPECT_EQ(PlatformIdentity(m.Sources(), "", "").IP, "192.168.56.1");
  m.configs = {adapter(5, "A", {"10.0.0.8"}, {}), adapter(6, "B", {"10.0.0.9"}, {})};
  EXPECT_EQ(PlatformIdentity(m.Sources(), "10.0.0.9", "").IP, "10.0.0.9");
  EXPECT_EQ(PlatformIdentity(m.Sources(), "", "").IP, "10.0.0.8");
}

TEST(NetIdentity, FieldsOfTheChosenAdapter) {
  Machine m;
  m.configs = {adapter(7, "Realtek Gaming 2.5GbE Family Controller 以太网控制器", {"10.0.0.5", "192.168.1.20"},
                       {"fe80::1", "192.168.1.1"}, " 0a-1b-2c-3d-4e-5f ")};
  Row hw;
  hw["Index"] = 7;
  hw["NetConnectionID"] = "以太网";
  hw["Speed"] = "2500000000";
  m.hw = {hw};
  NetInfo n = PlatformIdentity(m.Sources(), "", "");
  EXPECT_EQ(n, (NetInfo{"192.168.1.20", "255.255.255.0", "192.168.1.1", "0A:1B:2C:3D:4E:5F", "以太网", "2.5Gbps",
                        "114.114.114.114", true}));

  // No speed: the description stays the name, cut at byte 48 even inside a character.
  m.hw[0]["Speed"] = 0;
  n = PlatformIdentity(m.Sources(), "", "");
  EXPECT_EQ(n.Speed, "");
  EXPECT_EQ(n.NICName, std::string("Realtek Gaming 2.5GbE Family Controller 以太网控制器").substr(0, 48));
}

TEST(NetIdentity, WithoutAdaptersTheInterfaceListGivesTheMAC) {
  Machine m;
  m.configFails = true;
  platform::netif::Interface lo{
      .name = "lo", .hardwareAddr = "", .loopback = true, .up = true, .ipv4 = {{0x7f000001, 0xff000000}}};
  platform::netif::Interface eth{.name = "eth0",
                                 .hardwareAddr = std::string("\x52\x54\x00\xab\xcd\xef", 6),
                                 .up = true,
                                 .ipv4 = {{0xc0a80a05, 0xffffff00}}};
  m.ifs = {lo, eth};
  NetInfo n = PlatformIdentity(m.Sources(), "192.168.10.5", "");
  EXPECT_EQ(n.MAC, "52:54:00:AB:CD:EF");
  EXPECT_EQ(n.IP, "192.168.10.5");
  EXPECT_EQ(n.Gateway, "");

  m.ifs = {lo};
  n = PlatformIdentity(m.Sources(), "", "");
  EXPECT_EQ(n, NetInfo{});
}

// A worker that blocks until released, counting its calls.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> calls{0};
  NetInfo answer{"10.0.0.2", "255.0.0.0", "10.0.0.1", "AA:BB:CC:DD:EE:FF", "eth0", "1Gbps", "10.0.0.1", false};

  NetCache::Compute Fn() {
    return [this](const std::string&, const std::string&) {
      ++calls;
      std::unique_lock lock(mu);
      cv.wait(lock, [this] { return open; });
      return answer;
    };
  }
  void Open() {
    {
      const std::lock_guard lock(mu);
      open = true;
    }
    cv.notify_all();
  }
};

TEST(NetCache, FreshStaleAndAnotherPeer) {
  FakeClock clock;
  Gate gate;
  gate.Open();
  auto cache = std::make_shared<NetCache>(clock, gate.Fn());
  EXPECT_EQ(cache->Lookup("10.0.0.2", "center").MAC, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(gate.calls, 1);
  EXPECT_EQ(cache->Lookup("10.0.0.2", "center").MAC, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(gate.calls, 1);  // fresh

  EXPECT_EQ(cache->Lookup("10.0.0.2", "").Gateway, "10.0.0.1");  // another peer: refreshed at once
  EXPECT_EQ(gate.calls, 2);

  clock.Advance(std::chrono::minutes(5));
  gate.answer.Gateway = "10.0.0.254";
  EXPECT_EQ(cache->Lookup("10.0.0.2", "").Gateway, "10.0.0.1");  // stale: the old entry at once
  ASSERT_TRUE(testutil::WaitUntil([&] { return cache->Lookup("10.0.0.2", "").Gateway == "10.0.0.254"; }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !cache->Refreshing() && cache->WorkersInFlight() == 0; }));
  EXPECT_EQ(gate.calls, 3);  // one background refresh however many lookups found the entry stale
}

TEST(NetCache, AHungWorkerIsWaitedForFourSecondsAndNeverJoinedByAnother) {
  FakeClock clock;
  Gate gate;
  auto cache = std::make_shared<NetCache>(clock, gate.Fn());
  for (int round = 0; round < 3; ++round) {
    std::optional<NetInfo> got;
    std::thread caller([&] { got = cache->Lookup("192.168.1.9", "center"); });
    ASSERT_TRUE(testutil::WaitUntil([&] { return clock.Sleepers() == 1; }));
    clock.Advance(std::chrono::seconds(4));
    caller.join();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, NetInfo{});  // the cached entry as it stands: nothing yet
    EXPECT_EQ(cache->WorkersInFlight(), 1) << round;
  }
  // The one worker may not have reached the query yet.
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.calls >= 1; }));
  EXPECT_EQ(gate.calls, 1);
  gate.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return cache->WorkersInFlight() == 0; }));
  // The late result was dropped: the next lookup refreshes again.
  EXPECT_EQ(cache->Lookup("192.168.1.9", "center").MAC, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(gate.calls, 2);
  ASSERT_TRUE(testutil::WaitUntil([&] { return cache->WorkersInFlight() == 0; }));
}

TEST(NetCache, AForcedRefreshThatFindsOneRunningTakesItsAnswer) {
  FakeClock clock;
  Gate gate;
  auto cache = std::make_shared<NetCache>(clock, gate.Fn());
  std::optional<NetInfo> a, b;
  std::thread first([&] { a = cache->Lookup("10.0.0.2", "center"); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock.Sleepers() == 1; }));
  std::thread second([&] { b = cache->Lookup("10.0.0.2", "center"); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock.Sleepers() == 2; }));
  gate.Open();
  first.join();
  second.join();
  EXPECT_EQ(a->MAC, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(b->MAC, "AA:BB:CC:DD:EE:FF");
  EXPECT_EQ(gate.calls, 1);
  ASSERT_TRUE(testutil::WaitUntil([&] { return cache->WorkersInFlight() == 0; }));
}

// The failures that the process's reporter was told of.
std::mutex reportedMu;
std::vector<std::string> reported;
void recordUnexpected(std::string_view where, std::string_view what) noexcept {
  const std::lock_guard lock(reportedMu);
  reported.push_back(std::string(where) + ": " + std::string(what));
}

TEST(NetCache, AWorkerThatThrowsEndsTheWaitWithTheCachedEntryAndIsReported) {
  reported.clear();
  SetUnexpectedReporter(recordUnexpected);
  FakeClock clock;
  auto cache = std::make_shared<NetCache>(
      clock, [](const std::string&, const std::string&) -> NetInfo { throw std::runtime_error("wmi access"); });
  EXPECT_EQ(cache->Lookup("10.0.0.2", "center"), NetInfo{});
  ASSERT_TRUE(testutil::WaitUntil([&] { return cache->WorkersInFlight() == 0; }));
  SetUnexpectedReporter(nullptr);
  const std::lock_guard lock(reportedMu);
  EXPECT_EQ(reported, std::vector<std::string>{"collect.netinfo: wmi access"});
}

TEST(NetCache, AnIdentityWithoutMACAndGatewayIsRefreshedEveryTime) {
  FakeClock clock;
  std::atomic<int> calls{0};
  auto cache = std::make_shared<NetCache>(clock, [&](const std::string&, const std::string&) {
    ++calls;
    return NetInfo{};
  });
  EXPECT_EQ(cache->Lookup("10.0.0.2", "").IP, "10.0.0.2");  // an empty IP becomes the guess
  EXPECT_EQ(cache->Lookup("10.0.0.2", "").IP, "10.0.0.2");
  EXPECT_EQ(calls, 2);
  ASSERT_TRUE(testutil::WaitUntil([&] { return cache->WorkersInFlight() == 0; }));
}

}  // namespace
}  // namespace ov::collect
