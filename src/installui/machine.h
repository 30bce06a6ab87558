// The wizard's System on this machine: the log in two copies, the state folder shared with the
// installer, the agent's children, the elevation stand-in, the service stand-in, and the files of the
// hand-off.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "installui/system.h"

namespace ov::installui {

// The state folder: %ProgramData%\LangyueSetup.state, on the host.
std::string StateDir();
// Creates the state folder (0755, with parents) when missing and checks that it can be trusted: a
// folder, not a link, owned by root, writable by its owner only. Errors name what is wrong.
Result<std::string> EnsureStateDir(const std::string& dir);
// The same check without creating it.
Result<void> CheckStateDir(const std::string& dir);

// Where the wizard finds and puts things.
struct Places {
  std::string scriptDir;       // the folder of the running wizard
  std::string selfExe;         // the running wizard
  std::string agentSource;     // the agent beside it
  std::string installDir;      // the agent's data directory, on the host
  std::string installedAgent;  // installDir/vexoser.exe
  std::string stateDir;        // StateDir()
};
// The agent beside the wizard is vexoser.exe, or vexoser when only that exists.
Places DefaultPlaces(const std::string& selfExe);

// A program run to its end with both of its output streams drained at the same time.
struct Captured {
  std::optional<int> status;  // the waitpid() status; nullopt when it was killed at the time-out
  std::string out;            // standard output (at most outLimit bytes kept)
  std::size_t errBytes = 0;   // how much it wrote to standard error (read and dropped)
  bool timedOut = false;
};
// Runs argv (argv[0] a host path) in a session of its own, with standard input from /dev/null. The
// whole group is killed at the time-out or when the token asks.
Result<Captured> RunCaptured(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                             std::stop_token stop, std::size_t outLimit = 1 << 20);

// The file's digest compared with the expected one: "主程序校验失败：..." on a mismatch.
Result<void> CheckAgent(const std::string& path, const std::string& expectedSha);

// The install code for the elevated instance: written to a new 0600 file "elev-code-..." of the state
// folder (never through a link), whose path is handed over; read once and deleted by the elevated
// instance, which accepts only such a file of that folder (a trusted one), regular, of its own user or
// root, that nobody else may read.
Result<std::string> WriteHandedCode(const std::string& stateDir, const std::string& code);
Result<std::string> TakeHandedCode(const std::string& stateDir, const std::string& path);

// The installer named by selfdel.txt in a trusted state folder: a regular file (not a link) whose
// trimmed content is an absolute path of an existing regular file other than the wizard itself.
std::optional<std::string> InstallerToDelete(const std::string& stateDir, const std::string& selfExe);
// The command line (after "/c") of the hidden interpreter that waits about 7 s, deletes the
// installer and, only when that worked, the state folder.
std::string SelfDeleteCommand(const std::string& installer, const std::string& stateDir);

struct MachineOptions {
  Places places;
  std::string expectedAgentSha;  // the agent's SHA-256 from the build
  bool elevated = false;         // this instance was started elevated
  std::chrono::milliseconds checkTimeout{90'000};
  // Flags put before the code of enroll-check and enroll (e.g. --endpoint and --ca); empty normally.
  std::vector<std::string> agentFlags;
  // The command interpreter started for the deletion of the installer; argv before "/c".
  std::vector<std::string> interpreter;
  std::vector<std::pair<std::string, std::string>> interpreterEnv;
  // Echo of the log lines (standard error of the wizard); may be empty.
  bool echo = true;
};

// Appends one line "yyyy-MM-dd HH:mm:ss  message" with CR LF to the file, making its folder; failures
// are ignored.
void AppendLogLine(const std::string& path, std::string_view message);

std::unique_ptr<System> MachineSystem(MachineOptions options);

}  // namespace ov::installui
