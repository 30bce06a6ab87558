// The gateway's log throttle: a key is let through at most once per window.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/clock.h"

namespace ov::clientgw {

class Throttle {
 public:
  explicit Throttle(Clock& clock) : clock_(clock) {}
  // True (and the time recorded) when the key was not let through within the window. Past 8192 keys
  // every key older than an hour is dropped (at most once a minute); should a flood of recent keys
  // still leave more than kHardLimit, the table starts afresh, so it stays bounded whatever the
  // clients send.
  bool Allow(std::string_view key, std::chrono::seconds window);
  std::size_t Size() const;

  static constexpr std::size_t kPruneAbove = 8192;
  static constexpr std::size_t kHardLimit = 65536;
  static constexpr std::size_t kKeyLimit = 256;  // longer keys are cut

 private:
  Clock& clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Clock::SteadyTime> seen_;
  Clock::SteadyTime lastSweep_{};
};

}  // namespace ov::clientgw
