#include "clientgw/postlane.h"

#include <exception>
#include <iterator>
#include <utility>

#include "base/unexpected.h"

namespace ov::clientgw {

PostLane::PostLane(Options o)
    : capacity_(o.capacity),
      byteCapacity_(o.byteCapacity),
      waitForRoom_(o.waitForRoom),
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
    auto pos = queue_.posts.end();
    if (const auto same = fresh.key.empty() ? byKey_.end() : byKey_.find(fresh.key); same != byKey_.end()) {
      pos = std::next(same->second);
      older = takeLocked(same->second);
      tookOlder = true;
    }
    if (parked_.posts.empty() && roomLocked(queue_, fresh.bytes)) {
      queueLocked(pos, std::move(fresh));
      ticket.added = Added::Queued;
      start = !std::exchange(draining_, true);
    } else if (waitForRoom_ && roomLocked(parked_, fresh.bytes)) {
      fresh.key.clear();
      fresh.parked = true;
      parked_.bytes += fresh.bytes;
      byId_.emplace(ticket.id, parked_.posts.insert(parked_.posts.end(), std::move(fresh)));
      ticket.added = Added::Parked;
    } else {
      ticket.added = Added::Full;
    }
    if (tookOlder) admitParkedLocked();  // the older post's room, when the newer one was refused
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
      if (closed_ || queue_.posts.empty()) {
        draining_ = false;
        return;
      }
      run = std::move(takeLocked(queue_.posts.begin()).run);
      admitParkedLocked();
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

bool PostLane::roomLocked(const Line& line, std::size_t bytes) const {
  mu_.AssertHeld();
  if (line.posts.size() >= capacity_) return false;
  return line.posts.empty() || (bytes <= byteCapacity_ && line.bytes <= byteCapacity_ - bytes);
}

void PostLane::queueLocked(Queue::iterator pos, Waiting post) {
  mu_.AssertHeld();
  queue_.bytes += post.bytes;
  const auto it = queue_.posts.insert(pos, std::move(post));
  byId_.emplace(it->id, it);
  if (!it->key.empty()) byKey_.emplace(it->key, it);
}

void PostLane::admitParkedLocked() {
  mu_.AssertHeld();
  while (!parked_.posts.empty() && roomLocked(queue_, parked_.posts.front().bytes)) {
    const auto it = parked_.posts.begin();
    it->parked = false;
    parked_.bytes -= it->bytes;
    queue_.bytes += it->bytes;
    queue_.posts.splice(queue_.posts.end(), parked_.posts, it);  // byId_ still points at it
  }
}

PostLane::Waiting PostLane::takeLocked(Queue::iterator it) {
  mu_.AssertHeld();
  Waiting taken = std::move(*it);
  byId_.erase(taken.id);
  if (!taken.key.empty()) {
    if (const auto k = byKey_.find(taken.key); k != byKey_.end() && k->second == it) byKey_.erase(k);
  }
  Line& line = taken.parked ? parked_ : queue_;
  line.bytes -= taken.bytes;
  line.posts.erase(it);
  return taken;
}

void PostLane::Forget(std::uint64_t id) {
  Waiting dropped;  // destroyed after the lock is let go: what it holds may take locks of its own
  const std::lock_guard lock(mu_);
  if (const auto it = byId_.find(id); it != byId_.end()) {
    dropped = takeLocked(it->second);
    admitParkedLocked();
  }
}

void PostLane::ForgetParked(std::uint64_t id) {
  Waiting dropped;
  const std::lock_guard lock(mu_);
  if (const auto it = byId_.find(id); it != byId_.end() && it->second->parked) {
    dropped = takeLocked(it->second);
    admitParkedLocked();  // one behind it may fit where it did not
  }
}

void PostLane::Close() {
  Line dropped, droppedParked;
  {
    const std::lock_guard lock(mu_);
    closed_ = true;
    byId_.clear();
    byKey_.clear();
    dropped = std::exchange(queue_, {});
    droppedParked = std::exchange(parked_, {});
  }
  dropped.posts.clear();
  droppedParked.posts.clear();
  executor_.Close();
}

std::size_t PostLane::Pending() const {
  const std::lock_guard lock(mu_);
  return queue_.posts.size() + parked_.posts.size() + (running_ ? 1 : 0);
}

}  // namespace ov::clientgw
