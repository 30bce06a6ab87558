// The network identity of the report: which adapter represents the server (led by the one that carries
// traffic toward the center) and how it is configured, kept in one process-wide cache for 5 minutes.
// A refresh waits at most 4 s for its worker; at most one worker is in flight, so a hung management
// query never piles up threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "hwdetail/rows.h"
#include "platform/netif.h"

namespace ov::collect {

struct NetInfo {
  std::string IP, Netmask, Gateway, MAC, NICName, Speed, DNS;
  bool DHCP = false;
  bool operator==(const NetInfo&) const = default;
};

// The host part of a center endpoint (scheme, port, path, query and fragment dropped; an IPv6
// address without its brackets); empty for an empty text.
std::string HostOf(std::string_view endpoint);
// Whether an adapter's description names a virtual, tunnel or other non-physical adapter.
bool IsVirtualNic(std::string_view description);
// "100Mbps", "1Gbps", "2.5Gbps" of a speed in bits per second; empty below 1 Mbit/s.
std::string SpeedLabel(std::uint64_t bitsPerSecond);
// The first entry that parses as an IPv4 address (or an IPv4-mapped one), dotted; empty when none.
std::string FirstIPv4(const std::vector<std::string>& list);

// What the platform identity is computed from.
struct NetSources {
  hwdetail::QueryFn query;                                                      // management queries
  std::function<std::string(std::string_view peer)> outboundLocalIP;            // "" when unknown
  std::function<Result<std::vector<platform::netif::Interface>>()> interfaces;  // the interface list
};
// The sources of this machine.
NetSources SystemNetSources();
// The local IPv4 address of a UDP socket connected toward peer, port 9; empty on any failure.
std::string OutboundLocalIP(std::string_view peer);

// The identity from the adapter query (with the interface list's MAC when the adapters give none).
NetInfo PlatformIdentity(const NetSources& src, const std::string& ip, const std::string& peer);

// Any thread may call; lookups from several threads share one worker. A worker runs on a task of the
// starter and holds the cache; the clock must outlive the cache and its workers.
class NetCache : public std::enable_shared_from_this<NetCache> {
 public:
  using Compute = std::function<NetInfo(const std::string& ip, const std::string& peer)>;
  using Starter = std::function<void(std::function<void()>)>;  // default: a detached thread
  static constexpr std::chrono::minutes kFresh{5};
  static constexpr std::chrono::seconds kWait{4};

  NetCache(Clock& clock, Compute compute, Starter start = {});

  // The identity for the sampler's first-guess address and the collector's peer: the cached one
  // while fresh for that peer; the cached one at once with a background refresh when stale; else a
  // refresh waited for at most 4 s.
  NetInfo Lookup(const std::string& ip, const std::string& peer);
  // One refresh; an unforced one does nothing while another runs.
  NetInfo Refresh(const std::string& ip, const std::string& peer, bool forced);

  // Workers started and not yet finished, and whether a refresh waits for one (for tests).
  int WorkersInFlight() const;
  bool Refreshing() const;

 private:
  struct Flight;
  NetInfo cached() const;
  NetInfo runRefresh(const std::string& ip, const std::string& peer);  // with the mark set
  std::shared_ptr<Flight> launch(const std::string& ip, const std::string& peer);

  Clock& clock_;
  Compute compute_;
  Starter start_;
  mutable std::shared_mutex mu_;  // guards every member below
  NetInfo info_;
  Clock::SteadyTime at_{};
  std::string forPeer_;
  bool valid_ = false;
  bool running_ = false;
  std::shared_ptr<Flight> flight_;  // the worker in flight, if any
  int inFlight_ = 0;
};

// The process's cache over this machine's sources (never destroyed).
NetCache& ProcessNetCache();
NetInfo LookupNet(const std::string& ip, const std::string& peer);

}  // namespace ov::collect
