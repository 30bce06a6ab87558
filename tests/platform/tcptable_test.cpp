#include "platform/tcptable.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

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
  const std::string good = "   0: 0100007F:1F90 00000000:0000 0A 0:0 00:0 0 0 0 1234 1\n";
  const std::string cases[] = {
      "",                                                        // nothing at all
      std::string(kHeader) + good.substr(0, 20),                 // cut inside a line
      std::string(kHeader) + "   0: 0100007F:1F9 00000000 0A\n",  // fields missing
      std::string(kHeader) + "   0: 0100007Z:1F90 00000000:0000 0A 0:0 00:0 0 0 0 1234 1\n",
      std::string(kHeader) + "   0: 0100007F:1F90 00000000:0000 7F 0:0 00:0 0 0 0 1234 1\n",  // unknown state
  };
  for (const std::string& c : cases) EXPECT_FALSE(ParseTable(c).has_value()) << c;
  EXPECT_TRUE(ParseTable(kHeader).has_value());  // a table without rows
}

TEST(TcpTable, ALoopbackConnectionShowsWithItsOwner) {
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

}  // namespace
}  // namespace ov::platform::tcptable
