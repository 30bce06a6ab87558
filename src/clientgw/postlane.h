// One kind of record that client PCs post (snapshots, event batches, each kind of result; the
// decoding of large snapshots; and the client log's appends), on its way to its sink: a thread of its
// own, which no other kind can take, and a bounded first-in, first-out queue of the posts that wait
// for it.
//
// Load model: a café of 500 client PCs, each posting a snapshot every few seconds, events and results
// now and then; a boot storm of about 1,000 posts a second for a few seconds. Every sink ends on the
// center link, which writes one message at a time, so a second thread for a kind would only wait there
// for the first; one thread forwards tens of thousands of snapshots a second. While the link is slow
// its posts wait here, each holding its record and its PC's connection, so what waits is bounded:
//   - a post with a key (a PC's snapshot, by MAC) is replaced by a newer post of the same key while it
//     waits: the newer one takes its place in the queue, and the older one is told (it answers its PC
//     without being sent on);
//   - a post the caller forgets (a snapshot whose PC has gone) is dropped unrun;
//   - the posts waiting are bounded in number (capacity) and in the bytes they hold (byteCapacity, as
//     each post gives them); a post past either bound is refused (Add says Full) and its caller
//     answers it. One post always finds room in a lane where none waits, whatever its bytes.
// So what waits grows with the number of PCs, not with how often they post again, and a lane holds no
// more than its bytes however large the posts are (but for one post larger than them alone).
//
// A lane that waits for room (waitForRoom) refuses nothing within twice its bounds: a post past them
// is parked (Add says Parked) and joins the queue, in the order parked, as room frees up; the parked
// posts are bounded as the queued ones are, and past that bound too a post is Full. A parked post has
// no key, and only a parked one is dropped by ForgetParked: work whose caller must not be answered
// before it has run (a client-log append) waits there, and a caller that gives up takes it back.
//
// The thread starts when work comes and ends after BlockingExecutor::kIdleEnd without any; onQuiet then
// gives back what the burst took.
//
// Thread-safety: any thread may call every member; Close not from the lane's own work. A post runs on
// the lane's thread, a replaced post's callback on the thread of the Add that replaced it, with no lock
// held. Work the lane drops (forgotten, or waiting at Close) is destroyed without running: whatever it
// holds must allow that. The clock of the options must outlive the lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <string>
#include <unordered_map>

#include "base/blocking.h"
#include "base/clock.h"
#include "base/threadcheck.h"

namespace ov::clientgw {

class PostLane {
 public:
  struct Options {
    std::size_t capacity = 1024;                                         // posts that may wait at once
    std::size_t byteCapacity = std::numeric_limits<std::size_t>::max();  // their bytes (Post::bytes)
    bool waitForRoom = false;  // past the bounds a post is parked, not refused (see above)
    std::string threadName = "gw.post";
    std::function<void()> onQuiet;  // as the executor's: once the thread ends after work
    Clock* clock = &Clock::Real();  // times the thread's idle end
  };
  struct Post {
    std::string key;                 // not empty: a newer post of the same key replaces this one while it waits
    std::size_t bytes = 0;           // what the post holds, counted against the lane's byteCapacity
    std::function<void()> run;       // on the lane's thread, at the post's turn
    std::function<void()> replaced;  // instead of run, when a newer post of the key took its place
  };
  enum class Added { Queued, Parked, Full, Closed };
  struct Ticket {
    Added added = Added::Closed;
    std::uint64_t id = 0;  // Queued or Parked: what Forget and ForgetParked take
  };

  explicit PostLane(Options o);
  // Closes the lane (see Close).
  ~PostLane();
  PostLane(const PostLane&) = delete;
  PostLane& operator=(const PostLane&) = delete;

  // Queues the post behind those waiting (or in the place of the waiting one of its key, which is
  // taken out first). Full when the waiting posts leave no room for it, by number or by bytes (and, in
  // a lane that waits for room, so do the parked ones; else Parked); Closed once the lane is closed or
  // when its thread could not be started. The post is dropped unrun unless Queued or Parked.
  Ticket Add(Post post);
  // Drops the post of the ticket unrun while it waits, queued or parked; nothing once it runs or has run.
  void Forget(std::uint64_t id);
  // Drops the post of the ticket unrun while it is parked; nothing once it is queued.
  void ForgetParked(std::uint64_t id);
  // Takes no more posts, drops the waiting and the parked ones, waits for the one that runs.
  void Close();
  // Posts parked, waiting or running now.
  std::size_t Pending() const;

 private:
  struct Waiting {
    std::uint64_t id = 0;
    std::string key;  // of a queued post only
    std::size_t bytes = 0;
    std::function<void()> run;
    std::function<void()> replaced;
    bool parked = false;
  };
  using Queue = std::list<Waiting>;
  // Posts and their bytes, queued or parked.
  struct Line {
    Queue posts;
    std::size_t bytes = 0;
  };

  // On the lane's thread: runs the waiting posts in turn until none is left.
  void drain();
  // Whether a post of these bytes finds room in the line; under the lock.
  bool roomLocked(const Line& line, std::size_t bytes) const OV_REQUIRES(mu_);
  // Puts the post into the queue before pos, indexed by its id and key; under the lock.
  void queueLocked(Queue::iterator pos, Waiting post) OV_REQUIRES(mu_);
  // Moves the parked posts that find room now into the queue, in their order; under the lock.
  void admitParkedLocked() OV_REQUIRES(mu_);
  // Takes the waiting or parked post at it out of its line and the indexes; under the lock.
  Waiting takeLocked(Queue::iterator it) OV_REQUIRES(mu_);

  const std::size_t capacity_;
  const std::size_t byteCapacity_;
  const bool waitForRoom_;
  mutable Mutex mu_;
  Line queue_ OV_GUARDED_BY(mu_);
  Line parked_ OV_GUARDED_BY(mu_);
  std::unordered_map<std::uint64_t, Queue::iterator> byId_ OV_GUARDED_BY(mu_);
  std::unordered_map<std::string, Queue::iterator> byKey_ OV_GUARDED_BY(mu_);
  std::uint64_t lastId_ OV_GUARDED_BY(mu_) = 0;
  bool draining_ OV_GUARDED_BY(mu_) = false;  // the thread has the queue, or is on its way to it
  bool running_ OV_GUARDED_BY(mu_) = false;   // a post taken from the queue has not returned
  bool closed_ OV_GUARDED_BY(mu_) = false;
  BlockingExecutor executor_;  // last: its thread runs work that touches the queue above
};

}  // namespace ov::clientgw
