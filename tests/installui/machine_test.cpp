// The wizard's machine side: children with both streams drained, the agent's digest, the code's
// hand-off file, the state folder's trust, the installer's deletion, the log and the closing steps,
// against stand-in agents written as small scripts.
#include "installui/machine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "base/files.h"
#include "base/ossl.h"
#include "batch/batch.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::installui {
namespace {

using namespace std::chrono_literals;

// Writes the body after a shell line, makes the file executable with 0755 and returns the path, so
// a call can stand where the path is needed.
std::string script(const std::string& path, const std::string& body) {
  testutil::WriteAll(path, "#!/bin/sh\n" + body);
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

TEST(RunCaptured, DrainsBothStreamsSoAChildThatWritesMuchToStandardErrorEnds) {
  // 1 MiB to standard error before the answer: a pipe left unread would block the child for good.
  Result<Captured> c =
      RunCaptured({"/bin/sh", "-c", "head -c 1048576 /dev/zero >&2; printf '{\"ok\":true}\\n'; exit 3"}, 30s, {});
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->out, "{\"ok\":true}\n");
  // All 1048576 bytes are counted, so standard error was read to its end while out kept only the
  // standard output line.
  EXPECT_EQ(c->errBytes, 1048576u);
  ASSERT_TRUE(c->status);
  // status holds a raw wait status, so WEXITSTATUS extracts the shell's exit code 3.
  EXPECT_EQ(WEXITSTATUS(*c->status), 3);
  EXPECT_FALSE(c->timedOut);
}

TEST(RunCaptured, KillsTheWholeGroupAtTheTimeOutOrWhenStopped) {
  // The grandchild holds the pipes: only the group's kill ends the read.
  Result<Captured> late = RunCaptured({"/bin/sh", "-c", "sleep 60 & sleep 60; echo never"}, 200ms, {});
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->timedOut);
  // A run killed at the timeout has no status, and timedOut is what marks it.
  EXPECT_FALSE(late->status);
  EXPECT_EQ(late->out, "");

  std::stop_source stop;
  // The stop is requested before the call starts. The result then has neither a status nor
  // timedOut set, which sets it apart from a timeout.
  stop.request_stop();
  Result<Captured> stopped = RunCaptured({"/bin/sh", "-c", "sleep 60"}, 30s, stop.get_token());
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(stopped->timedOut);
  EXPECT_FALSE(stopped->status);

  // A program that cannot be started fails the call itself rather than yielding a Captured, and
  // the error message names its path.
  Result<Captured> missing = RunCaptured({"/nonexistent/vexoser.exe", "enroll-check", "1"}, 1s, {});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("/nonexistent/vexoser.exe"), std::string::npos);
}

TEST(HandedCode, GoesThroughAPrivateFileThatIsReadOnce) {
  testutil::TempDir tmp;
  const std::string state = tmp.Join("state");
  ASSERT_TRUE(EnsureStateDir(state));
  Result<std::string> path = WriteHandedCode(state, "590431");
  ASSERT_TRUE(path) << path.error().Message();
  EXPECT_EQ(testutil::ModeOf(*path), 0600u);
  Result<std::string> second = WriteHandedCode(state, "590431");
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *path);  // never an existing file
  Result<std::string> code = TakeHandedCode(state, *path);
  ASSERT_TRUE(code) << code.error().Message();
  EXPECT_EQ(*code, "590431");
  // Taking the code deletes the file, so a second take of the same path fails.
  EXPECT_FALSE(files::Exists(*path));
  EXPECT_FALSE(TakeHandedCode(state, *path));

  // A file others may read, a link and an oversized file are refused.
  const std::string open = files::Join(state, "elev-code-open");
  testutil::WriteAll(open, "590431");
  ASSERT_EQ(::chmod(open.c_str(), 0644), 0);
  EXPECT_FALSE(TakeHandedCode(state, open));
  const std::string link = files::Join(state, "elev-code-link");
  // The link points at a valid hand-off file. Refusing the link must leave that target in place,
  // which the next line checks.
  ASSERT_EQ(::symlink(second->c_str(), link.c_str()), 0);
  EXPECT_FALSE(TakeHandedCode(state, link));
  EXPECT_TRUE(files::Exists(*second));
  const std::string big = files::Join(state, "elev-code-big");
  // 300 digits are refused as oversized even though the mode is the private 0600.
  testutil::WriteAll(big, std::string(300, '1'));
  ASSERT_EQ(::chmod(big.c_str(), 0600), 0);
  EXPECT_FALSE(TakeHandedCode(state, big));
  // Only a hand-off file of the state folder is read (and deleted): never any other private file.
  const std::string other = tmp.Join("secret");
  testutil::WriteAll(other, "k");
  ASSERT_EQ(::chmod(other.c_str(), 0600), 0);
  // This file sits in the state folder with mode 0600 but lacks a hand-off name. Like the file
  // outside the folder, it must be refused and left undeleted.
  const std::string misnamed = files::Join(state, "secret");
  testutil::WriteAll(misnamed, "k");
  ASSERT_EQ(::chmod(misnamed.c_str(), 0600), 0);
  for (const std::string& p : {other, misnamed}) {
    EXPECT_FALSE(TakeHandedCode(state, p)) << p;
    EXPECT_TRUE(files::Exists(p)) << p;
  }
}

TEST(StateDir, OnlyARootOwnedFolderThatOnlyItsOwnerWritesIsTrusted) {
  testutil::TempDir dir;
  const std::string good = dir.Join("state");
  // A new state folder is created with mode 0755.
  ASSERT_TRUE(EnsureStateDir(good));
  EXPECT_EQ(testutil::ModeOf(good), 0755u);
  const std::string open = dir.Join("open");
  ASSERT_TRUE(files::MkdirAll(open, 0755));
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  const std::string foreign = dir.Join("foreign");
  ASSERT_TRUE(files::MkdirAll(foreign, 0755));
  // The test asserts this chown to uid 1000 succeeds, so it must run with the right to change
  // owners.
  ASSERT_EQ(::chown(foreign.c_str(), 1000, 1000), 0);
  const std::string link = dir.Join("link");
  ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0);
  const std::string file = dir.Join("file");
  testutil::WriteAll(file, "x");
  struct Case {
    std::string path;
    std::string why;
  };
  // Each case fails, and the message names its reason: writable by group or others, owner not
  // root, a link, or not a directory.
  for (const Case& c :
       {Case{open, "组或其他用户可写"}, Case{foreign, "属主不是 root"}, Case{link, "是链接"}, Case{file, "不是目录"}}) {
    Result<std::string> r = EnsureStateDir(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_NE(r.error().Message().find(c.why), std::string::npos) << r.error().Message();
  }
}

TEST(SelfDelete, TheInstallerNamedInATrustedFolderIsDeletedThenTheFolder) {
  testutil::TempDir dir;
  const std::string state = dir.Join("LangyueSetup.state");
  ASSERT_TRUE(EnsureStateDir(state));
  // The space in the folder name checks that the command quotes the installer's path.
  const std::string installer = dir.Join("Downloads dir/vexoser-install");
  ASSERT_TRUE(files::MkdirAll(files::Dir(installer), 0755));
  testutil::WriteAll(installer, "MZ");
  // The state folder's selfdel.txt holds the path of the installer to delete.
  const std::string marker = files::Join(state, "selfdel.txt");

  struct Case {
    std::string content;
    bool named;
  };
  // Trailing CR, LF and spaces are trimmed, so the second case still names the installer. A
  // relative path, a missing file, a folder, the wizard's own path and empty text name nothing.
  const Case cases[] = {
      {installer, true},
      {installer + "\r\n ", true},
      {"vexoser-install", false},    // not absolute
      {dir.Join("missing"), false},  // not there
      {dir.Path(), false},           // a folder
      {"/self/install-ui", false},   // the wizard itself
      {"", false},
  };
  for (const Case& c : cases) {
    testutil::WriteAll(marker, c.content);
    EXPECT_EQ(InstallerToDelete(state, "/self/install-ui").has_value(), c.named) << c.content;
  }
  // A marker that is a link is not read.
  const std::string elsewhere = dir.Join("elsewhere.txt");
  testutil::WriteAll(elsewhere, installer);
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.c_str(), marker.c_str()), 0);
  EXPECT_FALSE(InstallerToDelete(state, "/self/install-ui"));
  ASSERT_EQ(::unlink(marker.c_str()), 0);
  // The marker is put back as a regular file, so the state folder is not empty when the command
  // removes it.
  testutil::WriteAll(marker, installer);

  const std::string line = SelfDeleteCommand(installer, state);
  // The line pings 8 times first, then deletes the installer. Because of &&, the state folder is
  // removed only if that delete succeeds.
  EXPECT_EQ(line, "ping -n 8 127.0.0.1 > nul & del /f /q \"" + installer + "\" && rd /s /q \"" + state + "\"");
  // The interpreter runs the exact text: the installer goes, then the state folder with it.
  batch::Options o;
  std::string out, err;
  o.console.out = &out;
  o.console.err = &err;
  o.timeScale = 0;
  // The batch interpreter runs against the real file system, so both paths are truly gone
  // afterwards.
  batch::RunCommandLine(batch::RealFacilities(), o, line);
  EXPECT_FALSE(files::Exists(installer)) << err;
  EXPECT_FALSE(files::Exists(state)) << err;
}

class MachineTest : public ::testing::Test {
 protected:
  // Lays out, inside the temp folder, an extraction folder holding the wizard and agent, a data
  // folder for the installed copy and a state folder. At the start only the extraction folder and
  // the wizard file exist.
  MachineTest() {
    places_.scriptDir = dir_.Join("extract");
    places_.selfExe = files::Join(places_.scriptDir, "install-ui");
    places_.agentSource = files::Join(places_.scriptDir, "vexoser.exe");
    places_.installDir = dir_.Join("data");
    places_.installedAgent = files::Join(places_.installDir, "vexoser.exe");
    places_.stateDir = dir_.Join("ProgramData/LangyueSetup.state");
    EXPECT_TRUE(files::MkdirAll(places_.scriptDir, 0755));
    testutil::WriteAll(places_.selfExe, "wizard");
  }
  // Writes the agent script and, if asked, the staging marker. It then builds the real
  // MachineSystem with the digest of the script as written, so any later change to the file breaks
  // the match.
  std::unique_ptr<System> machine(const std::string& agentBody, bool staging = false) {
    script(places_.agentSource, agentBody);
    if (staging) testutil::WriteAll(files::Join(places_.scriptDir, ".installer-staging"), "1");
    MachineOptions o;
    o.places = places_;
    Result<std::string> sha = ossl::Sha256FileHex(places_.agentSource);
    EXPECT_TRUE(sha);
    o.expectedAgentSha = *sha;
    o.echo = false;
    o.agentFlags = {"--endpoint", "https://127.0.0.1:1"};
    return MachineSystem(o);
  }

  testutil::TempDir dir_;
  // These members follow dir_, so dir_ is built first and Join can be used here. They point the
  // agent's data, platform and Program Files folders inside it.
  testutil::ScopedEnv data_{"OV_AGENT_DATA_DIR", dir_.Join("data")};
  testutil::ScopedEnv platform_{"OV_PLATFORM_DIR", dir_.Join("platform")};
  testutil::ScopedEnv programFiles_{"ProgramFiles", dir_.Join("Program Files")};
  Places places_;
};

TEST_F(MachineTest, TheCheckRunsTheAgentBesideTheWizardWithItsFlagsBeforeTheCode) {
  // The script writes 200000 bytes to standard error, then echoes its arguments as cafe_name. The
  // answer thus shows the exact order: the subcommand, the flags, then the code.
  auto sys = machine("head -c 200000 /dev/zero >&2\necho \"{\\\"ok\\\":true,\\\"cafe_name\\\":\\\"$*\\\"}\"\n");
  Result<CheckAnswer> a = sys->Check("590431", {});
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_TRUE(a->ok);
  EXPECT_EQ(a->cafeName, "enroll-check --endpoint https://127.0.0.1:1 590431");
}

TEST_F(MachineTest, AnAgentThatDiffersFromTheBuildsIsNeverRunNorCopied) {
  auto sys = machine("touch " + dir_.Join("ran") + "\necho '{}'\n");
  // The file is rewritten after machine() took its digest.
  testutil::WriteAll(places_.agentSource, "#!/bin/sh\ntouch " + dir_.Join("ran") + "\n# changed\n");
  Result<CheckAnswer> a = sys->Check("590431", {});
  ASSERT_FALSE(a);
  EXPECT_NE(a.error().Message().find("主程序校验失败：" + places_.agentSource + " 的 SHA-256 是 "), std::string::npos);
  Result<void> copied = sys->CopyAgent();
  ASSERT_FALSE(copied);
  EXPECT_NE(copied.error().Message().find("主程序校验失败"), std::string::npos);
  EXPECT_FALSE(files::Exists(places_.installedAgent));
  // ran would exist if either version of the script had been run.
  EXPECT_FALSE(files::Exists(dir_.Join("ran")));
}

TEST_F(MachineTest, EnrollRunsTheInstalledCopyWithItsOutputInTheStateFolder) {
  auto sys = machine("echo \"[1/5] 校验运行环境 … 完成 $*\"\necho oops >&2\nexit 1\n");
  sys->CleanOldInstall();
  ASSERT_TRUE(sys->CopyAgent());
  EXPECT_EQ(testutil::ModeOf(places_.installedAgent), 0755u);
  Result<std::unique_ptr<Enrollment>> run = sys->StartEnroll("590431");
  ASSERT_TRUE(run) << run.error().Message();
  std::optional<int> code;
  ASSERT_TRUE(testutil::WaitUntil([&] { return (code = (*run)->Poll()).has_value(); }));
  EXPECT_EQ(*code, 1);
  Result<std::string> out = (*run)->ReadOut();
  ASSERT_TRUE(out);
  // The enroll arguments end with --yes after the code.
  EXPECT_EQ(*out, "[1/5] 校验运行环境 … 完成 enroll --endpoint https://127.0.0.1:1 590431 --yes\n");
  EXPECT_EQ(*(*run)->ReadErr(), "oops\n");
  // Enroll's output goes to files in the state folder; enroll-out.log is private with mode 0600.
  EXPECT_EQ(testutil::ModeOf(files::Join(places_.stateDir, "enroll-out.log")), 0600u);

  // An installed copy that was replaced after the copy is not run.
  testutil::WriteAll(places_.installedAgent, "#!/bin/sh\nexit 0\n");
  Result<std::unique_ptr<Enrollment>> replaced = sys->StartEnroll("590431");
  ASSERT_FALSE(replaced);
  EXPECT_NE(replaced.error().Message().find("主程序校验失败"), std::string::npos);
}

TEST_F(MachineTest, EnrollsOutputIsReadToItsEndWhenTheStateFolderIsRemovedMeanwhile) {
  // The service that enroll starts removes the installer's state folder in its first minute.
  auto sys = machine("rm -rf '" + places_.stateDir + "'\necho '[5/5] 注册并启动 Windows 服务 … 完成（已启动）'\n");
  ASSERT_TRUE(sys->CopyAgent());
  Result<std::unique_ptr<Enrollment>> run = sys->StartEnroll("590431");
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(testutil::WaitUntil([&] { return (*run)->Poll().has_value(); }));
  EXPECT_FALSE(files::Exists(places_.stateDir));
  Result<std::string> out = (*run)->ReadOut();
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, "[5/5] 注册并启动 Windows 服务 … 完成（已启动）\n");
}

TEST_F(MachineTest, TheOldProgramFolderGoesOnlyWhenItHoldsTheOldAgent) {
  auto sys = machine("exit 0\n");
  const std::string old = dir_.Join("Program Files/Langyue");
  // A folder holding only other content is kept.
  ASSERT_TRUE(files::MkdirAll(old + "/other", 0755));
  sys->CleanOldInstall();
  EXPECT_TRUE(files::Exists(old));
  ASSERT_TRUE(files::MkdirAll(old + "/OvAgent", 0755));
  // Once OvAgent/ov-agent.exe exists in the folder, CleanOldInstall removes the whole folder.
  testutil::WriteAll(old + "/OvAgent/ov-agent.exe", "MZ");
  sys->CleanOldInstall();
  EXPECT_FALSE(files::Exists(old));
}

TEST_F(MachineTest, TheLogGoesToBothCopiesLineByLine) {
  auto sys = machine("exit 0\n");
  sys->Log("验证安装码");
  sys->Log("enroll 退出码 0");
  // Each entry is a timestamp, two spaces, the message and CRLF. The same text lands in the state
  // folder's log and in install-ui.log in the extraction folder.
  const std::regex line(
      R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  验证安装码\r\n\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  enroll 退出码 0\r\n)");
  EXPECT_TRUE(std::regex_match(testutil::ReadAll(sys->LogPath()), line)) << testutil::ReadAll(sys->LogPath());
  EXPECT_EQ(sys->LogPath(), files::Join(places_.stateDir, "install-ui.log"));
  EXPECT_TRUE(std::regex_match(testutil::ReadAll(files::Join(places_.scriptDir, "install-ui.log")), line));
}

TEST_F(MachineTest, ClosingRemovesTheMarkerAndTheExtractionFolderUnlessAnElevatedCopyOwnsThem) {
  const std::string handoff = files::Join(places_.stateDir, "elev-handoff");
  // The instance that started the elevated copy leaves both to it.
  {
    auto sys = machine("exit 0\n", true);
    sys->CreateHandoff();
    ASSERT_TRUE(files::Exists(handoff));
    // Closing(false, true) means the wizard relaunched, so the hand-off marker, the extraction
    // folder and its staging marker are all left.
    sys->Closing(false, true);
    EXPECT_TRUE(files::Exists(handoff));
    EXPECT_TRUE(files::Exists(places_.scriptDir));
    EXPECT_TRUE(files::Exists(files::Join(places_.scriptDir, ".installer-staging")));
  }
  // The elevated copy (or a wizard that did not relaunch) removes them.
  {
    auto sys = machine("exit 0\n", true);
    // This copy is staged and did not relaunch, so both the hand-off marker and the extraction
    // folder are removed.
    sys->Closing(false, false);
    EXPECT_FALSE(files::Exists(handoff));
    EXPECT_FALSE(files::Exists(places_.scriptDir));
  }
  // A folder started by hand (no staging marker) stays.
  ASSERT_TRUE(files::MkdirAll(places_.scriptDir, 0755));
  {
    auto sys = machine("exit 0\n");
    sys->Closing(false, false);
    EXPECT_TRUE(files::Exists(places_.agentSource));
  }
}

}  // namespace
}  // namespace ov::installui
