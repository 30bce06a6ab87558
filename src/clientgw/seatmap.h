// The seat map's server side: the live floor plan that TVs and front-desk screens show. The page is
// served as embedded; its data route answers the PCs' on-line state and games from the snapshots that
// /api/snap records, and the center may guard the data, assets and icons with a 6-digit access code
// whose success sets a signed ticket cookie, a per-address failure limit and an address allow-list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "clientgw/clientgw.h"
#include "clientgw/config.h"
#include "httpd/httpd.h"

namespace ov::clientgw {

// ---- Ticket ---------------------------------------------------------------------------------------

inline constexpr std::string_view kTicketCookie = "ly_sm_ticket";
inline constexpr std::int64_t kTicketLifetime = 31536000;  // seconds: 365 days

// The signing key: the trimmed `secret` decoded from hex when that gives at least 16 bytes, else the
// SHA-256 of the build's label, the café id and the access code joined by the build's separator.
std::string TicketKey(const SeatmapAccess& access, std::int64_t cafeId);
// payload.signature, both URL-safe base64 without padding; the payload {"c","r","e"} expires a year
// after now.
std::string IssueTicket(std::string_view key, std::int64_t cafeId, std::int64_t rev, std::int64_t now);
// The signature checks in constant time, and the payload names this café and rev and has not expired.
bool TicketValid(std::string_view ticket, std::string_view key, std::int64_t cafeId, std::int64_t rev,
                 std::int64_t now);
// The Set-Cookie header's value for a ticket.
std::string TicketCookie(std::string_view ticket);
// The value of the first well-formed cookie of that name in the request's Cookie headers; "" when none.
std::string CookieValue(const httpd::Request& r, std::string_view name);

// Exactly six ASCII digits.
bool IsAccessCode(std::string_view code);
// The host part of a remote address "ip:port" or "[v6]:port"; the whole text when it does not split.
std::string ClientAddress(std::string_view remote);

// ---- Failure limit --------------------------------------------------------------------------------

// Wrong codes per client address: the 10th blocks the address for 5 minutes; a success forgets it.
// Counts do not expire by themselves, but past kPruneAbove records the ones not blocked whose last
// failure is a day old are dropped (at most once a minute), so a flood of addresses cannot grow the
// table without end.
class UnlockLimiter {
 public:
  explicit UnlockLimiter(Clock& clock) : clock_(clock) {}
  // True while a block lasts; a block that has passed is forgotten here with its count.
  bool Blocked(const std::string& address);
  void Fail(const std::string& address);
  void Clear(const std::string& address);
  std::size_t Size() const;

  static constexpr int kBlockAfter = 10;
  static constexpr std::chrono::minutes kBlockFor{5};
  static constexpr std::size_t kPruneAbove = 65536;

 private:
  struct Record {
    int n = 0;
    std::optional<Clock::SteadyTime> until;
    Clock::SteadyTime last{};
  };

  Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Record> fails_;
  std::optional<Clock::SteadyTime> lastPrune_;
};

// ---- Snapshots ------------------------------------------------------------------------------------

// The last snapshot of every MAC as posted (the text unchanged); past kPruneAbove MACs, the ones not
// heard from for a day are dropped (at most once a minute).
class SnapTable {
 public:
  explicit SnapTable(Clock& clock) : clock_(clock) {}
  struct Row {
    std::string hostname, ip, playing, ver;
    Clock::SteadyTime ts{};
  };
  // Nothing for an empty MAC.
  void Record(const Snap& s);
  // A copy of every row with a host name that is not empty once trimmed (trimmed here).
  std::vector<Row> Named() const;
  std::size_t Size() const;

  static constexpr std::size_t kPruneAbove = 65536;

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Row> rows_;
  std::optional<Clock::SteadyTime> lastPrune_;
};

// ---- Data answer ----------------------------------------------------------------------------------

// The seconds within which a snapshot counts as on line: 120 without a metrics getter, else the
// interval (30 when 0 or less) × 3 + 30, kept within 90 and 600.
std::chrono::seconds OnlineWindow(const std::function<json::Value()>& metrics);
// The program name as the game dictionary keys it: lower case, trimmed, the last path element, no
// final ".exe", trimmed again, at most 96 bytes.
std::string normExe(std::string_view playing);
// The layout written back as a decoder of free JSON would: object keys sorted, every number a
// float64 in Go's text; nullopt when it cannot be read so (a non-finite number, too deep).
std::optional<std::string> RewriteLayout(const json::Value& layout);

// The layout's written text, kept for the settings rev and layout last seen: a poll of unchanged
// settings costs a walk that compares the layout with the one kept, member by member in order, not a
// rewrite.
class LayoutCache {
 public:
  std::shared_ptr<const std::optional<std::string>> Get(std::int64_t rev, const json::Value& layout);

 private:
  struct Entry {
    std::int64_t rev = 0;
    json::Value layout;
    std::shared_ptr<const std::optional<std::string>> written;
  };
  std::mutex mu_;
  std::shared_ptr<const Entry> last_;
};

// ---- Routes ---------------------------------------------------------------------------------------

struct SeatmapDeps {
  std::int64_t cafeId = 0;
  Clock* clock = &Clock::Real();
  std::function<json::Value()> settings;  // the raw `seatmap` member; absent: none
  std::function<json::Value()> metrics;   // the raw `metrics` member; absent: a 120 s window
  std::function<std::string()> fileDir;   // the folder of cached assets
};

// The gateway's boot time, Unix seconds: when the agent's program was loaded.
std::int64_t BootTime();

class Seatmap {
 public:
  explicit Seatmap(SeatmapDeps deps);
  // Adds /seatmap, /seatmap/unlock, /seatmap/data, /seatmap/asset/ and /seatmap/builtin/.
  void Register(httpd::Mux& mux);
  // Called by /api/snap for every decoded snapshot.
  void RecordSnap(const Snap& s) { snaps_.Record(s); }
  // The data route's body (a JSON object and a line feed) for the settings in force now.
  std::string DataBody() { return DataBody(settings()); }
  std::string DataBody(const std::optional<SeatmapCfg>& cfg);

  UnlockLimiter& limiter() { return limiter_; }
  SnapTable& snaps() { return snaps_; }

 private:
  // The settings from their getter, read once per request: none when the getter is absent.
  std::optional<SeatmapCfg> settings() const;
  // The access settings when they are in force; nullopt when access is open.
  static const SeatmapAccess* accessInForce(const std::optional<SeatmapCfg>& cfg);
  bool ipRefused(const SeatmapAccess& a, const std::string& address) const;
  // The access guard over the settings in force: true to pass; else the 401 was given.
  bool guard(const httpd::ExchangePtr& ex, const std::optional<SeatmapCfg>& cfg);
  // The address's code attempt; true (and the failures forgotten) for the right code.
  bool tryCode(const SeatmapAccess& a, const std::string& address, std::string_view code);
  std::int64_t nowUnix() const;
  // The Set-Cookie value of a ticket issued now.
  std::string freshCookie(const SeatmapAccess& a) const;

  void page(const httpd::ExchangePtr& ex);
  void unlock(const httpd::ExchangePtr& ex);
  void data(const httpd::ExchangePtr& ex);
  void asset(const httpd::ExchangePtr& ex);
  void builtin(const httpd::ExchangePtr& ex);

  SeatmapDeps deps_;
  UnlockLimiter limiter_;
  SnapTable snaps_;
  LayoutCache layouts_;
};

}  // namespace ov::clientgw
