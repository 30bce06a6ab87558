// What the wizard does to the machine, behind one interface: the log, the right to register services,
// the agent's enroll-check and enroll, the elevated relaunch with its hand-off marker, the clean-up of
// an older installation, the copy of the agent and the steps at closing. MachineSystem (machine.h) does
// it for real; tests give the wizard a fake.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "installui/installui.h"

namespace ov::installui {

// A running `enroll <code> --yes`, its standard output and error going to two files.
class Enrollment {
 public:
  virtual ~Enrollment() = default;
  virtual int Pid() const = 0;
  // The exit code once it has ended (-1 when none can be read); nullopt while it runs.
  virtual std::optional<int> Poll() = 0;
  // The whole content of the output files as far as they are written; an error while one is busy.
  virtual Result<std::string> ReadOut() = 0;
  virtual Result<std::string> ReadErr() = 0;
};

class System {
 public:
  virtual ~System() = default;
  // One line of the wizard's log (both copies and the console); never fails.
  virtual void Log(std::string_view message) = 0;
  // The log's path, shown after a failed installation.
  virtual std::string LogPath() const = 0;
  // Whether this process may register services (asked anew at every call).
  virtual bool CanRegisterServices() = 0;
  // Runs enroll-check for the code and decodes its answer; may take long (called off the window's
  // thread), ends early when the token asks.
  virtual Result<CheckAnswer> Check(const std::string& code, std::stop_token stop) = 0;
  // The marker that tells the installer an elevated instance now owns its folder.
  virtual void CreateHandoff() = 0;
  virtual void RemoveHandoff() = 0;
  // Starts the elevated instance with the verified code. Errors: the relaunch was refused.
  virtual Result<void> StartElevated(const std::string& code) = 0;
  // Step 1: the service stopped and deleted, an older program folder removed; failures ignored.
  virtual void CleanOldInstall() = 0;
  // Step 2: the agent checked and copied to its fixed place.
  virtual Result<void> CopyAgent() = 0;
  // Path of the installed agent.
  virtual std::string InstalledAgent() const = 0;
  // Starts the installed agent's enroll (its output files emptied first).
  virtual Result<std::unique_ptr<Enrollment>> StartEnroll(const std::string& code) = 0;
  // The steps after the window has closed.
  virtual void Closing(bool finished, bool relaunched) = 0;
};

}  // namespace ov::installui
