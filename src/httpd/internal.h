// What the server's translation units share inside the module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ov::httpd {

// The path of a request target with its escapes decoded; nullopt for a broken escape.
std::optional<std::string> DecodePath(std::string_view raw);

// A connection as the kernel sees it: whether it is established (the peer's sending side has not
// ended, no reset came), and the bytes of ours the peer has acknowledged so far. A socket the kernel
// cannot tell of is neither.
struct TcpState {
  bool established = false;
  std::uint64_t acked = 0;
};
TcpState ReadTcpState(int fd);

}  // namespace ov::httpd
