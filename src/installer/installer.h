// The installer launcher's work: it writes the agent and the wizard into a fresh extraction folder,
// leaves the hand-off files for the wizard and for the agent's clean-up, runs the wizard, waits for it
// and for an elevated copy of it, and removes the extraction folder.
//
// The files:
//   <LocalAppData>/LangyueSetup (or LangyueSetup-<pid>)   the extraction folder (0755), locked (flock
//                                                          on the folder) while its installer runs
//     vexoser.exe (0755), install-ui (0755)                the agent and the wizard, byte for byte
//     .installer-staging (0644)                            "1": a temporary extraction
//   <ProgramData>/LangyueSetup.state                       the state folder (0755)
//     selfdel.txt (0644)                                   the installer's own path, no line break
//     elev-handoff                                         the wizard's marker: an elevated copy still
//                                                          uses the extraction folder
//     launcher.err.log (0644)                              a wizard that exited non-zero
//   <Temp>/vexoser-installer-selftest.txt (0644)           the self-test's result
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "paths/paths.h"

namespace ov::installer {

inline constexpr std::string_view kExtractionBase = "LangyueSetup";
inline constexpr std::string_view kAgentFile = "vexoser.exe";
inline constexpr std::string_view kWizardFile = "install-ui";
inline constexpr std::string_view kErrLogFile = "launcher.err.log";
inline constexpr std::string_view kSelfTestFile = "vexoser-installer-selftest.txt";
inline constexpr std::string_view kMessageTitle = "朗月网吧服务器安装";

// ---- The extraction folder ----------------------------------------------------------------------

// A folder this process created and holds locked: a second installer's clean-up leaves it alone.
struct ExtractionDir {
  std::string path;  // host path
  files::Fd lock;    // the folder itself, opened and flock'ed (exclusive)
};

// Clears the folders of earlier runs and creates the extraction folder: base and every base-* entry
// are removed (a link or file as itself, a folder with everything in it, never through a link),
// except folders another running installer holds locked and folders another user owns. When base
// still exists afterwards, the folder is base-<pid>, else base. It is created afresh (never an
// existing one) with mode 0755, its parents with 0755, and must then be a folder of ours that no group
// or other user may write. Errors are the system's ("mkdir <path>: file exists").
Result<ExtractionDir> PrepareExtractionDir(const std::string& base, pid_t pid);

// Writes a new file into the folder (never through a link, never over an existing entry) with mode.
Result<void> WritePayload(const ExtractionDir& dir, std::string_view name, std::string_view bytes, mode_t mode);

// ---- The state folder ---------------------------------------------------------------------------

// Opens the state folder, creating it (0755, parents 0755) when missing. It is used only when it is a
// folder, not a link, owned by root or by this process's user, and writable by no group or other user.
Result<files::Fd> OpenStateDir(const std::string& path);
// Replaces a file of the open state folder (a temporary beside it, renamed over it) with mode 0644;
// shown names it in errors.
Result<void> WriteStateFile(int dirFd, std::string_view name, std::string_view data, std::string_view shown);

// ---- The wizard ---------------------------------------------------------------------------------

// The first head and the last tail bytes of a stream, and how much of it there was.
class HeadTail {
 public:
  HeadTail(std::size_t head, std::size_t tail) : headCap_(head), tailCap_(tail) {}
  void Append(std::string_view data);
  std::size_t Total() const { return total_; }
  // All of it when it fit; else the head, a line that tells how many bytes were left out, the tail.
  std::string Text() const;

 private:
  std::size_t headCap_, tailCap_;
  std::size_t total_ = 0;
  std::string head_;
  std::string tail_;  // the newest bytes, at most about twice tailCap_ between trims
};

inline constexpr std::size_t kErrKeepHalf = 32 * 1024;
inline constexpr std::size_t kOutKeep = 1024 * 1024;

struct WizardRun {
  std::optional<Error> startError;  // set when the program could not be started
  int wstatus = 0;                  // waitpid() status once it ended
  std::string out;                  // its standard output (the first kOutKeep bytes)
  HeadTail err{kErrKeepHalf, kErrKeepHalf};
  bool Started() const { return !startError; }
  bool Succeeded() const;  // started and exited with status 0
};

// Runs the program (standard input from /dev/null) with both standard output and standard error read
// at once until it ends; the output that is still in the pipes then is taken, but a descendant that
// keeps them open is not waited for.
WizardRun RunWizard(const std::vector<std::string>& argv);

// The program name that launcher.err.log begins with, as the wizard's tools know it.
inline constexpr std::string_view kErrLogProgram = "install-ui.ps1 ";

// launcher.err.log: "install-ui.ps1 ", the exit status ("exit status 1", "signal: killed"), CR LF, and the
// standard error's Text().
std::string ErrLogText(const WizardRun& run);

// ---- The whole run ------------------------------------------------------------------------------

struct Options {
  std::vector<std::string> args;                // the command-line arguments after the program's name
  std::string localAppData, programData, temp;  // host paths of the known folders
  std::optional<std::string> selfExe;           // the installer's own path; nullopt: unknown
  pid_t pid = 0;
  std::string_view agent, wizard;                          // the embedded programs
  Clock* clock = &Clock::Real();                           // paces the waits for elev-handoff and the deletion tries
  std::function<void(std::string_view text)> showMessage;  // the fatal message box
  std::function<WizardRun(const std::vector<std::string>&)> runWizard = RunWizard;
  std::function<Result<void>(const std::string&)> removeTree = [](const std::string& p) { return files::RemoveAll(p); };
};

// The known folders from the environment (platform/knownfolders.h, mapped to host paths), the own
// executable, the pid, the real clock and the message box on standard error.
Options DefaultOptions(std::vector<std::string> args, std::string_view agent, std::string_view wizard);

// The launcher from start to end. While it runs it holds a shared flock on its own executable (the
// agent's clean-up deletes no installer that is still running). Returns the exit code (0; 1 when extraction or the
// wizard's start failed; in the self-test 0 only when it passed).
int Run(const Options& opts);

}  // namespace ov::installer
