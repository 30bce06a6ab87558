// The batch interpreter, in place of %windir%\system32\cmd.exe running a batch file ("cmd /c P").
//
// The program "ov-cmd" (apps/ov-cmd), built beside the agent, is this interpreter: it runs the batch
// files the agent writes (the self-upgrade script) and the .bat/.cmd files of distributed archives; the
// install wizard (apps/install-ui) carries it too, as its hidden interpreter. The modules that start it
// find it through platform/cmdexe.h (InterpreterPath). It interprets a subset of the batch language,
// enough for those scripts, and never hands any text to a shell.
//
// Threads: every entry point runs on the calling thread with state of its own; the Facilities and the
// Console's strings must outlive the call. RealFacilities holds no state and serves any thread.
//
// The subset (keywords without regard to case; lines end with CR LF or LF; the script is read whole
// before it runs, so a script may delete itself):
//   - "@" before a command; "echo off" / "echo on" (the setting is kept, commands are not echoed);
//     "echo text", "echo." (an empty line), "echo" alone ("ECHO is off.");
//   - %NAME% from the variables (names without regard to case; an undefined one is empty in a batch
//     file and left as written on a command line), %% for one %, %0 .. %9 and %* (the batch
//     parameters, quotes kept), %~0 .. %~9 without quotes, and the modifiers f d p n x (%~f0 is the
//     script's full path, %~dp0 its folder with the separator); %date%, %time%, %errorlevel%, %cd% and
//     %random% when no variable of that name is set (%date% is "Thu 01/01/2026", %time% " 9:05:07.12",
//     local time); no delayed expansion (!NAME!) and no substring forms (%NAME:~0,2%);
//   - "^" escapes the next character outside double quotes; a command line splits at "&", "&&", "||"
//     and "|" outside quotes; the redirections ">", ">>", "<", with a handle digit before them ("2>"),
//     "2>&1" / "1>&2", and the device "nul";
//   - set "NAME=value", set NAME=value, set NAME= (removes it), set (lists), set /a with one or more
//     comma-separated assignments (=, +=, -=, *=, /=, %=) of integer expressions (+ - * / %, unary
//     - + ! ~, parentheses, decimal, 0x hex and 0 octal constants, variable names; 32-bit arithmetic;
//     errors set errorlevel 1);
//   - ":label" lines, goto label / goto :label (searched forward from the next line, then from the
//     top) and goto :eof; "rem" and "::" lines;
//   - if [/i] [not] exist "path" | errorlevel N (true when errorlevel >= N) | defined NAME |
//     a==b | a lss|leq|equ|neq|gtr|geq b (as integers when both sides are, else as texts), followed by
//     the command, which runs to the end of the line (no parenthesised blocks, no else);
//   - exit /b [N] (ends the script), exit [N] (ends the interpreter), cd [/d] path, setlocal /
//     endlocal (variables only), shift;
//   - the system's programs the scripts call, by name (with or without ".exe"):
//     net start|stop <service> (through the service manager's stand-in, platform/services.h; stop
//     waits until the service has stopped, at most 30 s; errorlevel 2 on errors, as the real one),
//     sc query <service> (the status block; errorlevel the Windows error code when it fails, 1060
//     for a service that is not installed), tasklist [/nh] [/fi "imagename eq X" | "pid eq N"] (the
//     processes from /proc: the base name of the executable, or the kernel's short name (comm) for a
//     script run through its interpreter, matched without regard to case, a trailing "*" as a
//     wildcard; every process shows as session "Services" 0), find [/i] [/v] [/c] "text" [files]
//     (errorlevel 0 when a line was printed, else 1), ping [-n N] <loopback host> (waits N-1
//     seconds, scaled by $OV_PLATFORM_TIME_SCALE like the service manager's delays; errorlevel 0;
//     no packet is sent, and any other host fails with errorlevel 1), move [/y] source target
//     (rename, replacing the target; into the target when it is a folder; across file systems a
//     copy and a removal; never prompts), del [/q] [/f] path... (files; a folder deletes the files
//     in it with /q and nothing without; a missing file prints "Could Not Find <path>"; errorlevel
//     unchanged, as the real del leaves it);
//   - any other first word that names an existing file is started as a program: a ".bat" or ".cmd"
//     file replaces the running script (as cmd does without "call"); any other file is executed with
//     the rest of the line read into its argument vector by the C runtime's rules
//     (platform/cmdline.h), in the current folder, with the variables as its environment, with only
//     descriptors 0, 1 and 2; its exit code becomes errorlevel (128 + the signal when it was killed);
//   - any other command: "'<word>' is not recognized as an internal or external command," on
//     standard error and errorlevel 9009.
// Paths: Windows-form paths ("X:\...") are mapped with platform/drives.h; "\" counts as a separator in
// every path; relative paths are taken from the interpreter's current folder. The commands write their
// own messages in English with CR LF line ends; the texts of system errors are those of the service
// manager's stand-in. Errorlevel values above 255 reach a waiting parent as their low eight bits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/services.h"

namespace ov::batch {

// The entry of ov-cmd: [/d] [/q] /c <script> [args...] ("/C" too). A first argument naming a .bat or
// .cmd file runs it as a batch file with the other arguments as its parameters; otherwise the
// arguments, joined by blanks (quoted where they hold a blank), are run as one command line. Output
// goes to standard output and standard error, input comes from standard input. Returns the
// errorlevel at the end (or the code of exit).
int Main(const std::vector<std::string>& args);

// ---- What the interpreter uses of the system -------------------------------------------------------

// A service's state as sc query and net show it.
struct ServiceInfo {
  platform::services::State state = platform::services::State::Stopped;
  bool acceptStop = false;
  bool acceptShutdown = false;
  std::uint32_t exitCode = 0;
  std::string displayName;  // empty: the service name
};

// One process of the process list.
struct ProcessInfo {
  pid_t pid = 0;
  std::string exeName;  // base name of the executable; empty when unknown
  std::string comm;     // the kernel's short name (at most 15 bytes)
  std::int64_t memoryKB = 0;
};

// The external facilities of the commands, so that tests run the scripts against fakes.
class Facilities {
 public:
  virtual ~Facilities() = default;
  // StartService. Errors carry the Windows error code (Error::SysCode()) and the system's text.
  virtual Result<void> StartService(std::string_view name) = 0;
  // ControlService with the stop control: asks and returns, the stop itself follows.
  virtual Result<void> StopService(std::string_view name) = 0;
  // QueryServiceStatus; platform::services::kErrServiceDoesNotExist when the service is not installed.
  virtual Result<ServiceInfo> QueryService(std::string_view name) = 0;
  virtual std::vector<ProcessInfo> Processes() = 0;
  virtual void Sleep(std::chrono::milliseconds d) = 0;
  virtual std::chrono::system_clock::time_point Now() = 0;
};

// The running system's facilities: the service manager's stand-in (connecting first, as net does, for
// start and stop), /proc, the real clock.
Facilities& RealFacilities();

// Where the interpreter's own streams go and come from.
struct Console {
  // Standard output and error: appended to the string when it is set, else written to the descriptor.
  std::string* out = nullptr;
  std::string* err = nullptr;
  int outFd = 1;
  int errFd = 2;
  // Standard input: the descriptor when it is not negative, else the text.
  int inFd = -1;
  std::string input;
};

struct Options {
  Console console;
  // The variables at the start (and the environment of started programs).
  std::vector<std::pair<std::string, std::string>> env;
  // The current folder at the start; empty: the process's own.
  std::string workDir;
  // Scale of ping's waits.
  double timeScale = 1;
};

// Runs script text as the batch file scriptPath (which gives %0 and %~f0) with its parameters (each
// one as cmd would pass it, quotes kept). Returns the errorlevel at the end or the code of exit.
int RunBatchText(Facilities& facilities, const Options& options, std::string_view text, std::string_view scriptPath,
                 const std::vector<std::string>& params);
// Reads the batch file whole, then runs it; a file that cannot be read gives "The batch file cannot be
// found." and 1.
int RunBatchFile(Facilities& facilities, const Options& options, std::string_view scriptPath,
                 const std::vector<std::string>& params);
// Runs one command line, as "cmd /c line" does.
int RunCommandLine(Facilities& facilities, const Options& options, std::string_view line);

}  // namespace ov::batch
