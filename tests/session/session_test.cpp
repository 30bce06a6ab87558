#include "session/session.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include "base/files.h"
#include "platform/cmdline.h"
#include "testutil/testutil.h"

namespace ov::session {
namespace {

using testutil::ReadAll;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

TEST(SessionQuote, EnclosesOnlyPathsWithBlanksTabsOrQuotesAndNeverEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Langyue\vexoser.exe)", R"(C:\Langyue\vexoser.exe)"},
      {R"(C:\Program Files\Langyue\vexoser.exe)", R"("C:\Program Files\Langyue\vexoser.exe")"},
      {"C:\\a\tb.exe", "\"C:\\a\tb.exe\""},
      {R"(C:\a"b.exe)", R"("C:\a"b.exe")"},
      {R"(C:\my dir\)", R"("C:\my dir\")"},  // no doubling of the backslash
      {"", ""},
  };
  for (const auto& [exe, want] : cases) EXPECT_EQ(Quote(exe), want) << exe;
}

TEST(SessionQuoteArg, FollowsTheCRuntimeQuotingRules) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"lockscreen", "lockscreen"},
      {R"(a\b\\c)", R"(a\b\\c)"},  // backslashes alone need nothing
      {R"(\)", R"(\)"},
      {"a b", R"("a b")"},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},                   // a line feed alone is quoted too
      {R"(C:\my dir\)", R"("C:\my dir\\")"},  // trailing backslash doubled before the closing quote
      {R"(a\\ b\\)", R"("a\\ b\\\\")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(")", R"("\"")"},
      {R"(a\"b)", R"("a\\\"b")"},  // the run before a quote doubled, plus the escape
      {R"(a\\"b)", R"("a\\\\\"b")"},
      {R"(a\b c"d)", R"("a\b c\"d")"},  // other backslashes copied unchanged
      {"网吧 朗月", "\"网吧 朗月\""},
  };
  for (const auto& [arg, want] : cases) EXPECT_EQ(QuoteArg(arg), want) << arg;
}

TEST(SessionCommandLine, IsTheQuotedPathThenTheQuotedArguments) {
  EXPECT_EQ(CommandLine(R"(C:\Program Files\v.exe)", {"lockscreen", "", "a b"}),
            R"("C:\Program Files\v.exe" lockscreen "" "a b")");
  EXPECT_EQ(CommandLine(R"(C:\v.exe)", {}), R"(C:\v.exe)");
}

// The started program reads back exactly what was given: argument vectors with blanks, tabs, quotes,
// backslashes (trailing ones too), line feeds, empty arguments and UTF-8. What cannot come back: a
// program path holding a double quote (Quote() does not escape; Windows paths cannot hold one) and any
// NUL byte (the command line is a C string).
TEST(SessionCommandLine, RoundTripsThroughTheCRuntimeParser) {
  using Argv = std::vector<std::string>;
  std::vector<Argv> vectors = {
      {R"(C:\v.exe)"},
      {R"(C:\Program Files\v.exe)", "lockscreen"},
      {"C:\\a\tb\\v.exe", "", "", ""},
      {R"(C:\v.exe)", R"(C:\my dir\)", R"(\\server\share\)", R"(\)", R"(\\)"},
      {R"(C:\v.exe)", R"(a"b)", R"(")", R"("")", R"(\")", R"(\\")", R"(a\\\"b c)"},
      {R"(C:\v.exe)", "line\nfeed", "\n", " ", "\t", "a\t\tb"},
      {R"(C:\目录 x\v.exe)", "网吧", "朗 月", "\"引号\""},
      {"", "x"},
  };
  // And random vectors over the characters that matter, with a fixed seed.
  const std::string pieces[] = {"a", " ", "\t", "\"", "\\", "\\\\", "\n", "网", "'"};
  std::mt19937 rng(20240601);
  for (int n = 0; n < 500; ++n) {
    Argv v{n % 2 == 0 ? R"(C:\dir x\p.exe)" : R"(C:\p\x.exe)"};
    const int count = static_cast<int>(rng() % 5);
    for (int i = 0; i < count; ++i) {
      std::string arg;
      const int len = static_cast<int>(rng() % 7);
      for (int j = 0; j < len; ++j) arg += pieces[rng() % std::size(pieces)];
      v.push_back(arg);
    }
    vectors.push_back(v);
  }
  for (const Argv& v : vectors) {
    const std::string line = CommandLine(v[0], Argv(v.begin() + 1, v.end()));
    EXPECT_EQ(platform::ParseCommandLine(line), v) << line;
  }
  // The one path that does not survive.
  EXPECT_NE(platform::ParseCommandLine(CommandLine(R"(C:\a"b.exe)", {"x"})), (Argv{R"(C:\a"b.exe)", "x"}));
}

class StartInUserSessionTest : public ::testing::Test {
 protected:
  void writeSessions(const std::string& json) { WriteAll(platform_.Join("sessions.json"), json); }
  TempDir platform_;
  ScopedEnv platformDir_{"OV_PLATFORM_DIR", platform_.Path()};
};

TEST_F(StartInUserSessionTest, FailsWithTheTextsOfEachStep) {
  struct Case {
    std::optional<std::string> sessions;
    std::string exe;
    std::string want;
  };
  const std::string noSession = "当前没有已登录的用户会话（服务器处于未登录状态）";
  const std::string noToken = "无法取得该会话的用户令牌：An attempt was made to reference a token that does not exist.";
  const Case cases[] = {
      {std::nullopt, "/bin/true", noSession},
      {"not json", "/bin/true", noSession},
      // Only a remote-desktop user: nobody at the console.
      {R"({"sessions": [{"id": 2, "user": "nobody", "client_ip": "203.0.113.5"}]})", "/bin/true", noSession},
      {R"({"console": {"id": 1, "user": "ov-no-such-user"}})", "/bin/true", noToken},
      {R"({"console": {"id": 1}, "sessions": []})", "/bin/true", noToken},
      {R"({"console": {"id": 3, "user": "nobody"}, "sessions": [{"id": 3, "user": ""}]})", "/bin/true", noToken},
      {R"({"console": {"id": 1, "user": "nobody"}})", "/ov/no/such/program",
       "启动失败：The system cannot find the file specified."},
      {R"({"console": {"id": 1, "user": "nobody"}})", "/tmp", "启动失败：Access is denied."},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(platform_.Join("sessions.json"));
    if (c.sessions) writeSessions(*c.sessions);
    Result<std::uint32_t> pid = StartInUserSession(c.exe, {});
    ASSERT_FALSE(pid.has_value()) << c.sessions.value_or("<none>");
    EXPECT_EQ(pid.error().Message(), c.want) << c.sessions.value_or("<none>");
  }
}

// Waits (bounded) for the probe's "done" on a FIFO: no sleeping, and no hang when the probe fails.
std::string awaitFifo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "open failed";
  files::Fd guard(fd);
  std::string got;
  for (;;) {
    struct pollfd pfd {
      fd, POLLIN, 0
    };
    if (::poll(&pfd, 1, 60000) <= 0) return got + "<timeout>";
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      got.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n == 0) return got;  // the writer has closed
    if (errno != EAGAIN && errno != EINTR) return got + "<read failed>";
  }
}

TEST_F(StartInUserSessionTest, StartsTheProgramAsTheConsoleUserWithOnlyTheStandardDescriptors) {
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t nobodyUid = nobody->pw_uid;
  writeSessions(R"({"console": {"id": 1, "user": "nobody"},
                   "sessions": [{"id": 1, "user": "nobody", "client_ip": ""},
                                {"id": 2, "user": "root", "client_ip": "203.0.113.5"}]})");
  TempDir work;
  const std::string out = work.Join("out dir");
  std::filesystem::create_directories(out);
  ASSERT_EQ(::chmod(work.Path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(out.c_str(), 0777), 0);
  ASSERT_EQ(::mkfifo((out + "/done").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((out + "/done").c_str(), 0666), 0);  // past the umask
  ScopedEnv probe("OV_SESSION_PROBE", "inherited");

  // A fixed script of the test's own; the awkward arguments only travel through the command line.
  const std::string script =
      R"(d=$1; shift; id -u > "$d/uid"; for a in "$@"; do printf '[%s]\n' "$a"; done > "$d/argv"; )"
      R"(ls /proc/self/fd > "$d/fds"; pwd > "$d/cwd"; printf '%s' "$OV_SESSION_PROBE" > "$d/env"; )"
      R"(echo done > "$d/done")";
  const std::vector<std::string> args = {"-c", script, "sh", out, "a \"quoted\" word", R"(trailing\)", "", "网吧"};
  Result<std::uint32_t> pid = StartInUserSession("/bin/sh", args);
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  EXPECT_GT(*pid, 0u);

  EXPECT_EQ(awaitFifo(out + "/done"), "done\n");
  EXPECT_EQ(ReadAll(out + "/uid"), std::to_string(nobodyUid) + "\n");
  EXPECT_EQ(ReadAll(out + "/argv"), "[a \"quoted\" word]\n[trailing\\]\n[]\n[网吧]\n");
  // 0, 1 (the redirection), 2 and the folder that ls reads: nothing of ours.
  EXPECT_EQ(ReadAll(out + "/fds"), "0\n1\n2\n3\n");
  EXPECT_EQ(ReadAll(out + "/cwd"), std::filesystem::current_path().string() + "\n");
  EXPECT_EQ(ReadAll(out + "/env"), "inherited");
}

}  // namespace
}  // namespace ov::session
