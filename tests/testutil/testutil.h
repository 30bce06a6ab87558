// Helpers shared by the unit tests: a private temporary folder, scoped environment variables and
// small looks at files.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ov::testutil {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& Path() const { return path_; }
  std::string Join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Sets (or, with nullopt, unsets) an environment variable and restores it at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The folders of a test machine for the length of a test: %ProgramData%, the platform layer's folder
// and the agent's data directory at the given places, and the other known-folder variables unset, so
// that nothing of the machine running the tests is used.
class MachineFolders {
 public:
  MachineFolders(const std::string& programData, const std::string& platformDir, const std::string& dataDir)
      : programData_("ProgramData", programData),
        programDataUpper_("PROGRAMDATA", std::nullopt),
        platformDir_("OV_PLATFORM_DIR", platformDir),
        dataDir_("OV_AGENT_DATA_DIR", dataDir),
        appData_("APPDATA", std::nullopt),
        localAppData_("LOCALAPPDATA", std::nullopt) {}

 private:
  ScopedEnv programData_, programDataUpper_, platformDir_, dataDir_, appData_, localAppData_;
};

// The machine's local zone for the length of a test, given as a POSIX TZ rule (no zone files
// needed); the C library reads TZ again at construction and at the end.
class LocalZone {
 public:
  explicit LocalZone(const char* rule);
  ~LocalZone();
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  std::optional<ScopedEnv> env_;
};

// Reads and writes whole files (test set-up only).
std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, const std::string& data);

// The permission bits (07777) of the entry itself (a link is not followed); a failed lstat is a test
// failure.
mode_t ModeOf(const std::string& path);
// The names in a folder, "." and ".." left out, in the order the folder lists them; empty when it
// cannot be read.
std::vector<std::string> Names(const std::string& dir);

// The source tree (for fixtures under tests/fixtures).
std::string SourceDir();

}  // namespace ov::testutil
