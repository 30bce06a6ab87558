// What the agent knows of the remote-desktop program's files: the folder the program keeps them in.
#pragma once

#include <string>

namespace ov::viruri {

// The program folder: the environment's ProgramData folder (its name matched without regard to case,
// as Windows does), or "C:\ProgramData" when it is empty, joined with "lydesk".
std::string Dir();

}  // namespace ov::viruri
