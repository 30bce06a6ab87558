// The café's client program and the files its client PCs fetch, kept on the server from the center's
// policy.
//
// The client program: the version the policy's client_pkg section names is downloaded into the
// staging folder <data dir>\zovurer, verified (size, "MZ", SHA-256) and landed on the game disk as
// zovurer.exe with a configuration tail ("VEXOCFG1:" and a small JSON record) plus zovurer.ini with
// the server's LAN address. The landing state goes to the report; the staged file is what the gateway
// serves on /api/zovurer.
//
// The task-file cache: client task programs (single files or zip packs unpacked into a folder with a
// ".ok" manifest), wallpapers and seat-map assets, cached by SHA-256 in the landing folder's "tasks"
// sub-folder (the data directory's "clfiles" while no landing folder is known), fetched in background
// tasks and reconciled against the wanted set.
//
// Every stage is reported through the event hook (remote.log on the center link). Nothing here fails
// its caller: failures are logged, reported and retried after their back-off.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/threadcheck.h"
#include "download/transport.h"
#include "logx/logx.h"

namespace ov::clientpkg {

// The policy section client_pkg.
struct Pkg {
  std::string version;            // version
  std::string url;                // url
  std::string altURL;             // alt_url
  std::vector<std::string> urls;  // urls: when not empty they replace url and alt_url
  std::string sha256;             // sha256, hex in either case
  std::int64_t size = 0;          // size; 0 or less: unknown
  std::string landing;            // landing: the folder the center chose
  std::int64_t delay = 0;         // delay, passed through
  std::string token;              // token
  bool operator==(const Pkg&) const = default;
};
Result<void> FromJSON(const json::Value& v, Pkg& out);
// The section decoded (Go's rules: a member of the wrong type fails); nullopt when absent or null.
Result<std::optional<Pkg>> ParsePkg(const std::optional<json::Value>& section);
// Whether a section is acted upon: a version, a sha256, and a url or an alt_url.
bool Actionable(const Pkg& p);

// The landing state, the report's client_land (every member left out when empty or 0).
struct LandInfo {
  std::string path;   // path: zovurer.exe in the landing folder
  std::string state;  // state: "ok", "fallback", "notfound" or "fail"
  std::string ver;    // ver
  std::string gw;     // gw: "<LAN address>:8444"
  std::int64_t delay = 0;
  json::Object ToJSON() const;
  bool operator==(const LandInfo&) const = default;
};

// One file the cache must hold.
struct TaskFile {
  std::string url;                // never fetched without it; the address only when urls is empty
  std::vector<std::string> urls;  // addresses, in order
  std::string sha;                // SHA-256, 64 hex digits
  std::int64_t size = 0;          // 0 or less: unknown
  std::string pack;               // "zip": a pack to unpack
  std::string entry;              // a pack's main program, "/" or "\" separated
  std::string kind;               // "wallpaper": no executable check
};

// Sends one progress message (stage, message); its error is ignored.
using EventHook = std::function<Result<void>(std::string_view stage, std::string_view message)>;

// The gateway's port, named in the tail, the ini file and the landing state.
inline constexpr int kGatewayPort = 8444;

// The waits, back-offs and caps of the module, defaults as shipped.
struct Settings {
  std::chrono::seconds syncEvery{30};       // landing root of the task files: at most one pass
  std::chrono::seconds reconcileEvery{30};  // reconcile passes: at most one
  std::chrono::minutes failBackoff{30};     // per failed download version, copy folder, task file
  std::chrono::minutes partGrace{10};       // a task file's .part younger than this is kept
  std::chrono::seconds retryPause{2};       // between the two tries of one program source
  std::chrono::minutes tipEvery{10};        // deploy tips: at most one
  std::chrono::seconds tipTimeout{120};     // the tip's message box
  std::chrono::minutes disklessMaxAge{10};  // the diskless detection's age before a rescan
  std::chrono::seconds minTimeout{180};     // a download's whole request, at least
  std::chrono::seconds maxTimeout{1800};    // and at most
  std::int64_t bytesPerSecond = 102400;     // size / this = the request's time-out
  std::int64_t taskFileCap = 256ll << 20;   // bytes kept of a task file's body
  std::int64_t programCap = 512ll << 20;    // bytes kept of the program's body
  std::uint64_t unpackCap = 512ull << 20;   // declared total of a pack
  std::size_t manifestChecks = 4000;        // manifest entries checked for readiness
};

// The diskless detection as the landing choice sees it.
struct DisklessView {
  std::string vendor;                            // the detected product, "" when none
  std::map<std::string, std::string> gamePaths;  // vendor → game folder of the center's rules
};

struct Deps {
  Clock* clock = &Clock::Real();
  download::Transport* transport = nullptr;  // null: libcurl
  std::function<std::string()> dataDir;      // the data directory
  std::function<DisklessView(std::chrono::nanoseconds maxAge)> diskless;
  std::function<std::string()> systemDrive;  // "C:"; empty: platform::drives::SystemDrive
  std::function<std::string()> primaryIP;    // the server's LAN address
  // Shows the deploy tip in the console session (title, text, time-out), waiting for the answer;
  // failures are its own.
  std::function<void(const std::string& title, const std::string& text, std::chrono::seconds timeout)> messageBox;
  Settings settings;
};
// The deps of this machine: paths::DataDir, the process's diskless detection, hostip::PrimaryIP, the
// console session's message box (the system drive is the platform's, the Keeper's default).
Deps SystemDeps();

// ---- Pure helpers ---------------------------------------------------------------------------------

// "VEXOCFG1:" + {"port":8444,"delay":<delay>[,"tok":<token>]}.
std::string ExeTail(const Pkg& p);
// Order of version texts: -1, 0 or 1.
int CmpVer(std::string_view a, std::string_view b);
// "zovurer-<trimmed version>.exe".
std::string FileName(std::string_view version);
// Whether the file opens and begins with "MZ".
bool IsPE(const std::string& path);
// The whole request's time-out for a body of size bytes: size / bytesPerSecond, within the bounds.
std::chrono::seconds FetchTimeout(std::int64_t size, const Settings& s);

// The landing folder of a package and its state ("ok", "fallback"; "" folder with "notfound").
struct Landing {
  std::string folder;
  std::string state;
};

// The module: both halves and their state. One instance per process (Default); tests make their own.
// Any thread may call it (the link's upkeep, the gateway's threads, the report); its event hook runs
// on the calling thread or on the keeper's background tasks, with no lock of the keeper held. The
// tasks hold the keeper, and the clock and transport of its deps must outlive it and them (the
// process's are never destroyed).
class Keeper : public std::enable_shared_from_this<Keeper> {
 public:
  static std::shared_ptr<Keeper> New(Deps deps);

  void SetEventHook(EventHook hook);
  // The policy's section as a package: nullopt when absent or when it does not decode (logged once
  // per distinct error).
  std::optional<Pkg> Section(const std::optional<json::Value>& section);

  // ---- The client program
  // Acts on the section: lands a current program now, else starts its download (one at a time).
  void Ensure(const std::optional<Pkg>& pkg);
  std::string Dir() const;                                    // the staging folder
  std::string LocalVersion() const;                           // highest staged version, "" when none
  std::string LocalFile() const;                              // its staged file, "" when none
  std::string LocalFileWith(std::string_view version) const;  // "" for a blank version
  // The landing state; nullopt until one was recorded in this run.
  std::optional<LandInfo> Status() const;
  // The landing folder: the center's `landing`; else "<drive>:\zovurer" on the fixed non-system
  // drive that holds the diskless system's game folder; else, with "fallback", on the fixed drive
  // with the most free space unless that is the system drive; else "notfound". May wait for a
  // diskless rescan older than the settings' disklessMaxAge.
  Landing ResolveLanding(const Pkg& p) const;

  // ---- The task-file cache
  void SyncTaskLand(const std::optional<Pkg>& pkg);
  std::string TaskDir() const;
  std::vector<std::string> TaskDirs() const;
  // Starts the fetches of what is missing or damaged and a reconcile pass; returns at once.
  void EnsureFiles(const std::vector<TaskFile>& files);

  // Waits until no background task of this keeper runs; false when the limit passed first.
  bool WaitIdle(std::chrono::milliseconds limit);

  Keeper(const Keeper&) = delete;
  Keeper& operator=(const Keeper&) = delete;

 private:
  struct Private {};

 public:
  Keeper(Private, Deps deps);

 private:
  struct Record {
    std::string folder, tail, version, addr;
  };

  // Background tasks, counted for WaitIdle.
  void spawn(std::string name, std::function<void()> fn);
  static std::shared_ptr<void> onEnd(std::function<void()> fn);
  void event(std::string_view stage, std::string_view message) const;
  std::string dataDir() const;

  // Client program (program.cpp, landing.cpp).
  enum class Current { No, Staged, Recorded, Landed };
  Current current(const Pkg& p, const Landing& where);
  bool landedInThisRun() const;  // a landing record exists
  bool stagedGood(const Pkg& p);
  Result<void> download(const Pkg& p);
  void afterDownload(const Pkg& p);
  void land(const Pkg& p);
  // chosen: the folder when the caller resolved it already; confirmed: it found a valid landed program.
  void land(const Pkg& p, const std::optional<Landing>& chosen, bool confirmed);
  Result<void> copyInto(const Pkg& p, const std::string& folder, const std::string& staged, const std::string& tail);
  bool validLanded(const Pkg& p, const std::string& folder, const std::string& tail) const;
  // Deletes the staged file of the version and forgets its verified hash.
  void dropStaged(const Pkg& p, const std::string& staged);
  void cleanLanding(const std::string& folder) const;
  void showDeployTip(const std::string& path);

  // Task files (taskfiles.cpp).
  Result<void> fetchTaskFile(const TaskFile& f);
  void reconcile(const std::set<std::string>& wanted);
  void cleanTaskDir(const std::string& dir, const std::set<std::string>& wanted);

  Deps deps_;
  mutable Mutex hookMu_;
  EventHook hook_ OV_GUARDED_BY(hookMu_);
  logx::RepeatedWarning sectionWarning_;  // a section that does not decode

  mutable Mutex idleMu_;
  std::condition_variable_any idleCv_;
  int running_ OV_GUARDED_BY(idleMu_) = 0;

  // Download lock: the running mark, failures per version, verified hashes per version.
  mutable Mutex dlMu_;
  bool downloading_ OV_GUARDED_BY(dlMu_) = false;
  std::map<std::string, Clock::SteadyTime> dlFailed_ OV_GUARDED_BY(dlMu_);
  std::map<std::string, std::string> verified_ OV_GUARDED_BY(dlMu_);

  // State lock: landing state, record, copy failures per folder, last tip.
  mutable Mutex stateMu_;
  std::optional<LandInfo> state_ OV_GUARDED_BY(stateMu_);
  std::optional<Record> record_ OV_GUARDED_BY(stateMu_);
  std::map<std::string, Clock::SteadyTime> copyFailed_ OV_GUARDED_BY(stateMu_);
  std::optional<Clock::SteadyTime> lastTip_ OV_GUARDED_BY(stateMu_);
  Mutex passMu_;  // the landing-pass lock: a second pass returns at once

  // Task files: root lock, fetch lock, reconcile lock.
  mutable Mutex rootMu_;
  std::string root_ OV_GUARDED_BY(rootMu_);
  std::vector<std::string> history_ OV_GUARDED_BY(rootMu_);
  std::optional<Clock::SteadyTime> lastSync_ OV_GUARDED_BY(rootMu_);
  mutable Mutex fetchMu_;
  std::set<std::string> inFlight_ OV_GUARDED_BY(fetchMu_);
  std::map<std::string, Clock::SteadyTime> fetchFailed_ OV_GUARDED_BY(fetchMu_);
  Mutex reconcileMu_;
  std::optional<Clock::SteadyTime> lastReconcile_ OV_GUARDED_BY(reconcileMu_);
};

// The process's keeper, with the deps of this machine (never destroyed).
Keeper& Default();
void SetEventHook(EventHook hook);
void Ensure(const std::optional<json::Value>& section);
void SyncTaskLand(const std::optional<json::Value>& section);
void EnsureFiles(const std::vector<TaskFile>& files);
std::string TaskDir();
std::string LocalVersion();
std::string LocalFile();
std::optional<LandInfo> Status();

}  // namespace ov::clientpkg
