// Starting child processes: argument vectors (never a shell), only descriptors 0, 1 and 2 inherited,
// optional identity change, new session, extra environment. Waiting for them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ov::proc {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] is the program's path; no PATH search
  std::vector<std::pair<std::string, std::string>> setEnv;  // added to (or replacing in) our environment
  // Run as this user, with the user's supplementary groups (getgrouplist) and gid, which defaults to
  // the account's group; a uid without an account needs a gid (its only group), else Spawn fails.
  std::optional<uid_t> uid;
  std::optional<gid_t> gid;
  bool newSession = false;        // setsid(): detached from our session and process group
  bool nullStdio = false;         // 0, 1, 2 from/to /dev/null instead of ours
  std::string workDir;            // empty: ours
};

// Starts the program and returns its pid. argv[0] is mapped with files::HostPath. A failure of the
// exec itself (missing program, no right) is reported as the error, not as a child that exits 127:
// "fork/exec <path>: no such file or directory"; a working folder that cannot be entered gives
// "chdir <dir>: ...". The child starts with the default signal dispositions and an empty signal mask.
Result<pid_t> Spawn(const SpawnOptions& opts);

// Spawn for a process nobody waits for: a background thread reaps it when it ends, so it never lingers
// as a zombie. The caller must not Wait for it.
Result<pid_t> SpawnDetached(const SpawnOptions& opts);

// Waits for the child; returns the waitpid() status (see gotext::ExitStatusText).
Result<int> Wait(pid_t pid);
// Waits at most d; nullopt when the child still runs.
Result<std::optional<int>> WaitFor(pid_t pid, std::chrono::milliseconds d);

// True when a process with this pid exists (kill(pid, 0)).
bool Alive(pid_t pid);

}  // namespace ov::proc
