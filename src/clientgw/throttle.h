// The gateway's log throttles: a key is let through at most once per window, and a kind of line at
// most once a second whatever its keys.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.h"
#include "base/threadcheck.h"

namespace ov::clientgw {

// Any thread may call; the clock must outlive the throttle.
class Throttle {
 public:
  explicit Throttle(Clock& clock) : clock_(clock) {}
  // True (and the time recorded) when the key was not let through within the window. Past 8192 keys
  // every key older than an hour is dropped (at most once a minute); should a flood of recent keys
  // still leave more than kHardLimit, the table starts afresh, so it stays bounded whatever the
  // clients send. The windows then forgotten let a line through early; the line caps still hold.
  bool Allow(std::string_view key, std::chrono::seconds window);
  std::size_t Size() const;

  // A café of 500 client PCs has four keys each at most (two arrival stages, a rejection, a snapshot
  // without MAC), far below kPruneAbove. Fresh keys cost nothing but a request (a rejection needs no
  // token), and none is an hour old within a flood: the hard limit bounds the table at about 5 MiB
  // with keys of kKeyLimit bytes (21 MiB at 65,536 keys, held up to an hour after the flood).
  static constexpr std::size_t kPruneAbove = 8192;
  static constexpr std::size_t kHardLimit = 16384;
  static constexpr std::size_t kKeyLimit = 256;  // longer keys are cut

 private:
  Clock& clock_;
  mutable Mutex mu_;
  std::unordered_map<std::string, Clock::SteadyTime> seen_ OV_GUARDED_BY(mu_);
  Clock::SteadyTime lastSweep_ OV_GUARDED_BY(mu_) = {};
};

// One line a second at most, over every key: a flood of requests with a new MAC or host name each
// passes every per-key throttle, and would otherwise fill and rotate the log. The lines left out are counted and the
// count goes with the next line written. Any thread may call; the clock must outlive the cap.
class LineCap {
 public:
  explicit LineCap(Clock& clock) : clock_(clock) {}
  // The number of lines left out since the last one written, when a line may be written now; nullopt
  // (and this line counted as left out) within a second of the last one written.
  std::optional<std::uint64_t> Take();

  static constexpr std::chrono::seconds kEvery{1};

 private:
  Clock& clock_;
  Mutex mu_;
  std::optional<Clock::SteadyTime> last_ OV_GUARDED_BY(mu_);
  std::uint64_t leftOut_ OV_GUARDED_BY(mu_) = 0;
};

}  // namespace ov::clientgw
