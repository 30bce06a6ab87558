#include "base/clock.h"

namespace ov {

namespace {

class RealClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }

  bool SleepFor(Duration d, std::stop_token stop) override {
    if (d <= Duration::zero()) return !stop.stop_requested();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing but the token wakes the wait early; the predicate is false until a stop is requested.
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
  }
};

// The steady time of a fake clock starts a day after the steady epoch, so that "never" (a zero
// time_point) stays distinct from the first readings.
constexpr std::chrono::hours kFakeSteadyBase{24};

}  // namespace

Clock& Clock::Real() {
  // Never destroyed: detached threads may still ask for the time while the process exits.
  static Clock& clock = *new RealClock;
  return clock;
}

FakeClock::FakeClock(WallTime start) : wall_(start) {}

Clock::WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_ + std::chrono::duration_cast<WallTime::duration>(elapsed_);
}

Clock::SteadyTime FakeClock::Steady() const {
  std::lock_guard lock(mu_);
  return SteadyTime(kFakeSteadyBase) + std::chrono::duration_cast<SteadyTime::duration>(elapsed_);
}

bool FakeClock::SleepFor(Duration d, std::stop_token stop) {
  std::unique_lock lock(mu_);
  const Duration wake = elapsed_ + d;
  if (elapsed_ >= wake) return !stop.stop_requested();
  ++sleepers_;
  cv_.wait(lock, stop, [&] { return elapsed_ >= wake; });
  --sleepers_;
  return elapsed_ >= wake;
}

void FakeClock::Advance(Duration d) {
  {
    std::lock_guard lock(mu_);
    elapsed_ += d;
  }
  cv_.notify_all();
}

int FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

}  // namespace ov
