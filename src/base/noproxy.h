// The proxy-from-environment rules shared by every client that may tunnel through an HTTP proxy: the
// NO_PROXY match and the reading of the upper- and lower-case variables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ov::noproxy {

// True when host:port is reached directly: loopback addresses, "localhost", and hosts that match
// noProxy (comma-separated; "*" = all; "foo.com" = foo.com and its sub-domains; ".foo.com" or
// "*.foo.com" = sub-domains only; IP addresses and CIDR ranges; any entry may carry ":port").
// host is a name or an IP literal (IPv6 without brackets).
bool Bypass(std::string_view noProxy, std::string_view host, std::uint16_t port);

// The value of the first of the two environment variables that is set and not empty; "" when neither
// is ("HTTPS_PROXY", "https_proxy").
std::string FromEnv(const char* upper, const char* lower);

}  // namespace ov::noproxy
