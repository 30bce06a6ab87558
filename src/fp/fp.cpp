/*
 * Builds a hardware fingerprint from three parts: the machine UUID and the baseboard serial from
 * WMI queries, plus the MAC of one chosen network interface. Each text part is emptied when it is
 * a placeholder value. The parts are upper-cased, joined with "|" and hashed to hex SHA-256. The
 * query and interface-list functions are parameters, and the no-argument Hardware passes the
 * platform ones. Only when all three parts come out empty does the fingerprint fail.
 */
#include "fp/fp.h"

#include <algorithm>
#include <array>

#include "base/gotext.h"
#include "base/ossl.h"

namespace ov::fp {
namespace {

// Names of interfaces that are virtual or not a real network card; skipped while a real one exists.
constexpr std::array<std::string_view, 8> kVirtualNameParts = {
    "vethernet", "vmware", "virtualbox", "hyper-v", "loopback", "bluetooth", "tap", "tun",
};

// Matched against the whole trimmed, lower-cased value, never as substrings.
constexpr std::array<std::string_view, 10> kPlaceholders = {
    "0",
    "n/a",
    "oem",
    "none",
    "null",
    "empty",
    "default string",
    "not applicable",
    "system serial number",
    "to be filled by o.e.m.",
};

// In the first pass name is lower-cased; in the fallback pass it keeps its original case.
struct Candidate {
  std::string name;
  std::string addr;
};

bool AllOf(std::string_view s, char c) {
  return std::all_of(s.begin(), s.end(), [c](char x) { return x == c; });
}

bool LooksVirtual(std::string_view lowerName) {
  return std::any_of(kVirtualNameParts.begin(), kVirtualNameParts.end(),
                     [&](std::string_view part) { return lowerName.find(part) != std::string_view::npos; });
}

// Each byte becomes two lower-case hex digits, joined with ':'. Bytes 0x00 and 0x1A give "00:1a".
std::string FormatMAC(std::string_view addr) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < addr.size(); ++i) {
    if (i > 0) out += ':';
    auto b = static_cast<unsigned char>(addr[i]);
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

// The first row's property as trimmed text; empty when the query fails, has no row or a placeholder.
std::string QueryPart(const QueryFn& query, std::string_view wql, std::string_view property) {
  // Only the first row is read. The property name matches without regard to ASCII case, and
  // non-string values are skipped.
  Result<std::vector<platform::wmi::Row>> rows = query(platform::wmi::kDefaultNamespace, wql);
  if (!rows || rows->empty()) return {};
  const platform::wmi::Row& row = rows->front();
  for (const auto& member : row) {
    if (!gotext::EqualFoldASCII(member.key(), property) || !member.value().is_string()) continue;
    std::string value = gotext::TrimSpace(member.value().get_string());
    return IsPlaceholder(value) ? std::string() : value;
  }
  return {};
}

}  // namespace

bool IsPlaceholder(std::string_view text) {
  std::string v = gotext::ToLower(gotext::TrimSpaceView(text));
  if (v.empty()) return true;
  if (std::find(kPlaceholders.begin(), kPlaceholders.end(), v) != kPlaceholders.end()) return true;
  // Runs of a single character count only from 8 characters up. "ffffffff" is a placeholder but
  // "fffffff" is not.
  return v.size() >= 8 && (AllOf(v, '0') || AllOf(v, 'f') || AllOf(v, '-'));
}

std::string PrimaryMAC(const std::vector<platform::netif::Interface>& interfaces) {
  std::vector<Candidate> candidates;
  for (const platform::netif::Interface& i : interfaces) {
    // The first pass drops loopback interfaces, addresses that are not 6 bytes and virtual-looking
    // names. The fallback below accepts any 6-byte address.
    if (i.loopback || i.hardwareAddr.size() != 6) continue;
    std::string lower = gotext::ToLower(i.name);
    if (LooksVirtual(lower)) continue;
    candidates.push_back({std::move(lower), i.hardwareAddr});
  }
  if (candidates.empty()) {
    for (const platform::netif::Interface& i : interfaces) {
      if (i.hardwareAddr.size() == 6) candidates.push_back({i.name, i.hardwareAddr});
    }
  }
  if (candidates.empty()) return {};
  // Sorting by name makes the choice independent of the list order. Equal names keep their input
  // order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.name < b.name; });
  return FormatMAC(candidates.front().addr);
}

Result<std::string> Hardware(const QueryFn& query, const ListFn& list) {
  std::string uuid = QueryPart(query, "SELECT UUID FROM Win32_ComputerSystemProduct", "UUID");
  std::string serial = QueryPart(query, "SELECT SerialNumber FROM Win32_BaseBoard", "SerialNumber");
  std::string mac;
  if (Result<std::vector<platform::netif::Interface>> interfaces = list()) mac = PrimaryMAC(*interfaces);
  // A missing part contributes an empty field: a MAC alone gives text "||" followed by the
  // upper-cased MAC.
  if (uuid.empty() && serial.empty() && mac.empty()) return Fail("无法获取任何硬件标识");
  // Upper-cased rune by rune with Unicode's mapping, so that non-ASCII letters are cased too.
  std::string text = gotext::ToUpper(uuid) + "|" + gotext::ToUpper(serial) + "|" + gotext::ToUpper(mac);
  return ossl::Sha256Hex(text);
}

Result<std::string> Hardware() { return Hardware(platform::wmi::Query, platform::netif::List); }

}  // namespace ov::fp
