// The seat map's server side: the live floor plan that TVs and front-desk screens show. The page is
// served as embedded; its data route answers the PCs' on-line state and games from the snapshots that
// /api/snap records, and the center may guard the data, assets and icons with a 6-digit access code
// whose success sets a signed ticket cookie, a per-address failure limit and an address allow-list.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/threadcheck.h"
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
// table without end. Any thread may call; the clock must outlive the limiter.
class UnlockLimiter {
 public:
  enum class Outcome { Passed, Failed, Blocked };

  explicit UnlockLimiter(Clock& clock) : clock_(clock) {}
  // True while a block lasts; a block that has passed is forgotten here with its count.
  bool Blocked(const std::string& address);
  // One code attempt, decided in one step under the lock: a blocked address is refused without a look
  // at its code; otherwise right() judges the code, a right one forgets the address's failures and a
  // wrong one is counted at once. Attempts in flight together therefore never get past the limit.
  Outcome Attempt(const std::string& address, const std::function<bool()>& right);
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
  // Blocked, under the lock.
  bool blockedLocked(const std::string& address, Clock::SteadyTime now) OV_REQUIRES(mu_);
  void failLocked(const std::string& address, Clock::SteadyTime now) OV_REQUIRES(mu_);

  Clock& clock_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Record> fails_ OV_GUARDED_BY(mu_);
  std::optional<Clock::SteadyTime> lastPrune_ OV_GUARDED_BY(mu_);
};

// ---- Snapshots ------------------------------------------------------------------------------------

// One parsed value of the seat-map settings per policy, shared by the requests that read it.
using SeatmapSettings = std::shared_ptr<const SeatmapCfg>;

// The last snapshot of every MAC, keyed by the MAC text as posted (not normalised); past kPruneAbove
// MACs, the ones not heard from for a day are dropped (at most once a minute). Every text, the MAC
// included, is kept to kTextLimit bytes cut on a UTF-8 boundary (no real MAC, host name, address or
// program is longer), so a row's size is bounded whatever a PC posts.
//
// Built for a café of 1,000 to 5,000 PCs, each posting a snapshot every 30 s or so (up to about 170 a
// second), and a few screens asking for the data every 15 s: nearly every answer follows a snapshot and
// is built afresh. So the per-request work is one pass in host-name order and nothing more: the rows
// are also kept under their host names in byte order (a snapshot moves its row only when its name
// changes; the walk reads the names from a flat list made again after names came or went), every
// game is kept as its JSON text, a row remembers the game it shows under the dictionary in force, and
// a name keeps its written member of `live` while what it shows stands. Any thread may call; Walk
// holds the table's lock while it writes. The clock must outlive the table.
class SnapTable {
 public:
  explicit SnapTable(Clock& clock) : clock_(clock) {}
  // What the answer shows of the table at one moment.
  struct Board {
    std::uint64_t version = 0;  // the table's, when it was walked
    std::string live;           // the `live` object: host name to {online, playing}
    std::string games;          // the `games` list: most played first, ties by name, at most kMaxGames
    Clock::SteadyTime until = Clock::SteadyTime::max();  // when the first on-line row's window ends
  };
  // Nothing for an empty MAC.
  void Record(const Snap& s);
  // The board at now: a row is on line within window of its snapshot; an on-line row's game is the
  // dictionary's non-empty display name of its program, else the program's text. Of several MACs with
  // one host name the last posted is shown; all of them count in the games.
  Board Walk(const SeatmapSettings& cfg, std::chrono::seconds window, Clock::SteadyTime now);
  // Changes with every recorded snapshot and every pass that drops rows.
  std::uint64_t Version() const;
  std::size_t Size() const;
  // The game names kept for the rows' games.
  std::size_t GameNamesForTesting() const;

  static constexpr std::size_t kPruneAbove = 65536;
  static constexpr std::size_t kTextLimit = 256;
  static constexpr std::size_t kMaxGames = 20;

 private:
  struct Host;
  // A shown game: its JSON text, and how many on-line rows play it during a walk.
  struct Game {
    std::string_view name;  // the key of its entry in games_
    std::string text;
    std::int64_t count = 0;
  };
  struct Row {
    std::string hostname;  // trimmed
    std::string ip;
    std::string playing;  // trimmed
    std::string exe;      // normExe of playing: the game dictionary's key
    std::string ver;
    Clock::SteadyTime ts{};
    std::uint64_t seq = 0;        // the table's version at the snapshot: of one name, the highest shows
    Host* host = nullptr;         // the entry of its host name; null while the name is empty
    std::size_t slot = 0;         // its place in host->rows
    std::uint64_t gameEpoch = 0;  // the epoch in which game was looked up; 0: not yet
    Game* game = nullptr;         // null: no game
  };
  // The rows of one host name (mostly one, in no order), and the name's member of `live` as last
  // written (a comma first), kept while the state it shows stands.
  struct Host {
    const std::string* name = nullptr;  // its key in hosts_
    std::vector<Row*> rows;
    std::string member;
    bool memberOnline = false;
    const Game* memberGame = nullptr;
    std::uint64_t memberEpoch = 0;  // 0: not written yet
  };

  // Files the row under its host name, or takes it out; under the lock.
  void attach(Row& row) OV_REQUIRES(mu_);
  void detach(Row& row) OV_REQUIRES(mu_);
  void pruneLocked(Clock::SteadyTime now) OV_REQUIRES(mu_);
  // The host's member of `live` for the state it shows now, written again only when that changed;
  // under the lock.
  const std::string& memberOf(Host& host, bool online, const Game* game) const OV_REQUIRES(mu_);
  // Starts a new epoch of game lookups when the dictionary differs from the last walk's, or when the
  // games kept outnumber the rows (names no row plays any more); under the lock.
  void useDictionary(const SeatmapSettings& cfg) OV_REQUIRES(mu_);
  Game* gameOf(Row& row) OV_REQUIRES(mu_);
  static std::string rankGames(std::vector<Game*>& played);

  Clock& clock_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Row> rows_ OV_GUARDED_BY(mu_);  // nodes stay put: hosts point at them
  // Nodes stay put: rows and order_ point at them.
  std::map<std::string, Host, std::less<>> hosts_ OV_GUARDED_BY(mu_);
  // hosts_ in name order, read faster than the tree; made again when stale.
  std::vector<Host*> order_ OV_GUARDED_BY(mu_);
  bool orderStale_ OV_GUARDED_BY(mu_) = false;  // names came or went since order_ was made
  std::uint64_t version_ OV_GUARDED_BY(mu_) = 0;
  std::optional<Clock::SteadyTime> lastPrune_ OV_GUARDED_BY(mu_);
  SeatmapSettings dictFrom_ OV_GUARDED_BY(mu_);  // the settings whose dictionary the games were looked up in
  std::uint64_t gameEpoch_ OV_GUARDED_BY(mu_) = 1;
  // By shown name; nodes stay put: rows point at them.
  std::unordered_map<std::string, Game> games_ OV_GUARDED_BY(mu_);
  std::size_t lastLiveSize_ OV_GUARDED_BY(mu_) = 0;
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

// The layout's written text, kept for the settings last seen: the same settings cost nothing; new
// settings with the same rev cost a walk that compares their layout with the one kept, member by member
// in order, not a rewrite. cfg must have a layout. Any thread may call.
class LayoutCache {
 public:
  using Settings = SeatmapSettings;
  std::shared_ptr<const std::optional<std::string>> Get(const Settings& cfg);

 private:
  struct Entry {
    Settings cfg;
    std::shared_ptr<const std::optional<std::string>> written;
  };
  Mutex mu_;
  std::shared_ptr<const Entry> last_ OV_GUARDED_BY(mu_);
};

// ---- Routes ---------------------------------------------------------------------------------------

struct SeatmapDeps {
  std::int64_t cafeId = 0;
  Clock* clock = &Clock::Real();
  // The raw `seatmap` member, one shared immutable value per policy (null or absent: none).
  std::function<std::shared_ptr<const json::Value>()> settings;
  std::function<json::Value()> metrics;  // the raw `metrics` member; absent: a 120 s window
  std::function<std::string()> fileDir;  // the folder of cached assets
};

// The gateway's boot time, Unix seconds: when the agent's program was loaded.
std::int64_t BootTime();

// The seat map's routes. Every member may be called from any thread; deps' functions are called on the
// calling thread, and the clock must outlive the seat map.
class Seatmap {
 public:
  using Settings = SeatmapSettings;
  // One answer's body, shared by every request that sends it while it stands: never written again.
  using Body = std::shared_ptr<const std::string>;

  explicit Seatmap(SeatmapDeps deps);
  // Adds /seatmap, /seatmap/unlock, /seatmap/data, /seatmap/asset/ and /seatmap/builtin/.
  void Register(httpd::Mux& mux);
  // Called by /api/snap for every decoded snapshot.
  void RecordSnap(const Snap& s) { snaps_.Record(s); }
  // The data route's body (a JSON object and a line feed) for the settings in force now.
  Body DataBody() { return DataBody(settings()); }
  Body DataBody(const Settings& cfg);

  UnlockLimiter& limiter() { return limiter_; }
  SnapTable& snaps() { return snaps_; }

 private:
  // An answer and what it was built from. Its body stands for the answer while the settings, the
  // snapshot table's version, the on-line window and the second (ts) are the same; with another second
  // its body up to headSize (every member but `ts`'s value) still stands while the steady clock lies in
  // [from, until): until is the first moment an on-line machine's window ends, so no machine's state
  // differs within.
  struct Built {
    Settings cfg;
    std::uint64_t snapVersion = 0;
    std::chrono::seconds window{};
    Clock::SteadyTime from{}, until{};
    std::int64_t ts = 0;
    std::size_t headSize = 0;
    Body body;
  };
  // The last answer when it still stands for the answer at now apart from its ts; else null.
  std::shared_ptr<const Built> reusable(const Settings& cfg, std::chrono::seconds window, Clock::SteadyTime now);
  std::shared_ptr<const Built> build(const Settings& cfg, std::chrono::seconds window, Clock::SteadyTime now,
                                     std::int64_t ts);
  // The last answer with another ts: its head copied once, for every request of that second.
  static std::shared_ptr<const Built> restamp(const Built& last, std::int64_t ts);
  std::shared_ptr<const Built> keep(std::shared_ptr<const Built> built);

  // The settings from their getter, read once per request and parsed only when the getter hands out a
  // value other than the last one: none when the getter is absent or gives none.
  Settings settings();
  // The access settings when they are in force; nullptr when access is open.
  static const SeatmapAccess* accessInForce(const Settings& cfg);
  bool ipRefused(const SeatmapAccess& a, const std::string& address) const;
  // The access guard over the settings in force: true to pass; else the 401 was given.
  bool guard(const httpd::ExchangePtr& ex, const Settings& cfg);
  // The address's code attempt under the failure limit.
  UnlockLimiter::Outcome tryCode(const SeatmapAccess& a, const std::string& address, std::string_view code);
  std::int64_t nowUnix() const;
  // The Set-Cookie value of a ticket issued now.
  std::string freshCookie(const SeatmapAccess& a) const;

  void page(const httpd::ExchangePtr& ex);
  void unlock(const httpd::ExchangePtr& ex);
  void data(const httpd::ExchangePtr& ex);
  void asset(const httpd::ExchangePtr& ex);
  void builtin(const httpd::ExchangePtr& ex);

  struct Parsed {
    std::shared_ptr<const json::Value> raw;  // held, so that no other value can take its address
    Settings cfg;
  };

  SeatmapDeps deps_;
  UnlockLimiter limiter_;
  SnapTable snaps_;
  LayoutCache layouts_;
  Mutex parsedMu_;
  Parsed parsed_ OV_GUARDED_BY(parsedMu_);
  Mutex builtMu_;
  std::shared_ptr<const Built> built_ OV_GUARDED_BY(builtMu_);
};

}  // namespace ov::clientgw
