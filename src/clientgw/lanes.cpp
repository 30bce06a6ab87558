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
  {
    const std::lock_guard lock(mu_);
    if (closed_ || kind >= lanes_.size()) return false;
    Lane& lane = lanes_[kind];
    lane.waiting.push_back(std::move(work));
    // A runner of the lane on its way or between pieces takes it; one more while the share allows.
    if (lane.runners >= std::min(lane.share, lane.running + lane.waiting.size())) return true;
    ++lane.runners;
  }
  return summon(kind);
}

bool Lanes::summon(std::size_t kind) {
  if (executor_.Post([this, kind] { run(kind); })) return true;
  std::deque<std::function<void()>> dropped;  // destroyed after the lock is let go
  const std::lock_guard lock(mu_);
  Lane& lane = lanes_[kind];
  if (--lane.runners == 0) dropped = std::exchange(lane.waiting, {});
  return dropped.empty();  // else the work just posted went with it
}

void Lanes::run(std::size_t kind) {
  std::function<void()> work;
  {
    const std::lock_guard lock(mu_);
    if (!takeNext(lanes_[kind], work)) return;
  }
  for (;;) {
    try {
      work();
    } catch (...) {
      // Work that throws ends only itself; the lane goes on with its next.
    }
    work = nullptr;  // what it holds goes before the lane's next piece starts
    {
      const std::lock_guard lock(mu_);
      Lane& lane = lanes_[kind];
      --lane.running;
      // Other work waits for a thread: this one goes to it, and the lane's next waits behind it.
      const bool giveWay = !closed_ && !lane.waiting.empty() && executor_.Queued();
      if (!giveWay) {
        if (takeNext(lane, work)) continue;
        return;
      }
    }
    (void)summon(kind);  // still counted as this lane's runner; a failure drops what it cannot run
    return;
  }
}

bool Lanes::takeNext(Lane& lane, std::function<void()>& work) {
  mu_.AssertHeld();
  if (closed_ || lane.waiting.empty()) {
    --lane.runners;
    return false;
  }
  work = std::move(lane.waiting.front());
  lane.waiting.pop_front();
  ++lane.running;
  return true;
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
  // Runners the executor dropped unrun have not counted themselves off.
  const std::lock_guard lock(mu_);
  for (Lane& lane : lanes_) lane.runners = lane.running = 0;
}

std::size_t Lanes::Pending() const {
  const std::lock_guard lock(mu_);
  std::size_t pending = 0;
  for (const Lane& lane : lanes_) pending += lane.running + lane.waiting.size();
  return pending;
}

}  // namespace ov::clientgw
