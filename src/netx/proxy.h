// Private to netx: the choice of the HTTP CONNECT proxy for a destination, read from ProxySettings in
// the manner of Go's proxy-from-environment rules.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "netx/ws.h"

namespace ov::netx::detail {

// An HTTP proxy to tunnel through.
struct ProxyServer {
  std::string host;  // name or IP literal (IPv6 without brackets)
  bool isIp = false;
  std::uint16_t port = 80;
  std::string authorization;  // "Basic ..." from the URL's user info; empty without one. Never logged.
};

// The proxy for host:port under the settings; nullopt for a direct connection (see noproxy::Bypass). A
// proxy URL that does not parse or names another scheme than http is an error (its text never carries
// the user info).
Result<std::optional<ProxyServer>> ProxyFor(const ProxySettings& settings, std::string_view host, std::uint16_t port);

}  // namespace ov::netx::detail
