/*
 * Tests the terminal-session layer, which reads sessions.json from the folder named by
 * OV_PLATFORM_DIR and answers console, session, token, process and message-box calls from it.
 * TerminalTest points that variable at a fresh temporary folder for each test through ScopedEnv,
 * so a missing file, a broken file and each shape of entry can be set up per case. Failures carry
 * a message, a SysCode and a Kind, and the tests pin all three where callers depend on them.
 */
#include "platform/terminal.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <filesystem>

#include "testutil/testutil.h"

namespace ov::platform::terminal {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

class TerminalTest : public ::testing::Test {
 protected:
  void writeSessions(const std::string& json) { WriteAll(platform_.Join("sessions.json"), json); }
  TempDir platform_;
  // Declared after platform_, because members are initialised in declaration order and the folder
  // must exist before its path is read.
  ScopedEnv platformDir_{"OV_PLATFORM_DIR", platform_.Path()};
};

TEST_F(TerminalTest, ActiveConsoleSessionComesFromTheSessionsFile) {
  struct Case {
    std::optional<std::string> file;
    std::uint32_t want;
  };
  // Only a console object with a numeric id in unsigned 32-bit range gives a session. A missing
  // file, empty or non-object text, no console entry, a string id or a negative id all give
  // kNoSession; 0 and 4294967294 come back unchanged.
  const Case cases[] = {
      {std::nullopt, kNoSession},
      {"", kNoSession},
      {"[1]", kNoSession},
      {R"({"sessions": [{"id": 2, "user": "bob", "client_ip": "203.0.113.5"}]})", kNoSession},
      {R"({"console": {"user": "alice"}})", kNoSession},
      {R"({"console": {"id": "1", "user": "alice"}})", kNoSession},
      {R"({"console": {"id": -1}})", kNoSession},
      {R"({"console": {"id": 1, "user": "alice"}, "sessions": [{"id": 1, "user": "alice", "client_ip": ""}]})", 1},
      {R"({"console": {"id": 0}})", 0},
      {R"({"console": {"id": 4294967294}})", 4294967294u},
  };
  for (const Case& c : cases) {
    // The file is removed each round, so a case without a file really has none.
    std::filesystem::remove(platform_.Join("sessions.json"));
    if (c.file) writeSessions(*c.file);
    EXPECT_EQ(ActiveConsoleSession(), c.want) << c.file.value_or("<no file>");
  }
}

TEST_F(TerminalTest, QueryUserTokenFindsTheLocalAccountOfTheSession) {
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  writeSessions(R"({"console": {"id": 1, "user": "nobody"},
                   "sessions": [{"id": 2, "user": "root", "client_ip": "203.0.113.5"},
                                {"id": 3, "user": "ov-no-such-user", "client_ip": ""},
                                {"id": 4, "client_ip": ""}]})");
  // The uid and gid are looked up from the session's user name in the passwd database.
  Result<Token> console = QueryUserToken(1);  // known from the console entry alone
  ASSERT_TRUE(console.has_value()) << console.error().Message();
  EXPECT_TRUE(console->Valid());
  EXPECT_EQ(console->User(), "nobody");
  EXPECT_EQ(console->Uid(), uid);
  EXPECT_EQ(console->Gid(), gid);

  // A remote session resolves the same way; root gives uid 0.
  Result<Token> remote = QueryUserToken(2);
  ASSERT_TRUE(remote.has_value()) << remote.error().Message();
  EXPECT_EQ(remote->Uid(), 0u);

  // An unknown user name, an entry without a user, an unknown id and kNoSession all give the same
  // not-found error.
  for (std::uint32_t session : {3u, 4u, 5u, kNoSession}) {
    Result<Token> none = QueryUserToken(session);
    ASSERT_FALSE(none.has_value()) << session;
    EXPECT_EQ(none.error().Message(), "An attempt was made to reference a token that does not exist.");
    EXPECT_EQ(none.error().SysCode(), 1008);
    EXPECT_EQ(none.error().Kind(), ErrKind::NotFound);
  }
}

TEST_F(TerminalTest, AMovedFromTokenIsAnInvalidHandle) {
  writeSessions(R"({"console": {"id": 1, "user": "nobody"}})");
  Result<Token> token = QueryUserToken(1);
  ASSERT_TRUE(token.has_value());
  // The duplicate keeps the same account.
  Result<Token> primary = DuplicatePrimaryToken(*token);
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(primary->Uid(), token->Uid());

  // Moving a token out leaves the source invalid. Duplicating it or starting a process with it
  // then fails with an invalid-handle error.
  Token taken = std::move(*token);
  EXPECT_TRUE(taken.Valid());
  EXPECT_FALSE(token->Valid());
  Result<Token> dup = DuplicatePrimaryToken(*token);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().Message(), "The handle is invalid.");
  Result<std::uint32_t> pid = CreateProcessAsUser(*token, "/bin/true");
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error().SysCode(), 6);
}

TEST_F(TerminalTest, CreateProcessAsUserReadsTheProgramFromTheCommandLine) {
  writeSessions(R"({"console": {"id": 1, "user": "nobody"}})");
  Result<Token> token = QueryUserToken(1);
  ASSERT_TRUE(token.has_value());
  // A Windows-form program path is mapped to the host (C: is the root by default).
  Result<std::uint32_t> pid = CreateProcessAsUser(*token, R"("C:\bin\true" "an argument")");
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  EXPECT_GT(*pid, 0u);

  struct Case {
    std::string line, want;
    int code;
  };
  // An empty line or an empty quoted program has no file to find; a folder given as the program is
  // denied rather than not found.
  const Case failures[] = {
      {"", "The system cannot find the file specified.", 2},
      {R"("" x)", "The system cannot find the file specified.", 2},
      {"/ov/no/such/program x", "The system cannot find the file specified.", 2},
      {"/tmp", "Access is denied.", 5},
  };
  for (const Case& c : failures) {
    Result<std::uint32_t> failed = CreateProcessAsUser(*token, c.line);
    ASSERT_FALSE(failed.has_value()) << c.line;
    EXPECT_EQ(failed.error().Message(), c.want) << c.line;
    EXPECT_EQ(failed.error().SysCode(), c.code) << c.line;
  }
}

}  // namespace
}  // namespace ov::platform::terminal

namespace ov::platform::terminal {
namespace {

TEST_F(TerminalTest, SessionListWithClientAddresses) {
  // Without sessions.json the list is empty, not an error.
  EXPECT_TRUE(EnumerateSessions()->empty());  // none by default
  writeSessions(R"({"sessions": [
      {"id": 1, "station": "Console"},
      {"id": 2, "station": "RDP-Tcp#0", "state": "active", "client_ip": "203.0.113.5"},
      {"id": 3, "station": "RDP-Tcp#1", "state": "disconnected", "client_ip": "2001:db8::1"},
      {"id": 4, "station": "RDP-Tcp#2", "state": "weird", "client_query_fails": true},
      {"id": "x"}]})");
  // The entry with a string id is dropped, leaving four. An entry without a state reads as Active,
  // and the unknown state "weird" maps to Down.
  Result<std::vector<SessionInfo>> list = EnumerateSessions();
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].state, SessionState::Active);
  EXPECT_EQ((*list)[1].stationName, "RDP-Tcp#0");
  EXPECT_EQ((*list)[2].state, SessionState::Disconnected);
  EXPECT_EQ((*list)[3].state, SessionState::Down);
  // The reply is a fixed-size buffer whose first byte is the family and whose bytes 6 to 9 hold
  // the IPv4 octets of client_ip.
  Result<std::string> v4 = QueryClientAddress(2);
  ASSERT_TRUE(v4.has_value());
  ASSERT_EQ(v4->size(), kClientAddressSize);
  EXPECT_EQ(static_cast<unsigned char>((*v4)[0]), kFamilyIPv4);
  EXPECT_EQ(v4->substr(6, 4), std::string("\xCB\x00\x71\x05", 4));
  EXPECT_EQ(static_cast<unsigned char>((*QueryClientAddress(3))[0]), kFamilyIPv6);
  EXPECT_EQ(static_cast<unsigned char>((*QueryClientAddress(1))[0]), kFamilyUnspecified);
  // A failing client query and an unknown session both give SysCode 87.
  EXPECT_EQ(QueryClientAddress(4).error().SysCode(), 87);
  EXPECT_EQ(QueryClientAddress(9).error().SysCode(), 87);
  // A sessions file that does not parse makes the list fail instead of coming back empty.
  writeSessions("{broken");
  EXPECT_FALSE(EnumerateSessions().has_value());
}

TEST_F(TerminalTest, MessageBoxesAreRecordedForAKnownSession) {
  // A message needs a known session; without the file nothing is recorded and the log file is
  // never created.
  EXPECT_EQ(SendMessage(1, "t", "x", 0x40, 120, true).error().SysCode(), 87);  // no sessions file
  EXPECT_FALSE(std::filesystem::exists(platform_.Join("messageboxes.jsonl")));
  writeSessions(R"({"console": {"id": 1, "user": "alice"}, "sessions": [{"id": 3, "user": "bob"}]})");
  ASSERT_EQ(SendMessage(1, "标题", "第一行\n第二行", 0x40, 120, true).value(), 1);
  ASSERT_EQ(SendMessage(3, "b", "<&>", 0, 5, false).value(), 1);
  EXPECT_EQ(SendMessage(kNoSession, "t", "x", 0x40, 120, true).error().SysCode(), 87);
  EXPECT_EQ(SendMessage(9, "t", "x", 0x40, 120, true).error().SysCode(), 87);
  EXPECT_EQ(testutil::ReadAll(platform_.Join("messageboxes.jsonl")),
            "{\"session\":1,\"title\":\"标题\",\"text\":\"第一行\\n第二行\",\"style\":64,\"timeout\":120}\n"
            "{\"session\":3,\"title\":\"b\",\"text\":\"\\u003c\\u0026\\u003e\",\"style\":0,\"timeout\":5}\n");
}

}  // namespace
}  // namespace ov::platform::terminal
