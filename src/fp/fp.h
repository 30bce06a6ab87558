// The hardware fingerprint: SHA-256 over the product UUID, the baseboard serial number and the primary
// MAC address, so the center can recognise the same machine across re-enrollments.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/netif.h"
#include "platform/wmi.h"

namespace ov::fp {

using QueryFn = std::function<Result<std::vector<platform::wmi::Row>>(std::string_view ns, std::string_view wql)>;
using ListFn = std::function<Result<std::vector<platform::netif::Interface>>()>;

// The fingerprint of this machine: 64 lower-case hex digits.
Result<std::string> Hardware();
// The same with the management query and the interface list supplied by the caller.
Result<std::string> Hardware(const QueryFn& query, const ListFn& list);

// True for values that firmware writes when it has no real one ("To Be Filled By O.E.M.", all zeros, ...).
bool IsPlaceholder(std::string_view text);
// The primary MAC address as "00:1a:2b:3c:4d:5e", empty when no interface has a 6-byte address.
std::string PrimaryMAC(const std::vector<platform::netif::Interface>& interfaces);

}  // namespace ov::fp
