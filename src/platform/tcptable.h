// The TCP tables with the owning process of every connection (the IP helper's extended TCP tables,
// all connections, with process ids): the IPv4 table, and the IPv6 one where dual-stack sockets show
// their IPv4 peers as IPv4-mapped addresses (::ffff:a.b.c.d).
//
// Linux stand-in: the rows of /proc/net/tcp and /proc/net/tcp6 (addresses and ports decoded as the
// kernel writes them: the address as 32-bit values of its bytes in memory order, the port in host
// order), with the socket inodes mapped to processes through /proc/<pid>/fd. A row whose socket no
// process holds (a time-wait row, a socket of another network namespace's process) has process id 0.
// The folder read as /proc is the one of platform/process.h (and its test seam).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace ov::platform::tcptable {

// MIB_TCP_STATE, in its numbering.
enum class State : std::uint32_t {
  Closed = 1,
  Listen,
  SynSent,
  SynRcvd,
  Established,
  FinWait1,
  FinWait2,
  CloseWait,
  Closing,
  LastAck,
  TimeWait,
  DeleteTcb,
};

template <std::size_t N>
struct BasicRow {
  State state = State::Closed;
  std::array<std::uint8_t, N> localAddr{};  // in network order: 127.0.0.1 is {127, 0, 0, 1}
  std::uint16_t localPort = 0;              // host order
  std::array<std::uint8_t, N> remoteAddr{};
  std::uint16_t remotePort = 0;
  std::uint32_t owningPid = 0;
};
using Row = BasicRow<4>;    // IPv4
using Row6 = BasicRow<16>;  // IPv6

// The IPv4 table. A line of the kernel's table that does not parse (a torn read) fails the whole read
// with "/proc/net/tcp: line N does not parse", so a caller may read again rather than take a partial
// table. With `owners`, only the descriptors of those processes are looked at (the costly part of the
// read): rows of every other process keep process id 0.
Result<std::vector<Row>> Read(const std::vector<std::uint32_t>* owners = nullptr);
// The IPv6 table, read as the IPv4 one ("/proc/net/tcp6: line N ..."); a system without IPv6 has an
// empty one.
Result<std::vector<Row6>> Read6(const std::vector<std::uint32_t>* owners = nullptr);

// The rows of a table in the kernel's text form (the header line first); exposed for the tests.
Result<std::vector<Row>> ParseTable(std::string_view text);
Result<std::vector<Row6>> ParseTable6(std::string_view text);

}  // namespace ov::platform::tcptable
