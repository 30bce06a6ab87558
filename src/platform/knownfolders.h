// The system's well-known folders, in place of the known-folder lookups and the environment variables
// of the home platform: %ProgramData%, %LOCALAPPDATA%, %TEMP% and %ProgramFiles%.
//
// Each folder has its Windows-named variable. When that variable is set and not empty, its value is
// the folder, taken unchanged (a Windows-form value stays in Windows form; file operations map it
// through platform/drives.h). The name is matched without regard to case, as the home platform's
// environment is; when several spellings are set, the exact spelling of VariableName wins, else the
// first in the environment. Otherwise the folder is this build's default:
//   ProgramData   "C:\ProgramData": the home platform's own folder, kept in Windows form so that
//                 texts built from it look as they do there; the drive table places it on the host
//                 (C: is / unless drives.json says otherwise, so /ProgramData).
//   LocalAppData  $XDG_DATA_HOME when set and not empty, else $HOME/.local/share, else the home folder
//                 of the effective user (from the password database) joined with .local/share, else
//                 /tmp.
//   Temp          $TMPDIR when set and not empty, else /tmp.
//   ProgramFiles  /opt.
// Callers that behave differently when the variable is missing (the data directory falls back to the
// executable's folder) ask FromEnvironment; the others ask Path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ov::platform::knownfolders {

enum class Folder { kProgramData, kLocalAppData, kTemp, kProgramFiles };

// "ProgramData", "LOCALAPPDATA", "TEMP", "ProgramFiles".
std::string_view VariableName(Folder folder);

// The value of the folder's variable, when it is set and not empty.
std::optional<std::string> FromEnvironment(Folder folder);

// The folder this build uses when the variable is not set.
std::string Default(Folder folder);

// FromEnvironment, else Default.
std::string Path(Folder folder);

}  // namespace ov::platform::knownfolders
