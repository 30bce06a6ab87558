#include "clientgw/postlane.h"

#include <exception>
#include <utility>

#include "base/unexpected.h"

namespace ov::clientgw {

PostLane::PostLane(Options o)
    : capacity_(o.capacity),
      executor_(1, BlockingExecutor::Options{
                       .clock = o.clock, .onQuiet = std::move(o.onQuiet), .threadName = std::move(o.threadName)}) {}

PostLane::~PostLane() { Close(); }

PostLane::Ticket PostLane::Add(Post post) {
  // The replaced post's callback and work: run and destroyed without the lock, as what they hold may
  // take locks of its own.
  std::function<void()> replaced, replacedRun;
  Ticket ticket;
  bool start = false;
  {
    const std::lock_guard lock(mu_);
    if (closed_) return ticket;
    ticket.id = ++lastId_;
    if (const auto same = post.key.empty() ? byKey_.end() : byKey_.find(post.key); same != byKey_.end()) {
      Waiting& older = *same->second;
      replaced = std::move(older.replaced);
      replacedRun = std::move(older.run);
      byId_.erase(older.id);
      older = Waiting{ticket.id, std::move(post.key), std::move(post.run), std::move(post.replaced)};
      byId_.emplace(ticket.id, same->second);
      ticket.added = Added::Queued;
    } else if (queue_.size() >= capacity_) {
      ticket.added = Added::Full;
      return ticket;
    } else {
      const auto it =
          queue_.insert(queue_.end(), Waiting{ticket.id, post.key, std::move(post.run), std::move(post.replaced)});
      byId_.emplace(ticket.id, it);
      if (!post.key.empty()) byKey_.emplace(std::move(post.key), it);
      ticket.added = Added::Queued;
      start = !std::exchange(draining_, true);
    }
  }
  if (replaced) replaced();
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

PostLane::Waiting PostLane::takeLocked(Queue::iterator it) {
  mu_.AssertHeld();
  Waiting taken = std::move(*it);
  byId_.erase(taken.id);
  if (!taken.key.empty()) {
    if (const auto k = byKey_.find(taken.key); k != byKey_.end() && k->second == it) byKey_.erase(k);
  }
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
  }
  dropped.clear();
  executor_.Close();
}

std::size_t PostLane::Pending() const {
  const std::lock_guard lock(mu_);
  return queue_.size() + (running_ ? 1 : 0);
}

}  // namespace ov::clientgw
