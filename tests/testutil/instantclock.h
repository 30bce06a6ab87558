// A clock whose sleeps return at once after moving it on by the time slept: for loops that pace
// themselves with the clock (pollers, watchdogs, retries), run in a test without waiting.
#pragma once

#include <chrono>
#include <stop_token>

#include "base/clock.h"

namespace ov::testutil {

class InstantClock final : public Clock {
 public:
  WallTime Now() const override { return WallTime(std::chrono::seconds(1767225600)) + elapsed; }
  SteadyTime Steady() const override { return SteadyTime() + elapsed; }
  bool SleepFor(Duration d, std::stop_token) override {
    elapsed += d;
    return true;
  }
  Duration elapsed{0};  // the time slept so far
};

}  // namespace ov::testutil
