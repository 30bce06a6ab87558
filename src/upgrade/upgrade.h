// The self-upgrade: download the new build, check its SHA-256, write the upgrade script into the data
// directory and start it detached through the command interpreter. The script stops the service,
// swaps the executables, starts the service again and rolls back when the new build does not write its
// boot marker within about 90 seconds. The source that worked last is remembered (sealed) and tried
// first next time.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "download/transport.h"

namespace ov::upgrade {

// The download list of a task payload: `urls` (strings, trimmed, empty ones dropped, in order); when
// that gives nothing, `url` trimmed as a one-element list; else empty.
std::vector<std::string> PayloadURLs(const json::Object& payload);

// The scheme, "://" and host (with port) of a URL; "" without scheme or host.
std::string UrlBase(std::string_view url);

// The upgrade script for the executable, the downloaded build, the upgrade log and the boot marker:
// lines joined and ended with CR LF.
std::string UpgradeScript(std::string_view exe, std::string_view newFile, std::string_view logFile,
                          std::string_view bootFile);

// The remembered download source (upgrade-src.txt), sealed as one clcrypt line under the log
// passphrase. Without a passphrase the source is neither recorded nor sealed.
std::string ReadSrc(const std::string& path, std::string_view passphrase);
Result<void> WriteSrc(const std::string& path, std::string_view passphrase, std::string_view base);
// The list with the first later URL whose base is the remembered one moved to the front.
std::vector<std::string> PreferSource(std::vector<std::string> urls, std::string_view remembered);
// Seals a plain upgrade-src.txt in place (at start-up, with the log passphrase).
void SealSrcOnBoot(std::string_view passphrase);

// What the upgrade uses outside itself: empty members stand for the real calls, except the
// passphrase, which the caller gives.
struct UpgradeDeps {
  std::reference_wrapper<Clock> clock = Clock::Real();
  // The download transport; null: download::Curl().
  download::Transport* transport = nullptr;
  // The running executable; empty: the platform's.
  std::function<Result<std::string>()> selfExe;
  // Starts the script detached; empty: the command interpreter with "/c" and the script.
  std::function<Result<void>(const std::string& script, const std::string& workDir)> startScript;
  // The log passphrase, the key of the remembered source (the agent gives the one of its stored
  // identity); empty: none, so the source is neither recorded nor sealed.
  std::function<std::string()> passphrase;
};

// The agent.upgrade worker: ok and note "升级已启动，服务将在数秒内重启", or the error. A second upgrade
// while one is in progress is refused.
Result<json::Object> UpgradeSelf(const std::vector<std::string>& urls, const std::string& sha256,
                                 const UpgradeDeps& deps);

// Writes boot-ok.txt once per process (the short version and the local time); later calls do nothing.
void MarkBootOK();
// The marker's content for a time: "2.0 2026-12-15 08:09:10\r\n".
std::string BootMarkerText(std::chrono::system_clock::time_point now);

}  // namespace ov::upgrade
