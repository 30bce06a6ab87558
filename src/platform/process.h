// Facts about the running process and the machine's processes. The system's folders are in
// platform/knownfolders.h.
//
// Linux stand-in for the process snapshot: /proc. A process's name is the base name of its executable
// (/proc/<pid>/exe), or its command name (/proc/<pid>/comm) when the executable cannot be read (kernel
// threads, processes of other users without the right to look). Executable paths are given in Windows
// form through the drive table (platform/drives.h), so that "/usr/bin/x" reads "C:\usr\bin\x".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace ov::platform::process {

// Absolute path of the running executable (/proc/self/exe).
Result<std::string> SelfExe();

// One entry of the process snapshot.
struct Entry {
  std::uint32_t pid = 0;
  std::string name;  // the executable's file name, as the system gives it; may be empty
};

// Every process of the machine, in the order of the system's list (ascending ids here). A process
// that ends while the list is read is left out. Fails only when the list itself cannot be read.
Result<std::vector<Entry>> Snapshot();

// The full path of the process's executable in Windows form. Fails when the process is gone or its
// executable cannot be read.
Result<std::string> ExePath(std::uint32_t pid);

// Test seam: the folder read in place of /proc by the process list and the TCP table (empty restores
// it).
void SetProcDirForTesting(std::string dir);

}  // namespace ov::platform::process
