/*
 * Tests the installer launcher against a real temporary filesystem: PrepareExtractionDir and
 * WritePayload for the extraction folder, HeadTail for capturing standard error, and Run end to
 * end with shell scripts standing in for the wizard. HookClock records every requested sleep and
 * lets a test act between waits, so retry and polling loops finish at once while their count and
 * spacing are still checked. The Launcher fixture points every folder of Options into a TempDir,
 * and tests swap in hooks (runWizard, removeTree, showMessage) to watch or fail single steps.
 * Several cases assert that chown to another uid succeeds, so they need the right to change
 * ownership.
 */
#include "installer/installer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testutil/instantclock.h"
#include "testutil/testutil.h"

namespace ov::installer {
namespace {

namespace fs = std::filesystem;
using testutil::ModeOf;
using testutil::ReadAll;
using testutil::TempDir;
using testutil::WriteAll;

// Fixed pid, so the numbered fallback folder is predictably the base name plus "-4242".
constexpr pid_t kPid = 4242;

// Looks up the uid of "nobody", falling back to a fixed uid when there is no such entry; it serves
// as the foreign owner of planted folders.
uid_t nobodyUid() {
  const struct passwd* nobody = ::getpwnam("nobody");
  return nobody != nullptr ? nobody->pw_uid : 65534;
}

// A clock whose sleeps return at once and first call a hook (the test's view of the waits).
class HookClock final : public Clock {
 public:
  WallTime Now() const override { return inner.Now(); }
  SteadyTime Steady() const override { return inner.Steady(); }
  // The duration is recorded before the hook runs, so the hook's n is the 1-based count of sleeps
  // including this one; the inner InstantClock decides the return value.
  bool SleepFor(Duration d, std::stop_token stop) override {
    sleeps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    if (onSleep) onSleep(static_cast<int>(sleeps.size()));
    return inner.SleepFor(d, stop);
  }
  testutil::InstantClock inner;
  // Accumulates across runs until a test clears it, so tests that run twice clear it between runs.
  std::vector<std::chrono::milliseconds> sleeps;
  // May be empty; it is then skipped.
  std::function<void(int n)> onSleep;
};

// ---- The extraction folder ----------------------------------------------------------------------

class ExtractionFolder : public ::testing::Test {
 protected:
  TempDir root_;
  // The "apps" parent does not exist yet, so PrepareExtractionDir must create the parents too.
  std::string base_ = root_.Join("apps/LangyueSetup");
};

// A fresh run gets the base itself; both the base and the parent it had to create get mode 0755.
TEST_F(ExtractionFolder, AFreshRunUsesTheBaseAndWritesThePayloadsByteForByte) {
  Result<ExtractionDir> dir = PrepareExtractionDir(base_, kPid);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(dir->path, base_);
  EXPECT_EQ(ModeOf(base_), 0755u);
  EXPECT_EQ(ModeOf(root_.Join("apps")), 0755u);

  std::string agent(300 * 1024, '\0');
  // The pattern starts at a zero byte and spreads over many byte values, so any text handling or
  // stop at NUL would change the read-back content.
  for (std::size_t i = 0; i < agent.size(); ++i) agent[i] = static_cast<char>(i * 131 % 251);
  ASSERT_TRUE(WritePayload(*dir, kAgentFile, agent, 0755).has_value());
  ASSERT_TRUE(WritePayload(*dir, paths::kStagingMarker, "1", 0644).has_value());
  EXPECT_EQ(ReadAll(base_ + "/vexoser.exe"), agent);
  EXPECT_EQ(ModeOf(base_ + "/vexoser.exe"), 0755u);
  EXPECT_EQ(ReadAll(base_ + "/.installer-staging"), "1");
  EXPECT_EQ(ModeOf(base_ + "/.installer-staging"), 0644u);

  // Never over an existing entry, never through a link.
  fs::create_symlink(root_.Join("outside"), base_ + "/planted");
  // Writing the same name again fails and keeps the earlier content; writing at the planted
  // symlink fails without creating its target.
  EXPECT_FALSE(WritePayload(*dir, kAgentFile, "other", 0755).has_value());
  EXPECT_FALSE(WritePayload(*dir, "planted", "other", 0755).has_value());
  EXPECT_FALSE(fs::exists(root_.Join("outside")));
  EXPECT_EQ(ReadAll(base_ + "/vexoser.exe"), agent);
}

// Leftovers of earlier runs: a filled base, a numbered "-17" folder, a plain file and a symlink at
// dashed names. The sibling whose suffix has no dash must survive.
TEST_F(ExtractionFolder, LeftOversOfEarlierRunsAreRemoved) {
  fs::create_directories(base_ + "/sub");
  WriteAll(base_ + "/sub/vexoser.exe", "old");
  fs::create_directories(base_ + "-17");
  WriteAll(base_ + "-17/install-ui", "old");
  WriteAll(base_ + "-file", "a file of that name");
  fs::create_directories(root_.Join("outside"));
  WriteAll(root_.Join("outside/keep"), "keep");
  fs::create_directory_symlink(root_.Join("outside"), base_ + "-link");
  fs::create_directories(root_.Join("apps/LangyueSetupX"));  // not of the pattern

  Result<ExtractionDir> dir = PrepareExtractionDir(base_, kPid);
  ASSERT_TRUE(dir.has_value()) << dir.error().Message();
  EXPECT_EQ(dir->path, base_);
  // The base is reused but emptied of its old subfolder.
  EXPECT_EQ(testutil::Names(base_).size(), 0u);
  // Two entries means the numbered folder, the dashed file and the dashed link were all removed;
  // the link went without being followed, as the kept file outside shows.
  EXPECT_EQ(testutil::Names(root_.Join("apps")).size(), 2u);  // the fresh base and LangyueSetupX
  EXPECT_EQ(ReadAll(root_.Join("outside/keep")), "keep");
}

// When the base is held by another run or owned by another user, the run falls back to the base
// plus "-" and its pid, and leaves the base's content alone.
TEST_F(ExtractionFolder, AFolderOfARunningInstallerOrAnotherUserIsLeftAlone) {
  struct Case {
    std::string name;
    std::function<void()> arrange;  // leaves base in a state the clean-up must not touch
  };
  // Keeps the other run's ExtractionDir alive through the second call so whatever hold it has
  // still applies; the reset at the loop's end releases it.
  std::optional<ExtractionDir> running;
  const Case cases[] = {
      {"held by another installer",
       [&] {
         Result<ExtractionDir> other = PrepareExtractionDir(base_, 1);
         ASSERT_TRUE(other.has_value()) << other.error().Message();
         running = std::move(*other);
       }},
      {"planted by another user",
       [&] {
         fs::create_directories(base_);
         ASSERT_EQ(::chown(base_.c_str(), nobodyUid(), 0), 0);
       }},
  };
  for (const Case& c : cases) {
    // Each case starts with no "apps" folder at all.
    fs::remove_all(root_.Join("apps"));
    c.arrange();
    // Written after arrange, so its survival proves the base was not cleaned.
    WriteAll(base_ + "/in-use", "x");

    Result<ExtractionDir> dir = PrepareExtractionDir(base_, kPid);
    ASSERT_TRUE(dir.has_value()) << c.name << ": " << dir.error().Message();
    EXPECT_EQ(dir->path, base_ + "-4242") << c.name;
    EXPECT_EQ(ReadAll(base_ + "/in-use"), "x") << c.name;
    running.reset();
  }

  // A planted folder at the numbered name too: no folder to extract into.
  fs::create_directories(base_ + "-4242");
  ASSERT_EQ(::chown((base_ + "-4242").c_str(), nobodyUid(), 0), 0);
  Result<ExtractionDir> dir = PrepareExtractionDir(base_, kPid);
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Message(), "mkdir " + base_ + "-4242: file exists");
}

TEST_F(ExtractionFolder, AFolderThatCannotBeCreatedIsAnError) {
  // The parent path is a regular file, so creating the folder fails with a not-a-directory error.
  WriteAll(root_.Join("apps"), "a file where the parent should be");
  Result<ExtractionDir> dir = PrepareExtractionDir(base_, kPid);
  ASSERT_FALSE(dir.has_value());
  EXPECT_NE(dir.error().Message().find("not a directory"), std::string::npos) << dir.error().Message();
}

// ---- Standard error's head and tail --------------------------------------------------------------

TEST(HeadTail, KeepsAllThatFitsElseTheHeadAndTheTailWithTheCountLeftOut) {
  struct Case {
    std::size_t size, chunk;
    // With a 32 KiB head and 32 KiB tail, up to 64 KiB is kept whole; 64 KiB + 1 leaves out
    // exactly 1 byte, and 100 KiB leaves out 36 KiB.
    std::size_t leftOut;  // 0: kept whole
  };
  const Case cases[] = {
      {0, 1, 0},
      {100, 7, 0},
      {64 * 1024, 4096, 0},
      {64 * 1024 + 1, 4096, 1},
      {100 * 1024, 333, 100 * 1024 - 64 * 1024},
      {3 * 1024 * 1024, 65536, 3 * 1024 * 1024 - 64 * 1024},
  };
  for (const Case& c : cases) {
    std::string all(c.size, '\0');
    // Position-dependent letters, so a misplaced slice of the head or tail would not compare
    // equal.
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>('a' + i * 7 % 26);
    HeadTail capture(32 * 1024, 32 * 1024);
    // Chunk sizes such as 7 and 333 split the input across the head and tail limits mid-chunk;
    // substr clamps the final chunk to what is left.
    for (std::size_t at = 0; at < all.size(); at += c.chunk) capture.Append(std::string_view(all).substr(at, c.chunk));
    // Total counts every appended byte, including those dropped from the middle.
    EXPECT_EQ(capture.Total(), c.size);
    const std::string text = capture.Text();
    if (c.leftOut == 0) {
      EXPECT_EQ(text, all) << c.size;
      continue;
    }
    // The omission line stating the left-out count is wrapped in CRLF on both sides.
    const std::string line = "\r\n……（中间省略 " + std::to_string(c.leftOut) + " 字节）……\r\n";
    EXPECT_EQ(text, all.substr(0, 32 * 1024) + line + all.substr(all.size() - 32 * 1024)) << c.size;
  }
}

// ---- The whole run with fake wizards -------------------------------------------------------------

class Launcher : public ::testing::Test {
 protected:
  // Only Temp is created; LocalAppData and ProgramData are left absent so Run has to create them,
  // and messages meant for the user are collected instead of shown.
  void SetUp() override {
    opts_.localAppData = root_.Join("LocalAppData");
    opts_.programData = root_.Join("ProgramData");
    opts_.temp = root_.Join("Temp");
    fs::create_directories(opts_.temp);
    opts_.selfExe = root_.Join("downloads/vexoser-install");
    opts_.pid = kPid;
    opts_.agent = agent_;
    opts_.clock = &clock_;
    opts_.showMessage = [this](std::string_view text) { messages_.emplace_back(text); };
  }
  // A wizard that is a shell script; $STATE is the state folder, $EXTRACTED its own folder.
  void wizard(const std::string& body) {
    // STATE is single-quoted so the temporary path is taken literally; EXTRACTED comes from $0,
    // the script's own extracted location. The text is kept in script_ so tests can compare the
    // extracted copy byte for byte.
    script_ = "#!/bin/sh\nSTATE='" + stateDir_ + "'\nEXTRACTED=$(dirname \"$0\")\n" + body;
    opts_.wizard = script_;
  }
  int run(std::vector<std::string> args = {}) {
    // Only the arguments change per call; every other option persists between runs within one
    // test.
    opts_.args = std::move(args);
    return installer::Run(opts_);
  }
  std::string extracted() const { return opts_.localAppData + "/LangyueSetup"; }

  TempDir root_;
  std::string stateDir_ = root_.Join("ProgramData/LangyueSetup.state");
  // The length 16 keeps the embedded NUL and the bytes after it; splitting the literal stops the
  // hex escape from swallowing the following letters.
  std::string agent_ = std::string(
      "\x7f"
      "ELF agent\0bytes",
      16);
  std::string script_;
  HookClock clock_;
  Options opts_;
  std::vector<std::string> messages_;
};

TEST_F(Launcher, SelfTestExtractsRunsTheWizardsSelfTestAndCleansUp) {
  // The wizard checks what it was given and where it stands.
  wizard(
      "[ \"$1\" = -selftest ] || exit 3\n"
      "[ \"$(cat \"$EXTRACTED/.installer-staging\")\" = 1 ] || exit 4\n"
      "mkdir '" +
      root_.Join("seen") + "' && cp -p \"$EXTRACTED/vexoser.exe\" \"$EXTRACTED/install-ui\" '" + root_.Join("seen") +
      "' || exit 5\n"
      "echo hello; printf SELFTEST_OK\n");
  EXPECT_EQ(run({"--selftest"}), 0);
  EXPECT_EQ(ReadAll(root_.Join("seen/vexoser.exe")), agent_);
  EXPECT_EQ(ReadAll(root_.Join("seen/install-ui")), script_);
  EXPECT_EQ(ModeOf(root_.Join("seen/vexoser.exe")), 0755u);
  EXPECT_EQ(ModeOf(root_.Join("seen/install-ui")), 0755u);
  // The report is a pass line, a line naming the extraction folder, then the wizard's standard
  // output as written.
  EXPECT_EQ(ReadAll(opts_.temp + "/vexoser-installer-selftest.txt"),
            "SELFTEST_OK\n释放目录: " + extracted() + "\nhello\nSELFTEST_OK");
  EXPECT_EQ(ModeOf(opts_.temp + "/vexoser-installer-selftest.txt"), 0644u);
  EXPECT_FALSE(fs::exists(extracted()));
  // The hand-off file holds the launcher's own path.
  EXPECT_EQ(ReadAll(stateDir_ + "/selfdel.txt"), *opts_.selfExe);
  EXPECT_EQ(ModeOf(stateDir_ + "/selfdel.txt"), 0644u);
  EXPECT_EQ(ModeOf(stateDir_), 0755u);
  EXPECT_FALSE(fs::exists(stateDir_ + "/launcher.err.log"));
  EXPECT_TRUE(messages_.empty());
  // No sleeps: there was no hand-off marker and the folder was removed on the first try.
  EXPECT_TRUE(clock_.sleeps.empty());

  // The single-dash form is the self-test too; a wizard that fails it fails the launcher.
  wizard("echo SELFTEST_OK; echo broken >&2; exit 1\n");
  // In the self-test the wizard's standard error does not go into the launcher's error log.
  EXPECT_EQ(run({"-selftest"}), 1);
  EXPECT_TRUE(ReadAll(opts_.temp + "/vexoser-installer-selftest.txt").starts_with("SELFTEST_FAIL\n释放目录: "));
  EXPECT_FALSE(fs::exists(stateDir_ + "/launcher.err.log"));
  EXPECT_FALSE(fs::exists(extracted()));

  // Exit status 0 without the word is no pass either.
  wizard("echo fine\n");
  // A pass needs the word in the output; exit status 0 alone is not enough.
  EXPECT_EQ(run({"--selftest"}), 1);
}

TEST_F(Launcher, AWizardThatFailsWithALongStderrIsRecordedAndTheLauncherStillExitsZero) {
  // 100 KiB on standard error and 300 KiB on standard output: neither pipe may be left unread.
  wizard(
      "i=0; while [ $i -lt 100 ]; do printf '%01023d\\n' $i >&2; i=$((i+1)); done\n"
      "i=0; while [ $i -lt 300 ]; do printf '%01023d\\n' $i; i=$((i+1)); done\n"
      "exit 1\n");
  // A failing wizard still gives the launcher exit 0; the failure is only logged.
  EXPECT_EQ(run(), 0);
  const std::string log = ReadAll(stateDir_ + "/launcher.err.log");
  ASSERT_TRUE(log.starts_with("install-ui.ps1 exit status 1\r\n")) << log.substr(0, 80);
  std::string stderrAll;
  for (int i = 0; i < 100; ++i) {
    char line[1025];
    std::snprintf(line, sizeof line, "%01023d\n", i);
    stderrAll += line;
  }
  // 100 KiB of standard error minus the 64 KiB kept leaves 36864 bytes out.
  const std::string omitted = "\r\n……（中间省略 " + std::to_string(100 * 1024 - 64 * 1024) + " 字节）……\r\n";
  EXPECT_EQ(log.substr(std::string_view("install-ui.ps1 exit status 1\r\n").size()),
            stderrAll.substr(0, 32 * 1024) + omitted + stderrAll.substr(stderrAll.size() - 32 * 1024));
  EXPECT_EQ(ModeOf(stateDir_ + "/launcher.err.log"), 0644u);
  EXPECT_FALSE(fs::exists(extracted()));
  EXPECT_TRUE(messages_.empty());

  // A wizard killed by a signal is recorded by it.
  wizard("kill -9 $$\n");
  // For a killed wizard the log holds only the header naming the signal.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(ReadAll(stateDir_ + "/launcher.err.log"), "install-ui.ps1 signal: killed\r\n");
}

TEST_F(Launcher, AWizardThatCannotStartShowsTheMessageAndExitsOne) {
  wizard("");
  // Replaces the script wholesale so the bad interpreter line is the first line and exec fails.
  script_ = "#!/nonexistent/interpreter\n";
  opts_.wizard = script_;
  EXPECT_EQ(run(), 1);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(messages_[0].starts_with("无法启动安装向导（powershell）： fork/exec " + extracted() + "/install-ui:"))
      << messages_[0];
  // The extraction folder survives a failed start; the next run must clear it.
  EXPECT_TRUE(fs::exists(extracted()));  // left for the next run, which clears it
  EXPECT_FALSE(fs::exists(stateDir_ + "/launcher.err.log"));

  // The next run clears it; in the self-test the same failure is a failed self-test, cleaned up.
  messages_.clear();
  // The next run reuses the base (no numbered folder appears); in the self-test the start failure
  // shows no message and is written to the report.
  EXPECT_EQ(run({"--selftest"}), 1);
  EXPECT_TRUE(messages_.empty());
  EXPECT_FALSE(fs::exists(extracted()));
  EXPECT_FALSE(fs::exists(opts_.localAppData + "/LangyueSetup-4242"));
  EXPECT_TRUE(ReadAll(opts_.temp + "/vexoser-installer-selftest.txt").starts_with("SELFTEST_FAIL\n"));
}

TEST_F(Launcher, AnExtractionFolderThatCannotBeCreatedShowsTheMessage) {
  wizard("exit 0\n");
  // LocalAppData is a plain file, so the extraction folder cannot be created.
  WriteAll(opts_.localAppData, "a file");
  EXPECT_EQ(run(), 1);
  ASSERT_EQ(messages_.size(), 1u);
  EXPECT_TRUE(messages_[0].starts_with("创建临时目录失败：mkdir ")) << messages_[0];
  // The run stops before any hand-off file is written.
  EXPECT_FALSE(fs::exists(stateDir_ + "/selfdel.txt"));
}

TEST_F(Launcher, TheOwnFileIsHeldWhileTheWizardRunsAndReleasedAtTheEnd) {
  fs::create_directories(root_.Join("downloads"));
  WriteAll(*opts_.selfExe, "installer");
  // A non-blocking exclusive flock from the wizard must fail while the launcher runs.
  wizard("flock -n -x '" + *opts_.selfExe + "' true && echo free || echo held\n");
  // Wraps the real RunWizard to check the wizard's output while Run still gets the unchanged
  // result.
  opts_.runWizard = [](const std::vector<std::string>& argv) {
    WizardRun run = RunWizard(argv);
    EXPECT_EQ(run.out, "held\n");
    return run;
  };
  EXPECT_EQ(run(), 0);
  files::Fd fd(::open(opts_.selfExe->c_str(), O_RDONLY | O_CLOEXEC));
  // After Run returns, the same non-blocking exclusive lock succeeds, so the launcher's hold was
  // released.
  EXPECT_EQ(::flock(fd.Get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(Launcher, TheFolderIsKeptWhileAnElevatedWizardHoldsTheHandOff) {
  // The first wizard hands over to an elevated copy and ends at once.
  wizard("mkdir -p \"$STATE\" && : > \"$STATE/elev-handoff\"\n");
  std::vector<bool> presentWhileWaiting;
  // At each sleep the extracted wizard must still be there; removing the marker at the third sleep
  // ends the polling after exactly three one-second waits.
  clock_.onSleep = [&](int n) {
    presentWhileWaiting.push_back(fs::exists(extracted() + "/install-ui"));
    if (n == 3) fs::remove(stateDir_ + "/elev-handoff");  // the elevated copy closes
  };
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(presentWhileWaiting, std::vector<bool>(3, true));
  EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::milliseconds>(3, std::chrono::seconds(1)));
  EXPECT_FALSE(fs::exists(extracted()));

  // A marker that is never removed: 900 tests, then the folder goes anyway.
  clock_.sleeps.clear();
  clock_.onSleep = nullptr;
  // With the marker left in place, 900 one-second waits (15 minutes) pass before the folder is
  // removed anyway.
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(clock_.sleeps.size(), 900u);
  EXPECT_FALSE(fs::exists(extracted()));
  EXPECT_TRUE(fs::exists(stateDir_ + "/elev-handoff"));
}

TEST_F(Launcher, TheDeletionIsTriedSixTimesHalfASecondApart) {
  wizard("exit 0\n");
  struct Case {
    int failures;
    int attempts;
    bool removed;
  };
  // Up to six tries 500 ms apart: 0 failures gives 1 try and no sleep, 3 give 4 tries and 3
  // sleeps, 10 give 6 tries and 5 sleeps with the folder left and exit still 0.
  for (const Case c : {Case{0, 1, true}, Case{3, 4, true}, Case{10, 6, false}}) {
    int attempts = 0;
    // The hook captures attempts and c by reference; both outlive the run() of their iteration.
    opts_.removeTree = [&](const std::string& path) -> Result<void> {
      if (++attempts <= c.failures) return std::unexpected(Error("remove " + path + ": device or resource busy"));
      return files::RemoveAll(path);
    };
    clock_.sleeps.clear();
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(attempts, c.attempts) << c.failures;
    EXPECT_EQ(clock_.sleeps, std::vector<std::chrono::milliseconds>(c.attempts - 1, std::chrono::milliseconds(500)));
    EXPECT_EQ(fs::exists(extracted()), !c.removed) << c.failures;
    // Clears any folder left by a failed case so the next case starts fresh.
    fs::remove_all(opts_.localAppData);
  }
}

TEST_F(Launcher, HandOffFilesGoOnlyIntoAStateFolderNobodyElseCanWrite) {
  // The wizard fails, so an accepted state folder would receive both the hand-off file and the
  // error log.
  wizard("exit 1\n");
  fs::create_directories(root_.Join("elsewhere"));
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"a link", [&] { fs::create_directory_symlink(root_.Join("elsewhere"), stateDir_); }},
      {"writable by others",
       [&] {
         fs::create_directories(stateDir_);
         ASSERT_EQ(::chmod(stateDir_.c_str(), 0777), 0);
       }},
      {"another user's",
       [&] {
         fs::create_directories(stateDir_);
         ASSERT_EQ(::chown(stateDir_.c_str(), nobodyUid(), 0), 0);
       }},
      {"a file", [&] { WriteAll(stateDir_, "x"); }},
  };
  for (const Case& c : cases) {
    // ProgramData is recreated each case so only the arranged state folder differs.
    fs::remove_all(opts_.programData);
    fs::create_directories(opts_.programData);
    c.arrange();
    EXPECT_EQ(run(), 0) << c.name;
    EXPECT_FALSE(fs::exists(stateDir_ + "/selfdel.txt")) << c.name;
    EXPECT_FALSE(fs::exists(stateDir_ + "/launcher.err.log")) << c.name;
    EXPECT_TRUE(testutil::Names(root_.Join("elsewhere")).empty()) << c.name;
    EXPECT_FALSE(fs::exists(extracted())) << c.name;
  }

  // A trusted existing folder: selfdel.txt replaces whatever was there, a planted link included.
  fs::remove_all(opts_.programData);
  fs::create_directories(stateDir_);
  fs::create_symlink(root_.Join("elsewhere/target"), stateDir_ + "/selfdel.txt");
  fs::create_symlink(root_.Join("elsewhere/temp"), stateDir_ + "/selfdel.txt.tmp");
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(fs::is_symlink(stateDir_ + "/selfdel.txt"));
  EXPECT_EQ(ReadAll(stateDir_ + "/selfdel.txt"), *opts_.selfExe);
  EXPECT_TRUE(testutil::Names(root_.Join("elsewhere")).empty());

  // Without a known own path there is no selfdel.txt.
  fs::remove_all(opts_.programData);
  // Without an own path no hand-off file is written, yet the error log still is, so the state
  // folder is still used.
  opts_.selfExe.reset();
  EXPECT_EQ(run(), 0);
  EXPECT_FALSE(fs::exists(stateDir_ + "/selfdel.txt"));
  EXPECT_TRUE(fs::exists(stateDir_ + "/launcher.err.log"));
}

}  // namespace
}  // namespace ov::installer
