// What the agent knows of the remote-desktop program's files: the folder the program keeps them in,
// its status file and connection password, the agent's deployment record, the rendezvous server list
// and the upgrade of a plain fixed-ID file to the protected form.
//
// Every path here may be in Windows form ("C:\ProgramData\lydesk\..."); file operations map it through
// platform/drives.h. The connection password and the fixed ID never reach the log.
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"

namespace ov::viruri {

// The program folder: the ProgramData folder (platform/knownfolders.h: %ProgramData% in any case of
// its name, else "C:\ProgramData") joined with "lydesk". File operations map it (platform/drives.h).
std::string Dir();
// Its pkg folder, where the cached installer packages lie.
std::string PkgDir();
// Its installed.json, the agent's record of the deployment it made.
std::string DeployPath();
// status.json, written by the program.
std::string StatusPath();
// vexo-fixed-id.txt, the program's fixed ID.
std::string FixedIDPath();
// config\vexo-rendezvous.cfg, the rendezvous server list.
std::string RendezvousPath();

// A status older than this is not online.
inline constexpr std::chrono::seconds kOnlineWindow{120};

// The program's status as the report sends it under "viruri" (every key, none omitted).
struct Status {
  std::string id;
  std::string version;
  std::int64_t pid = 0;
  std::int64_t startedAt = 0;
  std::int64_t updatedAt = 0;
  bool relayOK = false;
  std::int64_t listenPort = 0;
  std::optional<std::int64_t> conns;  // null when status.json has none
  std::optional<bool> regOK;          // null when status.json has none
  std::string regReason;
  std::string pkgVersion;
  // Set on reading (values of the file are overwritten).
  std::string pwd;          // the current connection password, "" when none is found
  bool online = false;      // status.json modified at most kOnlineWindow ago (a future time counts too)
  std::int64_t fileAt = 0;  // its modification time, Unix seconds
  std::int64_t ageSec = 0;  // whole seconds since then (negative for a future time)

  json::Object ToJSON() const;
};
Result<void> FromJSON(const json::Value& v, Status& out);

// Reads status.json: none without an error when it does not exist or its id is empty; the read or
// decode error otherwise (a file caught half written fails to decode). The password is looked up
// as ConnectionPassword does; ages are measured on clock.
Result<std::optional<Status>> Read(Clock& clock = Clock::Real());

// The files that may hold the connection password, in the order they are tried: config\vexo-pwd.txt
// of the program folder, then for APPDATA and LOCALAPPDATA (non-blank values, in this order)
// <v>\viruri\config\vexo-pwd.txt and <v>\viruri\vexo-pwd.txt, and where <v> lies under
// system32\config\systemprofile (any case) the same two under the matching
// ServiceProfiles\LocalService folder. Each path once (compared in lower case).
std::vector<std::string> PasswordCandidates();
// The first candidate that reads (any secret form) and is not blank, trimmed; "" when none.
std::string ConnectionPassword();

// installed.json (every key, none omitted).
struct DeployInfo {
  std::string version;
  std::string sha256;
  std::string path;
  std::int64_t at = 0;
  bool heartbeat = false;

  json::Object ToJSON() const;
};
Result<void> FromJSON(const json::Value& v, DeployInfo& out);

// Reads installed.json: none without an error when it is absent or names no version.
Result<std::optional<DeployInfo>> ReadDeploy();
// Writes installed.json (mode 0644), creating the program folder (0755) when missing.
Result<void> WriteDeploy(const std::string& version, const std::string& sha256, const std::string& path,
                         std::int64_t at, bool heartbeat);

// Entries trimmed; empty ones, comments ("#...") and repeats dropped; first-seen order kept.
std::vector<std::string> NormalizeRendezvousServers(const std::vector<std::string>& servers);
// The stored list: empty when the file is missing; any other failure (a file not in the "LYSEC1:"
// form included) is returned.
Result<std::vector<std::string>> ReadRendezvousCfg();
// Stores the normalised list in the "LYSEC1:" form; an empty list writes nothing.
Result<void> WriteRendezvousCfg(const std::vector<std::string>& servers);

// The upgrade of a plain fixed-ID file (1 to 20 ASCII digits) to the "LYSEC1:" form, at most once
// per interval. Never fails its caller; logs what it did (never the ID). Any thread may call (the
// time of the last attempt is atomic); the clock must outlive the healer.
class FixedIDHealer {
 public:
  static constexpr std::chrono::hours kInterval{6};
  explicit FixedIDHealer(Clock& clock = Clock::Real(), std::string path = {});
  void Heal();

 private:
  Clock& clock_;
  std::string path_;  // empty: FixedIDPath()
  // Unix seconds of the last attempt; the lowest value before the first.
  std::atomic<std::int64_t> lastAttempt_{INT64_MIN};
};

// The process's healer: the center link calls it after every report.
void HealFixedID();

}  // namespace ov::viruri
