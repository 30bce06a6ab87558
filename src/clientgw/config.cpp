/*
 * Turns the policy's client section into the records a client PC fetches, and holds the small text
 * helpers the gateway's routes use. The FromJSON overloads read each record kind through
 * ObjectDecoder, decodeList applies them to a whole raw array, and the ToJSON overloads write
 * records back with their empty members left out. BuildConfig and BuildSuperRules chain these, so
 * a PC gets a re-encoded copy of the raw policy rather than the raw policy itself. Tasks and
 * wallpapers are filtered by the PC's reported address through ipAllowed, which compares addresses
 * in their 16-byte form from parseIP.
 */
#include "clientgw/config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "base/gotext.h"

namespace ov::clientgw {

namespace {

using Bytes16 = std::array<unsigned char, 16>;

// An address in its 16-byte form (IPv4 as its IPv4-mapped IPv6 form); nullopt when it does not parse.
std::optional<Bytes16> parseIP(std::string_view text) {
  const std::string s(text);
  Bytes16 b{};
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    b[10] = b[11] = 0xff;
    std::memcpy(b.data() + 12, &v4, 4);
    return b;
  }
  in6_addr v6{};
  if (s.find(':') != std::string::npos && ::inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
    std::memcpy(b.data(), &v6, 16);
    return b;
  }
  return std::nullopt;
}

bool isMappedV4(const Bytes16& b) {
  static constexpr unsigned char kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b.data(), kPrefix, 12) == 0;
}

// A CIDR block "addr/bits"; an IPv4 block holds only IPv4 addresses (mapped ones included), an IPv6
// block only the others. nullopt when it does not parse.
std::optional<bool> cidrContains(std::string_view entry, const Bytes16& ip) {
  // Callers pass only entries that contain '/', so slash is never npos here.
  const std::size_t slash = entry.find('/');
  const std::string_view addrText = entry.substr(0, slash);
  const std::string_view bitsText = entry.substr(slash + 1);
  if (bitsText.empty() || bitsText.size() > 3 ||
      !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  if (bitsText.size() > 1 && bitsText[0] == '0') return std::nullopt;
  const int bits = std::stoi(std::string(bitsText));
  // The family comes from the text alone: an address without ':' is taken as an IPv4 block.
  const bool v4 = addrText.find(':') == std::string_view::npos;
  const std::optional<Bytes16> net = parseIP(addrText);
  if (!net || (v4 && bits > 32) || (!v4 && bits > 128)) return std::nullopt;
  // A mapped IPv4 address never matches an IPv6 block, and a true IPv6 address never matches an
  // IPv4 block.
  if (v4 != isMappedV4(ip)) return false;
  const int total = v4 ? bits + 96 : bits;
  for (int i = 0; i < total; ++i) {
    const int byte = i / 8;
    const int mask = 0x80 >> (i % 8);
    if (((*net)[byte] & mask) != (ip[byte] & mask)) return false;
  }
  return true;
}

void putList(json::Object& o, std::string_view key, const std::vector<std::string>& v) {
  o[key] = json::StringArray(v);
}

template <class T>
std::vector<T> decodeList(const json::Value& v, bool& present) {
  std::vector<T> out;
  // present is true only for an array that decodes. If decoding fails, the output is cleared, so
  // callers see either the decoded list or nothing.
  present = v.is_array();
  if (!json::Decode(v, out)) {
    present = false;
    out.clear();
  }
  return out;
}

}  // namespace

Result<void> FromJSON(const json::Value& v, Rule& out) {
  json::ObjectDecoder d(v, "Rule");
  d.Field("id", out.id).Field("name", out.name).Field("type", out.type).Field("targets", out.targets);
  d.Field("excludes", out.excludes).Field("quiet_min", out.quietMin).Field("min_free_gb", out.minFreeGb);
  return d.Finish();
}

Result<void> FromJSON(const json::Value& v, ClientTask& out) {
  json::ObjectDecoder d(v, "ClientTask");
  d.Field("id", out.id).Field("rev", out.rev).Field("name", out.name).Field("kind", out.kind).Field("sha", out.sha);
  d.Field("size", out.size).Field("url", out.url).Field("urls", out.urls).Field("pack", out.pack);
  d.Field("entry", out.entry).Field("content", out.content).Field("args", out.args);
  d.Field("ip_ranges", out.ipRanges).Field("enabled", out.enabled).Field("resident", out.resident);
  return d.Finish();
}

Result<void> FromJSON(const json::Value& v, Wallpaper& out) {
  json::ObjectDecoder d(v, "Wallpaper");
  d.Field("id", out.id).Field("rev", out.rev).Field("name", out.name).Field("sha", out.sha).Field("ext", out.ext);
  d.Field("size", out.size).Field("ip_ranges", out.ipRanges).Field("url", out.url).Field("urls", out.urls);
  return d.Finish();
}

Result<void> FromJSON(const json::Value& v, TempDrvCfg& out) {
  json::ObjectDecoder d(v, "TempDrvCfg");
  d.Field("on", out.on).Field("interval", out.interval).Field("boot_delay", out.bootDelay);
  return d.Finish();
}

Result<void> FromJSON(const json::Value& v, MetricsCfg& out) {
  json::ObjectDecoder d(v, "MetricsCfg");
  d.Field("interval", out.interval).Field("off", out.off).Field("game", out.game).Field("tempdrv", out.tempdrv);
  return d.Finish();
}

Result<void> FromJSON(const json::Value& v, SuperRule& out) {
  json::ObjectDecoder d(v, "Rule");
  d.Field("vendor", out.vendor).Field("path", out.path).Field("name", out.name).Field("wow32", out.wow32);
  return d.Finish();
}

Result<void> FromJSON(const json::Value& v, SeatmapAsset& out) {
  json::ObjectDecoder d(v, "SeatmapAsset");
  d.Field("sha", out.sha).Field("kind", out.kind).Field("ext", out.ext).Field("size", out.size);
  d.Field("url", out.url).Field("urls", out.urls);
  return d.Finish();
}

Result<void> FromJSON(const json::Value& v, SeatmapAccess& out) {
  json::ObjectDecoder d(v, "SeatmapAccess");
  d.Field("enabled", out.enabled).Field("code", out.code).Field("rev", out.rev).Field("secret", out.secret);
  d.Field("ipMode", out.ipMode).Field("allowIps", out.allowIps);
  return d.Finish();
}

std::optional<SeatmapCfg> ReadSeatmapCfg(json::Value raw) {
  if (!raw.is_object()) return std::nullopt;
  const json::ObjectDecoder d(raw, "SeatmapCfg");
  SeatmapCfg cfg;
  // Each member is decoded on its own. A member that is absent keeps its default, and a member of
  // the wrong type is reset to empty without affecting the others.
  const auto member = [&](std::string_view key, auto& out) {
    if (const json::Value* v = d.Find(key); v != nullptr && !json::Decode(*v, out)) out = {};
  };
  member("rev", cfg.rev);
  member("assets", cfg.assets);
  member("gameDict", cfg.gameDict);
  if (const json::Value* layout = d.Find("layout")) {
    // Finds the member whose value is the one Find returned and moves it out of raw instead of
    // copying it. This is why raw is taken by value.
    for (auto& member : raw.get_object()) {
      if (&member.value() == layout) cfg.layout = std::move(member.value());
    }
  }
  // An absent or null access leaves cfg.access as nullopt. A value that fails to decode becomes
  // enabled with an empty code.
  if (const json::Value* access = d.Find("access"); access != nullptr && !access->is_null()) {
    SeatmapAccess a;
    if (!json::Decode(*access, a)) a = SeatmapAccess{.enabled = true};
    cfg.access = std::move(a);
  }
  return cfg;
}

json::Object ToJSON(const Rule& r) {
  json::Object o;
  o["id"] = r.id;
  o["name"] = r.name;
  o["type"] = r.type;
  // nullopt is written as null while an empty list is written as [], so the two cases stay
  // distinct for the PC.
  if (r.targets) {
    putList(o, "targets", *r.targets);
  } else {
    o["targets"] = nullptr;
  }
  if (!r.excludes.empty()) putList(o, "excludes", r.excludes);
  o["quiet_min"] = r.quietMin;
  o["min_free_gb"] = r.minFreeGb;
  return o;
}

json::Object ToJSON(const ClientTask& t) {
  json::Object o;
  o["id"] = t.id;
  o["rev"] = t.rev;
  o["name"] = t.name;
  o["kind"] = t.kind;
  if (!t.sha.empty()) o["sha"] = t.sha;
  if (t.size != 0) o["size"] = t.size;
  if (!t.url.empty()) o["url"] = t.url;
  if (!t.urls.empty()) putList(o, "urls", t.urls);
  if (!t.pack.empty()) o["pack"] = t.pack;
  if (!t.entry.empty()) o["entry"] = t.entry;
  if (!t.content.empty()) o["content"] = t.content;
  if (!t.args.empty()) o["args"] = t.args;
  if (!t.ipRanges.empty()) putList(o, "ip_ranges", t.ipRanges);
  // enabled is always written, whereas resident appears only when it is true.
  o["enabled"] = t.enabled;
  if (t.resident) o["resident"] = true;
  return o;
}

json::Object ToJSON(const MetricsCfg& m) {
  json::Object o;
  if (m.interval != 0) o["interval"] = m.interval;
  if (!m.off.empty()) putList(o, "off", m.off);
  if (!m.game.empty()) o["game"] = m.game;
  if (m.tempdrv) {
    json::Object t;
    // Once tempdrv is present, "on" is written even when false; the interval and the boot delay
    // are left out when zero.
    t["on"] = m.tempdrv->on;
    if (m.tempdrv->interval != 0) t["interval"] = m.tempdrv->interval;
    if (m.tempdrv->bootDelay != 0) t["boot_delay"] = m.tempdrv->bootDelay;
    o["tempdrv"] = std::move(t);
  }
  return o;
}

json::Object ToJSON(const SuperRule& r) {
  json::Object o;
  o["vendor"] = r.vendor;
  o["path"] = r.path;
  o["name"] = r.name;
  if (r.wow32) o["wow32"] = true;
  return o;
}

json::Object BuildConfig(const PolicyView& view, std::string_view ip, std::string_view fileDir) {
  json::Object cfg;
  cfg["cafe_id"] = view.cafeId;
  cfg["temp_max"] = 80;

  bool present = false;
  // rules becomes null when there is no getter, the value is not an array, or it fails to decode.
  // An array that decodes but is empty gives [].
  const std::vector<Rule> rules = view.haveRules ? decodeList<Rule>(view.rules, present) : std::vector<Rule>();
  if (present) {
    json::Array list;
    for (const Rule& r : rules) list.push_back(ToJSON(r));
    cfg["rules"] = std::move(list);
  } else {
    cfg["rules"] = nullptr;
  }

  json::Array tasks;
  if (view.haveTasks) {
    for (const ClientTask& t : decodeList<ClientTask>(view.tasks, present)) {
      // A task is sent only when it is enabled and its ip_ranges admit the PC's address. When no
      // task qualifies, tasks is null, the same as when there are none at all.
      if (t.enabled && ipAllowed(ip, t.ipRanges)) tasks.push_back(ToJSON(t));
    }
  }
  if (tasks.empty()) {
    cfg["tasks"] = nullptr;
  } else {
    cfg["tasks"] = std::move(tasks);
  }

  json::Array wallpapers;
  if (view.haveWallpapers) {
    for (const Wallpaper& w : decodeList<Wallpaper>(view.wallpapers, present)) {
      // A wallpaper without a valid SHA is skipped. The one sent carries the trimmed lower-case
      // SHA, and its URLs and ranges are not passed on.
      const std::optional<std::string> sha = normalSha(w.sha);
      if (!sha || !ipAllowed(ip, w.ipRanges)) continue;
      json::Object item;
      item["id"] = w.id;
      item["rev"] = w.rev;
      if (!w.name.empty()) item["name"] = w.name;
      item["sha"] = *sha;
      if (!w.ext.empty()) item["ext"] = w.ext;
      if (w.size != 0) item["size"] = w.size;
      wallpapers.push_back(std::move(item));
    }
  }
  // Unlike tasks, the wallpapers key is omitted entirely when the list is empty.
  if (!wallpapers.empty()) cfg["wallpapers"] = std::move(wallpapers);

  MetricsCfg metrics;
  // Metrics that fail to decode fall back to defaults, so the PC always receives an object,
  // possibly {}.
  if (view.haveMetrics && !json::Decode(view.metrics, metrics)) metrics = MetricsCfg{};
  cfg["metrics"] = ToJSON(metrics);

  const std::string taskDir = relTaskDir(fileDir);
  if (!taskDir.empty()) cfg["task_dir"] = taskDir;
  cfg["cmd_wait"] = true;
  return cfg;
}

json::Object BuildSuperRules(const json::Value& rules) {
  bool present = false;
  json::Array list;
  // A non-array or undecodable value gives {"rules": []}.
  for (const SuperRule& r : decodeList<SuperRule>(rules, present)) list.push_back(ToJSON(r));
  json::Object o;
  o["rules"] = std::move(list);
  return o;
}

bool ipAllowed(std::string_view address, const std::vector<std::string>& list) {
  if (list.empty()) return true;
  const std::optional<Bytes16> ip = parseIP(address);
  if (!ip) return false;
  for (const std::string& raw : list) {
    const std::string entry = gotext::TrimSpace(raw);
    if (entry.empty() || entry == "0.0.0.0") return true;
    if (entry.find('/') != std::string::npos) {
      if (cidrContains(entry, *ip).value_or(false)) return true;
      continue;
    }
    const std::size_t dash = entry.find('-');
    if (dash != std::string::npos && dash > 0) {
      const std::optional<Bytes16> lo = parseIP(gotext::TrimSpace(entry.substr(0, dash)));
      const std::optional<Bytes16> hi = parseIP(gotext::TrimSpace(entry.substr(dash + 1)));
      if (lo && hi && *lo <= *ip && *ip <= *hi) return true;
      continue;
    }
    if (const std::optional<Bytes16> one = parseIP(entry); one && *one == *ip) return true;
  }
  return false;
}

std::string relTaskDir(std::string_view path) {
  std::string p = gotext::TrimSpace(path);
  if (p.empty()) return {};
  std::string rest;
  // Only p[1] is checked, so any character followed by ':' is treated as a drive prefix.
  if (p.size() >= 2 && p[1] == ':') {
    rest = p.substr(2);
  } else if (p.starts_with("\\\\")) {
    const std::string_view after = std::string_view(p).substr(2);
    const std::size_t a = after.find('\\');
    if (a == std::string_view::npos) return {};
    const std::size_t b = after.find('\\', a + 1);
    if (b == std::string_view::npos) return {};
    rest = std::string(after.substr(b + 1));
  } else {
    return {};
  }
  // Separators of both kinds are trimmed at each end. A path that holds nothing but separators
  // after its prefix, such as "D:\", gives "".
  const std::size_t first = rest.find_first_not_of("\\/");
  if (first == std::string::npos) return {};
  const std::size_t last = rest.find_last_not_of("\\/");
  return rest.substr(first, last - first + 1);
}

std::string macKey(std::string_view mac) {
  std::string s = gotext::TrimSpace(mac);
  // "aa-bb-cc-dd-ee-ff" becomes "AA:BB:CC:DD:EE:FF", so both spellings give the same queue and log
  // key.
  std::replace(s.begin(), s.end(), '-', ':');
  return gotext::ToUpper(s);
}

int pollWait(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 18) return 20;
  long long n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return 20;
    n = n * 10 + (c - '0');
  }
  // "-5", "-0" and "0" give 20, while "45" is capped at 30.
  if (negative || n <= 0) return 20;
  return static_cast<int>(std::min<long long>(n, 30));
}

bool equalConstantTime(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  // Every byte pair is visited and differences are ORed together, so the loop never exits early.
  // Only the length check leaks timing.
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::optional<std::string> normalSha(std::string_view sha) {
  std::string s = gotext::ToLower(gotext::TrimSpace(sha));
  // The text is trimmed and lower-cased before the length and digit checks, so padded or
  // upper-case input is accepted and normalised.
  if (s.size() != 64) return std::nullopt;
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  }
  return s;
}

}  // namespace ov::clientgw
