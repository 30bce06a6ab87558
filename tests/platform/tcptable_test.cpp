/*
 * Tests how the kernel's TCP tables for IPv4 and IPv6 are parsed and how they are read from the
 * live machine. ParseTable and ParseTable6 take the whole text, header included, and either return
 * every row or fail as a whole. Read and Read6 read the process folder, which SetProcDirForTesting
 * can redirect, and fill in each row's owning process, optionally only for a given list of process
 * ids. The live cases open a loopback connection and poll with WaitUntil until the kernel lists
 * it.
 */
#include "platform/tcptable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "platform/process.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::platform::tcptable {
namespace {

constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";

TEST(TcpTable, ParsesTheKernelsText) {
  const std::string text = std::string(kHeader) +
                           "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
                           "1234 1 0000000000000000 100 0 0 10 0\n"
                           "   1: 0201A8C0:D431 08080808:01BB 01 00000000:00000000 00:00000000 00000000  1000        0 "
                           "5678 1 0000000000000000 20 4 30 10 -1\n";
  Result<std::vector<Row>> rows = ParseTable(text);
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].state, State::Listen);
  EXPECT_EQ((*rows)[0].localAddr, (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
  EXPECT_EQ((*rows)[0].localPort, 8080);
  EXPECT_EQ((*rows)[1].state, State::Established);
  EXPECT_EQ((*rows)[1].localAddr, (std::array<std::uint8_t, 4>{192, 168, 1, 2}));
  EXPECT_EQ((*rows)[1].localPort, 54321);
  EXPECT_EQ((*rows)[1].remoteAddr, (std::array<std::uint8_t, 4>{8, 8, 8, 8}));
  EXPECT_EQ((*rows)[1].remotePort, 443);
}

TEST(TcpTable, ATornOrBrokenTableFailsWhole) {
  // A short valid line; the broken cases below each change it in one place.
  const std::string good = "   0: 0100007F:1F90 00000000:0000 0A 0:0 00:0 0 0 0 1234 1\n";
  const std::string cases[] = {
      "",                                                         // nothing at all
      std::string(kHeader) + good.substr(0, 20),                  // cut inside a line
      std::string(kHeader) + "   0: 0100007F:1F9 00000000 0A\n",  // fields missing
      std::string(kHeader) + "   0: 0100007Z:1F90 00000000:0000 0A 0:0 00:0 0 0 0 1234 1\n",
      std::string(kHeader) + "   0: 0100007F:1F90 00000000:0000 7F 0:0 00:0 0 0 0 1234 1\n",  // unknown state
  };
  // A single bad line rejects the whole table instead of being skipped. Empty text fails because
  // even the header is missing, while a header alone gives an empty table.
  for (const std::string& c : cases) EXPECT_FALSE(ParseTable(c).has_value()) << c;
  EXPECT_TRUE(ParseTable(kHeader).has_value());  // a table without rows
}

TEST(TcpTable, ALoopbackConnectionShowsWithItsOwner) {
  // The listener binds to loopback with port 0 (zeroed by addr{}), so the kernel picks a free
  // port, which getsockname reads back.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Accepting completes the connection on both ends before the table is searched.
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  // The client's row: established, to the listener's port, owned by this process.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    Result<std::vector<Row>> rows = Read();
    return rows && std::any_of(rows->begin(), rows->end(), [&](const Row& r) {
             return r.state == State::Established && r.remotePort == port && r.owningPid == pid &&
                    r.remoteAddr == std::array<std::uint8_t, 4>{127, 0, 0, 1};
           });
  }));
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

constexpr const char* kHeader6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

TEST(TcpTable6, ParsesTheKernelsTextWithMappedAddresses) {
  const std::string text =
      std::string(kHeader6) +
      // a dual-stack socket connected to 127.0.0.1:47581
      "   0: 0000000000000000FFFF00000100007F:EC76 0000000000000000FFFF00000100007F:B9DD 01 "
      "00000000:00000000 00:00000000 00000000     0        0 354066 2 0000000000000000 20 0 0 10 -1\n"
      // ::1 listening on 8080
      "   1: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
      "00000000:00000000 00:00000000 00000000     0        0 354065 1 0000000000000000 100 0 0 10 0\n"
      // 2001:db8::1 to fe80::2
      "   2: B80D0120000000000000000001000000:01BB 000080FE000000000000000002000000:D431 06 "
      "00000000:00000000 00:00000000 00000000     0        0 0 3 0000000000000000\n";
  Result<std::vector<Row6>> rows = ParseTable6(text);
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 3u);
  using A = std::array<std::uint8_t, 16>;
  EXPECT_EQ((*rows)[0].state, State::Established);
  EXPECT_EQ((*rows)[0].localAddr, (A{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}));
  EXPECT_EQ((*rows)[0].localPort, 60534);
  EXPECT_EQ((*rows)[0].remoteAddr, (A{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}));
  EXPECT_EQ((*rows)[0].remotePort, 47581);
  EXPECT_EQ((*rows)[1].state, State::Listen);
  EXPECT_EQ((*rows)[1].localAddr, (A{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ((*rows)[1].localPort, 8080);
  // State 06 gives TimeWait. This row ends early, after the inode and one more field, and still
  // parses.
  EXPECT_EQ((*rows)[2].state, State::TimeWait);
  EXPECT_EQ((*rows)[2].localAddr, (A{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
  EXPECT_EQ((*rows)[2].remoteAddr, (A{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}));
  EXPECT_EQ((*rows)[2].remotePort, 54321);

  // An IPv4 line is no IPv6 one, nor the other way round; the error names the file.
  const std::string v4Line = "   0: 0100007F:1F90 00000000:0000 0A 0:0 00:0 0 0 0 1234 1\n";
  const Result<std::vector<Row6>> v4In6 = ParseTable6(std::string(kHeader6) + v4Line);
  ASSERT_FALSE(v4In6.has_value());
  EXPECT_EQ(v4In6.error().Message(), "/proc/net/tcp6: line 2 does not parse");
  // The other way round: the IPv6 data lines under an IPv4 header fail ParseTable.
  EXPECT_FALSE(ParseTable(std::string(kHeader) + text.substr(std::string(kHeader6).size())).has_value());
}

// A kernel without IPv6 has no /proc/net/tcp6: an empty IPv6 table, not a failure; a broken one fails.
TEST(TcpTable6, NoIPv6FileGivesAnEmptyTable) {
  testutil::TempDir proc;
  ASSERT_TRUE(files::MkdirAll(proc.Join("net"), 0755));
  testutil::WriteAll(proc.Join("net/tcp"), kHeader);
  // The redirected process folder has net/tcp but, at first, no net/tcp6.
  process::SetProcDirForTesting(proc.Path());
  Result<std::vector<Row6>> none = Read6();
  // A torn tcp6 file is a parse failure, unlike a missing one.
  testutil::WriteAll(proc.Join("net/tcp6"), std::string(kHeader6) + "   0: 00");
  Result<std::vector<Row6>> torn = Read6();
  // Reset before any ASSERT, because a failing ASSERT returns early and would leave the redirect
  // in place for later tests.
  process::SetProcDirForTesting("");
  ASSERT_TRUE(none.has_value()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  ASSERT_FALSE(torn.has_value());
  EXPECT_EQ(torn.error().Message(), "/proc/net/tcp6: line 2 does not parse");
}

// A dual-stack socket (an IPv6 socket on IPv4-mapped addresses) is in the IPv6 table with its owner.
TEST(TcpTable6, ADualStackLoopbackConnectionShowsWithItsOwner) {
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  ASSERT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr), 1);
  const auto dualStack = [] {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int off = 0;
    EXPECT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off), 0);
    return fd;
  };
  const int listener = dualStack();
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin6_port);
  const int client = dualStack();
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const std::array<std::uint8_t, 16> mapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  // The owner list limits which processes are matched to rows, here only this one.
  const std::vector<std::uint32_t> owners{pid};
  EXPECT_TRUE(testutil::WaitUntil([&] {
    Result<std::vector<Row6>> rows = Read6(&owners);
    return rows && std::any_of(rows->begin(), rows->end(), [&](const Row6& r) {
             return r.state == State::Established && r.remotePort == port && r.owningPid == pid &&
                    r.remoteAddr == mapped;
           });
  }));
  // Not in the IPv4 table. Only this process's rows count: the table is the whole machine's, and another
  // process's connection (or one left in TIME_WAIT) may have used the same port number before.
  Result<std::vector<Row>> v4 = Read(&owners);
  ASSERT_TRUE(v4.has_value());
  // Neither end's port may appear among this process's IPv4 rows.
  EXPECT_FALSE(std::any_of(v4->begin(), v4->end(), [&](const Row& r) {
    return r.owningPid == pid && (r.remotePort == port || r.localPort == port);
  }));
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

}  // namespace
}  // namespace ov::platform::tcptable
