// The output of the system tools in their Windows form, and this machine's tools that give it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// This machine's netstat shows a connection that this process holds, in the form the check reads.
TEST(ToolText, NetstatOfThisMachineShowsAnEstablishedLoopbackConnection) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const int served = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);

  const Tools tools = RealTools();
  Result<std::string> table = tools.netstat(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(table) << table.error().Message();
  EXPECT_TRUE(NetstatHasEstablished(*table, static_cast<std::uint32_t>(::getpid()))) << *table;
  EXPECT_NE(table->find("127.0.0.1:" + std::to_string(ntohs(a.sin_port))), std::string::npos) << *table;
  ::close(served);
  ::close(client);
  ::close(listener);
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
