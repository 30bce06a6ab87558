// The café's LAN as the server's own datagrams reach it (the Wake-on-LAN packets).
//
// Stand-in: $OV_PLATFORM_DIR/lan.json may describe a simulated segment, {"segment": "127.0.0.1:PORT"}.
// Datagrams for the LAN are then delivered to that loopback address instead of the real network, so
// that tests and the demo can see what the server puts on the wire without sending a broadcast. Only a
// loopback IPv4 segment is honoured; without the file (or with one that does not parse) the real
// network is used.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ov::platform::lan {

struct Endpoint {
  std::string ip;  // dotted IPv4, in 127.0.0.0/8
  std::uint16_t port = 0;
};

// The simulated segment, read afresh at every call; nullopt for the real network.
std::optional<Endpoint> SimulatedSegment();

}  // namespace ov::platform::lan
