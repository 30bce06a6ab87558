// A connection as the kernel sees it (TCP_INFO). glibc's tcp_info ends before the bytes the peer has
// acknowledged, so the kernel's own header is used, in a file of its own: it cannot be included beside
// <netinet/tcp.h>, which the server's other sources include through Asio.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

#include "httpd/internal.h"

namespace ov::httpd {

TcpState ReadTcpState(int fd) {
  constexpr std::uint8_t kEstablished = 1;  // the kernel's TCP_ESTABLISHED
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {};
  const bool hasAcked = len >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked;
  return {info.tcpi_state == kEstablished, hasAcked ? info.tcpi_bytes_acked : 0};
}

}  // namespace ov::httpd
