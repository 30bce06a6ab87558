/*
 * Lists network interfaces from getifaddrs, merging its records, which come one per address, into
 * one Interface per name. A packet-family record supplies the hardware address, an IPv4 record
 * adds an address and mask in host byte order, and a record of any other family only refreshes the
 * flags. The list keeps names in the order they first appear.
 */
#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <memory>

namespace ov::platform::netif {
namespace {

// This is a linear search that finds or appends an entry, so the returned reference stays valid
// only until the next push_back.
Interface& EntryFor(std::vector<Interface>& list, const char* name) {
  auto it = std::find_if(list.begin(), list.end(), [&](const Interface& i) { return i.name == name; });
  if (it != list.end()) return *it;
  list.push_back(Interface{.name = name});
  return list.back();
}

std::string HardwareAddress(const sockaddr* sa) {
  const auto* ll = reinterpret_cast<const sockaddr_ll*>(sa);
  // sll_halen is capped at the size of the array, so a bad length cannot read past sll_addr.
  size_t len = std::min<size_t>(ll->sll_halen, sizeof(ll->sll_addr));
  std::string addr(reinterpret_cast<const char*>(ll->sll_addr), len);
  bool allZero = std::all_of(addr.begin(), addr.end(), [](char c) { return c == 0; });
  // An all-zero address, such as loopback reports, is returned empty, which means there is no
  // hardware address.
  return allZero ? std::string() : addr;
}

std::uint32_t HostOrder(const sockaddr* sa) {
  // A missing netmask or an address that is not IPv4 gives 0.
  if (sa == nullptr || sa->sa_family != AF_INET) return 0;
  return ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
}

}  // namespace

Result<std::vector<Interface>> List() {
  ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return Fail(SysError("getifaddrs", errno));
  std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(raw, freeifaddrs);
  std::vector<Interface> list;
  for (const ifaddrs* ifa = raw; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    Interface& entry = EntryFor(list, ifa->ifa_name);
    // Each record for a name rewrites the flags, so the flags of the last record stand.
    entry.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    entry.up = (ifa->ifa_flags & IFF_UP) != 0;
    if (ifa->ifa_addr == nullptr) continue;
    if (ifa->ifa_addr->sa_family == AF_PACKET) {
      entry.hardwareAddr = HardwareAddress(ifa->ifa_addr);
    } else if (ifa->ifa_addr->sa_family == AF_INET) {
      entry.ipv4.push_back(Address{.ip = HostOrder(ifa->ifa_addr), .mask = HostOrder(ifa->ifa_netmask)});
    }
  }
  return list;
}

}  // namespace ov::platform::netif
