// An executor for work that may block: a send that waits on a slow peer, a lock another task holds
// long, a slow disk. Threads that serve sockets hand such work here and carry on, so one slow call never
// holds up the requests of others. The executor starts threads as the work needs them, never more than
// its bound; work beyond the bound waits in a queue, in the order it came. A thread that has found no
// work for the idle time ends, so that the threads a burst started, and what they hold, go once it is
// over; later work starts threads again. Work is handed to the thread that fell asleep last, so that a
// thin stream of work keeps one thread awake and lets the others end.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"

namespace ov {

class BlockingExecutor {
 public:
  // How long a thread waits for work before it ends. A few seconds: a burst's threads (and, through
  // onQuiet, its memory) are gone soon after it, while work that comes every second keeps its thread.
  static constexpr std::chrono::seconds kIdleEnd{3};
  struct Options {
    Clock* clock = &Clock::Real();       // times the idle wait; must outlive the executor's threads
    Clock::Duration idleEnd = kIdleEnd;  // positive, at most a day
    // Called when work has gone quiet: by the first thread that ends after work has run since the last
    // call (the threads of one burst make one call; an executor without work, none), on that thread,
    // with no lock held. Close waits for a call under way. It and what it holds are destroyed with the
    // executor's state, which an ending thread may still hold a moment after Close returns.
    std::function<void()> onQuiet;
    // The name of the executor's threads, as top -H and gdb show them (at most 15 bytes are kept). It
    // also names the work in the report of a failure (ReportUnexpected).
    std::string threadName = "blocking";
  };

  explicit BlockingExecutor(std::size_t maxThreads);
  BlockingExecutor(std::size_t maxThreads, Options options);
  // Closes the executor (see Close).
  ~BlockingExecutor();
  BlockingExecutor(const BlockingExecutor&) = delete;
  BlockingExecutor& operator=(const BlockingExecutor&) = delete;

  // Runs work on one of the executor's threads: an idle one, else a new one while fewer than the bound
  // run, else the first to be free once the work queued before it has started. False, and the work is
  // dropped without running, once the executor is closed or when not even one thread could be
  // started. Work that throws ends only itself; the failure is reported (ReportUnexpected).
  bool Post(std::function<void()> work);

  // Takes no more work, drops the work still queued (its state is destroyed here, never run), waits
  // for the work running now to return and joins the threads. Safe to call more than once and from the
  // executor's own work (that thread then ends once its work returns).
  void Close();

  std::size_t MaxThreads() const;
  // Threads in the pool now: started and not ended.
  std::size_t Threads() const;
  // Work running or waiting for a thread.
  std::size_t Pending() const;

 private:
  struct State;
  std::shared_ptr<State> s_;  // shared with the threads, so that one left running by Close stays sound
};

}  // namespace ov
