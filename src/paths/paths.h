// Where the agent keeps its state: the data directory and its fixed file names.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ov::paths {

// The data directory, worked out anew from the environment at every call:
// $OV_AGENT_DATA_DIR unchanged when not empty; else %ProgramData% joined with "Langyue" when that
// variable is set (platform/knownfolders.h: its name in any case); else the executable's folder joined
// with "ov-agent-data"; else the relative "Langyue". A Windows-form folder gives a Windows-form
// directory: file operations map it (platform/drives.h).
std::string DataDir();
// Creates the data directory and its "updates" sub-folder (0750, with parents) and returns it.
Result<std::string> EnsureDataDir();

std::string IdentityFile();  // <data dir>/identity.json
std::string KeyFile();       // <data dir>/identity.key.enc
std::string LogFile();       // <data dir>/vexoser.log

// The installer's hand-off, written by the launcher and read by the wizard and the agent's clean-up:
// the state folder under %ProgramData%, the files in it, and the extraction folder's staging marker.
inline constexpr std::string_view kInstallerStateFolder = "LangyueSetup.state";
inline constexpr std::string_view kSelfDelFile = "selfdel.txt";     // the installer's own path
inline constexpr std::string_view kHandoffMarker = "elev-handoff";  // an elevated wizard still runs
inline constexpr std::string_view kStagingMarker = ".installer-staging";

}  // namespace ov::paths
