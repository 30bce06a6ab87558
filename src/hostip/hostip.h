// The server's LAN IPv4 address, the one the café's client PCs use to reach the gateway: an adapter
// with an address and a default gateway (physical adapters before virtual ones), else the first
// address of an interface that is up.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hwdetail/rows.h"
#include "platform/netif.h"

namespace ov::hostip {

// What the address is found from.
struct Sources {
  hwdetail::QueryFn query;                                                      // adapter configurations
  std::function<Result<std::vector<platform::netif::Interface>>()> interfaces;  // the interface list
};
// The sources of this machine: the management query and getifaddrs.
Sources SystemSources();

// The adapter query of the address.
inline constexpr std::string_view kAdapterQuery =
    "SELECT Index,Description,IPAddress,DefaultIPGateway FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = TRUE";

// The first entry of list that, trimmed of blanks, is a dotted IPv4 address outside 169.254.0.0/16.
std::optional<std::string> UsableIPv4(const std::vector<std::string>& list);

// The address in dotted form, "" when nothing qualifies: the first adapter (in the query's order) with
// a usable address and gateway that is not virtual, then the first such virtual one, then the first
// interface that is up and not a loopback with an address that is neither loopback nor link-local.
std::string PrimaryIP(const Sources& src);
std::string PrimaryIP();

}  // namespace ov::hostip
