// An injectable clock: wall time, steady time and waits that a stop token can cut short. Every wait in
// the code goes through a Clock so that tests of long intervals run at once with FakeClock.
//
// Threads: any thread may call every member of a clock, and several may sleep on one at once. An
// object that keeps a Clock& needs the clock to outlive it; the real clock is never destroyed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <stop_token>

#include "base/threadcheck.h"

namespace ov {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::nanoseconds;

  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual SteadyTime Steady() const = 0;
  // Waits for d; returns false when the token asked to stop first (true when the time passed).
  virtual bool SleepFor(Duration d, std::stop_token stop) = 0;

  // The process's real clock (never destroyed).
  static Clock& Real();
};

// A clock that moves only when told to. SleepFor returns once Advance has moved the clock past the
// wake-up time (or the token stops). Advance may come from any thread, the sleepers' included.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(WallTime start = WallTime(std::chrono::seconds(1767225600)));
  WallTime Now() const override;
  SteadyTime Steady() const override;
  bool SleepFor(Duration d, std::stop_token stop) override;

  void Advance(Duration d);
  // Number of SleepFor calls currently waiting (lets a test advance once the code is parked).
  int Sleepers() const;

 private:
  mutable Mutex mu_;
  std::condition_variable_any cv_;
  WallTime wall_ OV_GUARDED_BY(mu_);
  Duration elapsed_ OV_GUARDED_BY(mu_) = Duration(0);
  int sleepers_ OV_GUARDED_BY(mu_) = 0;
};

}  // namespace ov
