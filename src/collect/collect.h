// The sampler of the server report: a Collector keeps what one series of samples needs (the rate
// baseline, the static host facts, the processor and GPU counter samplers) and composes the report of
// report.server. The caches behind the network identity, the hardware detail and the display are
// process-wide and shared by every collector.
//
// A sample never fails and never logs: a source that fails leaves its members at their empty value
// and the rest is still composed. The report carries the remote-desktop password to the center, so
// neither the report nor maps made from it are ever written to the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/threadcheck.h"
#include "collect/netinfo.h"
#include "collect/report.h"
#include "collect/samplers.h"
#include "hwdetail/hwdetail.h"
#include "nvml/nvml.h"
#include "pdh/pdh.h"
#include "platform/netif.h"
#include "platform/sysinfo.h"

namespace ov::collect {

// The café's diskless system for the report (a detection at most maxAge old); none when there is no
// detection. Absent: the report has no diskless member.
using DisklessSource = std::function<std::optional<json::Value>(std::chrono::seconds maxAge)>;
// The remote-desktop program's status object (with the installed package's version as pkg_version);
// none when it cannot be read. Absent or none: the all-empty object of EmptyRemoteDesktop.
using RemoteDesktopSource = std::function<std::optional<json::Object>()>;

// Where a collector reads from. SystemBackends() gives this machine's; tests replace members.
struct Backends {
  std::reference_wrapper<Clock> clock = Clock::Real();
  std::function<Result<platform::sysinfo::HostFacts>()> host;
  std::function<Result<std::string>()> computerName;
  std::function<Result<std::string>()> cpuModel;
  std::function<int()> logicalCPUs;
  std::function<Result<platform::sysinfo::Memory>()> memory;
  std::function<std::string()> systemDrive;  // "C:\" unless SystemDrive names another
  std::function<Result<platform::sysinfo::Space>(const std::string& drive)> driveSpace;
  std::function<Result<platform::sysinfo::NetTotals>()> netTotals;
  std::function<Result<platform::sysinfo::DiskTotals>()> diskTotals;
  std::function<std::optional<double>()> cpuTimesPercent;  // the process-wide reading behind cpu_gops
  hwdetail::QueryFn query;                                 // the thermal-zone query
  std::function<Result<std::vector<platform::netif::Interface>>()> interfaces;
  std::function<NetInfo(const std::string& ip, const std::string& peer)> lookupNet;
  std::function<std::optional<hwdetail::Detail>(std::chrono::seconds maxAge)> hardware;
  std::function<hwdetail::DisplayInfo(std::chrono::seconds maxAge)> display;
  const pdh::Api* counters = nullptr;
  std::function<Result<std::vector<nvml::Device>>()> gpuDevices;
  Starter start;  // background tasks (the counter warm-ups); default: a detached thread
  DisklessSource diskless;
  RemoteDesktopSource remoteDesktop;
};
Backends SystemBackends();

// The system drive's root: the platform's system drive followed by "\" ("C:\" when SystemDrive is
// empty or unset).
std::string SystemDrive();

// Any thread may call; a sample holds the collector's lock throughout, so samples from several threads
// take turns. The clock of the backends must outlive the collector and its samplers' warm-ups.
class Collector {
 public:
  static constexpr std::chrono::hours kStaticMaxAge{6};

  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Stores the center's host (trimmed), used to pick the network adapter.
  void SetPeer(std::string_view host);
  // Takes the process-wide CPU reading twice, 120 ms apart; then clears the baseline, so the next
  // sample reports no rates.
  void Warmup();
  // One report with the agent's version text. Can block for seconds (the network identity, the
  // thermal query, the sources of other modules).
  Report Sample(std::string_view agentVersion);

 private:
  struct StaticHW {
    std::string hostname, os, cpuModel;
    std::int64_t cpuCores = 0, memTotalGB = 0, diskTotalGB = 0;
  };
  friend std::shared_ptr<Collector> New(Backends b);
  explicit Collector(Backends b);
  StaticHW readStatic(const std::optional<platform::sysinfo::HostFacts>& host) const;
  std::string firstInterfaceIPv4() const;
  void rates(Report& r, Clock::SteadyTime now) OV_REQUIRES(mu_);

  Backends b_;
  Mutex mu_;
  Clock::SteadyTime lastAt_ OV_GUARDED_BY(mu_) = {};
  std::uint64_t lastNetTx_ OV_GUARDED_BY(mu_) = 0, lastNetRx_ OV_GUARDED_BY(mu_) = 0;
  std::uint64_t lastRead_ OV_GUARDED_BY(mu_) = 0, lastWrite_ OV_GUARDED_BY(mu_) = 0;
  // Whether the baseline's reads worked.
  bool lastNetOK_ OV_GUARDED_BY(mu_) = false, lastDiskOK_ OV_GUARDED_BY(mu_) = false;
  bool primed_ OV_GUARDED_BY(mu_) = false;
  std::optional<StaticHW> hw_ OV_GUARDED_BY(mu_);
  Clock::SteadyTime hwAt_ OV_GUARDED_BY(mu_) = {};
  std::shared_ptr<CounterSampler> gpu_;
  std::shared_ptr<GpuTemperature> gpuTemp_;
  std::shared_ptr<CounterSampler> cpuv_;
  std::string peer_ OV_GUARDED_BY(mu_);
};

// A new collector: starts the GPU sampler's warm-up, then the CPU sampler's, and returns with an empty
// peer, no baseline and no static facts.
std::shared_ptr<Collector> New(Backends b = SystemBackends());

}  // namespace ov::collect
