// The remote-desktop program's files as the agent reads them (status.json with the password files,
// installed.json, the fixed-ID file, the rendezvous list) and the system tools' output of the reset
// (the instance listing, netstat, taskkill). Parts: status, deployment record, password, fixed ID,
// rendezvous file, tool output.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "fuzz.h"
#include "remotepkg/remotepkg.h"
#include "viruri/viruri.h"

namespace {

// Runs once per process, before any reader: ProgramData and APPDATA are pointed into the sandbox,
// and PROGRAMDATA and LOCALAPPDATA are unset. The returned folder is the program folder, one level
// under ProgramData, with its config sub-folder already made.
const std::string& programDir() {
  static const std::string dir = [] {
    const std::string pd = ov::fuzz::Sandbox() + "/programdata";
    ::setenv("ProgramData", pd.c_str(), 1);
    ::unsetenv("PROGRAMDATA");
    ::setenv("APPDATA", (ov::fuzz::Sandbox() + "/appdata").c_str(), 1);
    ::unsetenv("LOCALAPPDATA");
    // Every later write goes under this folder, so a failed MkdirAll is reported through Check
    // rather than left to show up as odd read results.
    ov::fuzz::Check(ov::files::MkdirAll(pd + "/lydesk/config", 0755).has_value(), "the program folder");
    return pd + "/lydesk";
  }();
  return dir;
}

void Files(const std::vector<std::string_view>& parts) {
  const std::string& dir = programDir();
  ov::fuzz::WriteFile(dir + "/status.json", parts[0]);
  ov::fuzz::WriteFile(dir + "/installed.json", parts[1]);
  ov::fuzz::WriteFile(dir + "/config/vexo-pwd.txt", parts[2]);
  ov::fuzz::WriteFile(dir + "/vexo-fixed-id.txt", parts[3]);
  ov::fuzz::WriteFile(dir + "/config/vexo-rendezvous.cfg", parts[4]);

  // Only a status that was read without error and is present is checked. An error, or an empty
  // optional, is an accepted outcome for any input.
  if (ov::Result<std::optional<ov::viruri::Status>> s = ov::viruri::Read(); s && *s) {
    ov::fuzz::Check(!(*s)->id.empty(), "a status has an id");
    (void)(*s)->ToJSON();
  }
  if (ov::Result<std::optional<ov::viruri::DeployInfo>> d = ov::viruri::ReadDeploy(); d && *d) {
    ov::fuzz::Check(!(*d)->version.empty(), "a deployment record has a version");
  }
  // The healer gets the same fixed-ID path that was just written, so it acts on this input's
  // fourth part.
  ov::viruri::FixedIDHealer healer(ov::Clock::Real(), dir + "/vexo-fixed-id.txt");
  healer.Heal();
  if (ov::Result<std::vector<std::string>> list = ov::viruri::ReadRendezvousCfg(); list) {
    // Normalising a list that was read back must leave it unchanged. Anything else means the
    // stored form and the normalised form disagree.
    ov::fuzz::Check(ov::viruri::NormalizeRendezvousServers(*list) == *list, "a stored list is normalised");
  }
}

void Tools(std::string_view output) {
  // Each pid that the instance listing yields is fed back into the netstat check over the same
  // text. Pid 4 is checked as well, whether or not the listing parses.
  if (ov::Result<std::vector<std::uint32_t>> pids = ov::remotepkg::ParseInstanceList(output); pids) {
    for (std::uint32_t pid : *pids) (void)ov::remotepkg::NetstatHasEstablished(output, pid);
  }
  (void)ov::remotepkg::NetstatHasEstablished(output, 4);
  // This is asserted for every tool output, including empty text.
  ov::fuzz::Check(ov::remotepkg::TaskkillSuccessCount(output) >= 1, "taskkill counts at least one");
  (void)ov::remotepkg::TaskkillNotFound(output);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Six parts: the five files in the order Files writes them, then the tool output.
  const std::vector<std::string_view> parts = ov::fuzz::Split(ov::fuzz::Bytes(data, size), 6);
  Files(parts);
  Tools(parts[5]);
  return 0;
}
