#include "clientgw/postlane.h"

#include <exception>
#include <iterator>
#include <utility>

#include "base/unexpected.h"

namespace ov::clientgw {

PostLane::PostLane(Options o)
    : capacity_(o.capacity),
      byteCapacity_(o.byteCapacity),
      executor_(1, BlockingExecutor::Options{
                       .clock = o.clock, .onQuiet = std::move(o.onQuiet), .threadName = std::move(o.threadName)}) {}

PostLane::~PostLane() { Close(); }

PostLane::Ticket PostLane::Add(Post post) {
  // The post, and the one it replaces: their callbacks run and their work is destroyed without the
  // lock, as what they hold may take locks of its own.
  Waiting fresh{0, std::move(post.key), post.bytes, std::move(post.run), std::move(post.replaced)};
  Waiting older;
  bool tookOlder = false;
  Ticket ticket;
  bool start = false;
  {
    const std::lock_guard lock(mu_);
    if (closed_) return ticket;
    ticket.id = fresh.id = ++lastId_;
    auto pos = queue_.end();
    if (const auto same = fresh.key.empty() ? byKey_.end() : byKey_.find(fresh.key); same != byKey_.end()) {
      pos = std::next(same->second);
      older = takeLocked(same->second);
      tookOlder = true;
    }
    if (roomLocked(fresh.bytes)) {
      queueLocked(pos, std::move(fresh));
      ticket.added = Added::Queued;
      start = !std::exchange(draining_, true);
    } else {
      ticket.added = Added::Full;
    }
  }
  if (tookOlder && older.replaced) older.replaced();
  if (start && !executor_.Post([this] { drain(); })) {
    // Not draining means the queue was empty: the post just queued is the only one left unrun.
    Waiting dropped;
    const std::lock_guard lock(mu_);
    draining_ = false;
    if (const auto it = byId_.find(ticket.id); it != byId_.end()) dropped = takeLocked(it->second);
    ticket.added = Added::Closed;
  }
  return ticket;
}

void PostLane::drain() {
  for (;;) {
    std::function<void()> run;
    {
      const std::lock_guard lock(mu_);
      running_ = false;
      if (closed_ || queue_.empty()) {
        draining_ = false;
        return;
      }
      run = std::move(takeLocked(queue_.begin()).run);
      running_ = true;
    }
    try {
      run();
    } catch (...) {
      ReportUnexpected("clientgw.post", std::current_exception());  // only this post ends
    }
    run = nullptr;  // what it holds goes before the next post starts
  }
}

bool PostLane::roomLocked(std::size_t bytes) const {
  mu_.AssertHeld();
  if (queue_.size() >= capacity_) return false;
  return queue_.empty() || (bytes <= byteCapacity_ && queuedBytes_ <= byteCapacity_ - bytes);
}

void PostLane::queueLocked(Queue::iterator pos, Waiting post) {
  mu_.AssertHeld();
  queuedBytes_ += post.bytes;
  const auto it = queue_.insert(pos, std::move(post));
  byId_.emplace(it->id, it);
  if (!it->key.empty()) byKey_.emplace(it->key, it);
}

PostLane::Waiting PostLane::takeLocked(Queue::iterator it) {
  mu_.AssertHeld();
  Waiting taken = std::move(*it);
  byId_.erase(taken.id);
  if (!taken.key.empty()) {
    if (const auto k = byKey_.find(taken.key); k != byKey_.end() && k->second == it) byKey_.erase(k);
  }
  queuedBytes_ -= taken.bytes;
  queue_.erase(it);
  return taken;
}

void PostLane::Forget(std::uint64_t id) {
  Waiting dropped;  // destroyed after the lock is let go: what it holds may take locks of its own
  const std::lock_guard lock(mu_);
  if (const auto it = byId_.find(id); it != byId_.end()) dropped = takeLocked(it->second);
}

void PostLane::Close() {
  Queue dropped;
  {
    const std::lock_guard lock(mu_);
    closed_ = true;
    byId_.clear();
    byKey_.clear();
    dropped = std::exchange(queue_, {});
    queuedBytes_ = 0;
  }
  dropped.clear();
  executor_.Close();
}

std::size_t PostLane::Pending() const {
  const std::lock_guard lock(mu_);
  return queue_.size() + (running_ ? 1 : 0);
}

}  // namespace ov::clientgw
