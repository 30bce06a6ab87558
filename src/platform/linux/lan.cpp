/*
 * Reads the simulated LAN segment from lan.json in the platform folder as an "ip:port" endpoint,
 * accepting only loopback IPv4 addresses. Any failure to read, parse or match the format yields
 * nullopt rather than an error.
 */
#include "platform/lan.h"

#include <arpa/inet.h>

#include "base/files.h"
#include "base/json.h"
#include "platform/platformdir.h"

namespace ov::platform::lan {

namespace {

std::optional<Endpoint> parseSegment(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  Endpoint e;
  e.ip = std::string(text.substr(0, colon));
  in_addr addr{};
  if (::inet_pton(AF_INET, e.ip.c_str(), &addr) != 1 || (ntohl(addr.s_addr) >> 24) != 127) return std::nullopt;
  const std::string_view portText = text.substr(colon + 1);
  // Allowing at most five digits keeps port from overflowing before the range check, and signs or
  // spaces fail the digit test; 0 and values such as 70000 are refused after the loop.
  if (portText.empty() || portText.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  e.port = static_cast<std::uint16_t>(port);
  return e;
}

}  // namespace

std::optional<Endpoint> SimulatedSegment() {
  Result<std::string> data = files::ReadFile(files::Join(PlatformDir(), "lan.json"));
  if (!data) return std::nullopt;
  Result<json::Value> v = json::Parse(*data);
  if (!v || !v->is_object()) return std::nullopt;
  const std::string segment = json::loose::Str(v->get_object(), "segment");
  return parseSegment(segment);
}

}  // namespace ov::platform::lan
