// Wake-on-LAN: the magic packet for a client PC's MAC address, the broadcast targets of this machine
// and the sending of the packet to each of them on ports 9 and 7.
// Stateless: every function may be called from any thread at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::wol {

inline constexpr std::size_t kPacketSize = 102;
inline constexpr std::string_view kLimitedBroadcast = "255.255.255.255";

// An IEEE 802 hardware address as Go's net.ParseMAC reads it: 6, 8 or 20 octets written as two hex
// digits each separated by ":" or "-" (one separator throughout), or as groups of four hex digits
// separated by ".". Returns the octets; nullopt when the text has another form.
std::optional<std::vector<std::uint8_t>> ParseMAC(std::string_view text);

// The 102-byte magic packet: six 0xFF bytes, then the six-byte address 16 times. The text is trimmed
// before parsing. Errors: "MAC 格式不对: %s" (the text as received) when it does not parse;
// "只支持 6 字节 MAC" for an 8- or 20-octet address.
Result<std::string> Packet(std::string_view mac);

// One address of the machine's interfaces: IP and mask as raw bytes (4 or 16 each).
struct IfAddr {
  std::vector<std::uint8_t> ip;
  std::vector<std::uint8_t> mask;
};

// The machine's interface addresses in the order the system lists them (platform::netif; IPv4 with
// four-byte masks).
Result<std::vector<IfAddr>> InterfaceAddrs();

// The broadcast targets: "255.255.255.255" first, then for every IPv4 address (also written as
// IPv4-in-IPv6) that is not loopback (127/8) and has a four-byte mask, its directed broadcast (each
// address byte OR the inverted mask byte) in dotted form, skipping one already listed and
// 255.255.255.255 itself. A list that failed gives the limited broadcast alone.
std::vector<std::string> Targets(const Result<std::vector<IfAddr>>& addrs);
// Targets of this machine's interfaces.
std::vector<std::string> Targets();

// Sends one datagram to ip:port; an error when the socket could not be set up or the write failed.
using Sender = std::function<Result<void>(std::string_view packet, const std::string& ip, int port)>;

// The real sender: a UDP socket over IPv4 (close-on-exec, broadcast allowed) connected to ip:port
// within 2 s, a write deadline 2 s ahead, the packet written once, the socket closed.
Result<void> SendUDP(std::string_view packet, const std::string& ip, int port);

struct SendOptions {
  Sender sender;                                    // empty: SendUDP
  std::optional<std::vector<std::string>> targets;  // nullopt: Targets() of this machine
  std::vector<int> ports{9, 7};                     // tried in this order for every target
};

// Builds the packet and sends it to every target on every port, in order. Returns the number of
// datagrams that were written when above 0; else the last sender error (0 when nothing was tried).
// A MAC text that does not give a packet fails with Packet's error before anything is sent.
Result<int> Send(std::string_view mac, const SendOptions& opts = {});

}  // namespace ov::wol
