/*
 * Sends Wake-on-LAN packets. ParseMAC reads hex address text in its colon, dash or dotted-group
 * form, and Packet turns a six-octet address into the magic packet. Targets derives the limited
 * broadcast plus each interface's directed broadcast from InterfaceAddrs. Send then writes the
 * packet to every target on every port through a Sender: by default sendUDPVia over a connected
 * IPv4 UDP socket, redirected to a simulated LAN segment when one exists. No state is kept between
 * calls, and the segment is looked up once per Send.
 */
#include "wol/wol.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>

#include "base/files.h"
#include "base/gotext.h"
#include "platform/lan.h"
#include "platform/netif.h"

namespace ov::wol {

namespace {

// Value of one hex digit in either case; -1 for any other character, which twoHex takes as a parse
// failure.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two hex digits at the start of s; when s goes on, the third byte must be sep.
bool twoHex(std::string_view s, char sep, std::uint8_t& out) {
  // A pair that ends the text (size exactly 2) needs no separator after it, so the last group of
  // "01:23:45:67:89:ab" passes, while a missing separator between groups fails.
  if (s.size() < 2) return false;
  if (s.size() > 2 && s[2] != sep) return false;
  const int hi = hexDigit(s[0]);
  const int lo = hexDigit(s[1]);
  if (hi < 0 || lo < 0) return false;
  out = static_cast<std::uint8_t>(hi * 16 + lo);
  return true;
}

// The octet counts the parser accepts: 6, 8 or 20.
bool validLength(std::size_t n) { return n == 6 || n == 8 || n == 20; }

std::string dotted(const std::uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

// The four IPv4 bytes of ip (4 bytes, or 16 in the ::ffff:a.b.c.d form); nullopt otherwise.
std::optional<std::array<std::uint8_t, 4>> to4(const std::vector<std::uint8_t>& ip) {
  std::array<std::uint8_t, 4> out{};
  if (ip.size() == 4) {
    std::copy(ip.begin(), ip.end(), out.begin());
    return out;
  }
  if (ip.size() != 16) return std::nullopt;
  // Only the IPv4-mapped form is taken: bytes 0 to 9 zero, bytes 10 and 11 0xFF, and the address
  // in the last four.
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return std::nullopt;
  }
  if (ip[10] != 0xFF || ip[11] != 0xFF) return std::nullopt;
  std::copy(ip.begin() + 12, ip.end(), out.begin());
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> ParseMAC(std::string_view s) {
  // Text shorter than 14 characters holds no accepted form: the shortest, six octets in dotted
  // groups "0123.4567.89ab", is 14 long, and six octets with ":" take 17. This also guarantees
  // that s[2] and s[4] exist.
  if (s.size() < 14) return std::nullopt;
  std::vector<std::uint8_t> hw;
  if (s[2] == ':' || s[2] == '-') {
    // n pairs have n-1 separators, so the length is 3n-1. For 17 characters, (17+1)/3 gives 6
    // octets.
    if ((s.size() + 1) % 3 != 0) return std::nullopt;
    const std::size_t n = (s.size() + 1) / 3;
    if (!validLength(n)) return std::nullopt;
    hw.resize(n);
    for (std::size_t i = 0, x = 0; i < n; ++i, x += 3) {
      // The separator must be the one found at s[2] throughout, so text that mixes ":" and "-"
      // fails.
      if (!twoHex(s.substr(x), s[2], hw[i])) return std::nullopt;
    }
    return hw;
  }
  if (s[4] == '.') {
    // Each four-digit group plus its dot takes 5 characters, less the missing last dot. So 14
    // characters give 15/5 = 3 groups and 6 octets.
    if ((s.size() + 1) % 5 != 0) return std::nullopt;
    const std::size_t n = 2 * (s.size() + 1) / 5;
    if (!validLength(n)) return std::nullopt;
    hw.resize(n);
    for (std::size_t i = 0, x = 0; i < n; i += 2, x += 5) {
      // The first pair is cut to two characters, so no separator is expected inside a group. The
      // second pair must be followed by the dot unless it ends the text.
      if (!twoHex(s.substr(x, 2), 0, hw[i])) return std::nullopt;
      if (!twoHex(s.substr(x + 2), s[4], hw[i + 1])) return std::nullopt;
    }
    return hw;
  }
  return std::nullopt;
}

Result<std::string> Packet(std::string_view mac) {
  const auto hw = ParseMAC(gotext::TrimSpaceView(mac));
  // The message quotes the text as received, before trimming.
  if (!hw) return Fail("MAC 格式不对: " + std::string(mac), ErrKind::Invalid);
  if (hw->size() != 6) return Fail("只支持 6 字节 MAC", ErrKind::Invalid);
  // Six 0xFF bytes followed by 16 copies of the six-byte address give 6 + 96 = 102 bytes, which is
  // kPacketSize.
  std::string packet(6, '\xFF');
  packet.reserve(kPacketSize);
  for (int i = 0; i < 16; ++i) packet.append(reinterpret_cast<const char*>(hw->data()), hw->size());
  return packet;
}

Result<std::vector<IfAddr>> InterfaceAddrs() {
  auto list = platform::netif::List();
  if (!list) return Fail(list.error());
  std::vector<IfAddr> out;
  for (const auto& iface : *list) {
    for (const auto& a : iface.ipv4) {
      // The top byte of the 32-bit value becomes the first address byte.
      auto bytes = [](std::uint32_t v) {
        return std::vector<std::uint8_t>{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                         static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
      };
      out.push_back(IfAddr{.ip = bytes(a.ip), .mask = bytes(a.mask)});
    }
  }
  return out;
}

std::vector<std::string> Targets(const Result<std::vector<IfAddr>>& addrs) {
  // The limited broadcast is always listed first, even when the interface list failed.
  std::vector<std::string> out{std::string(kLimitedBroadcast)};
  if (!addrs) return out;
  std::set<std::string> seen{std::string(kLimitedBroadcast)};
  for (const IfAddr& a : *addrs) {
    const auto ip4 = to4(a.ip);
    if (!ip4 || (*ip4)[0] == 127) continue;
    if (a.mask.size() != 4) continue;
    std::uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>((*ip4)[i] | static_cast<std::uint8_t>(~a.mask[i]));
    std::string s = dotted(b);
    if (!seen.insert(s).second) continue;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> Targets() { return Targets(InterfaceAddrs()); }

namespace {

// SendUDP with the simulated LAN segment already looked up (nullopt: the real network).
Result<void> sendUDPVia(std::string_view packet, const std::string& ip, int port,
                        const std::optional<platform::lan::Endpoint>& segment) {
  // where names the requested target in every error, even when the datagram goes to a simulated
  // segment.
  const std::string where = ip + ":" + std::to_string(port);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(port));
  // A port outside 0..65535, or text that is not a dotted IPv4 address, is refused before any
  // socket exists.
  if (port < 0 || port > 65535 || ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) {
    return Fail("dial udp4 " + where + ": invalid address", ErrKind::Invalid);
  }
  // On a simulated LAN the datagram goes to the segment's loopback address instead.
  if (segment) {
    sa.sin_port = htons(segment->port);
    if (::inet_pton(AF_INET, segment->ip.c_str(), &sa.sin_addr) != 1)
      return Fail("dial udp4 " + where + ": invalid address");
  }
  const int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (raw < 0) return Fail(SysError("dial udp4 " + where + ": socket", errno));
  files::Fd fd(raw);
  const int on = 1;
  // Without SO_BROADCAST, a send to a broadcast address is refused on this socket.
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
    return Fail(SysError("dial udp4 " + where + ": setsockopt", errno));
  }
  // A UDP connect only records the peer and never waits, so the 2 s dial time-out holds by itself;
  // the write deadline is the socket's send time-out.
  const timeval deadline{.tv_sec = 2, .tv_usec = 0};
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof deadline) != 0) {
    return Fail(SysError("dial udp4 " + where + ": setsockopt", errno));
  }
  if (::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
    return Fail(SysError("dial udp4 " + where + ": connect", errno));
  }
  // An interrupted send is retried; any other failure ends the call.
  for (;;) {
    const ssize_t n = ::send(fd.Get(), packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    // A send that runs into the SO_SNDTIMEO limit reports EAGAIN, which is turned into ETIMEDOUT
    // so the error reads as the deadline passing.
    const int err = errno == EAGAIN ? ETIMEDOUT : errno;
    return Fail(SysError("write udp4 " + where + ": write", err));
  }
  return {};
}

}  // namespace

Result<void> SendUDP(std::string_view packet, const std::string& ip, int port) {
  // Here the segment is looked up on every call; Send's default Sender captures it once instead.
  return sendUDPVia(packet, ip, port, platform::lan::SimulatedSegment());
}

Result<int> Send(std::string_view mac, const SendOptions& opts) {
  auto packet = Packet(mac);
  if (!packet) return Fail(packet.error());
  // A target list given by the caller is used as is, so an empty one sends nothing.
  const std::vector<std::string> targets = opts.targets ? *opts.targets : Targets();
  // The LAN is looked up once per send, not once per datagram.
  const Sender send = opts.sender ? opts.sender
                                  : Sender([segment = platform::lan::SimulatedSegment()](
                                               std::string_view data, const std::string& ip, int port) {
                                      return sendUDPVia(data, ip, port, segment);
                                    });
  int sent = 0;
  std::optional<Error> last;
  for (const std::string& target : targets) {
    for (const int port : opts.ports) {
      // Every target is tried on every port, even after failures.
      if (auto r = send(*packet, target, port); r) {
        ++sent;
      } else {
        // Only the most recent failure is kept; earlier ones are dropped.
        last = r.error();
      }
    }
  }
  // A single written datagram makes the call succeed with the count. With no targets or no ports
  // nothing is tried, last stays empty, and 0 is returned.
  if (sent > 0 || !last) return sent;
  return Fail(*last);
}

}  // namespace ov::wol
