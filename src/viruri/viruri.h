// What the agent knows of the remote-desktop program's files: the folder the program keeps them in.
#pragma once

#include <string>

namespace ov::viruri {

// The program folder: the ProgramData folder (platform/knownfolders.h: %ProgramData% in any case of
// its name, else "C:\ProgramData") joined with "lydesk". File operations map it (platform/drives.h).
std::string Dir();

}  // namespace ov::viruri
