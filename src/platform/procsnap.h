// A snapshot of the running processes and their termination, in place of the tool-help snapshot,
// OpenProcess and TerminateProcess.
//
// Linux stand-in: /proc (the executable link, comm and the argument vector of each process). One host
// may carry several stand-in machines (tests, the demo), each with its own $OV_PLATFORM_DIR: the
// snapshot holds the processes of this machine, those whose environment names the same platform folder
// as ours (or, like ours, none). A
// process is ended through a process descriptor (pidfd_open, then pidfd_send_signal), and only after
// the descriptor's process was checked to still be the one of the snapshot, so a reused pid is never
// hit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"

namespace ov::platform::procsnap {

struct Entry {
  pid_t pid = 0;
  std::string exe;                // the executable's path (" (deleted)" removed); empty when it cannot be read
  std::string comm;               // the kernel's short name
  std::vector<std::string> args;  // the argument vector, args[0] the program as started
};

// Every process of this machine that can be looked at; an error only when /proc cannot be listed.
Result<std::vector<Entry>> Snapshot();

// Ends the process of the entry with SIGKILL and waits up to `wait` for it to be gone; success means
// that this call ended it. Fails with "进程已结束" (kind NotFound) when the process had already ended
// (gone, or a zombie not yet collected), when the pid now belongs to another program (its executable
// or arguments differ), and with the system's error otherwise.
Result<void> Terminate(const Entry& entry, std::chrono::milliseconds wait);

}  // namespace ov::platform::procsnap
