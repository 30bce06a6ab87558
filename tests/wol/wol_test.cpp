/*
 * Checks the Wake-on-LAN module end to end. It parses MAC text, builds the 102-byte magic packet,
 * and derives broadcast targets from interface addresses. It also tests Send, which walks every
 * target on ports 9 then 7 through an injectable sender, and real UDP delivery to a loopback
 * socket. The simulated-segment test must set the platform directory and write its lan.json before
 * Send runs. Only then do this machine's real targets land on the listener and not the network.
 */
#include "wol/wol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "platform/lan.h"
#include "testutil/testutil.h"

namespace ov::wol {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Colon, hyphen and dotted forms are accepted for 6, 8 and 20 octets. Anything else yields
// nullopt, including a one-digit octet, a trailing separator, mixed separators and the empty
// string.
TEST(WolParseMAC, ReadsTheThreeWrittenFormsAndTheThreeLengths) {
  const std::pair<std::string, std::optional<Bytes>> cases[] = {
      {"00:1a:2B:3c:4D:5e", Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"00-1A-2B-3C-4D-5E", Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"001a.2b3c.4d5e", Bytes{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"02:00:5e:10:00:00:00:01", Bytes{0x02, 0x00, 0x5E, 0x10, 0x00, 0x00, 0x00, 0x01}},
      {"0200.5e10.0000.0001", Bytes{0x02, 0x00, 0x5E, 0x10, 0x00, 0x00, 0x00, 0x01}},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01",
       Bytes{0, 0, 0, 0, 0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x5E, 0x10, 0, 0, 0, 1}},
      {"00:1a:2b", std::nullopt},              // three octets
      {"00:1a:2b:3c:4d", std::nullopt},        // five octets
      {"00:1a:2b:3c:4d:5e:6f", std::nullopt},  // seven octets
      {"00:1a-2b:3c:4d:5e", std::nullopt},     // separators mixed
      {"00:1a:2b:3c:4d:5", std::nullopt},      // short last octet
      {"0:1a:2b:3c:4d:5e:", std::nullopt},
      {"00:1a:2b:3c:4d:5g", std::nullopt},  // not hex
      {"001a2b3c4d5e0000", std::nullopt},   // no separators
      {"001a.2b3c:4d5e", std::nullopt},
      {"001a.2b3c.4d5", std::nullopt},
      {"001A.2B3C.4D5E.", std::nullopt},
      {"zzzzzzzzzzzzzzzzz", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseMAC(text), want) << text;
}

TEST(WolPacket, IsSixFFBytesAndTheAddressSixteenTimes) {
  // Surrounding blanks are trimmed before parsing. The hyphenated uppercase form gives the same
  // bytes as the colon form.
  auto p = Packet(" \t00-1A-2B-3C-4D-5E\n");  // blanks around are trimmed
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_EQ(p->size(), kPacketSize);
  EXPECT_EQ(p->substr(0, 6), std::string(6, '\xFF'));
  const std::string mac("\x00\x1A\x2B\x3C\x4D\x5E", 6);
  // Copy i starts at 6 + 6*i, so the last copy (i = 15) occupies bytes 96..101. This is why the
  // size check just above expects kPacketSize.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(p->substr(6 + 6 * i, 6), mac) << i;
}

TEST(WolPacket, RefusesOtherFormsWithTheTextAsReceivedAndLongAddresses) {
  // The message quotes the text as passed, leading and trailing blanks included. 8- and 20-octet
  // addresses parse but are refused by Packet with their own message.
  const std::pair<std::string, std::string> cases[] = {
      {"00:1a:2b", "MAC 格式不对: 00:1a:2b"},
      {" 00:1a:2b ", "MAC 格式不对:  00:1a:2b "},  // untrimmed in the text
      {"garbage", "MAC 格式不对: garbage"},
      {"", "MAC 格式不对: "},
      {"02:00:5e:10:00:00:00:01", "只支持 6 字节 MAC"},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01", "只支持 6 字节 MAC"},
  };
  for (const auto& [text, want] : cases) {
    auto p = Packet(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().Message(), want);
  }
}

// Packs four ints into a 4-byte IPv4 address or mask.
Bytes v4(int a, int b, int c, int d) {
  return Bytes{static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b), static_cast<std::uint8_t>(c),
               static_cast<std::uint8_t>(d)};
}
// Builds an IPv4-mapped IPv6 address: ten zero bytes, two 0xFF bytes, then the IPv4 bytes.
Bytes mapped(int a, int b, int c, int d) {
  Bytes out(10, 0);
  out.push_back(0xFF);
  out.push_back(0xFF);
  for (auto x : v4(a, b, c, d)) out.push_back(x);
  return out;
}
// A 16-byte IPv6 address with the given first byte and a final 1. For example, 0xFE gives fe00::1.
Bytes v6(std::uint8_t first) {
  Bytes out(16, 0);
  out[0] = first;
  out[15] = 1;
  return out;
}

TEST(WolTargets, LimitedBroadcastFirstThenDirectedBroadcastsOfUsableAddresses) {
  const std::vector<IfAddr> addrs = {
      {v4(127, 0, 0, 1), v4(255, 0, 0, 0)},  // loopback
      {v4(192, 168, 1, 20), v4(255, 255, 255, 0)},
      {v6(0xFE), Bytes(16, 0xFF)},                  // IPv6
      {v4(192, 168, 1, 77), v4(255, 255, 255, 0)},  // same network: listed once
      {v4(10, 1, 2, 3), v4(255, 255, 0, 0)},
      {mapped(172, 16, 5, 9), v4(255, 255, 255, 252)},  // IPv4-in-IPv6 with a 4-byte mask
      {mapped(172, 17, 0, 1), Bytes(16, 0xFF)},         // 16-byte mask: skipped
      {mapped(127, 0, 0, 2), v4(255, 0, 0, 0)},         // loopback written in IPv6
      {v4(10, 9, 9, 9), v4(0, 0, 0, 0)},                // mask 0: the limited broadcast itself
      {v4(8, 8, 8, 8), v4(255, 255, 255, 255)},         // /32: the address itself
  };
  EXPECT_EQ(Targets(addrs),
            (std::vector<std::string>{"255.255.255.255", "192.168.1.255", "10.1.255.255", "172.16.5.11", "8.8.8.8"}));
}

TEST(WolTargets, AListThatFailedOrIsEmptyGivesTheLimitedBroadcastAlone) {
  const std::vector<std::string> alone{"255.255.255.255"};
  // A failed interface lookup is treated like an empty list, never as an error.
  EXPECT_EQ(Targets(Result<std::vector<IfAddr>>(std::unexpected(Error("getifaddrs: boom")))), alone);
  EXPECT_EQ(Targets(std::vector<IfAddr>{}), alone);
}

TEST(WolTargets, OfThisMachineStartWithTheLimitedBroadcastAndLeaveOutTheLoopback) {
  const auto t = Targets();
  ASSERT_FALSE(t.empty());
  EXPECT_EQ(t.front(), "255.255.255.255");
  // rfind with position 0 only matches at the start, so this is a starts-with test for loopback
  // addresses.
  for (const auto& ip : t) EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
}

// Records one sender invocation so the exact order of target and port pairs can be compared.
struct Call {
  std::string ip;
  int port;
  bool operator==(const Call&) const = default;
};

TEST(WolSend, TriesEveryTargetOnPorts9Then7AndCountsTheWrites) {
  std::vector<Call> calls;
  SendOptions opts;
  opts.targets = std::vector<std::string>{"255.255.255.255", "192.168.1.255"};
  opts.sender = [&](std::string_view packet, const std::string& ip, int port) -> Result<void> {
    EXPECT_EQ(packet.size(), kPacketSize);
    calls.push_back({ip, port});
    // One write out of four fails. Send still succeeds and reports the three that went through.
    if (ip == "192.168.1.255" && port == 7) return Fail("write: network is unreachable");
    return {};
  };
  auto n = Send("00:1a:2b:3c:4d:5e", opts);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(calls, (std::vector<Call>{
                       {"255.255.255.255", 9}, {"255.255.255.255", 7}, {"192.168.1.255", 9}, {"192.168.1.255", 7}}));
}

TEST(WolSend, NoWriteGivesTheLastErrorAndABadMACSendsNothing) {
  int calls = 0;
  SendOptions opts;
  opts.targets = std::vector<std::string>{"255.255.255.255", "10.0.255.255"};
  opts.sender = [&](std::string_view, const std::string& ip, int port) -> Result<void> {
    ++calls;
    return Fail("fail " + ip + ":" + std::to_string(port));
  };
  auto n = Send("00-1A-2B-3C-4D-5E", opts);
  ASSERT_FALSE(n);
  // When every write fails, the error is the last attempt's. Its target and port show the loop
  // ends on the second target, port 7.
  EXPECT_EQ(n.error().Message(), "fail 10.0.255.255:7");
  EXPECT_EQ(calls, 4);

  calls = 0;
  // The MAC is validated before any sender call, so the counter stays at zero.
  auto bad = Send("00:1a:2b", opts);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "MAC 格式不对: 00:1a:2b");
  EXPECT_EQ(calls, 0);
}

// A UDP socket bound to 127.0.0.1 on a port chosen by the system.
class LoopbackListener {
 public:
  // sa is zero-initialised, so port 0 lets the kernel choose a free port. getsockname then reads
  // the chosen port back into sa.
  LoopbackListener() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
      // On failure port_ stays 0. A later Receive then returns empty, so the tests comparing
      // datagrams fail instead of hanging.
      ADD_FAILURE() << "no loopback UDP socket";
      return;
    }
    port_ = ntohs(sa.sin_port);
  }
  ~LoopbackListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int Port() const { return port_; }
  // The next datagram; empty after 10 s without one.
  std::string Receive() {
    pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
    // Waits at most 10000 ms. A timeout or poll error returns empty, which never equals a packet.
    if (::poll(&p, 1, 10000) != 1) return {};
    // 256 bytes holds a whole 102-byte packet in one recv.
    char buf[256];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
  }

 private:
  int fd_;
  int port_ = 0;
};

TEST(WolSendUDP, DeliversThePacketToALoopbackListener) {
  LoopbackListener listener;
  SendOptions opts;
  opts.targets = std::vector<std::string>{"127.0.0.1"};
  // Both ports point at the listener, so the two writes per target both arrive there.
  opts.ports = {listener.Port(), listener.Port()};
  auto n = Send("00:1a:2b:3c:4d:5e", opts);
  ASSERT_TRUE(n) << n.error().Message();
  EXPECT_EQ(*n, 2);
  const std::string want = *Packet("00:1a:2b:3c:4d:5e");
  ASSERT_EQ(want.size(), kPacketSize);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(listener.Receive(), want);
}

// On a simulated LAN every datagram of a real send (this machine's targets, ports 9 and 7) reaches the
// segment's loopback listener.
TEST(WolSendUDP, ASimulatedSegmentReceivesEveryDatagram) {
  LoopbackListener listener;
  testutil::TempDir dir;
  testutil::ScopedEnv env("OV_PLATFORM_DIR", dir.Path());
  // OV_PLATFORM_DIR points at the temporary folder. Its lan.json names the listener's loopback
  // address and port as the segment.
  testutil::WriteAll(dir.Join("lan.json"), R"({"segment":"127.0.0.1:)" + std::to_string(listener.Port()) + "\"}");
  // Never send for real from a test: the segment must be in place first.
  ASSERT_TRUE(platform::lan::SimulatedSegment());

  auto n = Send("AA-BB-CC-DD-EE-FF");
  ASSERT_TRUE(n) << n.error().Message();
  // Each of this machine's targets is written on two ports. The listener must therefore receive
  // that many identical packets.
  EXPECT_EQ(*n, static_cast<int>(Targets().size() * 2));
  const std::string want = *Packet("aa:bb:cc:dd:ee:ff");
  for (int i = 0; i < *n; ++i) EXPECT_EQ(listener.Receive(), want);
}

TEST(WolSendUDP, RefusesATargetThatIsNoIPv4Address) {
  // An IPv6 literal, a host name, an out-of-range octet and the empty string are all refused
  // before any socket write. The error names the target and port.
  for (const std::string ip : {"::1", "localhost", "300.1.1.1", ""}) {
    auto r = SendUDP(std::string(kPacketSize, 'x'), ip, 9);
    ASSERT_FALSE(r) << ip;
    EXPECT_EQ(r.error().Message(), "dial udp4 " + ip + ":9: invalid address");
  }
}

}  // namespace
}  // namespace ov::wol
