// The machine's network interfaces with their hardware and IPv4 addresses (getifaddrs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace ov::platform::netif {

struct Address {
  std::uint32_t ip = 0;    // IPv4, host byte order
  std::uint32_t mask = 0;  // host byte order
};

struct Interface {
  std::string name;
  std::string hardwareAddr;  // raw bytes (6 for Ethernet, empty when none)
  bool loopback = false;
  bool up = false;
  std::vector<Address> ipv4;
};

// One entry per interface name, in the order the system lists them. An all-zero hardware address
// (the loopback's) reads as none, as the system reports no physical address for such interfaces.
Result<std::vector<Interface>> List();

}  // namespace ov::platform::netif
