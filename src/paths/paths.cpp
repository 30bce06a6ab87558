/*
 * Works out the agent's data directory from the environment with fixed fallbacks, creates it on
 * demand, and builds the fixed file paths under it. Each path function calls DataDir anew.
 */
#include "paths/paths.h"

#include <cstdlib>

#include "base/files.h"
#include "platform/drives.h"
#include "platform/knownfolders.h"
#include "platform/process.h"

namespace ov::paths {

namespace {

// Owner full access, group read and traverse, others nothing.
constexpr mode_t kDirMode = 0750;

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

}  // namespace

std::string DataDir() {
  // An empty variable counts as unset.
  if (std::string dir = envOrEmpty("OV_AGENT_DATA_DIR"); !dir.empty()) return dir;
  if (std::optional<std::string> programData =
          platform::knownfolders::FromEnvironment(platform::knownfolders::Folder::kProgramData)) {
    return files::Join(*programData, "Langyue");
  }
  if (Result<std::string> exe = platform::process::SelfExe(); exe && !exe->empty()) {
    return files::Join(files::Dir(*exe), "ov-agent-data");
  }
  return "Langyue";
}

Result<std::string> EnsureDataDir() {
  std::string dir = DataDir();
  // Folders are created at the host-mapped path, but the directory is returned in the form DataDir
  // gave.
  const std::string host = platform::drives::HostPath(dir);
  if (Result<void> r = files::MkdirAll(host, kDirMode); !r) return Fail(r.error());
  if (Result<void> r = files::MkdirAll(files::Join(host, "updates"), kDirMode); !r) return Fail(r.error());
  return dir;
}

std::string IdentityFile() { return files::Join(DataDir(), "identity.json"); }
std::string KeyFile() { return files::Join(DataDir(), "identity.key.enc"); }
std::string LogFile() { return files::Join(DataDir(), "vexoser.log"); }

}  // namespace ov::paths
