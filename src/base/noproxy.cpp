/*
 * Decides whether a connection to host:port skips the proxy by matching it against a
 * comma-separated NO_PROXY list. Bypass lower-cases and trims the host and accepts localhost and
 * loopback addresses before reading the list. It then hands each entry to entryMatches, which
 * tries the entry as a CIDR range, then as a single IP address with an optional port, then as a
 * domain name. Addresses are parsed with inet_pton into IpBytes and compared bit-wise by
 * samePrefix, so an IPv4 entry cannot match an IPv6 host. FromEnv reads the upper- or lower-case
 * spelling of a proxy variable.
 */
#include "base/noproxy.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

#include "base/gotext.h"

namespace ov::noproxy {

namespace {

// An IP address in network byte order: 4 or 16 bytes.
struct IpBytes {
  // Only the first len bytes are meaningful: 4 for IPv4, 16 for IPv6. The rest stay zero.
  std::array<unsigned char, 16> b{};
  int len = 0;
};

std::optional<IpBytes> parseIp(std::string_view text) {
  std::string s(text);
  IpBytes ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.len = 4;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) == 1) {
    ip.len = 16;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IpBytes& ip) {
  if (ip.len == 4) return ip.b[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (ip.b[static_cast<std::size_t>(i)] != 0) return false;
  }
  return ip.b[15] == 1;
}

// Compares whole bytes while 8 or more bits remain, then masks the last partial byte. For example,
// bits 12 gives mask 0xff for byte 0 and 0xf0 for byte 1. With bits 0 the loop does not run, so
// any address of the same family matches. Callers keep bits at or below len*8.
bool samePrefix(const IpBytes& a, const IpBytes& b, int bits) {
  if (a.len != b.len) return false;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    auto idx = static_cast<std::size_t>(i);
    unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
    if ((a.b[idx] & mask) != (b.b[idx] & mask)) return false;
  }
  return true;
}

// "10.0.0.0/8", "fd00::/8": the network and its prefix length.
std::optional<std::pair<IpBytes, int>> parseCidr(std::string_view entry) {
  // An entry without a slash returns nullopt, so entryMatches goes on to try it as a host, IP or
  // name.
  std::size_t slash = entry.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::optional<IpBytes> net = parseIp(entry.substr(0, slash));
  std::string_view bitsText = entry.substr(slash + 1);
  // The prefix length must be one to three decimal digits, so at most 999 reaches the range check
  // below.
  if (!net || bitsText.empty() || bitsText.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > net->len * 8) return std::nullopt;
  return std::make_pair(*net, bits);
}

// Splits "host:port" / "[v6]:port"; the port is empty when there is none.
std::pair<std::string, std::string> splitHostPort(std::string_view entry) {
  // A bracketed form yields the text between the brackets as the host. A port is taken only when a
  // ':' and at least one character follow: "[::1]:443" gives ("::1", "443") and "[::1]" gives
  // ("::1", ""). A missing ']' leaves the whole entry as the host.
  if (!entry.empty() && entry.front() == '[') {
    std::size_t close = entry.find(']');
    if (close == std::string_view::npos) return {std::string(entry), ""};
    std::string host(entry.substr(1, close - 1));
    std::string_view rest = entry.substr(close + 1);
    return {host, rest.size() > 1 && rest.front() == ':' ? std::string(rest.substr(1)) : ""};
  }
  // A port is split off only when there is exactly one colon: "foo.com:8080" gives ("foo.com",
  // "8080"). A bare IPv6 entry such as "::1" has several colons, so it stays whole with no port.
  std::size_t colon = entry.rfind(':');
  if (colon == std::string_view::npos || entry.find(':') != colon) return {std::string(entry), ""};
  return {std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
}

// The entry and host arrive lower-cased. hostIp is empty when the host is a name, so CIDR and IP
// entries cannot match a named host.
bool entryMatches(std::string_view entry, const std::string& host, const std::optional<IpBytes>& hostIp,
                  const std::string& port) {
  if (std::optional<std::pair<IpBytes, int>> cidr = parseCidr(entry)) {
    return hostIp && samePrefix(*hostIp, cidr->first, cidr->second);
  }
  auto [phost, pport] = splitHostPort(entry);
  // An entry like ":8080" has an empty host part and matches nothing.
  if (phost.empty()) return false;
  bool portOk = pport.empty() || pport == port;
  if (std::optional<IpBytes> ip = parseIp(phost)) {
    // A prefix of the full address length means the two addresses must be equal and of the same
    // family.
    return hostIp && portOk && samePrefix(*hostIp, *ip, ip->len * 8);
  }
  // "*.foo.com" and ".foo.com": sub-domains only; "foo.com": the host itself and its sub-domains.
  if (phost.starts_with("*.")) phost.erase(0, 1);
  // phost is not empty here: it was non-empty, and stripping "*." still leaves ".". Stripping "*"
  // turns "*.foo.com" into ".foo.com", which takes the sub-domain-only path.
  bool matchItself = phost.front() != '.';
  if (matchItself) phost.insert(0, ".");
  // "foo.com" becomes ".foo.com". Host "a.foo.com" then matches by suffix, host "foo.com" matches
  // by equality with the dot removed, and "barfoo.com" does not match. For ".foo.com", host
  // "foo.com" fails because matchItself is false.
  bool suffix = host.size() > phost.size() && host.ends_with(phost);
  return portOk && (suffix || (matchItself && host == std::string_view(phost).substr(1)));
}

}  // namespace

// localhost and loopback addresses bypass whatever the list says. The port is turned into decimal
// text so it can be compared with the port text of an entry.
bool Bypass(std::string_view noProxy, std::string_view hostIn, std::uint16_t port) {
  std::string host = gotext::ToLowerASCII(gotext::TrimSpace(hostIn));
  if (host == "localhost") return true;
  std::optional<IpBytes> hostIp = parseIp(host);
  if (hostIp && isLoopback(*hostIp)) return true;
  std::string portText = std::to_string(port);
  std::string_view rest = noProxy;
  // Walks the list one comma-separated entry at a time. On the last entry substr(0, npos) takes
  // the rest. Empty entries, as in "a,,b", are skipped. A "*" entry anywhere bypasses every host.
  while (true) {
    std::size_t comma = rest.find(',');
    std::string entry = gotext::ToLowerASCII(gotext::TrimSpace(rest.substr(0, comma)));
    if (entry == "*") return true;
    if (!entry.empty() && entryMatches(entry, host, hostIp, portText)) return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

// The upper-case name wins. A variable that is set but empty falls through to the lower-case one.
std::string FromEnv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace ov::noproxy
