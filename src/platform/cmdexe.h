// The command interpreter, in place of %windir%\system32\cmd.exe running a batch file ("cmd /c P"):
// where the modules find it.
//
// Stand-in: the program "ov-cmd" (apps/ov-cmd), built beside the agent, interprets the batch files the
// agent starts (the module batch, batch/batch.h). Safe from any thread; reads the environment.
#pragma once

#include <string>

namespace ov::platform::cmdexe {

// The command interpreter to start for a batch file, in place of COMSPEC or
// %windir%\system32\cmd.exe: the environment variable COMSPEC when it is set and not empty (a
// Windows-form value mapped through platform/drives.h), else the
// program "ov-cmd" in the folder of the running executable (platform/process.h SelfExe), else, when
// that folder cannot be found, the bare name "ov-cmd".
std::string InterpreterPath();

}  // namespace ov::platform::cmdexe
