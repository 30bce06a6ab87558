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
constexpr std::size_t kUnlockBodyLimit = 4096;
constexpr std::size_t kMaxGames = 20;
constexpr std::size_t kExeNameLimit = 96;
constexpr int kLayoutDepthLimit = 1000;  // as deep as the JSON parser reads
constexpr auto kStaleAfter = 24h;
constexpr auto kPruneEvery = 1min;

// Whether a table past its cap is due for a pass over its records; the pass is then recorded.
bool prunePassDue(std::size_t size, std::size_t cap, std::optional<Clock::SteadyTime>& last, Clock::SteadyTime now) {
  if (size <= cap || (last && now - *last < kPruneEvery)) return false;
  last = now;
  return true;
}
constexpr std::array<std::string_view, 8> kIconNames = {"all",       "jwt_pconline", "jwt_pcoffline", "letter",
                                                        "myPositon", "smoke",        "staircase",     "toliet"};

const std::int64_t kBootUnix =
    std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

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
  const bool needCode = reason == "need_code";
  return jsonAnswer(401, std::string(R"({"need_code":)") + (needCode ? "true" : "false") + R"(,"ok":false,"reason":)" +
                             json::WriteString(reason) + "}");
}

void fail(const ExchangePtr& ex, int status, std::string_view text) { ex->Reply(httpd::TextError(status, text)); }

bool isLowerHexSha(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool writeFree(std::string& out, const json::Value& v, int depth) {
  if (depth > kLayoutDepthLimit) return false;
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return true;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return true;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: {
      const double d = v.is_double() ? v.get_double()
                       : v.is_int64() ? static_cast<double>(v.get_int64())
                                      : static_cast<double>(v.get_uint64());
      if (!std::isfinite(d)) return false;
      out += json::Write(json::Value(d));
      return true;
    }
    case boost::json::kind::string: out += json::WriteString(std::string_view(v.get_string())); return true;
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
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(o.size());
      for (const auto& m : o) members.push_back(&m);
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key()) < std::string_view(b->key());
      });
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
    default: return a == b;
  }
}

std::string bounded(std::string_view s) { return std::string(gotext::CutBytesOnRune(s, SnapTable::kTextLimit)); }
std::string_view boundedTrimmed(std::string_view s) {
  return gotext::TrimSpaceView(gotext::CutBytesOnRune(gotext::TrimSpaceView(s), SnapTable::kTextLimit));
}

struct LiveRow {
  std::string_view host;
  bool online = false;
  std::string_view playing;
};

struct GameCount {
  std::string_view name;
  std::int64_t count = 0;
};

// The shown game of an on-line row: the dictionary's non-empty display name of its program, else the
// program's text as posted (trimmed).
std::string_view shownGame(const SnapTable::Row& row, const SeatmapCfg* cfg) {
  if (cfg != nullptr) {
    if (const auto it = cfg->gameDict.find(row.exe); it != cfg->gameDict.end() && !it->second.empty()) {
      return it->second;
    }
  }
  return row.playing;
}

// The game counts, most played first, ties by name; at most kMaxGames.
std::vector<GameCount> topGames(const std::vector<LiveRow>& rows) {
  std::unordered_map<std::string_view, std::int64_t> counts;
  for (const LiveRow& r : rows) {
    if (r.online && !r.playing.empty()) ++counts[r.playing];
  }
  std::vector<GameCount> games;
  games.reserve(counts.size());
  for (const auto& [name, count] : counts) games.push_back(GameCount{name, count});
  std::sort(games.begin(), games.end(), [](const GameCount& a, const GameCount& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
  if (games.size() > kMaxGames) games.resize(kMaxGames);
  return games;
}

void appendGames(std::string& out, const std::vector<GameCount>& games) {
  out += ",\"games\":[";
  for (std::size_t i = 0; i < games.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"count\":";
    out += std::to_string(games[i].count);
    out += ",\"name\":";
    out += json::WriteString(games[i].name);
    out.push_back('}');
  }
  out.push_back(']');
}

// The rows sorted by host name, one per name (of several with one name, any one stands).
void appendLive(std::string& out, std::vector<LiveRow>& rows) {
  std::sort(rows.begin(), rows.end(), [](const LiveRow& a, const LiveRow& b) { return a.host < b.host; });
  out += ",\"live\":{";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const LiveRow& row = rows[i];
    if (i + 1 < rows.size() && rows[i + 1].host == row.host) continue;
    if (out.back() != '{') out.push_back(',');
    out += json::WriteString(row.host);
    out += row.online ? ":{\"online\":true" : ":{\"online\":false";
    if (!row.playing.empty()) {
      out += ",\"playing\":";
      out += json::WriteString(row.playing);
    }
    out.push_back('}');
  }
  out.push_back('}');
}

}  // namespace

// ---- Ticket ---------------------------------------------------------------------------------------

std::string TicketKey(const SeatmapAccess& access, std::int64_t cafeId) {
  if (Result<std::string> secret = encoding::HexDecode(gotext::TrimSpace(access.secret));
      secret && secret->size() >= 16) {
    return *secret;
  }
  const std::string sep(build::SeatmapKeySeparator());
  return ossl::Sha256Bytes(std::string(build::SeatmapKeyLabel()) + sep + std::to_string(cafeId) + sep + access.code);
}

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
  const std::size_t dot = ticket.find('.');
  if (ticket.empty() || dot == std::string_view::npos) return false;
  const std::string_view p = ticket.substr(0, dot);
  if (!equalConstantTime(ticket.substr(dot + 1), sign(key, p))) return false;
  const Result<std::string> text = encoding::Base64URLDecode(p);
  if (!text) return false;
  TicketPayload payload;
  if (!json::Unmarshal(*text, payload)) return false;
  return payload.c == cafeId && payload.r == rev && now < payload.e;
}

std::string TicketCookie(std::string_view ticket) {
  return std::string(kTicketCookie) + "=" + std::string(ticket) + "; Path=/seatmap; Max-Age=" +
         std::to_string(kTicketLifetime) + "; HttpOnly; SameSite=Lax";
}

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
  const auto it = fails_.find(address);
  if (it == fails_.end() || !it->second.until) return false;
  if (now < *it->second.until) return true;
  fails_.erase(it);
  return false;
}

void UnlockLimiter::failLocked(const std::string& address, Clock::SteadyTime now) {
  Record& r = fails_[address];
  ++r.n;
  r.last = now;
  if (r.n >= kBlockAfter) r.until = now + kBlockFor;
  if (!prunePassDue(fails_.size(), kPruneAbove, lastPrune_, now)) return;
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
  if (s.mac.empty()) return;
  const std::string_view playing = boundedTrimmed(s.playing);
  Row row{std::string(boundedTrimmed(s.hostname)), bounded(s.ip), std::string(playing), normExe(playing),
          bounded(s.clientVer), clock_.Steady()};
  const Clock::SteadyTime now = row.ts;
  const std::lock_guard lock(mu_);
  rows_.insert_or_assign(bounded(s.mac), std::move(row));
  ++version_;
  if (prunePassDue(rows_.size(), kPruneAbove, lastPrune_, now)) {
    std::erase_if(rows_, [now](const auto& entry) { return now - entry.second.ts >= kStaleAfter; });
  }
}

SnapTable::Listing SnapTable::Named() const {
  Listing out;
  const std::lock_guard lock(mu_);
  out.version = version_;
  out.rows.reserve(rows_.size());
  for (const auto& [mac, row] : rows_) {
    if (row.hostname.empty()) continue;
    out.rows.push_back(Row{row.hostname, {}, row.playing, row.exe, {}, row.ts});
  }
  return out;
}

std::uint64_t SnapTable::Version() const {
  const std::lock_guard lock(mu_);
  return version_;
}

std::size_t SnapTable::Size() const {
  const std::lock_guard lock(mu_);
  return rows_.size();
}

// ---- Data answer ----------------------------------------------------------------------------------

std::chrono::seconds OnlineWindow(const std::function<json::Value()>& metrics) {
  if (!metrics) return 120s;
  MetricsCfg m;
  if (!json::Decode(metrics(), m)) m = MetricsCfg{};
  const std::int64_t interval = m.interval <= 0 ? 30 : std::min<std::int64_t>(m.interval, 1000);
  return std::chrono::seconds(std::clamp<std::int64_t>(interval * 3 + 30, 90, 600));
}

std::string normExe(std::string_view playing) {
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
  if (last && last->cfg == cfg) return last->written;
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
    if (parsed_.raw == raw) return parsed_.cfg;
  }
  std::optional<SeatmapCfg> read = ReadSeatmapCfg(*raw);
  Settings cfg = read ? std::make_shared<const SeatmapCfg>(std::move(*read)) : nullptr;
  const std::lock_guard lock(parsedMu_);
  parsed_ = Parsed{std::move(raw), cfg};
  return cfg;
}

const SeatmapAccess* Seatmap::accessInForce(const Settings& cfg) {
  return cfg && cfg->access && cfg->access->enabled ? &*cfg->access : nullptr;
}

bool Seatmap::ipRefused(const SeatmapAccess& a, const std::string& address) const {
  return a.ipMode == "whitelist" && !ipAllowed(address, a.allowIps);
}

bool Seatmap::guard(const ExchangePtr& ex, const Settings& cfg) {
  const SeatmapAccess* a = accessInForce(cfg);
  if (a == nullptr) return true;
  if (ipRefused(*a, ClientAddress(ex->request().remote))) {
    ex->Reply(denyAnswer("ip_blocked"));
    return false;
  }
  const std::string ticket = CookieValue(ex->request(), kTicketCookie);
  if (!ticket.empty() && TicketValid(ticket, TicketKey(*a, deps_.cafeId), deps_.cafeId, a->rev, nowUnix())) {
    return true;
  }
  ex->Reply(denyAnswer("need_code"));
  return false;
}

UnlockLimiter::Outcome Seatmap::tryCode(const SeatmapAccess& a, const std::string& address, std::string_view code) {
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
      200,
      {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
      std::string(SeatmapPage())});
}

void Seatmap::unlock(const ExchangePtr& ex) {
  if (ex->request().method != "POST") return fail(ex, 405, "method");
  const Settings cfg = settings();
  const SeatmapAccess* a = accessInForce(cfg);
  if (a == nullptr) return ex->Reply(okAnswer());
  std::string address = ClientAddress(ex->request().remote);
  if (ipRefused(*a, address)) return ex->Reply(denyAnswer("ip_blocked"));
  // Refused early while a block lasts; the decision that counts comes after the body, under the lock.
  if (limiter_.Blocked(address)) return ex->Reply(tooMany());
  ex->ReadBody(kUnlockBodyLimit, [this, ex, a = *a, address = std::move(address)](Result<std::string> body) {
    std::string code;
    if (body) {
      if (Result<json::Value> v = json::ParseFirst(*body)) {
        json::ObjectDecoder d(*v, "");
        d.Field("code", code);
        if (!d.Finish()) code.clear();
      }
    }
    switch (tryCode(a, address, gotext::TrimSpace(code))) {
      case UnlockLimiter::Outcome::Blocked: return ex->Reply(tooMany());
      case UnlockLimiter::Outcome::Failed: return ex->Reply(jsonAnswer(401, R"({"ok":false,"reason":"bad_code"})"));
      case UnlockLimiter::Outcome::Passed: break;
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
  if (!last || last->cfg != cfg || last->window != window || now < last->from || now >= last->until) return nullptr;
  return last->snapVersion == snaps_.Version() ? last : nullptr;
}

std::shared_ptr<const Seatmap::Built> Seatmap::build(const Settings& cfg, std::chrono::seconds window,
                                                    Clock::SteadyTime now) {
  const SnapTable::Listing listing = snaps_.Named();
  auto built = std::make_shared<Built>();
  built->cfg = cfg;
  built->snapVersion = listing.version;
  built->window = window;
  built->from = now;
  built->until = Clock::SteadyTime::max();
  std::vector<LiveRow> rows;
  rows.reserve(listing.rows.size());
  for (const SnapTable::Row& row : listing.rows) {
    const Clock::SteadyTime ends = row.ts + window;
    const bool online = now < ends;
    if (online) built->until = std::min(built->until, ends);
    rows.push_back(LiveRow{row.hostname, online, online ? shownGame(row, cfg.get()) : std::string_view()});
  }

  std::shared_ptr<const std::optional<std::string>> layout;
  if (cfg && cfg->layout) layout = layouts_.Get(cfg);
  std::string& out = built->head;
  out.reserve((layout && *layout ? (*layout)->size() : 0) + rows.size() * 48 + 256);
  out += "{\"boot\":";
  out += std::to_string(BootTime());
  out += cfg && cfg->layout ? ",\"enabled\":true" : ",\"enabled\":false";
  appendGames(out, topGames(rows));
  if (!cfg) {
    out += ",\"layout\":null";
  } else if (layout && *layout) {
    out += ",\"layout\":";
    out += **layout;
  }
  appendLive(out, rows);
  out += ",\"rev\":";
  out += std::to_string(cfg ? cfg->rev : 0);
  out += ",\"ts\":";

  const std::lock_guard lock(builtMu_);
  built_ = built;
  return built;
}

std::string Seatmap::DataBody(const Settings& cfg) {
  const std::int64_t now = nowUnix();
  const std::chrono::seconds window = OnlineWindow(deps_.metrics);
  const Clock::SteadyTime steadyNow = deps_.clock->Steady();
  std::shared_ptr<const Built> built = reusable(cfg, window, steadyNow);
  if (!built) built = build(cfg, window, steadyNow);
  const std::string ts = std::to_string(now);
  std::string out;
  out.reserve(built->head.size() + ts.size() + 2);
  out += built->head;
  out += ts;
  out += "}\n";
  return out;
}

void Seatmap::data(const ExchangePtr& ex) {
  const Settings cfg = settings();
  if (!guard(ex, cfg)) return;
  ex->Reply(jsonLine(200, DataBody(cfg)));
}

void Seatmap::asset(const ExchangePtr& ex) {
  if (!guard(ex, settings())) return;
  const std::string sha = gotext::ToLower(std::string_view(ex->request().path).substr(kAssetPrefix.size()));
  if (!isLowerHexSha(sha)) return fail(ex, 400, "bad sha");
  const std::string dir = deps_.fileDir ? deps_.fileDir() : std::string();
  if (dir.empty()) return fail(ex, 404, "404 page not found");
  // A regular file only, a link at the name not followed: a folder (a pack), a device or a link to
  // what lies outside the folder is no asset.
  Result<files::RegularFile> file = files::OpenRegular(files::Join(platform::drives::HostPath(dir), sha));
  if (!file) return fail(ex, 404, "404 page not found");
  httpd::ServeFile(ex, file->fd.Release());
}

void Seatmap::builtin(const ExchangePtr& ex) {
  if (!guard(ex, settings())) return;
  std::string_view name = std::string_view(ex->request().path).substr(kBuiltinPrefix.size());
  if (name.ends_with(".png")) name.remove_suffix(4);
  if (std::find(kIconNames.begin(), kIconNames.end(), name) == kIconNames.end()) return fail(ex, 400, "bad icon");
  const std::optional<std::string_view> png = BuiltinIcon(name);
  if (!png) return fail(ex, 404, "not found");
  ex->Reply(httpd::Response{
      200, {{"Content-Type", "image/png"}, {"Cache-Control", "public, max-age=86400"}}, std::string(*png)});
}

}  // namespace ov::clientgw
