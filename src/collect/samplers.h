// The two performance-counter samplers of a collector (processor time, GPU engine load with the
// NVIDIA temperature), the thermal-zone reading and the system-wide CPU reading behind cpu_gops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/threadcheck.h"
#include "hwdetail/rows.h"
#include "nvml/nvml.h"
#include "pdh/pdh.h"
#include "platform/sysinfo.h"

namespace ov::collect {

using Starter = std::function<void(std::function<void()>)>;

inline constexpr std::string_view kProcessorCounter = "\\Processor(_Total)\\% Processor Time";
inline constexpr std::string_view kGpuEngineCounter = "\\GPU Engine(*)\\Utilization Percentage";

// A counter query kept open after its warm-up. A warm-up opens the query, adds the counter, collects
// twice 650 ms apart and keeps both; a failed attempt is retried once, 10 minutes later, by a reading.
// A warm-up in progress holds back further starts, so a sampler makes at most two attempts and never
// keeps more than one query. Any thread may call; a warm-up runs on a task of the starter and holds
// the sampler. The clock and the counter library must outlive the sampler and its warm-up.
class CounterSampler : public std::enable_shared_from_this<CounterSampler> {
 public:
  static constexpr std::chrono::milliseconds kSettle{650};
  static constexpr std::chrono::minutes kRetry{10};

  CounterSampler(Clock& clock, const pdh::Api& api, std::string path, Starter start);

  // Starts a warm-up in the background unless one runs, the query is set, the sampler gave up, or the
  // retry time has not come.
  void StartWarmup();
  // The processor counter's value: clamped to 0..100, rounded; none while not warmed.
  std::optional<int> ReadValue();
  // The GPU load: the largest sum per adapter and engine type over the instances, clamped, rounded.
  std::optional<int> ReadArrayLoad();

  int Tries() const;
  bool Ready() const;
  bool GaveUp() const;

 private:
  void startLocked(Clock::SteadyTime now) OV_REQUIRES(mu_);
  void warmup();

  Clock& clock_;
  const pdh::Api& api_;
  std::string path_;
  Starter start_;
  mutable Mutex mu_;
  std::optional<pdh::Query> q_ OV_GUARDED_BY(mu_);
  pdh::Counter c_ OV_GUARDED_BY(mu_);
  bool ready_ OV_GUARDED_BY(mu_) = false;
  bool warming_ OV_GUARDED_BY(mu_) = false;
  int tries_ OV_GUARDED_BY(mu_) = 0;
  std::optional<Clock::SteadyTime> nextAt_ OV_GUARDED_BY(mu_);
  bool gaveUp_ OV_GUARDED_BY(mu_) = false;
};

// The GPU die temperature of the first NVIDIA device, probed at most every 10 minutes until one is found.
// Any thread may call; a probe runs under the lock, the reading outside it. The clock must outlive it.
class GpuTemperature {
 public:
  using Devices = std::function<Result<std::vector<nvml::Device>>()>;
  GpuTemperature(Clock& clock, Devices devices);
  std::optional<int> Read();

 private:
  Clock& clock_;
  Devices devices_;
  Mutex mu_;
  std::optional<nvml::Device> dev_ OV_GUARDED_BY(mu_);
  bool tried_ OV_GUARDED_BY(mu_) = false;
  Clock::SteadyTime next_ OV_GUARDED_BY(mu_) = {};
};

// The highest valid thermal-zone temperature in whole degrees Celsius (0..120); none when the query
// fails, has no rows or keeps no value.
std::optional<int> Temperatures(const hwdetail::QueryFn& query);

// The busy share of all processors since the previous reading anywhere in the process (the first one
// measures from process start): a process-wide meter over the CPU time totals. Any thread may call.
class CpuTimesMeter {
 public:
  using Read = std::function<Result<platform::sysinfo::CPUTimes>()>;
  explicit CpuTimesMeter(Read read, std::optional<platform::sysinfo::CPUTimes> start = std::nullopt);
  std::optional<double> Percent();

 private:
  Read read_;
  Mutex mu_;
  std::optional<platform::sysinfo::CPUTimes> prev_ OV_GUARDED_BY(mu_);
};
CpuTimesMeter& ProcessCpuMeter();

}  // namespace ov::collect
