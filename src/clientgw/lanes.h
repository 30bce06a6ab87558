// Work of a few kinds on one executor for blocking work, each kind in a lane of its own: a kind holds
// at most its share of the executor's threads, and its work beyond that share waits in its lane, in the
// order it came, until the kind's earlier work returns. A kind whose work all blocks (every snapshot's
// send while the center reads nothing) thus leaves the other threads to the other kinds.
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

  // Work running or waiting, in the lanes and on the executor.
  std::size_t Pending() const;

 private:
  struct Lane {
    std::size_t share = 1;  // the most that may be given at once
    std::size_t given = 0;  // handed to the executor and not yet returned
    std::deque<std::function<void()>> waiting;
  };

  // With mu_ held: hands the kind's work to the executor, which runs it and then the kind's next.
  bool give(std::size_t kind, std::function<void()> work) OV_REQUIRES(mu_);
  // After a piece of the kind's work returned: its next piece takes its place.
  void handOn(std::size_t kind);

  // Held while work goes to the executor, so that a lane's work reaches it in the lane's order; the
  // executor's own lock, taken inside, never calls out.
  mutable Mutex mu_;
  std::vector<Lane> lanes_ OV_GUARDED_BY(mu_);
  bool closed_ OV_GUARDED_BY(mu_) = false;
  BlockingExecutor executor_;  // last: its threads run work that touches the lanes above
};

}  // namespace ov::clientgw
