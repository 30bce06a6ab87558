/*
 * Throttle records each key's last pass and refuses it within the window, pruning old keys to
 * bound the table; LineCap passes one line a second and counts the rest.
 */
#include "clientgw/throttle.h"

#include <utility>

namespace ov::clientgw {

bool Throttle::Allow(std::string_view key, std::chrono::seconds window) {
  // Keys sharing their first kKeyLimit bytes share one window.
  const std::string k(key.substr(0, kKeyLimit));
  const Clock::SteadyTime now = clock_.Steady();
  const std::lock_guard lock(mu_);
  if (seen_.empty()) seen_.reserve(256);
  if (const auto it = seen_.find(k); it != seen_.end() && now - it->second < window) return false;
  seen_[k] = now;
  // The sweep runs at most once a minute, so a flood of new keys costs no full scan per request.
  if (seen_.size() > kPruneAbove && (now - lastSweep_ >= std::chrono::minutes(1) || seen_.size() > kHardLimit)) {
    lastSweep_ = now;
    std::erase_if(seen_, [now](const auto& entry) { return now - entry.second > std::chrono::hours(1); });
    if (seen_.size() > kHardLimit) {
      // Only recent keys remain yet too many: the table restarts, keeping this key so it is not
      // passed again at once.
      seen_.clear();
      seen_[k] = now;
    }
  }
  return true;
}

std::size_t Throttle::Size() const {
  const std::lock_guard lock(mu_);
  return seen_.size();
}

std::optional<std::uint64_t> LineCap::Take() {
  const Clock::SteadyTime now = clock_.Steady();
  const std::lock_guard lock(mu_);
  if (last_ && now - *last_ < kEvery) {
    ++leftOut_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(leftOut_, 0);
}

}  // namespace ov::clientgw
