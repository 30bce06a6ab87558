// The remote-access watcher: processes of remote-access tools named by the center that hold
// established TCP connections to public IPv4 addresses, and active remote desktop sessions. Every few
// seconds it scans and hands what is new to its sink; a finding is debounced for 10 minutes, also
// across new rule sets. Processes of the system's own remote-desktop program that run from its own
// folder are never reported.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/threadcheck.h"
#include "platform/process.h"
#include "platform/tcptable.h"
#include "platform/terminal.h"

namespace ov::remotewatch {

// A tool the center names.
struct Rule {
  std::int64_t id = 0;              // accepted, not used
  std::string name;                 // the tool, reported as the finding's tool
  std::vector<std::string> procs;   // executable names; "__rdp__" makes a remote desktop rule
  std::vector<std::int64_t> ports;  // accepted, not used
  std::string mode;                 // "any": every public connection, and processes without one
};
Result<void> FromJSON(const json::Value& v, Rule& out);

// One finding.
struct Event {
  std::string tool;
  std::string peerIp;
  std::int64_t localPort = 0;
  std::uint32_t pid = 0;
  bool edge = false;  // a process of an "any" rule without a public connection (inside the watcher)
  bool conn = false;  // a connection finding of an "any" rule (inside the watcher)
};

// Where a scan looks. Empty members: the platform's process snapshot, TCP table, session list,
// client addresses and executable paths.
struct Sources {
  std::function<Result<std::vector<platform::process::Entry>>()> processes;
  // The TCP table; the owners of the rows are looked up among the given processes only.
  std::function<Result<std::vector<platform::tcptable::Row>>(const std::vector<std::uint32_t>& pids)> tcpTable;
  std::function<Result<std::vector<platform::terminal::SessionInfo>>()> sessions;
  std::function<Result<std::string>(std::uint32_t session)> clientAddress;
  std::function<Result<std::string>(std::uint32_t pid)> exePath;
  // The folder of the system's own remote-desktop program; empty: viruri::Dir().
  std::string selfDir;
  Clock* clock = &Clock::Real();
};

// Run (on a task of its own) and ScanOnce scan on the thread that calls them, one scan at a time;
// SetRules, SetRulesJSON and SetInterval may come from any thread meanwhile (the rules under the
// watcher's mutex, the period atomic). OnEvent and the sources run on the scanning thread with no
// lock held. The clock of the sources must outlive the watcher.
class Watcher {
 public:
  explicit Watcher(Sources sources = {});

  // Set before Run.
  std::function<Result<void>(const std::vector<Event>&)> OnEvent;

  // Replaces the rules (those with a name, their procs trimmed and lower-cased) and forgets what the
  // last scan saw; the debounce stamps stay.
  void SetRules(const std::vector<Rule>& rules);
  // The same from the section's raw `rules`; a list that does not decode is logged and changes nothing.
  void SetRulesJSON(const json::Value& rules);
  // A positive value becomes the scan period; anything else changes nothing.
  void SetInterval(std::int64_t seconds);
  std::int64_t Interval() const { return iv_.load(); }

  // Scans every period until the context ends; the first scan one period after the start.
  void Run(const Context& ctx, std::chrono::nanoseconds period);

  // One scan, and its collection step (for the tests and benchmarks).
  void ScanOnce();
  std::vector<Event> CollectEvents(const std::vector<Rule>& rules);
  // The client addresses of the active remote desktop sessions, each once, in session order.
  std::vector<std::string> RDPActivePeers();

 private:
  std::vector<Rule> rulesCopy() const;

  Sources src_;
  Clock& clock_;
  std::string selfFolder_;  // "\<folder name>\", lower case
  mutable Mutex mu_;
  std::vector<Rule> rules_ OV_GUARDED_BY(mu_);
  std::map<std::string, Clock::SteadyTime> debounce_ OV_GUARDED_BY(mu_);
  std::set<std::string> seen_ OV_GUARDED_BY(mu_);
  std::atomic<std::int64_t> iv_{10};
};

// Not loopback, private, link-local, unspecified or shared address space.
bool IsPublicIP(const std::array<std::uint8_t, 4>& ip);

}  // namespace ov::remotewatch
