#include "clientgw/lanes.h"

#include <algorithm>
#include <utility>

namespace ov::clientgw {

Lanes::Lanes(std::size_t kinds, std::size_t maxThreads, std::size_t share, BlockingExecutor::Options executor)
    : Lanes(std::vector<std::size_t>(kinds, share), maxThreads, std::move(executor)) {}

Lanes::Lanes(std::vector<std::size_t> shares, std::size_t maxThreads, BlockingExecutor::Options executor)
    : lanes_(shares.size()), executor_(maxThreads, std::move(executor)) {
  for (std::size_t kind = 0; kind < shares.size(); ++kind) lanes_[kind].share = std::max<std::size_t>(1, shares[kind]);
}

Lanes::~Lanes() { Close(); }

bool Lanes::Post(std::size_t kind, std::function<void()> work) {
  const std::lock_guard lock(mu_);
  if (closed_ || kind >= lanes_.size()) return false;
  Lane& lane = lanes_[kind];
  if (lane.given >= lane.share) {
    lane.waiting.push_back(std::move(work));
    return true;
  }
  if (!give(kind, std::move(work))) return false;
  ++lane.given;
  return true;
}

bool Lanes::give(std::size_t kind, std::function<void()> work) {
  mu_.AssertHeld();
  return executor_.Post([this, kind, work = std::move(work)]() mutable {
    try {
      work();
    } catch (...) {
      // Work that throws ends only itself; the lane goes on with its next.
    }
    work = nullptr;  // what it holds goes before the lane's next piece starts
    handOn(kind);
  });
}

void Lanes::handOn(std::size_t kind) {
  const std::lock_guard lock(mu_);
  Lane& lane = lanes_[kind];
  while (!closed_ && !lane.waiting.empty()) {
    std::function<void()> next = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    if (give(kind, std::move(next))) return;  // the next piece holds the place of the one that returned
  }
  --lane.given;
}

void Lanes::Close() {
  std::vector<std::deque<std::function<void()>>> dropped;
  {
    const std::lock_guard lock(mu_);
    closed_ = true;
    for (Lane& lane : lanes_) dropped.push_back(std::exchange(lane.waiting, {}));
  }
  dropped.clear();  // destroyed outside the lock: what the work holds may take locks of its own
  executor_.Close();
  // The work the executor dropped unrun has not returned through handOn.
  const std::lock_guard lock(mu_);
  for (Lane& lane : lanes_) lane.given = 0;
}

std::size_t Lanes::Pending() const {
  const std::lock_guard lock(mu_);
  std::size_t pending = 0;
  for (const Lane& lane : lanes_) pending += lane.given + lane.waiting.size();
  return pending;
}

}  // namespace ov::clientgw
