/*
 * Implements the counter sampler's background warm-up and its readings, the NVIDIA temperature
 * probe, the thermal-zone query and the CPU-time meter. A CounterSampler hands a warm-up to the
 * starter, either from StartWarmup or from a reading that finds it unready; the warm-up does the
 * slow work without the lock and publishes query, counter and ready flag together under it, so a
 * reading sees either nothing or a settled query. GpuTemperature keeps the first device it finds.
 * CpuTimesMeter keeps the previous totals and returns the busy share of the difference.
 */
#include "collect/samplers.h"

#include <cmath>
#include <map>
#include <utility>

#include "base/threadname.h"
#include "platform/wmi.h"

namespace ov::collect {
namespace {

// Clamps before rounding: 42.4 gives 42, 99.6 gives 100, 150 gives 100; negatives and NaN give 0.
int roundClamped(double v) {
  if (!(v > 0)) return 0;  // negative and NaN
  if (v > 100) v = 100;
  return static_cast<int>(v + 0.5);
}

}  // namespace

CounterSampler::CounterSampler(Clock& clock, const pdh::Api& api, std::string path, Starter start)
    : clock_(clock), api_(api), path_(std::move(path)), start_(std::move(start)) {}

int CounterSampler::Tries() const {
  const std::lock_guard lock(mu_);
  return tries_;
}
bool CounterSampler::Ready() const {
  const std::lock_guard lock(mu_);
  return ready_;
}
bool CounterSampler::GaveUp() const {
  const std::lock_guard lock(mu_);
  return gaveUp_;
}

void CounterSampler::StartWarmup() {
  const std::lock_guard lock(mu_);
  startLocked(clock_.Steady());
}

// The attempt is counted before the task starts, so a starter that throws still uses up one of the
// two tries.
void CounterSampler::startLocked(Clock::SteadyTime now) {
  mu_.AssertHeld();
  if (q_ || gaveUp_ || warming_ || (nextAt_ && now < *nextAt_)) return;
  ++tries_;
  warming_ = true;
  try {
    // The task holds a shared_ptr to the sampler, keeping it alive until the warm-up ends;
    // shared_from_this requires the sampler to be owned by a shared_ptr.
    start_([self = shared_from_this()] {
      SetThreadName("pdh.warmup");
      self->warmup();
    });
  } catch (...) {
    warming_ = false;  // no task could start; the attempt is counted
  }
}

// Runs on the starter's task without the lock across the open, the two collections and the 650 ms
// sleep, taking it only to publish the result.
void CounterSampler::warmup() {
  try {
    Result<pdh::Query> q = pdh::Query::Open(api_);
    // When the open failed, the counter result carries the query's error, so one test below covers
    // both failures.
    Result<pdh::Counter> c = q ? q->Add(path_) : Result<pdh::Counter>(std::unexpected(q.error()));
    if (!q || !c) {
      if (q) q->Close();
      const std::lock_guard lock(mu_);
      warming_ = false;
      // Trace: the first start sets tries_ to 1 and a failure schedules a retry 10 minutes on; a
      // reading after that raises tries_ to 2, and a second failure gives up for good.
      if (tries_ < 2) {
        nextAt_ = clock_.Steady() + kRetry;
      } else {
        gaveUp_ = true;
      }
      return;
    }
    (void)q->Collect();  // the first collection only lays the base of the next
    (void)clock_.SleepFor(kSettle, std::stop_token());
    (void)q->Collect();  // a failure here shows as no value at the first reading
    const std::lock_guard lock(mu_);
    q_ = std::move(*q);
    c_ = *c;
    ready_ = true;
    warming_ = false;
  } catch (...) {
    const std::lock_guard lock(mu_);
    warming_ = false;  // stays unready; no failed attempt is recorded
  }
}

// The lock is held across Collect, so concurrent readings are serialized, and each reading's value
// spans the time since the previous collection.
std::optional<int> CounterSampler::ReadValue() {
  const std::lock_guard lock(mu_);
  if (!ready_) {
    startLocked(clock_.Steady());
    return std::nullopt;
  }
  if (!q_->Collect()) return std::nullopt;
  Result<double> v = c_.Value(pdh::kFormatDouble);
  if (!v) return std::nullopt;
  return roundClamped(*v);
}

// Checks q_ rather than ready_; the warm-up sets the two together.
std::optional<int> CounterSampler::ReadArrayLoad() {
  const std::lock_guard lock(mu_);
  if (!q_) {
    startLocked(clock_.Steady());
    return std::nullopt;
  }
  if (!q_->Collect()) return std::nullopt;
  Result<std::vector<pdh::Item>> items = c_.Array(pdh::kFormatDouble);
  if (!items) return std::nullopt;
  std::map<std::pair<std::string, std::string>, double> sums;
  // Example: instances on adapter A, engine 3D, at 30 and 25 sum to 55, and A's copy engine at 10
  // stays 10, so the load is 55.
  for (const pdh::Item& it : *items) sums[{pdh::ParseLuid(it.Name), pdh::ParseEngine(it.Name)}] += it.Num;
  double load = 0;
  bool first = true;
  for (const auto& [key, sum] : sums) {
    if (first || sum > load) load = sum;
    first = false;
  }
  return roundClamped(load);
}

GpuTemperature::GpuTemperature(Clock& clock, Devices devices) : clock_(clock), devices_(std::move(devices)) {}

// A probe runs only while no device is kept, and then on the first call or once 10 minutes have
// passed since the last probe; a found device is never probed for again.
std::optional<int> GpuTemperature::Read() {
  std::optional<nvml::Device> dev;
  {
    const std::lock_guard lock(mu_);
    const Clock::SteadyTime now = clock_.Steady();
    if (!dev_ && (!tried_ || now > next_)) {
      tried_ = true;
      next_ = now + std::chrono::minutes(10);
      if (devices_) {
        Result<std::vector<nvml::Device>> list = devices_();
        if (list && !list->empty()) dev_ = list->front();
      }
    }
    // The device is copied out so the temperature query runs without the lock.
    dev = dev_;
  }
  if (!dev) return std::nullopt;
  Result<std::uint32_t> t = dev->Temperature(0);
  // Readings outside 1..150 count as no value.
  if (!t || *t < 1 || *t > 150) return std::nullopt;
  return static_cast<int>(*t);
}

// Example: a raw 3132 gives 313.2 - 273.15 + 0.5 = 40.55, truncated to 40 degrees; zero rows and
// results outside 0..120 are skipped, and the highest remaining one wins.
std::optional<int> Temperatures(const hwdetail::QueryFn& query) {
  try {
    Result<std::vector<hwdetail::Row>> rows =
        query(platform::wmi::kWmiNamespace, "SELECT CurrentTemperature FROM MSAcpi_ThermalZoneTemperature");
    if (!rows) return std::nullopt;
    std::optional<int> best;
    for (const hwdetail::Row& r : *rows) {
      const std::optional<std::uint64_t> t = hwdetail::Unsigned(r, "CurrentTemperature");
      if (!t || *t == 0) continue;
      const double c = std::trunc(static_cast<double>(*t) / 10.0 - 273.15 + 0.5);
      if (c < 0 || c > 120) continue;
      if (!best || static_cast<int>(c) > *best) best = static_cast<int>(c);
    }
    return best;
  } catch (...) {
    return std::nullopt;
  }
}

CpuTimesMeter::CpuTimesMeter(Read read, std::optional<platform::sysinfo::CPUTimes> start)
    : read_(std::move(read)), prev_(start) {}

// Example: previous busy 100 of total 400, now busy 250 of total 700, gives 150 * 100 / 300 = 50
// percent.
std::optional<double> CpuTimesMeter::Percent() {
  Result<platform::sysinfo::CPUTimes> now = read_();
  if (!now) return std::nullopt;
  const std::lock_guard lock(mu_);
  // The new totals are stored even when this call returns none or 0, so the next reading measures
  // from here.
  const std::optional<platform::sysinfo::CPUTimes> prev = std::exchange(prev_, *now);
  if (!prev) return std::nullopt;
  // Totals that did not advance or went backward yield 0 instead of a division by zero or a
  // negative share.
  if (now->total <= prev->total || now->busy < prev->busy) return 0.0;
  const double busy = static_cast<double>(now->busy - prev->busy),
               total = static_cast<double>(now->total - prev->total);
  return std::min(100.0, busy * 100.0 / total);
}

namespace {
// The totals when the process started: the base of the first reading.
const Result<platform::sysinfo::CPUTimes> kStartTimes = platform::sysinfo::CPUTimesTotal();
}  // namespace

// Allocated once and never deleted, so it stays usable during static destruction; the base is the
// totals taken at load time, and when that read failed the first Percent returns none.
CpuTimesMeter& ProcessCpuMeter() {
  static auto* meter =
      new CpuTimesMeter(platform::sysinfo::CPUTimesTotal, kStartTimes ? std::optional(*kStartTimes) : std::nullopt);
  return *meter;
}

}  // namespace ov::collect
