/*
 * Finds the host's LAN IPv4 address from adapter configuration rows returned by the management
 * query and from the system's interface list. PrimaryIP tries three passes in order: non-virtual
 * adapters, then virtual adapters, then interfaces, and returns the first hit. A failed or absent
 * query leaves the rows empty, so only the interface pass can answer. Addresses are handled as
 * host-order 32-bit integers: parseDotted converts text to an integer, and dotted converts it
 * back.
 */
#include "hostip/hostip.h"

#include <arpa/inet.h>

#include <cstdint>

#include "base/gotext.h"
#include "collect/netinfo.h"
#include "platform/wmi.h"

namespace ov::hostip {

namespace {

std::optional<std::uint32_t> parseDotted(std::string_view text) {
  const std::string s(text);
  in_addr a{};
  // inet_pton needs a NUL-terminated string, hence the copy s. It accepts only four decimal parts,
  // so "10.1" fails.
  if (::inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

std::string dotted(std::uint32_t ip) {
  return std::to_string(ip >> 24) + "." + std::to_string((ip >> 16) & 0xFF) + "." + std::to_string((ip >> 8) & 0xFF) +
         "." + std::to_string(ip & 0xFF);
}

constexpr bool linkLocal(std::uint32_t ip) { return (ip & 0xFFFF0000u) == 0xA9FE0000u; }
constexpr bool loopback(std::uint32_t ip) { return (ip >> 24) == 127; }

// The address of the first adapter that has a usable address and gateway and whose virtual test
// gives wantVirtual.
std::string adapterAddress(const std::vector<hwdetail::Row>& rows, bool wantVirtual) {
  for (const hwdetail::Row& r : rows) {
    const std::optional<std::string> ip = UsableIPv4(hwdetail::Texts(r, "IPAddress"));
    // An adapter whose address is usable but whose gateway list has no usable entry is skipped in
    // both passes.
    if (!ip || !UsableIPv4(hwdetail::Texts(r, "DefaultIPGateway"))) continue;
    if (collect::IsVirtualNic(hwdetail::Text(r, "Description")) == wantVirtual) return *ip;
  }
  return {};
}

std::string interfaceAddress(const std::vector<platform::netif::Interface>& list) {
  for (const platform::netif::Interface& i : list) {
    // Unlike the adapter passes, this pass needs no gateway. Loopback addresses on a non-loopback
    // interface are still skipped.
    if (!i.up || i.loopback) continue;
    for (const platform::netif::Address& a : i.ipv4) {
      if (!loopback(a.ip) && !linkLocal(a.ip)) return dotted(a.ip);
    }
  }
  return {};
}

}  // namespace

Sources SystemSources() {
  Sources s;
  s.query = platform::wmi::Query;
  s.interfaces = platform::netif::List;
  return s;
}

std::optional<std::string> UsableIPv4(const std::vector<std::string>& list) {
  for (const std::string& e : list) {
    const std::optional<std::uint32_t> v = parseDotted(gotext::TrimSpace(e));
    if (v && !linkLocal(*v)) return dotted(*v);
  }
  return std::nullopt;
}

std::string PrimaryIP(const Sources& src) {
  std::vector<hwdetail::Row> rows;
  if (src.query) {
    // A query error is ignored; the adapter passes then see no rows.
    if (Result<std::vector<hwdetail::Row>> r = src.query(platform::wmi::kDefaultNamespace, kAdapterQuery)) {
      rows = std::move(*r);
    }
  }
  if (std::string ip = adapterAddress(rows, false); !ip.empty()) return ip;
  if (std::string ip = adapterAddress(rows, true); !ip.empty()) return ip;
  if (src.interfaces) {
    if (Result<std::vector<platform::netif::Interface>> list = src.interfaces()) return interfaceAddress(*list);
  }
  return {};
}

std::string PrimaryIP() { return PrimaryIP(SystemSources()); }

}  // namespace ov::hostip
