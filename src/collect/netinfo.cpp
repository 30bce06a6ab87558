/*
 * Finds the machine's network identity for the report (address, MAC, netmask, gateway, adapter
 * name, link speed, DNS and DHCP) and caches it process-wide. PlatformIdentity asks the local
 * address used to reach the peer, picks one WMI adapter configuration by that address, the guessed
 * address or gateway and virtual-adapter rules, then reads its speed and name from the adapter row
 * with the same Index; if no MAC comes back it looks in the interface list. NetCache runs that
 * work on a worker task, one at a time: callers join the flight in progress, wait at most kWait,
 * and store the answer with its peer and time. Lookup serves a fresh valid entry, refreshes a
 * stale one in the background and computes synchronously otherwise.
 */
#include "collect/netinfo.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <mutex>
#include <thread>

#include "base/gotext.h"
#include "base/threadcheck.h"
#include "base/threadname.h"
#include "base/unexpected.h"
#include "platform/sysinfo.h"
#include "platform/wmi.h"

namespace ov::collect {
namespace {

using hwdetail::Row;

// net.SplitHostPort: the host of "host:port" or "[host]:port"; nullopt when the text has another shape.
std::optional<std::string> splitHost(std::string_view hp) {
  // The last colon separates the port; "[::1]:80" gives "::1", "a:80" gives "a", while "a:b:80"
  // and text without a colon give nullopt.
  const std::size_t i = hp.rfind(':');
  if (i == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t j = 0, k = 0;
  if (!hp.empty() && hp[0] == '[') {
    const std::size_t end = hp.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    // The closing bracket must sit right before the port colon.
    if (end + 1 != i) return std::nullopt;  // missing port, or too many colons
    host = hp.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hp.substr(0, i);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Outside the bracketed host no further brackets are allowed.
  if (hp.substr(j).find('[') != std::string_view::npos) return std::nullopt;
  if (hp.substr(k).find(']') != std::string_view::npos) return std::nullopt;
  return std::string(host);
}

// The IPv4 form of an address text (4-byte or IPv4-mapped), host order; nullopt otherwise.
std::optional<std::uint32_t> parseIPv4(std::string_view text) {
  // Surrounding spaces are trimmed; inet_pton with AF_INET accepts only the dotted four-part form.
  const std::string t(gotext::TrimSpaceView(text));
  if (t.empty()) return std::nullopt;
  in_addr a4{};
  if (::inet_pton(AF_INET, t.c_str(), &a4) == 1) return ntohl(a4.s_addr);
  in6_addr a6{};
  if (::inet_pton(AF_INET6, t.c_str(), &a6) != 1) return std::nullopt;
  static constexpr std::array<unsigned char, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Only the IPv4-mapped IPv6 form is accepted: the first twelve bytes must match kMapped and the
  // last four become the address.
  if (!std::equal(kMapped.begin(), kMapped.end(), a6.s6_addr)) return std::nullopt;
  return (std::uint32_t{a6.s6_addr[12]} << 24) | (std::uint32_t{a6.s6_addr[13]} << 16) |
         (std::uint32_t{a6.s6_addr[14]} << 8) | a6.s6_addr[15];
}

std::string dotted(std::uint32_t v) {
  return fmt::format("{}.{}.{}.{}", v >> 24, (v >> 16) & 0xff, (v >> 8) & 0xff, v & 0xff);
}

bool holds(const std::vector<std::string>& list, std::string_view want) {
  for (const std::string& e : list) {
    if (gotext::TrimSpaceView(e) == want) return true;
  }
  return false;
}

// "aa-bb-cc" becomes "AA:BB:CC".
std::string normalizeMAC(std::string_view mac) {
  std::string m = gotext::TrimSpace(mac);
  for (char& c : m) {
    if (c == '-') c = ':';
  }
  return gotext::ToUpper(m);
}

// Each raw byte as two hex digits joined by colons, then upper-cased: bytes 0x0a, 0x1b give
// "0A:1B".
std::string hardwareMAC(std::string_view raw) {
  std::string out;
  for (unsigned char b : raw) {
    if (!out.empty()) out += ':';
    out += fmt::format("{:02x}", b);
  }
  return normalizeMAC(out);
}

// The address the adapter reports: one in the gateway's /24, else its first IPv4, else ip.
std::string pickAddr(const Row& a, const std::string& ip) {
  const std::vector<std::string> addrs = hwdetail::Texts(a, "IPAddress");
  const std::string gw = FirstIPv4(hwdetail::Texts(a, "DefaultIPGateway"));
  if (!gw.empty()) {
    const std::uint32_t g = *parseIPv4(gw);
    for (const std::string& e : addrs) {
      const std::optional<std::uint32_t> v = parseIPv4(e);
      if (v && (*v & 0xFFFFFF00u) == (g & 0xFFFFFF00u)) return dotted(*v);
    }
  }
  if (std::string first = FirstIPv4(addrs); !first.empty()) return first;
  return ip;
}

// Preference order, first match wins: the outbound address; the guessed ip on an adapter with a
// gateway; a non-virtual adapter with IPv4 and gateway; a virtual one with both; the guessed ip
// without a gateway; any adapter with IPv4. nullptr when no row has IPv4.
const Row* matchByIP(const std::vector<Row>& rows, const std::string& outbound, const std::string& ip) {
  const auto hasIPv4 = [](const Row& r) { return !FirstIPv4(hwdetail::Texts(r, "IPAddress")).empty(); };
  const auto hasGateway = [](const Row& r) { return !FirstIPv4(hwdetail::Texts(r, "DefaultIPGateway")).empty(); };
  const auto first = [&](auto pred) -> const Row* {
    for (const Row& r : rows) {
      if (pred(r)) return &r;
    }
    return nullptr;
  };
  const Row* pick = nullptr;
  if (!outbound.empty()) pick = first([&](const Row& r) { return holds(hwdetail::Texts(r, "IPAddress"), outbound); });
  if (pick == nullptr && !ip.empty()) {
    pick = first([&](const Row& r) { return holds(hwdetail::Texts(r, "IPAddress"), ip) && hasGateway(r); });
  }
  if (pick == nullptr) {
    pick = first(
        [&](const Row& r) { return hasIPv4(r) && hasGateway(r) && !IsVirtualNic(hwdetail::Text(r, "Description")); });
  }
  if (pick == nullptr) {
    pick = first(
        [&](const Row& r) { return hasIPv4(r) && hasGateway(r) && IsVirtualNic(hwdetail::Text(r, "Description")); });
  }
  if (pick == nullptr && !ip.empty())
    pick = first([&](const Row& r) { return holds(hwdetail::Texts(r, "IPAddress"), ip); });
  if (pick == nullptr) pick = first(hasIPv4);
  return pick;
}

NetInfo wmiIdentity(const NetSources& src, const std::string& ip, const std::string& outbound) {
  NetInfo n;
  n.IP = ip;
  Result<std::vector<Row>> rows = src.query(
      platform::wmi::kDefaultNamespace,
      "SELECT Index,Description,MACAddress,IPAddress,IPSubnet,DefaultIPGateway,DNSServerSearchOrder,DHCPEnabled "
      "FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = TRUE");
  // A failed query or no matching adapter returns only the guessed ip.
  if (!rows) return n;
  const Row* a = matchByIP(*rows, outbound, ip);
  if (a == nullptr) return n;
  n.MAC = normalizeMAC(hwdetail::Text(*a, "MACAddress"));
  n.NICName = gotext::CutBytes(gotext::TrimSpace(hwdetail::Text(*a, "Description")), 48);
  n.DHCP = hwdetail::Bool(*a, "DHCPEnabled").value_or(false);
  n.Netmask = FirstIPv4(hwdetail::Texts(*a, "IPSubnet"));
  n.Gateway = FirstIPv4(hwdetail::Texts(*a, "DefaultIPGateway"));
  n.IP = pickAddr(*a, ip);
  n.DNS = FirstIPv4(hwdetail::Texts(*a, "DNSServerSearchOrder"));
  // A missing Index becomes 0 and larger values are capped before the number goes into the query
  // text.
  const std::uint64_t index = std::min<std::uint64_t>(hwdetail::Unsigned(*a, "Index").value_or(0), UINT32_MAX);
  Result<std::vector<Row>> hw = src.query(
      platform::wmi::kDefaultNamespace,
      fmt::format("SELECT Index,NetConnectionID,Speed,NetEnabled FROM Win32_NetworkAdapter WHERE Index = {}", index));
  if (hw && !hw->empty()) {
    const std::uint64_t speed = hwdetail::Unsigned(hw->front(), "Speed").value_or(0);
    // A zero or missing speed leaves both the description-based name and an empty speed.
    if (speed != 0) {
      const std::string id = gotext::TrimSpace(hwdetail::Text(hw->front(), "NetConnectionID"));
      if (!id.empty()) n.NICName = gotext::CutBytes(id, 48);
      n.Speed = SpeedLabel(speed);
    }
  }
  return n;
}

// The MAC of the interface list that the outbound address, the guess or the first up interface names.
std::optional<std::string> interfaceMAC(const NetSources& src, const std::string& outbound, const std::string& ip) {
  Result<std::vector<platform::netif::Interface>> list = src.interfaces();
  if (!list) return std::nullopt;
  const auto macOf = [](const platform::netif::Interface& i) -> std::optional<std::string> {
    if (i.loopback || i.hardwareAddr.size() < 6) return std::nullopt;
    return hardwareMAC(i.hardwareAddr);
  };
  // Interfaces holding the outbound address are tried first, then the guessed ip; loopbacks and
  // addresses shorter than six bytes are skipped.
  for (const std::string& want : {outbound, ip}) {
    if (want.empty()) continue;
    for (const auto& i : *list) {
      for (const auto& a : i.ipv4) {
        if (dotted(a.ip) != want) continue;
        if (std::optional<std::string> m = macOf(i)) return m;
      }
    }
  }
  for (const auto& i : *list) {
    if (!i.up || i.ipv4.empty()) continue;
    if (std::optional<std::string> m = macOf(i)) return m;
  }
  // An empty string rather than nullopt when the list was read but nothing matched;
  // PlatformIdentity treats both as no MAC.
  return std::string();
}

void startDetached(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

}  // namespace

std::string HostOf(std::string_view endpoint) {
  std::string_view s = gotext::TrimSpaceView(endpoint);
  if (s.empty()) return {};
  if (const std::size_t scheme = s.find("://"); scheme != std::string_view::npos) s = s.substr(scheme + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  if (std::optional<std::string> host = splitHost(s)) return *host;
  return std::string(s);
}

bool IsVirtualNic(std::string_view description) {
  // Case-insensitive substring match: a description containing any of these words counts as
  // virtual.
  static constexpr std::array<std::string_view, 15> kWords = {
      "virtual", "vmware",   "hyper-v",   "vethernet", "tap-",         "tap adapter", "tun",     "oray",
      "radmin",  "zerotier", "tailscale", "loopback",  "wan miniport", "bluetooth",   "基本显示"};
  const std::string low = gotext::ToLower(description);
  for (std::string_view w : kWords) {
    if (low.find(w) != std::string::npos) return true;
  }
  return false;
}

// Decimal units, rounded down to whole Mbps: 100,000,000 gives "100Mbps", 1,000,000,000 gives
// "1Gbps", 2,500,000,000 gives "2.5Gbps", and below 1,000,000 gives an empty label.
std::string SpeedLabel(std::uint64_t bps) {
  const std::uint64_t m = bps / 1000000;
  if (m < 1000) return m == 0 ? std::string() : fmt::format("{}Mbps", m);
  const double g = static_cast<double>(m) / 1000.0;
  if (m % 1000 == 0) return fmt::format("{}Gbps", m / 1000);
  return fmt::format("{:.1f}Gbps", g);
}

// The first entry that parses as IPv4, in dotted form; empty when none does.
std::string FirstIPv4(const std::vector<std::string>& list) {
  for (const std::string& e : list) {
    if (std::optional<std::uint32_t> v = parseIPv4(e)) return dotted(*v);
  }
  return {};
}

std::string OutboundLocalIP(std::string_view peer) {
  const std::string host = gotext::TrimSpace(peer);
  if (host.empty()) return {};
  // The socket is restricted to IPv4: a peer given as an IPv6 address cannot be reached.
  Result<std::string> local = platform::sysinfo::OutboundLocalIPv4(host, "9");
  return local ? *local : std::string();
}

NetSources SystemNetSources() {
  NetSources s;
  s.query = platform::wmi::Query;
  s.outboundLocalIP = OutboundLocalIP;
  s.interfaces = platform::netif::List;
  return s;
}

NetInfo PlatformIdentity(const NetSources& src, const std::string& ip, const std::string& peer) {
  const std::string outbound = src.outboundLocalIP ? src.outboundLocalIP(peer) : std::string();
  NetInfo n = wmiIdentity(src, ip, outbound);
  // WMI gave no MAC: the interface list is tried, and the guessed ip fills an empty address only
  // when a MAC was found there.
  if (gotext::TrimSpace(n.MAC).empty()) {
    if (std::optional<std::string> mac = interfaceMAC(src, outbound, ip); mac && !mac->empty()) {
      n.MAC = *mac;
      if (n.IP.empty()) n.IP = ip;
    }
  }
  return n;
}

// ---- The cache ----------------------------------------------------------------------------------------

struct NetCache::Flight {
  std::string ip, peer;
  Mutex mu;
  // Stays empty when compute threw; waiters read it only after done is stopped.
  std::optional<NetInfo> result OV_GUARDED_BY(mu);  // set when the worker delivered one
  std::stop_source done;                            // stopped when the worker ended
};

// Without a starter, each task runs on a detached thread.
NetCache::NetCache(Clock& clock, Compute compute, Starter start)
    : clock_(clock), compute_(std::move(compute)), start_(start ? std::move(start) : Starter(startDetached)) {}

NetInfo NetCache::cached() const {
  const std::shared_lock lock(mu_);
  return info_;
}

int NetCache::WorkersInFlight() const {
  const std::shared_lock lock(mu_);
  return inFlight_;
}

// Starts the worker of a new flight; called under the write lock. nullptr when no task could start.
std::shared_ptr<NetCache::Flight> NetCache::launch(const std::string& ip, const std::string& peer) {
  auto flight = std::make_shared<Flight>();
  flight->ip = ip;
  flight->peer = peer;
  try {
    start_([self = shared_from_this(), flight] {
      SetThreadName("net.identity");
      std::optional<NetInfo> got;
      try {
        got = self->compute_(flight->ip, flight->peer);
      } catch (...) {
        // A crash inside the worker ends it without a result; the report goes on without it.
        ReportUnexpected("collect.netinfo", std::current_exception());
      }
      {
        const std::lock_guard lock(flight->mu);
        // The result is stored before the flight leaves the cache and before done is signalled, so
        // a woken waiter always sees it.
        flight->result = std::move(got);
      }
      {
        const std::unique_lock lock(self->mu_);
        if (self->flight_ == flight) self->flight_.reset();
        --self->inFlight_;
      }
      flight->done.request_stop();  // after the flight left the cache: a waiter that wakes may start the next
    });
  } catch (...) {
    return nullptr;
  }
  ++inFlight_;
  flight_ = flight;
  return flight;
}

// Without forced, a caller that finds a refresh running gets the cached info at once instead of
// waiting.
NetInfo NetCache::Refresh(const std::string& ip, const std::string& peer, bool forced) {
  {
    const std::unique_lock lock(mu_);
    if (running_ && !forced) {
      return info_;
    }
    running_ = true;
  }
  return runRefresh(ip, peer);
}

bool NetCache::Refreshing() const {
  const std::shared_lock lock(mu_);
  return running_;
}

NetInfo NetCache::runRefresh(const std::string& ip, const std::string& peer) {
  const Clock::SteadyTime deadline = clock_.Steady() + kWait;
  std::optional<NetInfo> answer;
  while (!answer) {
    std::shared_ptr<Flight> flight;
    {
      const std::unique_lock lock(mu_);
      // Joining an existing flight means a caller may receive an answer computed for another ip or
      // peer.
      flight = flight_ ? flight_ : launch(ip, peer);  // never a second worker beside one in flight
    }
    if (!flight) break;
    const Clock::SteadyTime now = clock_.Steady();
    if (now >= deadline) break;
    // Wakes when the worker signals done or when the deadline passes.
    if (!flight->done.stop_requested()) (void)clock_.SleepFor(deadline - now, flight->done.get_token());
    if (!flight->done.stop_requested()) break;  // the time limit: the worker's late result is dropped
    std::optional<NetInfo> result;
    {
      const std::lock_guard lock(flight->mu);
      result = flight->result;
    }
    if (!result) break;                                      // the worker crashed
    // A flight for other arguments has already cleared flight_, so the next pass launches one for
    // ours within the same deadline.
    if (flight->ip != ip || flight->peer != peer) continue;  // another caller's answer: ours comes next
    if (result->IP.empty()) result->IP = ip;
    const std::unique_lock lock(mu_);
    info_ = *result;
    at_ = clock_.Steady();
    forPeer_ = peer;
    // An entry counts as valid only with a MAC or a gateway; Lookup serves an invalid one only
    // through another refresh.
    valid_ = !result->MAC.empty() || !result->Gateway.empty();
    answer = std::move(result);
  }
  // Every exit clears running_; with no answer the caller gets the previously cached info.
  const std::unique_lock lock(mu_);
  running_ = false;
  return answer ? *answer : info_;
}

NetInfo NetCache::Lookup(const std::string& ip, const std::string& peer) {
  NetInfo info;
  Clock::SteadyTime at;
  std::string forPeer;
  bool valid = false;
  {
    const std::shared_lock lock(mu_);
    info = info_;
    at = at_;
    forPeer = forPeer_;
    valid = valid_;
  }
  // A valid entry is reused only for the same peer; a different peer or an invalid entry forces a
  // synchronous refresh.
  if (valid && forPeer == peer) {
    if (clock_.Steady() - at < kFresh) return info;
    // A background refresh, unless one runs or one has already replaced the entry read above: marked
    // before its task starts, so lookups in a row start one task only.
    const std::unique_lock lock(mu_);
    // at_ == at means no refresh replaced the entry since it was read above.
    if (!running_ && at_ == at) {
      running_ = true;
      try {
        start_([self = shared_from_this(), ip, peer] {
          SetThreadName("net.refresh");
          (void)self->runRefresh(ip, peer);
        });
      } catch (...) {
        running_ = false;  // no task: the next lookup tries again
      }
    }
    return info;
  }
  return Refresh(ip, peer, true);
}

NetCache& ProcessNetCache() {
  // The cache is allocated once and never destroyed; it is held by a shared_ptr because its tasks
  // capture shared_from_this.
  static auto* cache = new std::shared_ptr<NetCache>(std::make_shared<NetCache>(
      Clock::Real(),
      [](const std::string& ip, const std::string& peer) { return PlatformIdentity(SystemNetSources(), ip, peer); }));
  return **cache;
}

NetInfo LookupNet(const std::string& ip, const std::string& peer) { return ProcessNetCache().Lookup(ip, peer); }

}  // namespace ov::collect
