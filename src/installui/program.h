// The wizard's program from its switches to its exit code: the error trap, the loading of the UI
// libraries, the environment lines of the log, the checks before the window (the agent beside it, the
// system's version), the self-test, the window and the closing steps. The window system and the
// message box come in as hooks, so tests run the whole start-up with a headless window and a
// recording message sink.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "installui/system.h"
#include "installui/view.h"

namespace ov::installui {

// The switches: names without regard to case, "-code" with its
// value in the next argument or after a colon ("-code:590431"). Other arguments are ignored.
struct Switches {
  bool selftest = false;
  bool elevated = false;
  std::optional<std::string> code;  // "@<path>": the hand-off file of the elevated relaunch
};
Switches ParseSwitches(const std::vector<std::string>& args);

// The kernel version the system check compares.
struct OsVersion {
  int major = 0, minor = 0, build = 0;
};

struct Hooks {
  std::function<Result<void>()> loadUi;
  // Shows the wizard's window until it is finished; onShown runs once it is up.
  std::function<Result<void>(Wizard& wizard, const std::function<void()>& onShown)> runWindow;
  // Paints one frame of the wizard without showing it (the self-test).
  std::function<void(Wizard& wizard)> paintOnce;
  // The fatal box (title, text): a dialog on the display, or standard error.
  std::function<void(const std::string& title, const std::string& text)> messageBox;
  std::function<void(const std::string& text)> writeStdout;
  // The registry's version values (0 when missing), and the version the system reports otherwise.
  std::function<OsVersion()> registryVersion;
  std::function<OsVersion()> reportedVersion;
};

struct Build {
  std::string tag = "0.0-dev";
  int minOsMajor = 10;
};

struct Facts {
  std::string scriptPath;  // the running wizard
  std::string agentPath;   // the agent beside it
  bool agentExists = false;
  std::string userName;
  bool tokenElevated = false;
};

// Runs the wizard; the exit code (0 after the window closed or in self-test, 1 after a fatal box or
// an uncaught error).
int RunProgram(const Switches& sw, const Build& build, const Facts& facts, System& sys, Clock& clock, Hooks& hooks);

// The title of the window and of its message boxes.
std::string WindowTitle(const Build& build);

}  // namespace ov::installui
