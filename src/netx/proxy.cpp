/*
 * Chooses the HTTP CONNECT proxy for a destination. ProxyFromEnvironment reads HTTPS_PROXY and
 * NO_PROXY, each under both of its names, through noproxy::FromEnv. ProxyFor then returns nullopt
 * for a direct connection, or parses the proxy text into host, port and a Basic authorization
 * value.
 */
#include "netx/proxy.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/noproxy.h"

namespace ov::netx {

ProxySettings ProxyFromEnvironment() {
  return ProxySettings{noproxy::FromEnv("HTTPS_PROXY", "https_proxy"), noproxy::FromEnv("NO_PROXY", "no_proxy")};
}

namespace detail {
namespace {

Result<ProxyServer> parseProxyUrl(std::string_view text) {
  std::string url(text);
  if (url.find("://") == std::string::npos) url = "http://" + url;
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return Fail(Error("invalid proxy address: " + parsed.error().message(), ErrKind::Invalid));
  const boost::urls::url_view& u = *parsed;
  std::string scheme = gotext::ToLowerASCII(std::string_view(u.scheme()));
  if (scheme != "http") return Fail(Error("proxy: unknown scheme: " + scheme, ErrKind::Invalid));
  ProxyServer p;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      p.host = u.host_ipv4_address().to_string();
      p.isIp = true;
      break;
    case boost::urls::host_type::ipv6:
      p.host = u.host_ipv6_address().to_string();
      p.isIp = true;
      break;
    default:
      p.host = u.host();
      break;
  }
  if (p.host.empty()) return Fail(Error("invalid proxy address: no host", ErrKind::Invalid));
  if (u.has_port() && !u.port().empty()) {
    if (u.port_number() == 0) return Fail(Error("invalid proxy address: invalid port", ErrKind::Invalid));
    p.port = u.port_number();
  }
  if (u.has_userinfo()) {
    // User info without a password still gives "user:", so the header encodes an empty password.
    std::string credentials = u.user() + ":" + (u.has_password() ? u.password() : std::string());
    p.authorization = "Basic " + encoding::Base64Encode(credentials);
  }
  return p;
}

}  // namespace

Result<std::optional<ProxyServer>> ProxyFor(const ProxySettings& settings, std::string_view host, std::uint16_t port) {
  // A blank proxy setting, or a destination that NO_PROXY bypasses, means a direct connection,
  // decided before any parsing.
  if (gotext::TrimSpace(settings.https).empty() || noproxy::Bypass(settings.noProxy, host, port)) {
    return std::optional<ProxyServer>();
  }
  Result<ProxyServer> p = parseProxyUrl(gotext::TrimSpace(settings.https));
  if (!p) return Fail(p.error());
  return std::optional<ProxyServer>(std::move(*p));
}

}  // namespace detail
}  // namespace ov::netx
