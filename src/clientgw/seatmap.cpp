/*
 * Serves the seat-map web pages: the page itself, the code unlock, a JSON body of which hosts are
 * online and what they play, layout assets by SHA, and built-in icons. When the settings enable
 * access, data, assets and icons need an allowed IP and a ticket cookie: an HMAC-signed payload of
 * cafe id, access revision and expiry. The ticket is issued after a six-digit code passes, with
 * failures counted per address by UnlockLimiter. SnapTable keeps the latest snapshot per MAC,
 * grouped by hostname. DataBody reuses the last built body until the settings, the online window
 * or the snapshots change, or an online row's window ends; otherwise it only rewrites the trailing
 * timestamp.
 */
#include "clientgw/seatmap.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <unordered_map>

#include "base/buildinfo.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/gotext.h"
#include "base/ossl.h"
#include "clientgw/seatmap_assets.h"
#include "httpd/static.h"
#include "platform/drives.h"

namespace ov::clientgw {

namespace {

using namespace std::chrono_literals;
using httpd::ExchangePtr;

constexpr std::string_view kAssetPrefix = "/seatmap/asset/";
constexpr std::string_view kBuiltinPrefix = "/seatmap/builtin/";
// A larger unlock body fails the read; the code then stays empty and counts as a failed attempt.
constexpr std::size_t kUnlockBodyLimit = 4096;
constexpr std::size_t kExeNameLimit = 96;
constexpr int kLayoutDepthLimit = 1000;  // as deep as the JSON parser reads
// Failure records and snapshot rows not updated for this long are removed at the next prune pass.
constexpr auto kStaleAfter = 24h;
// A table past its cap is swept at most once per interval, not on every write.
constexpr auto kPruneEvery = 1min;

// Whether a table past its cap is due for a pass over its records; the pass is then recorded.
bool prunePassDue(std::size_t size, std::size_t cap, std::optional<Clock::SteadyTime>& last, Clock::SteadyTime now) {
  // Example: cap 1000, size 1001, last pass 30 s ago gives false; 61 s ago gives true and sets
  // last to now.
  if (size <= cap || (last && now - *last < kPruneEvery)) return false;
  last = now;
  return true;
}
// The only names builtin serves; any other name is refused with 400 before BuiltinIcon is asked.
constexpr std::array<std::string_view, 8> kIconNames = {"all",       "jwt_pconline", "jwt_pcoffline", "letter",
                                                        "myPositon", "smoke",        "staircase",     "toliet"};

// Taken once at static initialisation, so every data body of this process carries the same "boot"
// value.
const std::int64_t kBootUnix =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

// The HMAC-SHA256 of the payload under the key, base64url-encoded: the part of a ticket after its
// dot.
std::string sign(std::string_view key, std::string_view payload) {
  return encoding::Base64URLEncode(ossl::HmacSha256(key, payload));
}

struct TicketPayload {
  std::int64_t c = 0, r = 0, e = 0;
};

Result<void> FromJSON(const json::Value& v, TicketPayload& out) {
  json::ObjectDecoder d(v, "smTicket");
  d.Field("c", out.c).Field("r", out.r).Field("e", out.e);
  return d.Finish();
}

bool validCookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

std::string_view trimCookiePart(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A cookie value without its optional double quotes; nullopt when a byte may not stand in one.
std::optional<std::string_view> cookieValue(std::string_view raw) {
  // Quotes are stripped only when they stand at both ends; a lone quote then fails the byte check.
  // Example: "\"ab\"" gives ab, "\"ab" gives nullopt.
  if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (const char c : raw) {
    if (!validCookieValueByte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return raw;
}

// A JSON answer whose body ends in its line feed already.
httpd::Response jsonLine(int status, std::string body) {
  return httpd::Response{
      status, {{"Content-Type", "application/json; charset=utf-8"}, {"Cache-Control", "no-store"}}, std::move(body)};
}

httpd::Response jsonAnswer(int status, std::string body) {
  body.push_back('\n');
  return jsonLine(status, std::move(body));
}

httpd::Response okAnswer() { return jsonAnswer(200, R"({"ok":true})"); }
httpd::Response tooMany() { return jsonAnswer(429, R"({"ok":false,"reason":"too_many"})"); }

httpd::Response denyAnswer(std::string_view reason) {
  // need_code is true only for that reason, so the page can tell a missing ticket from a refused
  // IP.
  const bool needCode = reason == "need_code";
  return jsonAnswer(401, std::string(R"({"need_code":)") + (needCode ? "true" : "false") + R"(,"ok":false,"reason":)" +
                             json::WriteString(reason) + "}");
}

void fail(const ExchangePtr& ex, int status, std::string_view text) { ex->Reply(httpd::TextError(status, text)); }

// Exactly 64 characters of 0-9 and a-f; asset lowers the path before calling this, so upper-case
// hex in a URL is accepted.
bool isLowerHexSha(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Writes the value as compact JSON, with object members sorted by key and every number written
// through a double. Fails past kLayoutDepthLimit or on a number that is not finite.
bool writeFree(std::string& out, const json::Value& v, int depth) {
  if (depth > kLayoutDepthLimit) return false;
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return true;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return true;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
      const double d = v.is_double()  ? v.get_double()
                       : v.is_int64() ? static_cast<double>(v.get_int64())
                                      : static_cast<double>(v.get_uint64());
      // One such number fails the whole rewrite: RewriteLayout returns nullopt and the data body
      // then leaves out "layout".
      if (!std::isfinite(d)) return false;
      out += json::Write(json::Value(d));
      return true;
    }
    case boost::json::kind::string:
      out += json::WriteString(std::string_view(v.get_string()));
      return true;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const json::Value& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        if (!writeFree(out, item, depth + 1)) return false;
      }
      out.push_back(']');
      return true;
    }
    case boost::json::kind::object: {
      const json::Object& o = v.get_object();
      // Members are sorted by byte order of their keys through pointers, so the object itself is
      // not copied.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& m : o) members.push_back(&m);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return std::string_view(a->key()) < std::string_view(b->key()); });
      out.push_back('{');
      bool first = true;
      for (const auto* m : members) {
        if (!first) out.push_back(',');
        first = false;
        out += json::WriteString(std::string_view(m->key()));
        out.push_back(':');
        if (!writeFree(out, m->value(), depth + 1)) return false;
      }
      out.push_back('}');
      return true;
    }
  }
  return false;
}

// Equal values with their object members in the same order: a cheap walk of both trees side by side,
// never a lookup by key. Equal values in another order count as different (the cache then misses).
bool sameInOrder(const json::Value& a, const json::Value& b, int depth) {
  // Past the depth limit two values count as different, which only costs the layout cache a
  // rewrite.
  if (a.kind() != b.kind() || depth > kLayoutDepthLimit) return false;
  switch (a.kind()) {
    case boost::json::kind::array: {
      const json::Array& x = a.get_array();
      const json::Array& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!sameInOrder(x[i], y[i], depth + 1)) return false;
      }
      return true;
    }
    case boost::json::kind::object: {
      const json::Object& x = a.get_object();
      const json::Object& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->key() != j->key() || !sameInOrder(i->value(), j->value(), depth + 1)) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

std::string bounded(std::string_view s) { return std::string(gotext::CutBytesOnRune(s, SnapTable::kTextLimit)); }
std::string_view boundedTrimmed(std::string_view s) {
  // Trimmed before the cut and again after it, so a cut that ends in a blank leaves no trailing
  // blank.
  return gotext::TrimSpaceView(gotext::CutBytesOnRune(gotext::TrimSpaceView(s), SnapTable::kTextLimit));
}

}  // namespace

// ---- Ticket ---------------------------------------------------------------------------------------

std::string TicketKey(const SeatmapAccess& access, std::int64_t cafeId) {
  // A secret of at least 16 bytes once hex-decoded becomes the HMAC key as it stands. Otherwise
  // the key is a SHA-256 over the cafe id and the access code, so changing the code voids every
  // ticket signed under the old one.
  if (Result<std::string> secret = encoding::HexDecode(gotext::TrimSpace(access.secret));
      secret && secret->size() >= 16) {
    return *secret;
  }
  const std::string sep(build::SeatmapKeySeparator());
  return ossl::Sha256Bytes(std::string(build::SeatmapKeyLabel()) + sep + std::to_string(cafeId) + sep + access.code);
}

// The ticket is "payload.signature", with the payload being the base64url of {"c","r","e"} and e
// set to now plus kTicketLifetime.
std::string IssueTicket(std::string_view key, std::int64_t cafeId, std::int64_t rev, std::int64_t now) {
  json::Object payload;
  payload["c"] = cafeId;
  payload["r"] = rev;
  payload["e"] = now + kTicketLifetime;
  const std::string p = encoding::Base64URLEncode(json::Write(payload));
  return p + "." + sign(key, p);
}

bool TicketValid(std::string_view ticket, std::string_view key, std::int64_t cafeId, std::int64_t rev,
                 std::int64_t now) {
  // The signature is compared, in constant time, before the payload is decoded, so an unsigned
  // payload is never parsed.
  const std::size_t dot = ticket.find('.');
  if (ticket.empty() || dot == std::string_view::npos) return false;
  const std::string_view p = ticket.substr(0, dot);
  if (!equalConstantTime(ticket.substr(dot + 1), sign(key, p))) return false;
  const Result<std::string> text = encoding::Base64URLDecode(p);
  if (!text) return false;
  TicketPayload payload;
  if (!json::Unmarshal(*text, payload)) return false;
  // A ticket holds only for this cafe and this access revision, so raising rev voids every ticket
  // issued; at now equal to e it has already expired.
  return payload.c == cafeId && payload.r == rev && now < payload.e;
}

std::string TicketCookie(std::string_view ticket) {
  // Max-Age equals the payload's lifetime, and Path keeps the cookie to the /seatmap routes.
  return std::string(kTicketCookie) + "=" + std::string(ticket) +
         "; Path=/seatmap; Max-Age=" + std::to_string(kTicketLifetime) + "; HttpOnly; SameSite=Lax";
}

// Scans every Cookie header, splitting on ';' and trimming blanks around each part. The first part
// whose name matches and whose value passes cookieValue wins; a bad value moves on to later parts.
// A part with no '=' yields an empty value, and the result is empty when nothing matches.
std::string CookieValue(const httpd::Request& r, std::string_view name) {
  for (const httpd::Header& h : r.headers) {
    if (!gotext::EqualFoldASCII(h.name, "Cookie")) continue;
    std::string_view rest = h.value;
    for (bool more = true; more;) {
      const std::size_t semi = rest.find(';');
      const std::string_view part = trimCookiePart(rest.substr(0, semi));
      more = semi != std::string_view::npos;
      if (more) rest.remove_prefix(semi + 1);
      const std::size_t eq = part.find('=');
      if (part.empty() || part.substr(0, eq) != name) continue;
      if (const auto value = cookieValue(eq == std::string_view::npos ? "" : part.substr(eq + 1))) {
        return std::string(*value);
      }
    }
  }
  return {};
}

// Exactly six ASCII digits; anything else fails without being compared.
bool IsAccessCode(std::string_view code) {
  return code.size() == 6 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string ClientAddress(std::string_view remote) {
  if (remote.starts_with('[')) {
    const std::size_t close = remote.find("]:");
    return std::string(close == std::string_view::npos ? remote : remote.substr(1, close - 1));
  }
  const std::size_t colon = remote.find(':');
  if (colon == std::string_view::npos || remote.find(':', colon + 1) != std::string_view::npos) {
    return std::string(remote);
  }
  return std::string(remote.substr(0, colon));
}

// ---- Failure limit --------------------------------------------------------------------------------

bool UnlockLimiter::blockedLocked(const std::string& address, Clock::SteadyTime now) {
  mu_.AssertHeld();
  const auto it = fails_.find(address);
  if (it == fails_.end() || !it->second.until) return false;
  if (now < *it->second.until) return true;
  // An expired block erases the whole record, so the count of failures starts again from zero.
  fails_.erase(it);
  return false;
}

void UnlockLimiter::failLocked(const std::string& address, Clock::SteadyTime now) {
  mu_.AssertHeld();
  Record& r = fails_[address];
  ++r.n;
  r.last = now;
  // Once kBlockAfter failures have piled up, the address is blocked for kBlockFor. Attempt refuses
  // a blocked address before failLocked, so failures are not counted during a block. Below the
  // threshold, failures only go when the record goes stale or a code passes.
  if (r.n >= kBlockAfter) r.until = now + kBlockFor;
  if (!prunePassDue(fails_.size(), kPruneAbove, lastPrune_, now)) return;
  // The sweep keeps blocks still in force and any record touched within kStaleAfter.
  std::erase_if(fails_, [now](const auto& entry) {
    const Record& rec = entry.second;
    return (!rec.until || now >= *rec.until) && now - rec.last >= kStaleAfter;
  });
}

bool UnlockLimiter::Blocked(const std::string& address) {
  const Clock::SteadyTime now = clock_.Steady();
  const std::lock_guard lock(mu_);
  return blockedLocked(address, now);
}

UnlockLimiter::Outcome UnlockLimiter::Attempt(const std::string& address, const std::function<bool()>& right) {
  const Clock::SteadyTime now = clock_.Steady();
  const std::lock_guard lock(mu_);
  if (blockedLocked(address, now)) return Outcome::Blocked;
  // right runs under the limiter's lock, so attempts from one address are counted one after
  // another; a passing code clears the address's record.
  if (right()) {
    fails_.erase(address);
    return Outcome::Passed;
  }
  failLocked(address, now);
  return Outcome::Failed;
}

std::size_t UnlockLimiter::Size() const {
  const std::lock_guard lock(mu_);
  return fails_.size();
}

// ---- Snapshots ------------------------------------------------------------------------------------

void SnapTable::Record(const Snap& s) {
  // A snapshot without a MAC is ignored; all stored texts are cut to kTextLimit bytes.
  if (s.mac.empty()) return;
  std::string hostname(boundedTrimmed(s.hostname));
  const std::string_view playing = boundedTrimmed(s.playing);
  std::string exe = normExe(playing);
  std::string mac = bounded(s.mac);
  const Clock::SteadyTime now = clock_.Steady();
  const std::lock_guard lock(mu_);
  Row& row = rows_[std::move(mac)];
  // A row is regrouped only when its hostname changes. detach runs before the name is replaced,
  // because it erases the host by the row's old name.
  if (row.hostname != hostname) {
    detach(row);
    row.hostname = std::move(hostname);
    attach(row);
  }
  row.ip = bounded(s.ip);
  row.playing = playing;
  row.exe = std::move(exe);
  row.ver = bounded(s.clientVer);
  row.ts = now;
  // seq decides which row a host shows, the newest. version_ tells DataBody that the table
  // changed.
  row.seq = ++version_;
  row.gameEpoch = 0;
  if (prunePassDue(rows_.size(), kPruneAbove, lastPrune_, now)) pruneLocked(now);
}

void SnapTable::attach(Row& row) {
  mu_.AssertHeld();
  if (row.hostname.empty()) return;
  const auto [it, added] = hosts_.try_emplace(row.hostname);
  if (added) {
    // The host's name points at its own map key, so member text can be written without keeping a
    // copy of the name.
    it->second.name = &it->first;
    // Any new or removed name marks order_ for rebuilding at the next Walk.
    orderStale_ = true;
  }
  row.host = &it->second;
  row.slot = row.host->rows.size();
  row.host->rows.push_back(&row);
}

// In constant time, however many MACs share the name: the last row of the name takes the slot.
void SnapTable::detach(Row& row) {
  mu_.AssertHeld();
  if (row.host == nullptr) return;
  std::vector<Row*>& rows = row.host->rows;
  // Example: rows [A,B,C], detaching A at slot 0 moves C into slot 0 and pops, giving [C,B]. A row
  // alone overwrites itself, pops and leaves the host empty, which is then erased.
  rows[row.slot] = rows.back();
  rows[row.slot]->slot = row.slot;
  rows.pop_back();
  if (rows.empty()) {
    hosts_.erase(row.hostname);
    orderStale_ = true;
  }
  row.host = nullptr;
}

void SnapTable::pruneLocked(Clock::SteadyTime now) {
  mu_.AssertHeld();
  for (auto it = rows_.begin(); it != rows_.end();) {
    if (now - it->second.ts < kStaleAfter) {
      ++it;
      continue;
    }
    // Detached before it is erased, so no host is left pointing at a removed row.
    detach(it->second);
    it = rows_.erase(it);
  }
}

void SnapTable::useDictionary(const SeatmapSettings& cfg) {
  mu_.AssertHeld();
  static const std::map<std::string, std::string> kNone;
  // Game names pile up as players change games; once there are more than twice the rows plus
  // kMaxGames, the table starts afresh.
  bool anew = games_.size() > 2 * rows_.size() + kMaxGames;
  if (cfg != dictFrom_) {
    // A new settings pointer forces a new epoch only when the game dictionary's content differs.
    anew = anew || (dictFrom_ ? dictFrom_->gameDict : kNone) != (cfg ? cfg->gameDict : kNone);
    dictFrom_ = cfg;
  }
  if (!anew) return;
  // A new epoch invalidates every row's cached game and every host's cached member, since both
  // compare their epoch before use; the stale Game pointers they still hold are never followed.
  ++gameEpoch_;
  games_.clear();
}

// A row's shown name comes from the dictionary entry for its normalised exe when that entry is not
// empty, else from the raw playing text. Example: playing "D:\Games\Foo.EXE" gives exe "foo", and
// a dictionary entry foo to "Foo Online" shows that. Each name is JSON-escaped once, when its Game
// is made.
SnapTable::Game* SnapTable::gameOf(Row& row) {
  mu_.AssertHeld();
  if (row.gameEpoch == gameEpoch_) return row.game;
  std::string_view shown = row.playing;
  if (dictFrom_) {
    const auto it = dictFrom_->gameDict.find(row.exe);
    if (it != dictFrom_->gameDict.end() && !it->second.empty()) shown = it->second;
  }
  row.gameEpoch = gameEpoch_;
  row.game = nullptr;
  if (shown.empty()) return nullptr;
  const auto [it, added] = games_.try_emplace(std::string(shown));
  if (added) it->second = Game{it->first, json::WriteString(shown), 0};
  row.game = &it->second;
  return row.game;
}

const std::string& SnapTable::memberOf(Host& host, bool online, const Game* game) const {
  mu_.AssertHeld();
  // The cached member is reused while the epoch, the online state and the game pointer are
  // unchanged; within one epoch a pointer stands for one name.
  if (host.memberEpoch == gameEpoch_ && host.memberOnline == online && host.memberGame == game) return host.member;
  std::string& m = host.member;
  m = ",";
  m += json::WriteString(*host.name);
  m += online ? ":{\"online\":true" : ":{\"online\":false";
  if (game != nullptr) {
    m += ",\"playing\":";
    m += game->text;
  }
  m.push_back('}');
  host.memberEpoch = gameEpoch_;
  host.memberOnline = online;
  host.memberGame = game;
  return m;
}

// Ranks by count descending, ties by name; only the top kMaxGames are sorted and written.
std::string SnapTable::rankGames(std::vector<Game*>& played) {
  const auto first = [](const Game* a, const Game* b) {
    return a->count != b->count ? a->count > b->count : a->name < b->name;
  };
  const std::size_t shown = std::min(played.size(), kMaxGames);
  std::partial_sort(played.begin(), played.begin() + static_cast<std::ptrdiff_t>(shown), played.end(), first);
  std::string out = "[";
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"count\":";
    out += std::to_string(played[i]->count);
    out += ",\"name\":";
    out += played[i]->text;
    out.push_back('}');
  }
  out.push_back(']');
  return out;
}

SnapTable::Board SnapTable::Walk(const SeatmapSettings& cfg, std::chrono::seconds window, Clock::SteadyTime now) {
  Board board;
  std::vector<Game*> played;  // the games counted, each once
  const std::lock_guard lock(mu_);
  useDictionary(cfg);
  board.version = version_;
  std::string& live = board.live;
  // Sized from the last body plus an eighth, so a growing café rarely reallocates.
  live.reserve(lastLiveSize_ + lastLiveSize_ / 8 + 64);
  live.push_back('{');
  if (orderStale_) {
    order_.clear();
    order_.reserve(hosts_.size());
    for (auto& [name, host] : hosts_) order_.push_back(&host);
    orderStale_ = false;
  }
  for (Host* host : order_) {
    const Row* shown = nullptr;
    bool shownOnline = false;
    const Game* shownGame = nullptr;
    for (Row* row : host->rows) {
      // A row counts as online until its last snapshot plus the window. board.until keeps the
      // earliest such end, after which the body must be built again.
      const Clock::SteadyTime ends = row->ts + window;
      const bool online = now < ends;
      Game* game = nullptr;
      if (online) {
        board.until = std::min(board.until, ends);
        game = gameOf(*row);
        // Every online row counts toward its game, whichever row its host shows; the first count
        // puts the game in played, so only those counts are reset afterwards.
        if (game != nullptr && game->count++ == 0) played.push_back(game);
      }
      // A host shows its most recently recorded row, with that row's own online state and game.
      if (shown == nullptr || row->seq > shown->seq) {
        shown = row;
        shownOnline = online;
        shownGame = game;
      }
    }
    const std::string& member = memberOf(*host, shownOnline, shownGame);
    // Each member starts with its comma; while live holds only "{", that comma is skipped.
    live.append(member, live.size() == 1 ? 1 : 0);  // the first member without its comma
  }
  live.push_back('}');
  lastLiveSize_ = live.size();
  board.games = rankGames(played);
  // Games outlive the walk, so their counts are zeroed for the next one.
  for (Game* g : played) g->count = 0;
  return board;
}

std::uint64_t SnapTable::Version() const {
  const std::lock_guard lock(mu_);
  return version_;
}

std::size_t SnapTable::Size() const {
  const std::lock_guard lock(mu_);
  return rows_.size();
}

std::size_t SnapTable::GameNamesForTesting() const {
  const std::lock_guard lock(mu_);
  return games_.size();
}

// ---- Data answer ----------------------------------------------------------------------------------

std::chrono::seconds OnlineWindow(const std::function<json::Value()>& metrics) {
  // Without metrics the window is 120 s. Otherwise it is three intervals plus 30 s, clamped to 90
  // to 600 s; an interval of 0 or below counts as 30 and is capped at 1000. Examples: 30 gives 120
  // s, 10 gives 90 s, 200 gives 600 s.
  if (!metrics) return 120s;
  MetricsCfg m;
  if (!json::Decode(metrics(), m)) m = MetricsCfg{};
  const std::int64_t interval = m.interval <= 0 ? 30 : std::min<std::int64_t>(m.interval, 1000);
  return std::chrono::seconds(std::clamp<std::int64_t>(interval * 3 + 30, 90, 600));
}

std::string normExe(std::string_view playing) {
  // Example: "  D:\Games\LOL.exe " gives "lol"; the result is cut to kExeNameLimit bytes.
  std::string s = gotext::TrimSpace(gotext::ToLower(playing));
  if (const std::size_t sep = s.find_last_of("\\/"); sep != std::string::npos) s.erase(0, sep + 1);
  if (s.ends_with(".exe")) s.resize(s.size() - 4);
  s = gotext::TrimSpace(s);
  if (s.size() > kExeNameLimit) s.resize(kExeNameLimit);
  return s;
}

std::optional<std::string> RewriteLayout(const json::Value& layout) {
  std::string out;
  if (!writeFree(out, layout, 0)) return std::nullopt;
  return out;
}

std::shared_ptr<const std::optional<std::string>> LayoutCache::Get(const Settings& cfg) {
  std::shared_ptr<const Entry> last;
  {
    const std::lock_guard lock(mu_);
    last = last_;
  }
  // The same settings pointer returns the stored rewrite.
  if (last && last->cfg == cfg) return last->written;
  // A new pointer with the same rev and a layout equal in order reuses the old rewrite; otherwise
  // the layout is rewritten outside the lock, and the entry stored last wins.
  std::shared_ptr<const std::optional<std::string>> written =
      last && last->cfg->rev == cfg->rev && sameInOrder(*last->cfg->layout, *cfg->layout, 0)
          ? last->written
          : std::make_shared<const std::optional<std::string>>(RewriteLayout(*cfg->layout));
  auto entry = std::make_shared<const Entry>(Entry{cfg, written});
  const std::lock_guard lock(mu_);
  last_ = std::move(entry);
  return written;
}

// ---- Routes ---------------------------------------------------------------------------------------

std::int64_t BootTime() { return kBootUnix; }

Seatmap::Seatmap(SeatmapDeps deps) : deps_(std::move(deps)), limiter_(*deps_.clock), snaps_(*deps_.clock) {}

void Seatmap::Register(httpd::Mux& mux) {
  mux.Handle("/seatmap", [this](const ExchangePtr& ex) { page(ex); });
  mux.Handle("/seatmap/unlock", [this](const ExchangePtr& ex) { unlock(ex); });
  mux.Handle("/seatmap/data", [this](const ExchangePtr& ex) { data(ex); });
  mux.Handle(std::string(kAssetPrefix), [this](const ExchangePtr& ex) { asset(ex); });
  mux.Handle(std::string(kBuiltinPrefix), [this](const ExchangePtr& ex) { builtin(ex); });
}

std::int64_t Seatmap::nowUnix() const {
  return std::chrono::duration_cast<std::chrono::seconds>(deps_.clock->Now().time_since_epoch()).count();
}

Seatmap::Settings Seatmap::settings() {
  std::shared_ptr<const json::Value> raw = deps_.settings ? deps_.settings() : nullptr;
  if (!raw) return nullptr;
  {
    const std::lock_guard lock(parsedMu_);
    // Parsed once per raw settings pointer; settings that cannot be read are cached as nullptr
    // too, so they are not parsed again per request.
    if (parsed_.raw == raw) return parsed_.cfg;
  }
  std::optional<SeatmapCfg> read = ReadSeatmapCfg(*raw);
  Settings cfg = read ? std::make_shared<const SeatmapCfg>(std::move(*read)) : nullptr;
  const std::lock_guard lock(parsedMu_);
  parsed_ = Parsed{std::move(raw), cfg};
  return cfg;
}

const SeatmapAccess* Seatmap::accessInForce(const Settings& cfg) {
  // Access rules apply only when present and enabled; otherwise every guarded route is open.
  return cfg && cfg->access && cfg->access->enabled ? &*cfg->access : nullptr;
}

bool Seatmap::ipRefused(const SeatmapAccess& a, const std::string& address) const {
  // Only the whitelist mode refuses addresses; any other mode allows all.
  return a.ipMode == "whitelist" && !ipAllowed(address, a.allowIps);
}

// Checks the IP first, then the ticket, and answers a refusal with 401 itself; false tells the
// caller to stop.
bool Seatmap::guard(const ExchangePtr& ex, const Settings& cfg) {
  const SeatmapAccess* a = accessInForce(cfg);
  if (a == nullptr) return true;
  if (ipRefused(*a, ClientAddress(ex->request().remote))) {
    ex->Reply(denyAnswer("ip_blocked"));
    return false;
  }
  const std::string ticket = CookieValue(ex->request(), kTicketCookie);
  // The key is derived again from the access settings in force, so a changed secret or code takes
  // effect on the next request.
  if (!ticket.empty() && TicketValid(ticket, TicketKey(*a, deps_.cafeId), deps_.cafeId, a->rev, nowUnix())) {
    return true;
  }
  ex->Reply(denyAnswer("need_code"));
  return false;
}

UnlockLimiter::Outcome Seatmap::tryCode(const SeatmapAccess& a, const std::string& address, std::string_view code) {
  // A code of the wrong shape still counts as a failed attempt.
  return limiter_.Attempt(address, [&] { return IsAccessCode(code) && equalConstantTime(code, a.code); });
}

std::string Seatmap::freshCookie(const SeatmapAccess& a) const {
  return TicketCookie(IssueTicket(TicketKey(a, deps_.cafeId), deps_.cafeId, a.rev, nowUnix()));
}

void Seatmap::page(const ExchangePtr& ex) {
  const Settings cfg = settings();
  if (const SeatmapAccess* a = accessInForce(cfg)) {
    const std::string k = gotext::TrimSpace(ex->request().Query("k"));
    const std::string address = ClientAddress(ex->request().remote);
    // A code in the query (a shared link) passes with a 302 that sets the cookie. A wrong, blocked
    // or refused code falls through to the plain page, which itself needs no ticket.
    if (!k.empty() && !ipRefused(*a, address) && tryCode(*a, address, k) == UnlockLimiter::Outcome::Passed) {
      httpd::Response res{302, {{"Location", "/seatmap"}, {"Set-Cookie", freshCookie(*a)}}, {}};
      const std::string& method = ex->request().method;
      if (method == "GET" || method == "HEAD") {
        res.headers.push_back({"Content-Type", "text/html; charset=utf-8"});
        res.body = "<a href=\"/seatmap\">Found</a>.\n\n";
      }
      ex->Reply(std::move(res));
      return;
    }
  }
  ex->Reply(httpd::Response{
      200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, std::string(SeatmapPage())});
}

void Seatmap::unlock(const ExchangePtr& ex) {
  if (ex->request().method != "POST") return fail(ex, 405, "method");
  const Settings cfg = settings();
  const SeatmapAccess* a = accessInForce(cfg);
  // With no access in force nothing is guarded, so it answers ok without a cookie.
  if (a == nullptr) return ex->Reply(okAnswer());
  std::string address = ClientAddress(ex->request().remote);
  if (ipRefused(*a, address)) return ex->Reply(denyAnswer("ip_blocked"));
  // Refused early while a block lasts; the decision that counts comes after the body, under the lock.
  if (limiter_.Blocked(address)) return ex->Reply(tooMany());
  // The access settings are copied into the callback, as the Settings that hold them are not kept
  // past this call.
  ex->ReadBody(kUnlockBodyLimit, [this, ex, a = *a, address = std::move(address)](Result<std::string> body) {
    std::string code;
    // An unreadable body, text that is not JSON, or a failed decode leaves the code empty, which
    // counts as a failure.
    if (body) {
      if (Result<json::Value> v = json::ParseFirst(*body)) {
        json::ObjectDecoder d(*v, "");
        d.Field("code", code);
        if (!d.Finish()) code.clear();
      }
    }
    switch (tryCode(a, address, gotext::TrimSpace(code))) {
      case UnlockLimiter::Outcome::Blocked:
        return ex->Reply(tooMany());
      case UnlockLimiter::Outcome::Failed:
        return ex->Reply(jsonAnswer(401, R"({"ok":false,"reason":"bad_code"})"));
      case UnlockLimiter::Outcome::Passed:
        break;
    }
    httpd::Response res = okAnswer();
    res.headers.push_back({"Set-Cookie", freshCookie(a)});
    ex->Reply(std::move(res));
  });
}

std::shared_ptr<const Seatmap::Built> Seatmap::reusable(const Settings& cfg, std::chrono::seconds window,
                                                        Clock::SteadyTime now) {
  std::shared_ptr<const Built> last;
  {
    const std::lock_guard lock(builtMu_);
    last = built_;
  }
  // A built body is reused only for the same settings pointer and window, with now inside [from,
  // until) and the snapshot version unchanged.
  if (!last || last->cfg != cfg || last->window != window || now < last->from || now >= last->until) return nullptr;
  return last->snapVersion == snaps_.Version() ? last : nullptr;
}

// Keys are written in sorted order, with ts last, so restamp can replace the timestamp by cutting
// at headSize. "layout" is null without settings, and left out when the settings have no layout or
// it could not be rewritten.
std::shared_ptr<const Seatmap::Built> Seatmap::build(const Settings& cfg, std::chrono::seconds window,
                                                     Clock::SteadyTime now, std::int64_t ts) {
  const SnapTable::Board board = snaps_.Walk(cfg, window, now);
  std::shared_ptr<const std::optional<std::string>> layout;
  if (cfg && cfg->layout) layout = layouts_.Get(cfg);
  const std::string_view layoutText = layout && *layout ? std::string_view(**layout) : std::string_view();

  auto body = std::make_shared<std::string>();
  std::string& out = *body;
  out.reserve(board.games.size() + layoutText.size() + board.live.size() + 160);
  out += "{\"boot\":";
  out += std::to_string(BootTime());
  out += cfg && cfg->layout ? ",\"enabled\":true" : ",\"enabled\":false";
  out += ",\"games\":";
  out += board.games;
  if (!cfg) {
    out += ",\"layout\":null";
  } else if (layout && *layout) {
    out += ",\"layout\":";
    out += layoutText;
  }
  out += ",\"live\":";
  out += board.live;
  out += ",\"rev\":";
  out += std::to_string(cfg ? cfg->rev : 0);
  out += ",\"ts\":";
  // Marks where the timestamp starts, for restamp.
  const std::size_t headSize = out.size();
  out += std::to_string(ts);
  out += "}\n";
  return std::make_shared<const Built>(
      Built{cfg, board.version, window, now, board.until, ts, headSize, std::move(body)});
}

std::shared_ptr<const Seatmap::Built> Seatmap::restamp(const Built& last, std::int64_t ts) {
  const std::string stamp = std::to_string(ts);
  auto body = std::make_shared<std::string>();
  body->reserve(last.headSize + stamp.size() + 2);
  // Copies everything up to ",\"ts\":" and appends the new seconds and the closing brace.
  body->append(*last.body, 0, last.headSize);
  *body += stamp;
  *body += "}\n";
  Built next = last;
  next.ts = ts;
  next.body = std::move(body);
  return std::make_shared<const Built>(std::move(next));
}

// Concurrent requests each store their own result; the last store wins, and any of them serves
// later requests.
std::shared_ptr<const Seatmap::Built> Seatmap::keep(std::shared_ptr<const Built> built) {
  const std::lock_guard lock(builtMu_);
  built_ = built;
  return built;
}

Seatmap::Body Seatmap::DataBody(const Settings& cfg) {
  const std::int64_t ts = nowUnix();
  const std::chrono::seconds window = OnlineWindow(deps_.metrics);
  const Clock::SteadyTime now = deps_.clock->Steady();
  const std::shared_ptr<const Built> last = reusable(cfg, window, now);
  // Three cases: rebuild; within the same second, the very same shared body; otherwise the old
  // body with a new timestamp.
  if (!last) return keep(build(cfg, window, now, ts))->body;
  if (last->ts == ts) return last->body;
  return keep(restamp(*last, ts))->body;
}

void Seatmap::data(const ExchangePtr& ex) {
  const Settings cfg = settings();
  if (!guard(ex, cfg)) return;
  httpd::Response res = jsonLine(200, {});
  res.sharedBody = DataBody(cfg);  // sent as it stands, shared with the other screens of this second
  ex->Reply(std::move(res));
}

void Seatmap::asset(const ExchangePtr& ex) {
  if (!guard(ex, settings())) return;
  // The path is lowered before the SHA check, so upper-case hex in a URL finds the same file.
  const std::string sha = gotext::ToLower(std::string_view(ex->request().path).substr(kAssetPrefix.size()));
  if (!isLowerHexSha(sha)) return fail(ex, 400, "bad sha");
  const std::string dir = deps_.fileDir ? deps_.fileDir() : std::string();
  // A missing file folder answers as a missing file does.
  if (dir.empty()) return fail(ex, 404, "404 page not found");
  // A regular file only, a link at the name not followed: a folder (a pack), a device or a link to
  // what lies outside the folder is no asset.
  Result<files::RegularFile> file = files::OpenRegular(files::Join(platform::drives::HostPath(dir), sha));
  if (!file) return fail(ex, 404, "404 page not found");
  // The descriptor is released to ServeFile, which sends the file from it.
  httpd::ServeFile(ex, file->fd.Release());
}

void Seatmap::builtin(const ExchangePtr& ex) {
  if (!guard(ex, settings())) return;
  std::string_view name = std::string_view(ex->request().path).substr(kBuiltinPrefix.size());
  // The ".png" suffix is optional: "smoke" and "smoke.png" name the same icon.
  if (name.ends_with(".png")) name.remove_suffix(4);
  if (std::find(kIconNames.begin(), kIconNames.end(), name) == kIconNames.end()) return fail(ex, 400, "bad icon");
  const std::optional<std::string_view> png = BuiltinIcon(name);
  if (!png) return fail(ex, 404, "not found");
  // Icons are fixed, so browsers may keep them for a day.
  ex->Reply(httpd::Response{
      200, {{"Content-Type", "image/png"}, {"Cache-Control", "public, max-age=86400"}}, std::string(*png)});
}

}  // namespace ov::clientgw
