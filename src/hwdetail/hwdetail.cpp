/*
 * Builds a text description of the machine's hardware from WMI rows fetched through an injected
 * QueryFn. Each helper turns one query's rows into trimmed, length-capped fields and drops
 * placeholder values through IsJunk. Scan runs its queries one after another, and a query that
 * fails or throws leaves only its own fields empty. Caches keeps the last Detail and DisplayInfo
 * with the steady-clock time each was taken; a call that finds its value stale starts at most one
 * background task of that kind and returns the older value at once. Caches must be owned by a
 * shared_ptr, because each task holds one to it; Process supplies the process-wide instance.
 */
#include "hwdetail/hwdetail.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <set>
#include <thread>

#include "base/gotext.h"
#include "base/threadname.h"
#include "platform/wmi.h"

namespace ov::hwdetail {
namespace {

// Capacities and sizes below one GiB are treated as unknown. Larger ones are shown in whole GiB by
// shifting right 30 bits.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 31;  // per side; no real mode comes near

std::string trimmed(const Row& row, std::string_view key) { return gotext::TrimSpace(Text(row, key)); }
std::string cut(std::string_view s, std::size_t n) { return gotext::CutRunes(s, n); }

// One usable adapter row; idx points back into the rows and breaks ties.
struct Candidate {
  std::size_t idx = 0;
  std::string vendor;
  bool hasOut = false;
  std::uint64_t pix = 0;
};

bool discrete(const std::string& vendor) { return vendor == "NVIDIA" || vendor == "AMD"; }

// Whether a is preferred to b.
bool better(const Candidate& a, const Candidate& b) {
  // A strict ordering for stable_sort. An adapter with a current resolution comes first, then a
  // vendor that discrete accepts, then more pixels, then the earlier row. A 2560x1440 adapter of
  // another vendor therefore beats a discrete one that has no current resolution.
  if (a.hasOut != b.hasOut) return a.hasOut;
  if (discrete(a.vendor) != discrete(b.vendor)) return discrete(a.vendor);
  if (a.pix != b.pix) return a.pix > b.pix;
  return a.idx < b.idx;
}

// A missing value counts as 0. Capping each side at 2^31 keeps PickVideo's product below 2^62, so
// it cannot overflow.
std::uint64_t side(const Row& row, std::string_view key) {
  return std::min(Unsigned(row, key).value_or(0), kMaxPixels);
}

// Runs one query; a failure or an exception inside the access gives no rows.
std::optional<std::vector<Row>> run(const QueryFn& query, std::string_view ns, std::string_view wql) {
  try {
    Result<std::vector<Row>> rows = query(ns, wql);
    if (!rows) return std::nullopt;
    return std::move(*rows);
  } catch (...) {
    return std::nullopt;  // "wmi panic": the query's fields stay empty
  }
}

// A thread that cannot be made throws std::system_error; the caller clears its mark then.
void startDetached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

// Scan and QueryDisplay share this query, so both pick the same adapter from the same columns.
constexpr std::string_view kVideoQuery =
    "SELECT Name, PNPDeviceID, AdapterCompatibility, DriverVersion, CurrentHorizontalResolution, "
    "CurrentVerticalResolution, CurrentRefreshRate FROM Win32_VideoController";

}  // namespace

json::Object PnpDev::ToJSON() const {
  json::Object o;
  o["pnp"] = pnp;
  o["ven"] = ven;
  o["dev"] = dev;
  o["service"] = service;
  o["err"] = err;
  o["name"] = name;
  return o;
}

// Matches prefixes of the trimmed, upper-cased text, so "To be filled by O.E.M." and "Default
// string" are junk, as is a blank value.
bool IsJunk(std::string_view text) {
  static constexpr std::array<std::string_view, 13> kPrefixes = {
      "NONE",           "DEFAULT", "TO BE FILLED",  "TO BE FILLED BY", "SYSTEM MANUFACTURER",
      "SYSTEM PRODUCT", "UNKNOWN", "NOT SPECIFIED", "NOT AVAILABLE",   "N/A",
      "SYSTEM SERIAL",  "CHASSIS", "0123456789"};
  const std::string t = gotext::TrimSpace(text);
  if (t.empty()) return true;
  const std::string up = gotext::ToUpper(t);
  return std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return up.starts_with(p); });
}

// Matches substrings of the trimmed, lower-cased name, so a short word such as "idd" matches
// anywhere inside a longer word. An empty name counts as virtual, so PickVideo skips it.
bool IsVirtualDisplay(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kWords = {
      "virtual",   "oray",        "idd",         "gameviewer",   "mirror",          "remote", "parsec",
      "spacedesk", "usb display", "displaylink", "basic render", "microsoft basic", "warp"};
  const std::string low = gotext::ToLower(gotext::TrimSpace(name));
  if (low.empty()) return true;
  return std::any_of(kWords.begin(), kWords.end(),
                     [&](std::string_view w) { return low.find(w) != std::string::npos; });
}

// The PCI vendor IDs in the PNP ID decide first, upper-cased so that lower-case IDs match too.
// Otherwise the compatibility text, then the name, is searched for each vendor's words in the
// order listed. If nothing is found, the vendor is empty.
std::string VendorOf(std::string_view pnpID, std::string_view compatibility, std::string_view name) {
  const std::string id = gotext::ToUpper(pnpID);
  if (id.find("VEN_10DE") != std::string::npos) return "NVIDIA";
  if (id.find("VEN_1002") != std::string::npos) return "AMD";
  if (id.find("VEN_8086") != std::string::npos) return "Intel";
  for (std::string_view text : {compatibility, name}) {
    const std::string low = gotext::ToLower(text);
    if (low.find("nvidia") != std::string::npos) return "NVIDIA";
    if (low.find("amd") != std::string::npos || low.find("radeon") != std::string::npos ||
        low.find("ati ") != std::string::npos) {
      return "AMD";
    }
    if (low.find("intel") != std::string::npos) return "Intel";
  }
  return {};
}

// Skips junk and virtual names, ranks the rest with better, and describes the first. Resolution
// and refresh rate are set only when both sides are nonzero, and a rate outside 1 to 500 becomes
// 0. extra names the runner-up, if there is one. With no usable row, the result is an empty Video.
Video PickVideo(const std::vector<Row>& rows) {
  std::vector<Candidate> cands;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::string name = trimmed(rows[i], "Name");
    if (IsJunk(name) || IsVirtualDisplay(name)) continue;
    Candidate c;
    c.idx = i;
    c.vendor = VendorOf(Text(rows[i], "PNPDeviceID"), Text(rows[i], "AdapterCompatibility"), name);
    const std::uint64_t h = side(rows[i], "CurrentHorizontalResolution"),
                        v = side(rows[i], "CurrentVerticalResolution");
    c.hasOut = h > 0 && v > 0;
    c.pix = h * v;
    cands.push_back(std::move(c));
  }
  Video out;
  if (cands.empty()) return out;
  std::stable_sort(cands.begin(), cands.end(), better);
  const Row& primary = rows[cands[0].idx];
  out.model = cut(trimmed(primary, "Name"), 64);
  out.vendor = cands[0].vendor;
  out.driver = cut(trimmed(primary, "DriverVersion"), 64);
  const std::uint64_t h = side(primary, "CurrentHorizontalResolution"), v = side(primary, "CurrentVerticalResolution");
  if (h > 0 && v > 0) {
    out.resolution = fmt::format("{}x{}", h, v);
    const std::uint64_t rate = Unsigned(primary, "CurrentRefreshRate").value_or(0);
    out.refreshRate = rate >= 1 && rate <= 500 ? static_cast<int>(rate) : 0;
  }
  if (cands.size() >= 2) out.extra = cut(trimmed(rows[cands[1].idx], "Name"), 48);
  return out;
}

// Keeps only PCI devices and takes the four characters after "VEN_" and "DEV_" from the
// upper-cased ID, so ven and dev are upper case while pnp keeps the original case. An ID with
// fewer than four characters after either marker is dropped.
std::vector<PnpDev> PnpDevices(const std::vector<Row>& rows) {
  std::vector<PnpDev> out;
  for (const Row& row : rows) {
    const std::string id = trimmed(row, "DeviceID");
    const std::string up = gotext::ToUpper(id);
    if (!up.starts_with("PCI\\")) continue;
    const std::size_t ven = up.find("VEN_"), dev = up.find("DEV_");
    if (ven == std::string::npos || dev == std::string::npos) continue;
    const std::string venID = cut(std::string_view(up).substr(ven + 4), 4);
    const std::string devID = cut(std::string_view(up).substr(dev + 4), 4);
    if (gotext::RuneCount(venID) < 4 || gotext::RuneCount(devID) < 4) continue;
    PnpDev d;
    d.pnp = cut(id, 120);
    d.ven = venID;
    d.dev = devID;
    d.service = cut(trimmed(row, "Service"), 32);
    d.err = Integer(row, "ConfigManagerErrorCode").value_or(0);
    d.name = cut(trimmed(row, "Name"), 64);
    out.push_back(std::move(d));
  }
  return out;
}

// Groups modules of at least 1 GiB by whole GiB, largest first; each group's speed is that of its
// last row. Two 8 GiB modules at 3200 and one 16 GiB module at speed 0 give "16G×1 8G×2·3200MHz".
// One distinct non-junk maker becomes the brand, and several makers give a fixed mixed label.
std::pair<std::string, std::string> Memory(const std::vector<Row>& rows) {
  std::set<std::string> makers;
  struct Group {
    int count = 0;
    std::uint64_t speed = 0;
  };
  std::map<std::uint64_t, Group, std::greater<>> groups;
  for (const Row& row : rows) {
    const std::string maker = Text(row, "Manufacturer");
    if (!IsJunk(maker)) makers.insert(maker);
    const std::uint64_t cap = Unsigned(row, "Capacity").value_or(0);
    if (cap < kGiB) continue;
    Group& g = groups[cap >> 30];
    ++g.count;
    g.speed = Unsigned(row, "Speed").value_or(0);
  }
  std::string brand;
  if (makers.size() == 1) brand = cut(gotext::TrimSpace(*makers.begin()), 32);
  if (makers.size() > 1) brand = "混插";
  std::string detail;
  for (const auto& [gib, g] : groups) {
    if (!detail.empty()) detail += ' ';
    detail += g.speed < 1 ? fmt::format("{}G×{}", gib, g.count) : fmt::format("{}G×{}·{}MHz", gib, g.count, g.speed);
  }
  return {brand, cut(gotext::TrimSpace(detail), 45)};
}

// Joins at most two non-junk disk models with " + ", each followed by its size in whole GiB when
// the size is at least 1 GiB, as in "ModelA 476G + ModelB".
std::string Disks(const std::vector<Row>& rows) {
  std::string out;
  int taken = 0;
  for (const Row& row : rows) {
    if (taken == 2) break;
    const std::string model = trimmed(row, "Model");
    if (IsJunk(model)) continue;
    const std::uint64_t size = Unsigned(row, "Size").value_or(0);
    const std::string text = size < kGiB ? cut(model, 40) : fmt::format("{} {}G", cut(model, 40), size >> 30);
    if (taken > 0) out += " + ";
    out += text;
    ++taken;
  }
  return cut(gotext::TrimSpace(out), 100);
}

// Builds the name from an array of code points. A 0 ends it; control codes, negative values and
// entries that are not numbers are skipped; an unsigned value above U+10FFFF becomes U+FFFD. [77,
// 49, 0, 50] gives "M1".
std::string MonitorName(const json::Value& codes) {
  if (!codes.is_array()) return {};
  std::string out;
  for (const json::Value& c : codes.get_array()) {
    std::int64_t code = -1;
    if (c.is_int64()) code = c.get_int64();
    if (c.is_uint64()) code = c.get_uint64() > 0x10FFFF ? 0xFFFD : static_cast<std::int64_t>(c.get_uint64());
    if (c.is_double() && c.get_double() >= 0 && c.get_double() <= 0x10FFFF)
      code = static_cast<std::int64_t>(c.get_double());
    if (code == 0) break;
    if (code <= 31 || code == 127) continue;
    gotext::AppendRune(out, static_cast<char32_t>(std::min<std::int64_t>(code, 0x10FFFF + 1)));
  }
  return gotext::TrimSpace(out);
}

// Accepts text that starts with eight digits (YYYYMMDD) or with YYYY-MM-DD, and returns
// YYYY-MM-DD. A non-string, any other shape, year 0000 or 0001, or a zero month or day gives an
// empty date.
std::string ReleaseDate(const json::Value& value) {
  if (!value.is_string()) return {};
  const std::string s = gotext::TrimSpace(value.get_string());
  const auto digits = [&](std::size_t from, std::size_t n) {
    if (s.size() < from + n) return false;
    return std::all_of(s.begin() + static_cast<long>(from), s.begin() + static_cast<long>(from + n),
                       [](char c) { return c >= '0' && c <= '9'; });
  };
  std::string y, m, d;
  if (digits(0, 8)) {
    y = s.substr(0, 4), m = s.substr(4, 2), d = s.substr(6, 2);
  } else if (digits(0, 4) && s.size() >= 10 && s[4] == '-' && digits(5, 2) && s[7] == '-' && digits(8, 2)) {
    y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  } else {
    return {};
  }
  if (y == "0000" || y == "0001" || m == "00" || d == "00") return {};  // the zero time
  return y + "-" + m + "-" + d;
}

// Each query is independent, so Detail holds whatever succeeded, and the fields of a failed query
// keep their defaults.
Detail Scan(const QueryFn& query) {
  using platform::wmi::kDefaultNamespace;
  Detail d;
  if (auto rows = run(query, kDefaultNamespace, kVideoQuery)) {
    const Video v = PickVideo(*rows);
    d.GpuModel = v.model;
    d.GpuVendor = v.vendor;
    d.GpuDriver = v.driver;
    d.Resolution = v.resolution;
    d.RefreshRate = v.refreshRate;
    d.GpuExtra = v.extra;
  }
  if (auto rows = run(
          query, kDefaultNamespace,
          "SELECT Name, DeviceID, Service, ConfigManagerErrorCode FROM Win32_PnPEntity WHERE PNPClass = 'Display'")) {
    d.GpuPnp = PnpDevices(*rows);
  }
  if (auto rows = run(query, kDefaultNamespace,
                      "SELECT Name, NetEnabled FROM Win32_NetworkAdapter WHERE PhysicalAdapter = TRUE")) {
    // Takes the first non-junk adapter, but a later enabled adapter replaces it and ends the
    // search.
    const Row* pick = nullptr;
    for (const Row& r : *rows) {
      if (IsJunk(Text(r, "Name"))) continue;
      if (pick == nullptr) pick = &r;
      if (Bool(r, "NetEnabled").value_or(false)) {
        pick = &r;
        break;
      }
    }
    if (pick != nullptr) d.NicModel = cut(trimmed(*pick, "Name"), 64);
  }
  if (auto rows = run(query, kDefaultNamespace, "SELECT Product, Manufacturer FROM Win32_BaseBoard");
      rows && !rows->empty()) {
    const std::string product = trimmed(rows->front(), "Product"), maker = trimmed(rows->front(), "Manufacturer");
    if (!IsJunk(product)) d.Mainboard = cut(product, 45);
    if (!IsJunk(maker)) d.MainboardBrand = cut(maker, 32);
  }
  if (auto rows = run(query, kDefaultNamespace, "SELECT SMBIOSBIOSVersion, ReleaseDate FROM Win32_BIOS");
      rows && !rows->empty()) {
    const std::string version = trimmed(rows->front(), "SMBIOSBIOSVersion");
    if (!IsJunk(version)) d.BiosVersion = cut(version, 32);
    if (const json::Value* date = Member(rows->front(), "ReleaseDate")) d.BiosDate = ReleaseDate(*date);
  }
  if (auto rows = run(query, kDefaultNamespace, "SELECT VirtualizationFirmwareEnabled FROM Win32_Processor");
      rows && !rows->empty()) {
    // Set to 1 or 0 only when a processor row exists; otherwise the field keeps its default.
    d.VtEnabled = Bool(rows->front(), "VirtualizationFirmwareEnabled").value_or(false) ? 1 : 0;
  }
  // Monitor names come from a separate namespace; the first monitor with a non-empty name is
  // taken.
  if (auto rows = run(query, platform::wmi::kWmiNamespace, "SELECT UserFriendlyName FROM WmiMonitorID")) {
    for (const Row& r : *rows) {
      const json::Value* codes = Member(r, "UserFriendlyName");
      const std::string name = codes != nullptr ? MonitorName(*codes) : std::string();
      if (!name.empty()) {
        d.MonitorModel = cut(name, 45);
        break;
      }
    }
  }
  if (auto rows = run(query, kDefaultNamespace, "SELECT Manufacturer, Capacity, Speed FROM Win32_PhysicalMemory")) {
    std::tie(d.MemBrand, d.MemDetail) = Memory(*rows);
  }
  if (auto rows = run(query, kDefaultNamespace, "SELECT Model, Size FROM Win32_DiskDrive")) d.DiskDetail = Disks(*rows);
  return d;
}

DisplayInfo QueryDisplay(const QueryFn& query) {
  DisplayInfo info;
  std::optional<std::vector<Row>> rows = run(query, platform::wmi::kDefaultNamespace, kVideoQuery);
  // A failed query leaves every field at its default, and an empty result gives PickVideo's empty
  // Video.
  if (!rows) return info;
  const Video v = PickVideo(*rows);
  info.GpuModel = v.model;
  info.GpuVendor = v.vendor;
  info.GpuExtra = v.extra;
  info.Resolution = v.resolution;
  info.RefreshRate = v.refreshRate;
  return info;
}

// An empty starter falls back to one detached thread per task.
Caches::Caches(Clock& clock, QueryFn query, Starter start)
    : clock_(clock), query_(std::move(query)), start_(start ? std::move(start) : Starter(startDetached)) {}

// A value no older than maxAge is returned as it is. Otherwise at most one scan is launched: the
// flag is set under the lock, the task is started outside it, and the previous value is returned
// meanwhile, which is nullopt until the first scan finishes.
std::optional<Detail> Caches::Cached(std::chrono::seconds maxAge) {
  bool launch = false;
  std::optional<Detail> current;
  {
    const std::lock_guard lock(detailMu_);
    if (detail_ && clock_.Steady() - detailAt_ <= maxAge) return detail_;
    if (!scanning_) scanning_ = launch = true;
    current = detail_;
  }
  if (launch) {
    try {
      // The task holds a shared_ptr to this object, so the object stays alive until the task ends,
      // even if its owner lets go.
      start_([self = shared_from_this()] {
        SetThreadName("hw.scan");
        self->scanTask();
      });
    } catch (...) {
      const std::lock_guard lock(detailMu_);
      scanning_ = false;  // no task could start: the next call tries again
    }
  }
  return current;
}

// Works like Cached, but always returns the current value, which is a default DisplayInfo until
// the first query has finished.
DisplayInfo Caches::Display(std::chrono::seconds maxAge) {
  bool launch = false;
  DisplayInfo current;
  {
    const std::lock_guard lock(displayMu_);
    const bool stale = !displayAt_ || clock_.Steady() - *displayAt_ > maxAge;
    if (stale && !querying_) querying_ = launch = true;
    current = display_;
  }
  if (launch) {
    try {
      start_([self = shared_from_this()] {
        SetThreadName("hw.display");
        self->displayTask();
      });
    } catch (...) {
      const std::lock_guard lock(displayMu_);
      querying_ = false;
    }
  }
  return current;
}

void Caches::scanTask() {
  try {
    // Scan runs without the lock, so callers keep getting the old value while it runs; only the
    // store and the flag reset take the lock.
    Detail d = Scan(query_);
    const std::lock_guard lock(detailMu_);
    detail_ = std::move(d);
    detailAt_ = clock_.Steady();
    scanning_ = false;
  } catch (...) {
    const std::lock_guard lock(detailMu_);
    scanning_ = false;  // the cached value and its time stay
  }
}

void Caches::displayTask() {
  try {
    DisplayInfo info = QueryDisplay(query_);
    const std::lock_guard lock(displayMu_);
    display_ = std::move(info);
    displayAt_ = clock_.Steady();
    querying_ = false;
  } catch (...) {
    const std::lock_guard lock(displayMu_);
    querying_ = false;
  }
}

Caches& Process() {
  // Allocated once and never deleted, so the instance is not destroyed during static destruction
  // at exit.
  static auto* caches = new std::shared_ptr<Caches>(std::make_shared<Caches>(Clock::Real(), platform::wmi::Query));
  return **caches;
}

std::optional<Detail> Cached(std::chrono::seconds maxAge) { return Process().Cached(maxAge); }
DisplayInfo Display(std::chrono::seconds maxAge) { return Process().Display(maxAge); }

}  // namespace ov::hwdetail
