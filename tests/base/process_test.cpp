/*
 * Tests for the process helpers. Spawn starts a child from SpawnOptions, and Wait or WaitFor reaps
 * it. SpawnDetached leaves the reaping to a background reaper. Run gathers the program's mixed
 * output, its status, a time-out and a stop token into one RunResult. runScript and Script wrap a
 * fixed shell script so that extra arguments reach it as $1, $2 and so on. Most tests let the
 * child write into a TempDir file and read that file afterwards. Several tests depend on /proc, on
 * root rights and on programs at fixed paths.
 */
#include "base/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::proc {
namespace {

using testutil::ReadAll;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WaitUntil;

// Runs a fixed shell script (written here, never from outside input) with the given arguments and
// waits for it; returns the wait status.
int runScript(const std::string& script, std::vector<std::string> args, SpawnOptions opts = {}) {
  // The "sh" after the script becomes the shell's $0, so the caller's arguments start at $1 and
  // "$@" holds exactly them.
  opts.argv = {"/bin/sh", "-c", script, "sh"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  Result<pid_t> pid = Spawn(opts);
  EXPECT_TRUE(pid.has_value()) << pid.error().Message();
  // When no child started there is nothing to wait for; the EXPECT above has already recorded the
  // failure, and -1 tells the caller.
  if (!pid) return -1;
  Result<int> status = Wait(*pid);
  EXPECT_TRUE(status.has_value()) << status.error().Message();
  // This is the raw wait status, read with WIFEXITED/WEXITSTATUS or WIFSIGNALED/WTERMSIG by the
  // tests.
  return status.value_or(-1);
}

TEST(ProcessSpawn, ReturnsTheChildsExitStatus) {
  const int status = runScript("exit 3", {});
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

// Both messages take the form "fork/exec <path>: <reason>", and the error kind is checked along
// with the text.
TEST(ProcessSpawn, ExecFailuresAreErrorsInGoForm) {
  TempDir tmp;
  struct Case {
    std::string program;
    std::string want;
    ErrKind kind;
  };
  const Case cases[] = {
      {tmp.Join("missing"), "fork/exec " + tmp.Join("missing") + ": no such file or directory", ErrKind::NotFound},
      // A folder cannot be executed, even by root.
      {tmp.Path(), "fork/exec " + tmp.Path() + ": permission denied", ErrKind::Permission},
  };
  for (const Case& c : cases) {
    Result<pid_t> pid = Spawn({.argv = {c.program}});
    ASSERT_FALSE(pid.has_value()) << c.program;
    EXPECT_EQ(pid.error().Message(), c.want);
    EXPECT_EQ(pid.error().Kind(), c.kind);
  }
  // An empty argv names no program, so Spawn must fail.
  EXPECT_FALSE(Spawn({}).has_value()) << "no program";
}

TEST(ProcessSpawn, AWorkingFolderThatCannotBeEnteredIsAChdirError) {
  TempDir tmp;
  // The failed chdir is expected as Spawn's own error, not as an exit status of a child that
  // started.
  Result<pid_t> pid = Spawn({.argv = {"/bin/true"}, .workDir = tmp.Join("gone")});
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error().Message(), "chdir " + tmp.Join("gone") + ": no such file or directory");
}

TEST(ProcessSpawn, ArgumentsArePassedAsGivenAndTheWorkingFolderIsSet) {
  TempDir tmp;
  const std::string out = tmp.Join("out");
  SpawnOptions opts;
  opts.workDir = tmp.Path();
  // Each argument would be damaged by a quoting or expansion step: a space, an empty string, a $
  // and quote characters. The brackets make the empty one visible as [].
  runScript(R"(for a in "$@"; do printf '[%s]' "$a"; done > out; pwd >> out)", {"a b", "", "$HOME", "'\"*"}, opts);
  EXPECT_EQ(ReadAll(out), "[a b][][$HOME]['\"*]" + tmp.Path() + "\n");
}

TEST(ProcessSpawn, OnlyStandardDescriptorsReachTheChild) {
  TempDir tmp;
  // A descriptor without close-on-exec, as a careless library might leave one.
  const int leaked = ::dup(STDERR_FILENO);
  // dup's new descriptor has no close-on-exec, and being 3 or above it lies outside the standard
  // range, so if it is absent in the child then Spawn closed it.
  ASSERT_GE(leaked, 3);
  const std::string out = tmp.Join("fds");
  runScript(R"(ls /proc/self/fd > "$1")", {out});
  ::close(leaked);
  // 0, 1 (the redirection), 2, and the folder that ls reads.
  EXPECT_EQ(ReadAll(out), "0\n1\n2\n3\n");
}

TEST(ProcessSpawn, NullStdioConnectsTheStandardDescriptorsToDevNull) {
  TempDir tmp;
  const std::string out = tmp.Join("std");
  SpawnOptions opts;
  opts.nullStdio = true;
  // Read before the output file is opened: the shell's own descriptors stay as they were given.
  runScript(R"(a=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); printf '%s\n' "$a" > "$1")", {out}, opts);
  EXPECT_EQ(ReadAll(out), "/dev/null\n/dev/null\n/dev/null\n");
}

TEST(ProcessSpawn, SetEnvAddsAndReplacesVariables) {
  TempDir tmp;
  ScopedEnv kept("OV_PROC_KEPT", "kept");
  ScopedEnv replaced("OV_PROC_REPLACED", "old");
  SpawnOptions opts;
  // The value "x=y" shows that a value may itself contain '='. The grep count then shows that the
  // replaced variable appears once, not as a second entry beside the old value.
  opts.setEnv = {{"OV_PROC_REPLACED", "new"}, {"OV_PROC_ADDED", "x=y"}};
  const std::string out = tmp.Join("env");
  runScript(
      R"(printf '%s|%s|%s' "$OV_PROC_KEPT" "$OV_PROC_REPLACED" "$OV_PROC_ADDED" > "$1"; env | grep -c '^OV_PROC_REPLACED=' >> "$1")",
      {out}, opts);
  // The count follows "x=y" on the same line because the printf writes no newline.
  EXPECT_EQ(ReadAll(out), "kept|new|x=y1\n");
}

// Each standard descriptor can come from its own source, also one of our own 0-2 swapped around.
TEST(ProcessSpawn, StandardDescriptorsFromTheirOwnSources) {
  TempDir tmp;
  testutil::WriteAll(tmp.Join("in"), "from the input file");
  // The descriptors are opened close-on-exec, so they can reach the child only by being placed on
  // 0, 1 and 2.
  const int in = ::open(tmp.Join("in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(tmp.Join("out").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const int err = ::open(tmp.Join("err").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_TRUE(in >= 0 && out >= 0 && err >= 0);
  SpawnOptions opts;
  opts.stdinFd = in;
  opts.stdoutFd = out;
  opts.stderrFd = err;
  // cat copies standard input to standard output, and echo writes to standard error.
  runScript("cat; echo to-err >&2", {}, opts);
  EXPECT_EQ(ReadAll(tmp.Join("out")), "from the input file");
  EXPECT_EQ(ReadAll(tmp.Join("err")), "to-err\n");
  for (int fd : {in, out, err}) ::close(fd);
}

TEST(ProcessSpawn, OnlySetEnvGivesTheChildThatEnvironmentAlone) {
  TempDir tmp;
  ScopedEnv ours("OV_PROC_OURS", "ours");
  SpawnOptions opts;
  opts.onlySetEnv = true;
  opts.setEnv = {{"OV_PROC_ONLY", "1"}};
  const std::string out = tmp.Join("env");
  runScript(
      R"(printf '%s|%s|' "$OV_PROC_ONLY" "$OV_PROC_OURS" > "$1"; /usr/bin/env | /bin/grep -c '^OV_PROC_' >> "$1")",
      {out}, opts);
  // "1||1" means OV_PROC_ONLY is set, the parent's OV_PROC_OURS is empty, and exactly one OV_PROC_
  // variable exists.
  EXPECT_EQ(ReadAll(out), "1||1\n");
}

TEST(ProcessSpawn, RunsAsTheGivenUserWithItsGroups) {
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(::geteuid(), 0u) << "the tests run as root";
  TempDir tmp;
  // Mode 0777 lets the child, now running as nobody, create the id file in the root-owned folder.
  ASSERT_EQ(::chmod(tmp.Path().c_str(), 0777), 0);
  const std::string out = tmp.Join("id");
  SpawnOptions opts;
  opts.uid = nobody->pw_uid;
  runScript(R"(id -u > "$1"; id -g >> "$1"; id -G >> "$1")", {out}, opts);
  const std::string gid = std::to_string(nobody->pw_gid);
  // The supplementary groups shrink to the primary group alone, so none of root's groups carry
  // over.
  EXPECT_EQ(ReadAll(out), std::to_string(nobody->pw_uid) + "\n" + gid + "\n" + gid + "\n");

  // With an unknown uid and no gid given, Spawn is expected to fail.
  opts.uid = 4242424;  // no account: there is no group to take
  opts.argv = {"/bin/true"};
  EXPECT_FALSE(Spawn(opts).has_value());
  // With an explicit gid the unknown uid is accepted, and /bin/true exits with 0.
  opts.gid = 4242424;
  Result<pid_t> pid = Spawn(opts);
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  EXPECT_EQ(Wait(*pid).value_or(-1), 0);
}

TEST(ProcessSpawn, NewSessionMakesTheChildASessionLeader) {
  TempDir tmp;
  // In /proc/<pid>/stat the sixth field is the session id, after pid, comm, state, ppid and pgrp.
  const std::string script = R"(echo $$ > "$1"; cut -d' ' -f6 /proc/$$/stat >> "$1")";
  SpawnOptions opts;
  opts.newSession = true;
  runScript(script, {tmp.Join("new")}, opts);
  std::string lines = ReadAll(tmp.Join("new"));
  const std::size_t nl = lines.find('\n');
  ASSERT_NE(nl, std::string::npos) << lines;
  // The first line is the shell's pid and the second its session id; a session leader has both
  // equal.
  EXPECT_EQ(lines.substr(0, nl + 1), lines.substr(nl + 1)) << "session id == own pid";

  runScript(script, {tmp.Join("same")});
  lines = ReadAll(tmp.Join("same"));
  // Without newSession the child stays in the test process's session.
  EXPECT_EQ(lines.substr(lines.find('\n') + 1), std::to_string(::getsid(0)) + "\n");
}

TEST(ProcessSpawn, TheChildStartsWithDefaultSignalHandling) {
  TempDir tmp;
  struct sigaction ignore {
  }, old{};
  ignore.sa_handler = SIG_IGN;
  // Ignored dispositions and the blocked mask survive fork and exec, so the zero masks expected
  // below show that the child had them reset.
  ASSERT_EQ(::sigaction(SIGTERM, &ignore, &old), 0);
  sigset_t block, oldMask;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &oldMask), 0);
  const std::string out = tmp.Join("sig");
  // The program reads its own status (exec: no shell in between that may block signals while it forks).
  runScript(R"(exec grep -E '^(SigIgn|SigBlk)' /proc/self/status > "$1")", {out});
  ::sigaction(SIGTERM, &old, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  // grep prints in the file's own order, which puts SigBlk before SigIgn.
  EXPECT_EQ(ReadAll(out), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// In a child of the test (the raise is for the life of a process): the soft limit goes up to the hard
// one, and a program started afterwards gets the soft limit back that the process had before.
TEST(ProcessDescriptorLimit, RaisedForTheProcessAndGivenBackToItsChildren) {
  rlimit start{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &start), 0);
  // The hard limit must lie above 64, or the raise could not be told apart from the lowered soft
  // limit.
  ASSERT_GT(start.rlim_max, 64u);
  // EXPECT_EXIT runs the block in a child process, so the raise stays out of the test runner. The
  // exit codes 10, 11 and 12 mark which step failed: setrlimit, the raise, or the limit the
  // program saw.
  EXPECT_EXIT(
      {
        rlimit low = start;
        low.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &low) != 0) ::_exit(10);
        RaiseDescriptorLimit();
        rlimit now{};
        if (::getrlimit(RLIMIT_NOFILE, &now) != 0 || now.rlim_cur != start.rlim_max) ::_exit(11);
        Result<RunResult> r = proc::Run({.argv = {"/bin/sh", "-c", "ulimit -n"}});
        if (!r || r->output != "64\n") ::_exit(12);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ProcessWaitFor, ReportsARunningChildAndThenItsEnd) {
  // sleep 1000 outlasts the short wait below, so the child is sure to still be running.
  Result<pid_t> pid = Spawn({.argv = {"/bin/sleep", "1000"}});
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  EXPECT_TRUE(Alive(*pid));
  // The outer Result fails only on an error. An empty optional inside means the time ran out while
  // the child was still alive.
  Result<std::optional<int>> still = WaitFor(*pid, std::chrono::milliseconds(20));
  ASSERT_TRUE(still.has_value()) << still.error().Message();
  EXPECT_FALSE(still->has_value()) << "sleep 1000 still runs";

  ASSERT_EQ(::kill(*pid, SIGTERM), 0);
  Result<std::optional<int>> ended = WaitFor(*pid, std::chrono::minutes(1));
  ASSERT_TRUE(ended.has_value()) << ended.error().Message();
  ASSERT_TRUE(ended->has_value());
  EXPECT_TRUE(WIFSIGNALED(**ended));
  EXPECT_EQ(WTERMSIG(**ended), SIGTERM);
  EXPECT_FALSE(Alive(*pid)) << "reaped";
  // Once reaped, the pid is no longer a child of ours, so both waits are expected to fail.
  EXPECT_FALSE(WaitFor(*pid, std::chrono::milliseconds(1)).has_value()) << "no such child any more";
  EXPECT_FALSE(Wait(*pid).has_value());
}

TEST(ProcessSpawnDetached, TheEndedChildIsReapedInTheBackground) {
  Result<pid_t> pid = SpawnDetached({.argv = {"/bin/true"}});
  ASSERT_TRUE(pid.has_value()) << pid.error().Message();
  // The reaper collects the child in the background: wait for it (bounded, without a verdict on speed).
  EXPECT_TRUE(WaitUntil([&] { return !Alive(*pid); }));
}

using testutil::ProcessEnded;

// Builds the same shell call as runScript, as RunOptions for Run.
RunOptions Script(const std::string& script, std::vector<std::string> args = {}) {
  RunOptions opts;
  opts.argv = {"/bin/sh", "-c", script, "sh"};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  return opts;
}

TEST(ProcessRun, CollectsBothStreamsAndTheExitStatus) {
  TempDir tmp;
  // Both streams land in one output, in the order written.
  RunOptions opts = Script(R"(echo out; echo err >&2; echo "$RUN_TEST_VALUE"; pwd; exit 3)");
  opts.workDir = tmp.Path();
  opts.setEnv = {{"RUN_TEST_VALUE", "a b"}};
  Result<RunResult> r = proc::Run(opts);
  ASSERT_TRUE(r) << r.error().Message();
  // status is optional; it is set here because the program ran to its end.
  ASSERT_TRUE(r->status && WIFEXITED(*r->status));
  EXPECT_EQ(WEXITSTATUS(*r->status), 3);
  EXPECT_EQ(r->output, "out\nerr\na b\n" + tmp.Path() + "\n");
  EXPECT_FALSE(r->outputCut);
  EXPECT_FALSE(r->timedOut);
}

TEST(ProcessRun, KeepsOnlyTheEndOfALongOutput) {
  std::string all;
  // The string holds the same lines that seq prints, so its last 4096 bytes are the expected tail.
  for (int i = 1; i <= 1500000; ++i) all += std::to_string(i) + "\n";  // about 10 MB
  Result<RunResult> r = proc::Run({.argv = {"/usr/bin/seq", "1", "1500000"}});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->status && WIFEXITED(*r->status));
  EXPECT_EQ(WEXITSTATUS(*r->status), 0);
  EXPECT_TRUE(r->outputCut);
  // Only the last 4096 bytes are kept, and outputCut reports the loss.
  EXPECT_EQ(r->output, all.substr(all.size() - 4096));
}

TEST(ProcessRun, TheTimeOutKillsTheWholeGroup) {
  // The background sleep's pid is printed first, and the foreground sleep keeps the shell running
  // past the 200 ms time-out.
  RunOptions opts = Script("sleep 100 & echo $!; sleep 100");
  opts.timeout = std::chrono::milliseconds(200);
  Result<RunResult> r = proc::Run(opts);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->timedOut);
  ASSERT_TRUE(r->status && WIFSIGNALED(*r->status));
  EXPECT_EQ(WTERMSIG(*r->status), SIGKILL);
  ASSERT_FALSE(r->output.empty());
  // The group's kill takes effect asynchronously: the background sleep ends a moment after Run returns.
  const pid_t background = std::stoi(r->output);
  EXPECT_TRUE(WaitUntil([&] { return ProcessEnded(background); }, std::chrono::seconds(10)))
      << "the background sleep was killed with its group";
}

TEST(ProcessRun, TheStopTokenKillsTheProgram) {
  TempDir tmp;
  const std::string started = tmp.Join("started");
  std::stop_source stop;
  // The stopper waits for the marker file, so the stop comes while sleep runs; the jthread is
  // joined when the test ends.
  std::jthread stopper([&] {
    (void)WaitUntil([&] { return std::filesystem::exists(started); });  // stops in any case
    stop.request_stop();
  });
  // exec replaces the shell with sleep, after the output and the marker have been written.
  Result<RunResult> r = proc::Run(Script(R"(echo before; : > "$1"; exec sleep 100)", {started}), stop.get_token());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->timedOut);
  ASSERT_TRUE(r->status && WIFSIGNALED(*r->status));
  EXPECT_EQ(WTERMSIG(*r->status), SIGKILL);
  EXPECT_EQ(r->output, "before\n");

  // Already stopped: nothing starts.
  r = proc::Run(Script(R"(: > "$1")", {tmp.Join("never")}), stop.get_token());
  ASSERT_TRUE(r) << r.error().Message();
  // An empty status means no program was started.
  EXPECT_FALSE(r->status);
  EXPECT_FALSE(std::filesystem::exists(tmp.Join("never")));
}

TEST(ProcessRun, ADescendantOutsideTheGroupDoesNotHoldTheResultForEver) {
  if (!std::filesystem::exists("/usr/bin/setsid")) GTEST_SKIP() << "no setsid program";
  // The background program leaves the group (a session of its own) and keeps the output pipe open.
  Result<RunResult> r = proc::Run(Script("/usr/bin/setsid sleep 100 & echo $!"));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(r->status && WIFEXITED(*r->status));
  EXPECT_EQ(WEXITSTATUS(*r->status), 0);
  ASSERT_FALSE(r->output.empty());
  const pid_t escaped = std::stoi(r->output);
  // Run returned although the escaped sleep still holds the output pipe open, and it did not kill
  // that sleep.
  EXPECT_FALSE(ProcessEnded(escaped)) << "a program that ended normally leaves its descendants alone";
  ::kill(escaped, SIGKILL);
}

TEST(ProcessRun, AProgramThatCannotStartIsTheError) {
  TempDir tmp;
  Result<RunResult> r = proc::Run({.argv = {tmp.Join("missing")}});
  ASSERT_FALSE(r);
  // Run gives the same start error as Spawn, rather than a RunResult.
  EXPECT_EQ(r.error().Message(), "fork/exec " + tmp.Join("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace ov::proc
