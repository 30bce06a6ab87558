// What a client PC receives from /api/cfg and /api/superrules: the records of the `client` policy
// section as the gateway re-encodes them, the address filter of their `ip_ranges`, the task folder
// relative to its drive, and the MAC key of the queue and the logs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ov::clientgw {

// A detection rule for client PCs, handed on as the center gave it (its known members).
struct Rule {
  std::int64_t id = 0;
  std::string name, type;
  std::optional<std::vector<std::string>> targets;  // nullopt: null
  std::vector<std::string> excludes;                // left out when empty
  std::int64_t quietMin = 0, minFreeGb = 0;
};

struct ClientTask {
  std::int64_t id = 0, rev = 0;
  std::string name, kind, sha;
  std::int64_t size = 0;
  std::string url;
  std::vector<std::string> urls;
  std::string pack, entry, content, args;
  std::vector<std::string> ipRanges;
  bool enabled = false, resident = false;
};

struct Wallpaper {
  std::int64_t id = 0, rev = 0;
  std::string name, sha, ext;
  std::int64_t size = 0;
  std::vector<std::string> ipRanges;
  std::string url;
  std::vector<std::string> urls;
};

struct TempDrvCfg {
  bool on = false;
  std::int64_t interval = 0, bootDelay = 0;
};

struct MetricsCfg {
  std::int64_t interval = 0;
  std::vector<std::string> off;
  std::string game;
  std::optional<TempDrvCfg> tempdrv;
};

// A "super" rule relayed to client PCs.
struct SuperRule {
  std::string vendor, path, name;
  bool wow32 = false;
};

// A file the seat-map layout refers to (a background picture or video), cached by its SHA-256.
struct SeatmapAsset {
  std::string sha, kind, ext;
  std::int64_t size = 0;
  std::string url;
  std::vector<std::string> urls;
};

// The seat map's access restriction; it applies only when enabled.
struct SeatmapAccess {
  bool enabled = false;
  std::string code;  // 6 digits
  std::int64_t rev = 0;
  std::string secret;  // hex of the ticket-signing key, used when it gives at least 16 bytes
  std::string ipMode;  // "whitelist" turns allowIps on
  std::vector<std::string> allowIps;
};

// The seat-map settings of the policy.
struct SeatmapCfg {
  std::int64_t rev = 0;
  std::optional<json::Value> layout;  // nullopt: empty (no layout given)
  std::vector<SeatmapAsset> assets;
  std::map<std::string, std::string> gameDict;  // normalised program name to display name
  std::optional<SeatmapAccess> access;
};

Result<void> FromJSON(const json::Value& v, Rule& out);
Result<void> FromJSON(const json::Value& v, ClientTask& out);
Result<void> FromJSON(const json::Value& v, Wallpaper& out);
Result<void> FromJSON(const json::Value& v, TempDrvCfg& out);
Result<void> FromJSON(const json::Value& v, MetricsCfg& out);
Result<void> FromJSON(const json::Value& v, SuperRule& out);
Result<void> FromJSON(const json::Value& v, SeatmapAsset& out);
Result<void> FromJSON(const json::Value& v, SeatmapAccess& out);

// The settings of the raw `seatmap` member; nullopt when there are none (null or not an object). Each
// member is read on its own, and one of the wrong type reads as empty, except `access`: settings of
// the wrong shape lock the seat map (enabled, with no code that can match) rather than open it.
// The layout is moved out of raw, not copied.
std::optional<SeatmapCfg> ReadSeatmapCfg(json::Value raw);

json::Object ToJSON(const Rule& r);
json::Object ToJSON(const ClientTask& t);
json::Object ToJSON(const MetricsCfg& m);
json::Object ToJSON(const SuperRule& r);

// The getters' raw values, as the policy bridge keeps them (null: none).
struct PolicyView {
  std::int64_t cafeId = 0;
  bool haveRules = false, haveTasks = false, haveWallpapers = false, haveMetrics = false;
  json::Value rules, tasks, wallpapers, metrics;
};

// The /api/cfg record for a PC that reports the address ip, with the task folder in force.
json::Object BuildConfig(const PolicyView& view, std::string_view ip, std::string_view fileDir);
// The /api/superrules record: {"rules": [...]}, never null.
json::Object BuildSuperRules(const json::Value& rules);

// The address filter of `ip_ranges`: an empty list allows every address; entries are single addresses,
// "a-b" ranges, CIDR blocks, or "" and "0.0.0.0" for everyone.
bool ipAllowed(std::string_view address, const std::vector<std::string>& list);
// The folder without its drive or share prefix: D:\zovurer\tasks gives zovurer\tasks.
std::string relTaskDir(std::string_view path);
// Trimmed, "-" as ":", upper case; empty means no MAC.
std::string macKey(std::string_view mac);
// The seconds of a long poll's `wait`: a decimal integer with an optional sign; 20 when it does not
// parse or is 0 or less, at most 30.
int pollWait(std::string_view text);
// Equal texts, compared in a time that does not depend on where they differ (lengths aside).
bool equalConstantTime(std::string_view a, std::string_view b);
// The SHA-256 text trimmed and lower-cased when it is 64 hex digits; nullopt otherwise.
std::optional<std::string> normalSha(std::string_view sha);

}  // namespace ov::clientgw
