/*
 * Exercises selfclean::Run, Start and RemoveUnlessRunning against a temporary program-data folder
 * whose state folder holds a selfdel.txt marker naming an installer to delete. The fixture hands
 * Run a fake clock and a removal hook that fails with a busy error while busy_ is set, so retries
 * can be driven without real sleeping. Background tests run Run on a thread, use CountingClock to
 * see which retry wait the task has reached, then advance the clock. TearDown requests stop and
 * joins that thread before closing the log. Tests count log lines to check how often each message
 * appears.
 */
#include "selfclean/selfclean.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "base/files.h"
#include "logx/logx.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::selfclean {
namespace {

namespace fs = std::filesystem;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

// One retry interval. Advancing the fake clock by this much releases a single wait of the task.
constexpr auto kRetry = std::chrono::seconds(30);

// A fake clock that also counts the waits begun, so a test knows which try the task is at.
class CountingClock final : public Clock {
 public:
  WallTime Now() const override { return fake_.Now(); }
  SteadyTime Steady() const override { return fake_.Steady(); }
  // The count goes up before delegating, so by the time FakeClock reports a sleeper, waits_
  // already includes this wait.
  bool SleepFor(Duration d, std::stop_token stop) override {
    ++waits_;
    return fake_.SleepFor(d, stop);
  }
  // Waits (bounded) until the n-th wait has begun and is parked.
  void AwaitWait(int n) const {
    // Waiting for a parked sleeper as well as the count means a following Advance reaches a task
    // that is already asleep, not one that has only counted. A failed ASSERT here returns only
    // from this method.
    ASSERT_TRUE(testutil::WaitUntil([&] { return waits_.load() >= n && fake_.Sleepers() > 0; }))
        << "waits begun: " << waits_.load() << ", want " << n;
  }
  void Advance(Duration d) { fake_.Advance(d); }
  int Waits() const { return waits_.load(); }
  int Sleepers() const { return fake_.Sleepers(); }

 private:
  FakeClock fake_;
  // Atomic because the task thread increments it while the test thread reads it.
  std::atomic<int> waits_{0};
};

class SelfClean : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is closed first so that Init starts a fresh one, and the test requires Init to
    // return no error value.
    logx::Close();
    ASSERT_FALSE(logx::Init(false).has_value());
    fs::create_directories(stateDir_);
    fs::create_directories(programData_.Join("Langyue"));
    // The own executable exists as a real file, so the invalid-marker test can check that it
    // survives.
    WriteAll(selfExe_, "MZ agent");
    opts_.clock = &clock_;
    opts_.programData = programData_.Path();
    opts_.selfExe = selfExe_;
    // While busy_ is set, every removal fails with exactly the "text file busy" message that the
    // busy test searches the log for. Otherwise the real file is removed.
    opts_.remove = [this](const std::string& path) -> Result<void> {
      if (busy_) return std::unexpected(Error("remove " + path + ": text file busy"));
      return files::Remove(path);
    };
  }
  void TearDown() override {
    // Stop is requested before joining, so a background Run parked in SleepFor, which receives
    // this token, can return and the join cannot block.
    stop_.request_stop();
    if (task_.joinable()) task_.join();
    logx::Close();
  }

  int count(const std::string& text) {
    const std::string log = testutil::LogText();
    int n = 0;
    // Each search restarts one character past the last match, so overlapping matches count: "aa"
    // in "aaa" gives 2.
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  void writeMarker(const std::string& content) { WriteAll(stateDir_ + "/selfdel.txt", content); }
  // An installer that cannot be deleted until the test says it has exited.
  std::string busyInstaller() {
    const std::string path = programData_.Join("busy-setup.exe");
    WriteAll(path, "MZ running installer");
    busy_ = true;
    return path;
  }
  void runInBackground() {
    task_ = std::thread([this] {
      // The Context carries stop_'s token, so request_stop in a test or in TearDown cancels the
      // task. done_ is set only after Run returns, which is what driveToTheEnd polls.
      selfclean::Run(Context(stop_.get_token()), opts_);
      done_ = true;
    });
  }
  // Advances the clock whenever the task waits, until the task ends (bounded).
  void driveToTheEnd() {
    ASSERT_TRUE(testutil::WaitUntil([&] {
      // Each poll that finds the task asleep advances by one interval, releasing one wait, until
      // the task finishes.
      if (clock_.Sleepers() > 0) clock_.Advance(kRetry);
      return done_.load();
    })) << "the task never ended";
  }

  TempDir data_;
  // Members initialise in declaration order, so data_ and programData_ exist before the
  // environment override and the paths built from them.
  ScopedEnv dataDir_{"OV_AGENT_DATA_DIR", data_.Path()};
  TempDir programData_;
  std::string stateDir_ = programData_.Join("LangyueSetup.state");
  std::string selfExe_ = programData_.Join("Langyue/vexoser.exe");
  CountingClock clock_;
  Options opts_;
  std::stop_source stop_;
  std::thread task_;
  std::atomic<bool> done_{false};
  std::atomic<bool> busy_{false};
};

// Each case writes a marker plus an extra file into a fresh state folder, runs Run synchronously,
// and expects the whole state folder gone. Afterwards it checks that nothing the markers named was
// deleted.
TEST_F(SelfClean, AnInvalidMarkerDeletesTheStateFolderAndNothingElse) {
  WriteAll(programData_.Join("setup"), "MZ no extension");
  fs::create_directories(programData_.Join("folder.exe"));
  WriteAll(programData_.Join("elsewhere.bin"), "keep me");
  fs::create_symlink(programData_.Join("elsewhere.bin"), programData_.Join("link.exe"));
  fs::create_symlink(programData_.Join("elsewhere.bin"), programData_.Join("vexoser-install"));
  WriteAll(programData_.Join("vexoser-install-old"), "another name");
  struct Case {
    std::string name, content;
  };
  // The own executable's path in upper case must still be rejected, even though it differs only in
  // letter case.
  std::string ownUpper = selfExe_;
  for (char& c : ownUpper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"own executable, other case", ownUpper},
      {"relative path", "setup.exe"},
      {"no .exe extension", programData_.Join("setup")},
      {"does not exist", programData_.Join("missing.exe")},
      {"empty", " \r\n"},
      {"longer than any path", std::string(70 * 1024, 'x') + ".exe"},
      {"a folder", programData_.Join("folder.exe")},
      {"a link to a file", programData_.Join("link.exe")},
      {"a link named as the installer program", programData_.Join("vexoser-install")},
      {"another program's name", programData_.Join("vexoser-install-old")},
  };
  for (const Case& c : cases) {
    // Recreated every round, because the previous round deleted it.
    fs::create_directories(stateDir_);
    writeMarker(c.content);
    WriteAll(stateDir_ + "/elev-handoff", "x");
    selfclean::Run(Context(), opts_);
    EXPECT_FALSE(fs::exists(stateDir_)) << c.name;
  }
  // Ten cases give ten warnings, one per rejected marker.
  EXPECT_EQ(count("[WARN] selfclean 标记内容不合法，已清除"), 10) << testutil::LogText();
  EXPECT_TRUE(fs::exists(selfExe_));
  EXPECT_TRUE(fs::exists(programData_.Join("setup")));
  EXPECT_TRUE(fs::is_directory(programData_.Join("folder.exe")));
  EXPECT_TRUE(fs::is_symlink(programData_.Join("link.exe")));
  EXPECT_TRUE(fs::is_symlink(programData_.Join("vexoser-install")));
  EXPECT_TRUE(fs::exists(programData_.Join("elsewhere.bin")));
  EXPECT_TRUE(fs::exists(programData_.Join("vexoser-install-old")));
  // No waits, because a rejected marker never enters the retry loop.
  EXPECT_EQ(clock_.Waits(), 0);
}

TEST_F(SelfClean, DeletesTheInstallerAndTheStateFolder) {
  // Upper-case extension, blanks and line breaks around the path, and the Windows form of the path
  // (C: is the host root by default).
  const std::string installer = programData_.Join("Setup.EXE");
  WriteAll(installer, "MZ installer");
  // For example, /tmp/x/Setup.EXE becomes C:\tmp\x\Setup.EXE.
  std::string windowsForm = "C:" + installer;
  for (char& c : windowsForm) c = c == '/' ? '\\' : c;
  writeMarker("  " + windowsForm + "\r\n");
  selfclean::Run(Context(), opts_);
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_FALSE(fs::exists(stateDir_));
  EXPECT_EQ(count("[INFO] 安装器已由服务兜底删除"), 1) << testutil::LogText();
  // The first removal succeeds, so the busy message never appears.
  EXPECT_EQ(count("暂被占用"), 0);
  EXPECT_EQ(clock_.Waits(), 0);
}

TEST_F(SelfClean, WorksWithAProgramDataFolderInWindowsForm) {
  const std::string installer = programData_.Join("setup.exe");
  WriteAll(installer, "MZ");
  writeMarker(installer);
  // Here programData itself is given in Windows form, while the marker stays in POSIX form.
  std::string windowsForm = "C:" + programData_.Path();
  for (char& c : windowsForm) c = c == '/' ? '\\' : c;
  opts_.programData = windowsForm;
  selfclean::Run(Context(), opts_);
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_FALSE(fs::exists(stateDir_));
}

TEST_F(SelfClean, DeletesTheInstallerProgramOfThisBuild) {
  // This exact file name is accepted without an .exe extension. The invalid-marker test rejects a
  // link with this name and a longer name.
  const std::string installer = programData_.Join("vexoser-install");
  WriteAll(installer, "installer");
  writeMarker(installer);
  selfclean::Run(Context(), opts_);
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_FALSE(fs::exists(stateDir_));
  EXPECT_EQ(count("[INFO] 安装器已由服务兜底删除"), 1) << testutil::LogText();
}

// Trace: the first try fails, logs the busy message and starts wait 1. After one advance the
// second try fails and starts wait 2. busy_ is then cleared, and after the next advance the third
// try succeeds with no further wait. That gives two waits and one busy message in total.
TEST_F(SelfClean, ABusyInstallerIsRetriedEvery30SecondsAndLoggedOnce) {
  const std::string installer = busyInstaller();
  writeMarker(installer);
  runInBackground();

  clock_.AwaitWait(1);
  EXPECT_EQ(count("[INFO] 安装器暂被占用，稍后重试删除"), 1) << testutil::LogText();
  // The log carries the hook's error text after "err=".
  EXPECT_NE(testutil::LogText().find("err=remove " + installer + ": text file busy"), std::string::npos)
      << testutil::LogText();
  clock_.Advance(kRetry);
  clock_.AwaitWait(2);  // the second try failed too
  EXPECT_TRUE(fs::exists(stateDir_ + "/selfdel.txt"));

  busy_ = false;  // the installer has exited
  clock_.Advance(kRetry);
  // A plain join is enough, because the third try succeeds and Run returns without waiting again.
  task_.join();
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_FALSE(fs::exists(stateDir_));
  EXPECT_EQ(count("安装器暂被占用"), 1) << testutil::LogText();
  EXPECT_EQ(count("[INFO] 安装器已由服务兜底删除"), 1) << testutil::LogText();
  EXPECT_EQ(clock_.Waits(), 2);
}

// A shared flock on the file counts as the installer still running.
TEST(RemoveUnlessRunning, AnInstallerThatStillRunsIsBusyUntilItEnds) {
  TempDir dir;
  const std::string installer = dir.Join("vexoser-install");
  WriteAll(installer, "installer");
  {
    // The block scope closes this descriptor at its end, which releases the lock so that the
    // removal that follows succeeds.
    files::Fd running(::open(installer.c_str(), O_RDONLY | O_CLOEXEC));  // the running installer's lock
    ASSERT_EQ(::flock(running.Get(), LOCK_SH | LOCK_NB), 0);
    Result<void> removed = RemoveUnlessRunning(installer);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error().Message(), "remove " + installer + ": text file busy");
    EXPECT_TRUE(fs::exists(installer));
  }
  EXPECT_TRUE(RemoveUnlessRunning(installer).has_value());
  EXPECT_FALSE(fs::exists(installer));

  // A link goes as itself, never what it points to.
  WriteAll(dir.Join("target"), "keep");
  fs::create_symlink(dir.Join("target"), installer);
  EXPECT_TRUE(RemoveUnlessRunning(installer).has_value());
  EXPECT_FALSE(fs::is_symlink(installer));
  EXPECT_TRUE(fs::exists(dir.Join("target")));
  // A missing file is reported as an error, not as success.
  EXPECT_FALSE(RemoveUnlessRunning(installer).has_value());  // missing
}

// busy_ is never cleared, so every try fails. Run gives up after its twentieth wait, logs the
// give-up warning once, and leaves both the marker and the installer.
TEST_F(SelfClean, TwentyFailuresKeepTheMarkerForTheNextStart) {
  const std::string installer = busyInstaller();
  writeMarker(installer);
  runInBackground();
  driveToTheEnd();
  task_.join();
  EXPECT_EQ(clock_.Waits(), 20);
  EXPECT_EQ(count("安装器暂被占用"), 1) << testutil::LogText();
  EXPECT_EQ(count("[WARN] 安装器兜底删除多次未成功，保留标记下次启动再试"), 1) << testutil::LogText();
  EXPECT_TRUE(fs::exists(stateDir_ + "/selfdel.txt"));
  EXPECT_TRUE(fs::exists(installer));
}

TEST_F(SelfClean, CancellationEndsTheTaskAndKeepsTheMarker) {
  const std::string installer = busyInstaller();
  writeMarker(installer);
  runInBackground();
  clock_.AwaitWait(1);
  // Cancelling during the first wait ends Run without the give-up warning and leaves the marker in
  // place.
  stop_.request_stop();
  task_.join();
  EXPECT_EQ(count("多次未成功"), 0) << testutil::LogText();
  EXPECT_TRUE(fs::exists(stateDir_ + "/selfdel.txt"));

  // A context that has already ended tries nothing.
  busy_ = false;
  std::stop_source ended;
  ended.request_stop();
  selfclean::Run(Context(ended.get_token()), opts_);
  EXPECT_TRUE(fs::exists(installer));
  EXPECT_TRUE(fs::exists(stateDir_ + "/selfdel.txt"));
}

// Each case makes the marker or the state folder untrustworthy: a link, owned by another user,
// group- or world-writable, not a regular file, or absent. Run must then leave every file in place
// and log nothing about selfclean or the installer.
TEST_F(SelfClean, AnUntrustedMarkerIsIgnored) {
  const std::string installer = programData_.Join("setup.exe");
  WriteAll(installer, "MZ");
  const std::string elsewhere = programData_.Join("elsewhere");
  fs::create_directories(elsewhere);
  // A valid-looking marker outside the state folder gives the link cases real content to point at,
  // and it must survive.
  WriteAll(elsewhere + "/selfdel.txt", installer);
  // Changing ownership to another user with chown needs root rights.
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);

  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"selfdel.txt is a link", [&] { fs::create_symlink(elsewhere + "/selfdel.txt", stateDir_ + "/selfdel.txt"); }},
      {"the state folder is a link",
       [&] {
         fs::remove_all(stateDir_);
         fs::create_directory_symlink(elsewhere, stateDir_);
       }},
      {"selfdel.txt not owned by root",
       [&] {
         writeMarker(installer);
         ASSERT_EQ(::chown((stateDir_ + "/selfdel.txt").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       }},
      {"the state folder not owned by root",
       [&] {
         writeMarker(installer);
         ASSERT_EQ(::chown(stateDir_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
       }},
      {"selfdel.txt writable by the group",
       [&] {
         writeMarker(installer);
         ASSERT_EQ(::chmod((stateDir_ + "/selfdel.txt").c_str(), 0664), 0);
       }},
      {"the state folder writable by others",
       [&] {
         writeMarker(installer);
         // World-writable with the sticky bit set.
         ASSERT_EQ(::chmod(stateDir_.c_str(), 01777), 0);
       }},
      {"selfdel.txt is a folder", [&] { fs::create_directories(stateDir_ + "/selfdel.txt"); }},
      {"selfdel.txt is a FIFO", [&] { ASSERT_EQ(::mkfifo((stateDir_ + "/selfdel.txt").c_str(), 0600), 0); }},
      {"no selfdel.txt", [] {}},
  };
  for (const Case& c : cases) {
    fs::remove_all(stateDir_);
    fs::create_directories(stateDir_);
    c.arrange();
    selfclean::Run(Context(), opts_);
    EXPECT_TRUE(fs::exists(installer)) << c.name;
    // symlink_status checks the state-folder link itself, not its target.
    EXPECT_TRUE(fs::exists(fs::symlink_status(stateDir_))) << c.name;
    EXPECT_TRUE(fs::exists(elsewhere + "/selfdel.txt")) << c.name;
    fs::remove_all(stateDir_);  // removes a link as a link
  }
  EXPECT_EQ(testutil::LogText().find("selfclean"), std::string::npos) << testutil::LogText();
  EXPECT_EQ(testutil::LogText().find("安装器"), std::string::npos) << testutil::LogText();
}

TEST_F(SelfClean, AnEmptyProgramDataEndsAtOnce) {
  const std::string installer = programData_.Join("setup.exe");
  WriteAll(installer, "MZ");
  writeMarker(installer);
  // With an empty programData, Run ends without touching the installer.
  opts_.programData.clear();
  selfclean::Run(Context(), opts_);
  EXPECT_TRUE(fs::exists(installer));

  ScopedEnv unset("ProgramData", std::nullopt);
  EXPECT_TRUE(DefaultOptions().programData.empty());
  Start(Context());  // nothing to start
  EXPECT_TRUE(fs::exists(installer));
}

// Start builds its options from the environment through DefaultOptions and runs the task in the
// background.
TEST_F(SelfClean, StartRunsTheTaskInTheBackgroundFromTheEnvironment) {
  const std::string installer = programData_.Join("setup.exe");
  WriteAll(installer, "MZ");
  writeMarker(installer);
  ScopedEnv programData("ProgramData", programData_.Path());
  const Options defaults = DefaultOptions();
  EXPECT_EQ(defaults.programData, programData_.Path());
  EXPECT_TRUE(defaults.selfExe.has_value());
  Start(Context());
  // Bounded wait for the background task's effect (no verdict on its speed).
  EXPECT_TRUE(testutil::WaitUntil([&] { return count("安装器已由服务兜底删除") > 0; }));
  EXPECT_FALSE(fs::exists(installer));
  EXPECT_FALSE(fs::exists(stateDir_));
}

}  // namespace
}  // namespace ov::selfclean
