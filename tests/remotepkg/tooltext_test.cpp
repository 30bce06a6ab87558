// The output of the system tools in their Windows form, and this machine's tools that give it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "remotepkg/remotepkg.h"

namespace ov::remotepkg {
namespace {

TEST(ToolText, NetstatEstablishedRowOfThePid) {
  const std::string table =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n"
      "  TCP    0.0.0.0:21118          0.0.0.0:0              LISTENING       4321\r\n"
      "  TCP    10.0.0.5:21118         10.0.0.9:50123         ESTABLISHED     14321\r\n"
      "  TCP    10.0.0.5:21118         10.0.0.9:50124         TIME_WAIT       4321\r\n"
      "  UDP    0.0.0.0:21116          *:*                                    4321\r\n"
      "  ESTABLISHED 4321\r\n";
  EXPECT_FALSE(NetstatHasEstablished(table, 4321));  // listening, another pid, time-wait, a short line
  EXPECT_TRUE(NetstatHasEstablished(table, 14321));
  EXPECT_TRUE(NetstatHasEstablished(table + "  TCP 10.0.0.5:21118 10.0.0.7:1 ESTABLISHED 4321", 4321));
  EXPECT_FALSE(NetstatHasEstablished("", 1));
}

TEST(ToolText, InstanceListing) {
  struct Case {
    std::string output;
    bool ok;
    std::vector<std::uint32_t> pids;
  };
  const Case cases[] = {
      {"\xEF\xBB\xBFNONE\r\n", true, {}},
      {"  NONE ", true, {}},
      {"", true, {}},
      {"1204", true, {1204}},
      {"\xEF\xBB\xBF 12 , 34,,56 \r\n", true, {12, 34, 56}},
      {"12,x", false, {}},
      {"12,-3", false, {}},
      {"none", false, {}},
      {"Get-CimInstance : access denied", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Result<std::vector<std::uint32_t>> got = ParseInstanceList(c.output);
    ASSERT_EQ(got.has_value(), c.ok);
    if (got) {
      EXPECT_EQ(*got, c.pids);
    }
  }
}

TEST(ToolText, TaskkillOutput) {
  EXPECT_EQ(TaskkillSuccessCount("SUCCESS: The process with PID 1 has been terminated.\r\n"
                                 "SUCCESS: The process with PID 2 has been terminated.\r\n"),
            2);
  EXPECT_EQ(TaskkillSuccessCount("成功: 已终止 PID 为 1 的进程。\n"), 1);
  EXPECT_EQ(TaskkillSuccessCount(""), 1);  // it succeeded: at least one
  for (const char* text : {"ERROR: The process \"viruri.exe\" not found.", "错误: 没有找到进程 \"viruri.exe\"。",
                           "ОШИБКА: Процесс \"viruri.exe\" не найден."}) {
    EXPECT_TRUE(TaskkillNotFound(text)) << text;
  }
  EXPECT_FALSE(TaskkillNotFound("ERROR: Access is denied."));
}

// A loopback connection held by this process, on one kind of socket: the listener, the connecting
// end and the accepted one, closed with the connection.
class LoopbackConnection {
 public:
  // family AF_INET or AF_INET6; host the listener's address; dualStack: IPv6 sockets that also take
  // IPv4 (host then an IPv4-mapped address).
  LoopbackConnection(int family, const char* host, bool dualStack) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&addr);
      a->sin_family = AF_INET;
      EXPECT_EQ(::inet_pton(AF_INET, host, &a->sin_addr), 1);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
      a->sin6_family = AF_INET6;
      EXPECT_EQ(::inet_pton(AF_INET6, host, &a->sin6_addr), 1);
      len = sizeof *a;
    }
    const auto open = [&] {
      const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int v6only = dualStack ? 0 : 1;
      if (family == AF_INET6) {
        EXPECT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only), 0);
      }
      return fd;
    };
    listener_ = open();
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(listener_, 1), 0);
    EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&addr)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
    client_ = open();
    EXPECT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    served_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(served_, 0);
  }
  ~LoopbackConnection() {
    for (int fd : {served_, client_, listener_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  LoopbackConnection(const LoopbackConnection&) = delete;
  LoopbackConnection& operator=(const LoopbackConnection&) = delete;

  std::uint16_t port = 0;

 private:
  int listener_ = -1, client_ = -1, served_ = -1;
};

// This machine's netstat shows a connection that this process holds, in the form the check reads: on
// IPv4 sockets, on dual-stack ones (the IPv6 table, with IPv4-mapped addresses) and on IPv6 ones.
TEST(ToolText, NetstatOfThisMachineShowsAnEstablishedLoopbackConnection) {
  struct Case {
    const char* name;
    int family;
    const char* host;
    bool dualStack;
    std::string shown;  // the listener's address as the table shows it, before ":<port>"
  };
  const Case cases[] = {
      {"IPv4", AF_INET, "127.0.0.1", false, "127.0.0.1"},
      {"dual-stack", AF_INET6, "::ffff:127.0.0.1", true, "127.0.0.1"},
      {"IPv6", AF_INET6, "::1", false, "[::1]"},
  };
  const auto pid = static_cast<std::uint32_t>(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopbackConnection conn(c.family, c.host, c.dualStack);
    Result<std::string> table = RealTools().netstat(pid);
    ASSERT_TRUE(table) << table.error().Message();
    EXPECT_TRUE(NetstatHasEstablished(*table, pid)) << *table;
    EXPECT_NE(table->find(c.shown + ":" + std::to_string(conn.port) + " "), std::string::npos) << *table;
  }
}

}  // namespace
}  // namespace ov::remotepkg

namespace ov::remotepkg {
namespace {

TEST(Settings, TheRunningAgentsWaitsAndBackOffs) {
  using std::chrono::milliseconds;
  using std::chrono::minutes;
  using std::chrono::seconds;
  const Settings s;
  EXPECT_EQ(s.downloadTimeout, seconds(360));
  EXPECT_EQ(s.maxBytes, 536870912);
  EXPECT_EQ(s.downloadBackoff, minutes(30));
  EXPECT_EQ(s.installBackoff, minutes(10));
  EXPECT_EQ(s.settleWindow, minutes(3));
  EXPECT_EQ(s.installTimeout, minutes(3));
  EXPECT_EQ(s.heartbeatWait, seconds(45));
  EXPECT_EQ(s.heartbeatPoll, seconds(2));
  EXPECT_EQ(s.stopWait, seconds(15));
  EXPECT_EQ(s.startWait, seconds(20));
  EXPECT_EQ(s.servicePoll, milliseconds(300));
  EXPECT_EQ(s.resetHeartbeatWait, seconds(20));
  EXPECT_EQ(s.resetHeartbeatPoll, milliseconds(500));
  EXPECT_EQ(s.listTimeout, seconds(15));
}

}  // namespace
}  // namespace ov::remotepkg
