// unzip_run: the refusals before anything is downloaded, the program's run in the user's session or
// as a child, its exit codes, output and time-out, and what stays on disk.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/files.h"
#include "base/gotext.h"
#include "base/ossl.h"
#include "filedist/fixtures.h"
#include "filedist/internal.h"

namespace ov::filedist::testing {
namespace {

using testutil::ReadAll;
using testutil::WriteAll;

class RunTest : public SendTest {
 protected:
  // An unzip_run of the entries with the archive's digest.
  Request RunZip(const std::vector<ZipEntry>& entries, std::string execFile) {
    const std::string zip = MakeZip(entries);
    Request req = Simple(zip, "pkg.zip", "unzip_run");
    req.sha256 = ossl::Sha256Hex(zip);
    req.execFile = std::move(execFile);
    return req;
  }
  // Deps whose user-session start always fails, as on a server nobody is logged on to.
  Deps NoSession() {
    Deps d = MakeDeps();
    d.startInUserSession = [](std::string_view, const std::vector<std::string>&) -> ov::Result<std::uint32_t> {
      return Fail("当前没有已登录的用户会话（服务器处于未登录状态）");
    };
    return d;
  }
  std::string Script(const std::string& name, const std::string& body) {
    const std::string path = root_.Join(name);
    WriteAll(path, "#!/bin/sh\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
};

TEST_F(RunTest, ABatchFileRunsThroughTheInterpreterAndEverythingIsCleanedAfter) {
  const std::string interp = Script("fake-cmd", "echo \"args: $*\"\necho \"cwd: $(pwd)\"\n");
  Deps deps = NoSession();
  deps.interpreter = [&] { return interp; };
  auto r = Send(RunZip({{.name = "bin/setup.BAT", .data = "@echo off\r\n"}, {.name = "bin/data.txt", .data = "d"}},
                       "bin/setup.BAT"),
                deps);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->execVia, "cmd");
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_EQ(r->execOutput,
            "args: /c " + In("pkg/bin/setup.BAT") + "\ncwd: " + std::filesystem::current_path().string());
  EXPECT_EQ(r->unzippedFiles, 2);
  EXPECT_EQ(r->savedPath, "");
  EXPECT_EQ(r->cleaned, (std::vector<std::string>{In("pkg.zip"), In("pkg")}));
  EXPECT_FALSE(files::Exists(In("pkg")));
  EXPECT_FALSE(files::Exists(In("pkg.zip")));
  EXPECT_EQ(rec_.Messages("run"), (std::vector<std::string>{"开始执行 bin/setup.BAT"}));
  EXPECT_EQ(rec_.steps.back().stage, "done");
  EXPECT_EQ(rec_.steps.back().message, "执行完成，临时文件已清理");
}

TEST_F(RunTest, AProgramThatExitsWith3FailsAndLeavesTheExtractedFiles) {
  auto r =
      Send(RunZip({{.name = "tool/run.sh", .data = "#!/bin/sh\npwd > cwd.txt\necho out\nexit 3\n"}}, R"(tool\run.sh)"),
           NoSession());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "执行程序失败：exit status 3");
  EXPECT_TRUE(files::Exists(In("pkg/tool/run.sh")));
  // A child runs in its own folder.
  EXPECT_EQ(ReadAll(In("pkg/tool/cwd.txt")), std::filesystem::canonical(In("pkg/tool")).string() + "\n");
  EXPECT_FALSE(files::Exists(In("pkg.zip")));
}

TEST_F(RunTest, AChildsOutputIsTrimmedAndCutToItsLast4096Bytes) {
  auto r = Send(
      RunZip({{.name = "big.sh", .data = "#!/bin/sh\necho\nhead -c 5000 /dev/zero | tr '\\0' a\necho b >&2\necho\n"}},
             "big.sh"),
      NoSession());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->execVia, "child");
  EXPECT_EQ(r->execOutput, "...(已省略开头部分)\n" + std::string(4095, 'a') + "b");
  // Shorter output is only trimmed.
  auto small = Send(RunZip({{.name = "s.sh", .data = "#!/bin/sh\necho '  hi  '\necho\n"}}, "s.sh"), NoSession());
  ASSERT_TRUE(small) << small.error().Message();
  EXPECT_EQ(small->execOutput, "hi");
}

TEST_F(RunTest, AProgramPastTheTimeOutIsKilledAndTheFolderStays) {
  Deps deps = NoSession();
  deps.execTimeout = std::chrono::milliseconds(300);
  auto r = Send(RunZip({{.name = "slow.sh", .data = "#!/bin/sh\nsleep 30\n"}}, "slow.sh"), deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "执行超过 300ms 仍未结束，已中止");
  EXPECT_TRUE(files::Exists(In("pkg/slow.sh")));
}

TEST_F(RunTest, TheChildGetsFifteenMinutesAndTheTimeOutTextSaysSo) {
  Deps deps = NoSession();
  std::optional<proc::RunOptions> seen;
  deps.runChild = [&](const proc::RunOptions& o) -> ov::Result<proc::RunResult> {
    seen = o;
    return proc::RunResult{.status = std::nullopt, .output = "partial\n", .timedOut = true};
  };
  auto r = Send(RunZip({{.name = "app.exe", .data = "MZ"}}, "app.exe"), deps);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "执行超过 15m0s 仍未结束，已中止");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->timeout, std::chrono::minutes(15));
  EXPECT_EQ(seen->argv, (std::vector<std::string>{In("pkg/app.exe")}));
  EXPECT_EQ(seen->workDir, In("pkg"));
}

TEST_F(RunTest, ExitCodesOfAChild) {
  struct Case {
    std::string body;
    int code;
    std::string err;  // "" for success
  };
  const Case cases[] = {
      {"exit 0", 0, ""},
      {"exit 3", 3, "执行程序失败：exit status 3"},
      {"kill -9 $$", -1, "执行程序失败：signal: killed"},
  };
  Deps deps = NoSession();
  for (const Case& c : cases) {
    const std::string prog = Script("prog.sh", c.body + "\n");
    const auto out = detail::RunExec(deps, prog);
    EXPECT_EQ(out.exitCode, c.code) << c.body;
    EXPECT_EQ(out.via, "child");
    EXPECT_EQ(out.err ? out.err->Message() : "", c.err) << c.body;
  }
  // A program that cannot start at all.
  WriteAll(root_.Join("noexec"), "x");
  const auto out = detail::RunExec(deps, root_.Join("noexec"));
  EXPECT_EQ(out.exitCode, 1);
  ASSERT_TRUE(out.err);
  EXPECT_TRUE(out.err->Message().starts_with("执行程序失败：fork/exec " + root_.Join("noexec") + ": "))
      << out.err->Message();
}

TEST_F(RunTest, AStartInTheUserSessionReturnsAtOnceAndKeepsTheFolder) {
  Deps deps = MakeDeps();
  std::vector<std::pair<std::string, std::vector<std::string>>> started;
  deps.startInUserSession = [&](std::string_view exe,
                                const std::vector<std::string>& args) -> ov::Result<std::uint32_t> {
    started.emplace_back(std::string(exe), args);
    return 4242u;
  };
  deps.runChild = [](const proc::RunOptions&) -> ov::Result<proc::RunResult> {
    ADD_FAILURE() << "no child after a start in the user's session";
    return proc::RunResult{};
  };
  auto r = Send(RunZip({{.name = "app/app.exe", .data = "MZ"}}, "app/app.exe"), deps);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(started, (std::vector<std::pair<std::string, std::vector<std::string>>>{{In("pkg/app/app.exe"), {}}}));
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(r->execVia, "user_session");
  EXPECT_EQ(r->execOutput, "已在用户会话中启动，进程 PID 4242");
  EXPECT_EQ(r->cleaned, (std::vector<std::string>{In("pkg.zip")}));
  EXPECT_EQ(r->unzipDir, In("pkg"));
  EXPECT_TRUE(files::Exists(In("pkg/app/app.exe")));
  EXPECT_EQ(rec_.steps.back().stage, "done");
  EXPECT_EQ(rec_.steps.back().message, "已在用户会话中启动，临时文件保留");
}

TEST_F(RunTest, WithAUserAtTheConsoleTheProgramStartsInThatSession) {
  ASSERT_NE(::getpwnam("nobody"), nullptr);
  WriteAll(platform_.Join("sessions.json"), R"({"console": {"id": 1, "user": "nobody"},
                                                "sessions": [{"id": 1, "user": "nobody", "client_ip": ""}]})");
  ::chmod(root_.Path().c_str(), 0755);  // the user must reach the program
  Deps deps = MakeDeps();
  deps.runChild = [](const proc::RunOptions&) -> ov::Result<proc::RunResult> {
    ADD_FAILURE() << "no child after a start in the user's session";
    return proc::RunResult{};
  };
  auto r = Send(RunZip({{.name = "app.sh", .data = "#!/bin/sh\nexit 0\n"}}, "app.sh"), deps);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->exitCode, -1);
  EXPECT_EQ(r->execVia, "user_session");
  EXPECT_TRUE(r->execOutput.starts_with("已在用户会话中启动，进程 PID ")) << r->execOutput;
}

TEST_F(RunTest, WithoutADigestNothingIsDownloaded) {
  Request req = RunZip({{.name = "app.exe", .data = "MZ"}}, "app.exe");
  for (const std::string sha : {"", "  "}) {
    req.sha256 = sha;
    auto r = Send(req, NoSession());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "选择了「执行」但任务没有提供 sha256，已拒绝");
  }
  EXPECT_TRUE(source_.requested.empty());
  EXPECT_FALSE(files::Exists(dest_));
}

TEST_F(RunTest, AProgramOutsideTheFolderIsRefusedBeforeDownloading) {
  for (const std::string& exec :
       std::vector<std::string>{"../x.bat", "a/../../x.exe", R"(a\..\x.exe)", "..", "/bin/sh", R"(\x.exe)",
                                R"(C:\Windows\x.exe)", "c:x.exe", std::string("a\nb.exe")}) {
    auto r = Send(RunZip({{.name = "app.exe", .data = "MZ"}}, exec), NoSession());
    ASSERT_FALSE(r) << exec;
    EXPECT_EQ(r.error().Message(), "要执行的程序不在解压目录内，已拒绝：" + gotext::Quote(exec));
  }
  EXPECT_TRUE(source_.requested.empty());
}

TEST_F(RunTest, AProgramThatLeadsOutThroughALinkIsRefused) {
  ASSERT_TRUE(files::MkdirAll(In("pkg"), 0755));
  const std::string outside = Script("outside.sh", "touch " + root_.Join("ran") + "\n");
  ASSERT_EQ(::symlink(outside.c_str(), In("pkg/evil").c_str()), 0);
  auto r = Send(RunZip({{.name = "app.exe", .data = "MZ"}}, "evil"), NoSession());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "要执行的程序不在解压目录内，已拒绝：\"evil\"");
  EXPECT_FALSE(files::Exists(root_.Join("ran")));
}

TEST_F(RunTest, AMissingOrUnnamedProgramFailsAfterExtraction) {
  auto missing = Send(RunZip({{.name = "app.exe", .data = "MZ"}}, "nope.exe"), NoSession());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "要执行的程序不存在：nope.exe");
  EXPECT_TRUE(files::Exists(In("pkg/app.exe")));

  auto unnamed = Send(RunZip({{.name = "app.exe", .data = "MZ"}}, ""), NoSession());
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "选择了「执行」但没有指定要运行的程序");
}

TEST_F(RunTest, AFileNameWithAPathIsRefusedBeforeDownloading) {
  for (const std::string& name :
       std::vector<std::string>{"a/b.zip", R"(a\b.zip)", "..", ".", "c:x.zip", "x?.zip", "a|b.zip", "a*b", "a<b", "a>b",
                                "a\"b", std::string("a\tb.zip"), std::string("a\0b", 3)}) {
    for (const std::string action : {"transfer", "unzip", "unzip_run"}) {
      Request req = RunZip({{.name = "app.exe", .data = "MZ"}}, "app.exe");
      req.fileName = name;
      req.action = action;
      auto r = Send(req, NoSession());
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().Message(), "文件名不合法（只能是不带路径的文件名）：" + gotext::Quote(name));
    }
  }
  EXPECT_TRUE(source_.requested.empty());
}

}  // namespace
}  // namespace ov::filedist::testing
