/*
 * Exercises the agent's local IPC channel: the per-run token, the info file that tells a client
 * which port and token to use, and the Handler served on loopback against both the real Client and
 * hand-written HTTP requests. IpcTest points OV_AGENT_DATA_DIR at a temporary directory, so
 * InfoPath, WriteInfo, ReadInfo and Dial all work inside it. ChannelTest starts a Handler in SetUp
 * and records each OnState call as a string; the tests then compare those records, or the raw
 * answer text, with what each request should have caused. The cases cover token refusal before
 * routing, body and framing bounds, leaked descriptors, and a hook that blocks.
 */
#include "ipc/ipc.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "httpd/client.h"
#include "testutil/gate.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::ipc {
namespace {

using testutil::ModeOf;
using testutil::ReadAll;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

// Sends one raw request to 127.0.0.1:port and reads the answer until the server closes.
std::string rawExchange(int port, const std::string& request) {
  // On failure the empty answer is returned, and every status check in the callers then fails on
  // it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // With this receive timeout, recv returns an error after 10 s and ends the read loop, so a
  // server that never closes fails the test rather than hanging it.
  timeval tv{10, 0};  // a bound for a hung test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    std::string_view rest = request;
    // send may write only part of the request, so the loop advances by what was taken.
    // MSG_NOSIGNAL keeps a server that answers early and closes (413, 403) from raising SIGPIPE;
    // sending then stops but the answer is still read.
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char buf[4096];
    // Reads until the server closes (0) or an error or the timeout (negative).
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

class IpcTest : public ::testing::Test {
 protected:
  TempDir dir_;
  // Members are built in declaration order, so the directory exists before the variable points at
  // it, and the variable is restored when the fixture ends.
  ScopedEnv data_{"OV_AGENT_DATA_DIR", dir_.Path()};
};

TEST_F(IpcTest, TokenIsFreshLowerHex) {
  const std::string a = NewToken(), b = NewToken();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST_F(IpcTest, InfoFileRoundTripAndRefusals) {
  ASSERT_TRUE(WriteInfo(4242, "abc").has_value());
  // The info file must be readable and writable by its owner only.
  EXPECT_EQ(ModeOf(InfoPath()), 0600);
  EXPECT_EQ(ReadAll(InfoPath()), R"({"port":4242,"token":"abc"})");
  Result<Info> info = ReadInfo();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->port, 4242);

  struct Case {
    const char* content;
    const char* error;  // nullptr: any error
  };
  // Port 0, an empty or missing token, and port 70000 (above 65535) all count as incomplete;
  // truncated JSON and a port given as a string fail with whatever error parsing gives.
  const Case cases[] = {
      {R"({"port":0,"token":"abc"})", "ipc 信息不完整"},
      {R"({"port":4242,"token":""})", "ipc 信息不完整"},
      {R"({"port":4242})", "ipc 信息不完整"},
      {R"({"port":70000,"token":"abc"})", "ipc 信息不完整"},
      {R"({"port":42)", nullptr},
      {R"({"port":"42","token":"abc"})", nullptr},
  };
  for (const Case& c : cases) {
    WriteAll(InfoPath(), c.content);
    // Dial reads the info file itself, so each rewritten content goes through the same checks
    // ReadInfo makes.
    Result<Client> client = Dial();
    ASSERT_FALSE(client.has_value()) << c.content;
    if (c.error != nullptr) {
      EXPECT_EQ(client.error().Message(), c.error) << c.content;
    }
  }
  ASSERT_TRUE(files::Remove(InfoPath()).has_value());
  EXPECT_FALSE(Dial().has_value());
}

// The comparison is exact: case differs, a prefix, a longer string and the empty string are all
// refused.
TEST(TokenMatchesTest, ExactBytesOnly) {
  EXPECT_TRUE(TokenMatches("abcd", "abcd"));
  EXPECT_FALSE(TokenMatches("ABCD", "abcd"));
  EXPECT_FALSE(TokenMatches("abc", "abcd"));
  EXPECT_FALSE(TokenMatches("abcde", "abcd"));
  EXPECT_FALSE(TokenMatches("", "abcd"));
}

// A channel served on loopback, with a client for it.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs on the server's thread; locked becomes 0 or 1, so a locked manual report with no
    // message is recorded as "1|manual|".
    handler_.OnState = [this](bool locked, const std::string& via, const std::string& message) {
      states_.push_back(std::to_string(locked) + "|" + via + "|" + message);
    };
    Result<int> port = handler_.Listen(token_);
    ASSERT_TRUE(port.has_value());
    port_ = *port;
  }

  // A raw request with the given method, path, token (nullopt: no header) and body; the whole answer.
  std::string raw(const std::string& method, const std::string& path, std::optional<std::string> token,
                  const std::string& body) {
    // Connection: close makes the server close after its answer, which is what ends rawExchange's
    // read loop.
    std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    // nullopt leaves the header out, which is a different case from sending it with an empty
    // value.
    if (token) req += "X-Token: " + *token + "\r\n";
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return rawExchange(port_, req);
  }

  Client client() const { return Client(Info{port_, token_}); }

  std::string token_ = NewToken();
  Handler handler_;
  int port_ = 0;
  std::vector<std::string> states_;  // written on the server's thread, read after the answer came
};

TEST_F(ChannelTest, WrongOrMissingTokenIsForbiddenOnEveryMethodAndPath) {
  std::string upper = token_;
  // An upper-case copy of the lower-hex token checks that the comparison is case-sensitive.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  handler_.SetCommand("unlock");
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    for (const std::optional<std::string>& token :
         {std::optional<std::string>(), std::optional<std::string>(upper), std::optional<std::string>("")}) {
      const std::string answer = raw(method, "/command", token, "");
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 403")) << method << answer;
      EXPECT_TRUE(answer.ends_with("\r\n\r\nforbidden\n")) << answer;
    }
  }
  raw("POST", "/state", upper, R"({"locked":true})");
  EXPECT_TRUE(states_.empty());
  EXPECT_EQ(client().Command(), "unlock");  // nothing was taken by the refused requests
}

TEST_F(ChannelTest, Routes) {
  EXPECT_EQ(client().Stats(), json::Value());  // no statistics hook yet: null

  // A second SetCommand replaces the first, and reading a command consumes it, so the next read is
  // empty.
  handler_.SetCommand("lock:manual");
  handler_.SetCommand("unlock");
  EXPECT_EQ(client().Command(), "unlock");
  EXPECT_EQ(client().Command(), "");

  client().State(true, "manual", "");
  ASSERT_EQ(states_.size(), 1u);
  EXPECT_EQ(states_[0], "1|manual|");

  // With no hooks set, /verify and /code answer ok:false, and /code also carries a message.
  Result<json::Value> verify = client().Post("/verify", R"({"code":"1234"})");
  ASSERT_TRUE(verify.has_value());
  EXPECT_EQ(json::Write(*verify), R"({"ok":false})");
  Result<json::Value> code = client().Post("/code", "");
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(json::Write(*code), R"({"ok":false,"message":"服务未就绪"})");

  const std::string answer = raw("GET", "/command", token_, "");
  EXPECT_NE(answer.find("Content-Type: application/json"), std::string::npos) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"command\":\"\"}\n")) << answer;
  EXPECT_TRUE(raw("POST", "/nothing", token_, "").starts_with("HTTP/1.1 404"));
}

TEST_F(ChannelTest, BadBodiesReadAsUnlockedAndLongOnesAreRefused) {
  const std::string padded = R"({"locked":true,"via":"idle"})" + std::string(5000, ' ');
  struct Case {
    std::string body;
    const char* status;
    const char* state;  // nullptr: OnState not called
  };
  // Anything that is not an object with a boolean locked reads as unlocked ("0||"). In the
  // 5000-byte via string, the first 4096 bytes end inside the string, so decoding fails and the
  // body reads as unlocked. One byte over kBodyLimit is refused with 413 and never reaches
  // OnState.
  const Case cases[] = {
      {"", "200", "0||"},
      {"not json", "200", "0||"},
      {R"({"locked":"yes","via":5})", "200", "0||"},
      {R"({"locked":true,"via":"idle"})", "200", "1|idle|"},
      // Only the first 4096 bytes are decoded: the object is complete within them.
      {padded, "200", "1|idle|"},
      {R"({"via":")" + std::string(5000, 'x') + R"("})", "200", "0||"},
      {std::string(kBodyLimit + 1, 'x'), "413", nullptr},
  };
  for (const Case& c : cases) {
    states_.clear();
    const std::string answer = raw("POST", "/state", token_, c.body);
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status)) << c.body.substr(0, 40) << " => " << answer;
    if (c.state == nullptr) {
      EXPECT_TRUE(states_.empty());
    } else {
      ASSERT_EQ(states_.size(), 1u) << c.body.substr(0, 40);
      EXPECT_EQ(states_[0], c.state);
    }
  }
}

TEST_F(ChannelTest, StatsHookAnswersItsObject) {
  handler_.OnStats = [] { return json::Value(json::Object{{"cpu_usage", 12}}); };
  EXPECT_EQ(json::Write(client().Stats()), R"({"cpu_usage":12})");
}

TEST(ClientFailureTest, NoServerGivesTheEmptyAnswers) {
  Handler h;
  Result<int> port = h.Listen("t");
  ASSERT_TRUE(port.has_value());
  // A refused token gives an empty command and an empty object for stats, unlike the null that a
  // server with no hook answers. Nothing listens on port 1, so the connection is refused and Post
  // returns an error.
  const Client wrongToken(Info{*port, "other"});
  EXPECT_EQ(wrongToken.Command(), "");
  EXPECT_EQ(wrongToken.Stats(), json::Value(json::Object()));
  // A port where nothing listens: refused at once.
  const Client nobody(Info{1, "t"});
  EXPECT_EQ(nobody.Command(), "");
  EXPECT_FALSE(nobody.Post("/stats", "").has_value());
}

int openDescriptors() {
  int n = 0;
  for (const std::string& name : testutil::Names("/proc/self/fd")) n += name.empty() ? 0 : 1;
  return n;
}

TEST_F(ChannelTest, ManyRequestsLeaveNoDescriptorBehind) {
  (void)client().Command();  // the first request sets up what stays for the process
  const int before = openDescriptors();
  for (int i = 0; i < 300; ++i) handler_.SetCommand("x"), (void)client().Command();
  // The server closes its sockets on its own thread, so the count is polled until it falls back to
  // the baseline.
  ASSERT_TRUE(testutil::WaitUntil([&] { return openDescriptors() <= before; }));
}

TEST_F(ChannelTest, LongBodiesAre413WhateverTheFramingAndAWrongTokenIs403First) {
  const auto head = [](const std::string& token) {
    return "POST /state HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nX-Token: " + token + "\r\n";
  };
  // One chunk with a hex size line, then the terminating chunk; for example n = 10 gives "a", ten
  // x's and "0".
  const auto chunked = [](std::size_t n) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", n);
    return "Transfer-Encoding: chunked\r\n\r\n" + std::string(size) + "\r\n" + std::string(n, 'x') + "\r\n0\r\n\r\n";
  };
  // A wrong token is answered 403 even when the body is too long, so the token is checked before
  // the length. The 10-byte chunk is not JSON and is taken as an unlocked state with 200.
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      // A length far beyond the limit is refused from the header alone; the body is never sent.
      {head(token_) + "Content-Length: 2097152\r\n\r\n", "413"},
      {head(token_) + chunked(kBodyLimit + 1), "413"},
      {head(token_) + chunked(100 * 1024), "413"},
      {head("wrong") + "Content-Length: 2097152\r\n\r\n", "403"},
      {head("wrong") + chunked(100 * 1024), "403"},
      {head(token_) + chunked(10), "200"},
  };
  for (const Case& c : cases) {
    const std::string answer = rawExchange(port_, c.request);
    EXPECT_TRUE(answer.starts_with(std::string("HTTP/1.1 ") + c.status))
        << c.request.substr(0, 120) << " => " << answer;
  }
}

// The channel holds no more of a request than its bounds whatever the client sends (here 128 MiB that
// never end a line): the headers within 16 KiB, a chunk-size line with its extensions and the trailer
// within a few KiB, a body within 64 KiB; each is answered while the client still sends.
TEST_F(ChannelTest, FramingPastItsBoundsIsAnsweredEarly) {
  // 128u << 20 is 128 MiB, far more than any bound.
  constexpr std::size_t kTotal = 128u << 20;
  const std::string head = "POST /state HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + token_ + "\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* name;
    std::string start;
    char filler;
    int status;
  } cases[] = {
      {"header field", head + "X-Big: ", 'a', 431},
      {"chunk extension", chunked + "1;x=", 'a', 400},
      {"trailer", chunked + "1\r\nx\r\n0\r\nX-T: ", 'a', 400},
      {"chunk over the body limit", chunked + "100000\r\n", 'b', 413},
  };
  for (const Case& c : cases) {
    httpdtest::RawClient client(port_);
    std::size_t sent = 0;
    // Sending runs on its own thread while this one reads the answer; a sent count below kTotal
    // shows the server answered and stopped reading before the client finished.
    std::thread sender([&] { sent = client.SendUntilRefused(c.start, c.filler, kTotal); });
    const std::optional<httpdtest::Answer> a = client.Read();
    sender.join();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_LT(sent, kTotal) << c.name;
  }
  // None of the cases may reach OnState.
  EXPECT_TRUE(states_.empty());
}

TEST(ChannelBlockingTest, ARouteWaitingInItsHookHoldsUpNoOtherRequest) {
  // The lock control's send waits on a center link that reads nothing.
  testutil::Gate link;
  std::atomic<int> reported{0};
  {
    Handler h;
    h.OnState = [&](bool, const std::string&, const std::string&) {
      link.Wait();
      ++reported;
    };
    const std::string token = NewToken();
    Result<int> port = h.Listen(token);
    ASSERT_TRUE(port.has_value());
    const Client client(Info{*port, token});
    std::thread reporter([&] { client.State(true, "manual", ""); });
    // Waits until the hook is blocked, so the command request below is made while the state
    // request is still inside its hook.
    ASSERT_TRUE(testutil::WaitUntil([&] { return link.Waiting() == 1; }));
    h.SetCommand("unlock");
    EXPECT_EQ(client.Command(), "unlock");  // answered while the report still waits
    EXPECT_EQ(link.Waiting(), 1);
    link.Open();
    reporter.join();
  }  // the handler's end waited for the hook that ran
  EXPECT_EQ(reported.load(), 1);
}

}  // namespace
}  // namespace ov::ipc
