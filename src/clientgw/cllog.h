// The client log cllog.enc in the data directory: one clcrypt line per task, command or wallpaper
// result (a JSON object with its keys in byte order), capped at 50 MiB by deletion and trimmed to the
// last 30 calendar days at each start. Nothing else reads it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/threadcheck.h"
#include "clcrypt/clcrypt.h"
#include "clientgw/clientgw.h"

namespace ov::clientgw {

inline constexpr std::uint64_t kClientLogCap = 52'428'800;
inline constexpr const char* kClientLogName = "cllog.enc";

// The passphrase: the build's 6-character label, the token, the build's separator, the listen address.
std::string clientLogPassphrase(std::string_view token, std::string_view listen);

// The records as they are journalled, ts in local time (RFC 3339 with its offset).
json::Object taskRecord(const Rslt& r, Clock::WallTime now);
json::Object cmdRecord(const CmdRslt& r, Clock::WallTime now);
json::Object wallpaperRecord(const WallpaperRslt& r, Clock::WallTime now);

// Any thread may call; appends and prunes take turns under the log's lock. The clock must outlive the
// log.
class ClientLog {
 public:
  ClientLog(std::string dataDir, std::string_view passphrase, Clock& clock, std::uint64_t cap = kClientLogCap);

  // Appends one line (created 0600); deletes the file when it has grown past the cap. Only a regular
  // file is written (a link or a special file in its place fails the append at once), and an append
  // that fails, on a full disk say, leaves the file as it was.
  Result<void> Append(const json::Object& record);
  // Keeps the lines that open under the passphrase with a ts after now minus 30 calendar days; deletes
  // the file when none is kept. A file that cannot be read, or is not a regular file, is left alone;
  // the kept lines replace it atomically.
  Result<void> Prune();
  // Removes clstore.enc and clstore.enc.tmp, logging as the start does.
  void PurgeLegacy();
  std::string path() const { return path_; }

 private:
  std::string dataDir_, path_;
  clcrypt::Sealer sealer_;
  Clock& clock_;
  std::uint64_t cap_;
  Mutex mu_;  // the file: one append or prune at a time
};

}  // namespace ov::clientgw
