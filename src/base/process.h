// Starting child processes: argument vectors (never a shell), only descriptors 0, 1 and 2 inherited,
// optional identity change, new session, extra environment. Waiting for them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ov::proc {

struct SpawnOptions {
  std::vector<std::string> argv;                            // argv[0] is the program's path; no PATH search
  std::vector<std::pair<std::string, std::string>> setEnv;  // added to (or replacing in) our environment
  bool onlySetEnv = false;  // the environment is setEnv alone, not ours with setEnv added
  // Run as this user, with the user's supplementary groups (getgrouplist) and gid, which defaults to
  // the account's group; a uid without an account needs a gid (its only group), else Spawn fails.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  bool newSession = false;  // setsid(): detached from our session and process group
  bool nullStdio = false;   // 0, 1, 2 from/to /dev/null instead of ours
  int outputFd = -1;        // when set: standard output and error go here (after nullStdio)
  // When set: the child's standard input, output or error (after nullStdio and outputFd).
  int stdinFd = -1, stdoutFd = -1, stderrFd = -1;
  std::string workDir;  // empty: ours
};

// Starts the program and returns its pid. argv[0] and the working folder are host paths (a caller
// with a Windows-form path maps it through platform/drives.h first). A failure of the
// exec itself (missing program, no right) is reported as the error, not as a child that exits 127:
// "fork/exec <path>: no such file or directory"; a working folder that cannot be entered gives
// "chdir <dir>: ...". The child starts with the default signal dispositions and an empty signal mask.
Result<pid_t> Spawn(const SpawnOptions& opts);

// Raises the process's soft limit on open descriptors to its hard limit (a server holding many
// connections needs more than the usual 1,024). Programs started afterwards get back the soft limit
// the process had before the first raise: some size tables by it, or use select().
void RaiseDescriptorLimit();

// A write to a socket or a pipe whose reader has gone fails with EPIPE instead of ending the process
// by SIGPIPE: a client PC that resets mid-download, a program whose output pipe closed. sendfile,
// unlike send, cannot be asked for MSG_NOSIGNAL, so only the process-wide disposition keeps the signal
// away. Every program of the project calls it first thing in main; the programs it starts still get
// the default disposition (Spawn resets every signal in the child).
void IgnoreBrokenPipe();

// Spawn for a process nobody waits for: a background thread reaps it when it ends, so it never lingers
// as a zombie. The caller must not Wait for it.
Result<pid_t> SpawnDetached(const SpawnOptions& opts);

// Waits for the child; returns the waitpid() status (see gotext::ExitStatusText).
Result<int> Wait(pid_t pid);
// Waits at most d; nullopt when the child still runs.
Result<std::optional<int>> WaitFor(pid_t pid, std::chrono::milliseconds d);

// True when a process with this pid exists (kill(pid, 0)).
bool Alive(pid_t pid);

// A program run to its end with its output captured (standard output and standard error together).
struct RunOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path; no PATH search
  std::string workDir;            // empty: ours
  std::vector<std::pair<std::string, std::string>> setEnv;
  // Killed (its whole process group) when it runs longer; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Only the last this many bytes of the output are kept.
  std::size_t keepOutput = 4096;
};

struct RunResult {
  std::optional<int> status;  // waitpid() status; nullopt when the program did not start
  std::string output;         // the last keepOutput bytes of the combined output
  bool outputCut = false;     // more output than keepOutput was produced
  bool timedOut = false;      // killed at the time-out
};

// Starts the program in a process group of its own (standard input from /dev/null, standard output
// and error into one pipe), collects its output while it runs and waits for it. At the time-out, or
// when the stop token is set, the whole group is killed (SIGKILL) and the output read so far is kept.
// Once the program has ended (or been killed) its output is read until the pipe closes, but for at most
// about a second: a descendant that left the group may hold the pipe open. A stop token set before the
// start starts nothing (status stays empty).
// A start failure is the error (as Spawn words it); every other outcome is in the result.
Result<RunResult> Run(const RunOptions& opts, std::stop_token stop = {});

}  // namespace ov::proc
