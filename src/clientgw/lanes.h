// Work of a few kinds on one executor for blocking work, each kind in a lane of its own: a kind holds
// at most its share of the executor's threads, and its work beyond that share waits in its lane, in the
// order it came, until the kind's earlier work returns. A kind whose work all blocks (every snapshot's
// send while the center reads nothing) thus leaves the other threads to the other kinds.
//
// A thread given to a lane runs the lane's pieces one after the other, from the lane's own queue,
// while the lane has any and no other work waits on the executor for a thread; then it gives the
// thread back. A burst of one kind is so taken by the threads already awake, without a hand-off (and
// a thread's wake-up) per piece, and the lanes' lock is never held while the executor is called.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <vector>

#include "base/blocking.h"
#include "base/threadcheck.h"

namespace ov::clientgw {

// Any thread may call every member, the lanes' own work included (Close excepted). Work that the
// lanes drop (they are closed, or no thread could be started) is destroyed without running; whatever it
// holds must allow that.
class Lanes {
 public:
  // kinds lanes over an executor of at most maxThreads threads (made with the executor's options);
  // each kind holds at most share of them (at least one).
  Lanes(std::size_t kinds, std::size_t maxThreads, std::size_t share, BlockingExecutor::Options executor = {});
  // A lane per share, the kind of each its index; each kind holds at most its share (at least one).
  Lanes(std::vector<std::size_t> shares, std::size_t maxThreads, BlockingExecutor::Options executor = {});
  // Closes the lanes (see Close).
  ~Lanes();
  Lanes(const Lanes&) = delete;
  Lanes& operator=(const Lanes&) = delete;

  // Runs work of the kind (below the count given to the constructor) on an executor thread once the
  // kind's earlier work has started and the kind holds fewer than its share; work of one kind starts in
  // the order it was posted. False, and the work dropped, once the lanes are closed or when no thread
  // could be started. Work that throws ends only itself.
  bool Post(std::size_t kind, std::function<void()> work);

  // Takes no more work, drops the work still waiting, waits for the work running now to return.
  void Close();

  // Work running or waiting in the lanes.
  std::size_t Pending() const;

 private:
  struct Lane {
    std::size_t share = 1;    // the most threads the lane may hold at once
    std::size_t runners = 0;  // threads of the executor given to the lane (or on their way to it)
    std::size_t running = 0;  // pieces taken from the queue that have not returned
    std::deque<std::function<void()>> waiting;
  };

  // On an executor thread given to the kind: runs the kind's pieces in turn (see above).
  void run(std::size_t kind);
  // Asks the executor for a thread for a runner of the kind, counted already; without the lock. When
  // none could be had the count is taken back, and a kind left without runners drops its waiting work:
  // false then.
  bool summon(std::size_t kind);
  // With mu_ held, on a runner of the lane: takes the lane's next piece into work (true), or counts the
  // runner off when there is none or the lanes are closed (false).
  bool takeNext(Lane& lane, std::function<void()>& work) OV_REQUIRES(mu_);

  // Guards the lanes; held only to take or count work, never while work runs or the executor is called.
  mutable Mutex mu_;
  std::vector<Lane> lanes_ OV_GUARDED_BY(mu_);
  bool closed_ OV_GUARDED_BY(mu_) = false;
  BlockingExecutor executor_;  // last: its threads run work that touches the lanes above
};

}  // namespace ov::clientgw
