// An executor for work that may block: a send that waits on a slow peer, a lock another task holds
// long, a slow disk. Threads that serve sockets hand such work here and carry on, so one slow call never
// holds up the requests of others. The executor starts threads as the work needs them, never more than
// its bound; work beyond the bound waits in a queue, in the order it came. Started threads stay until
// the executor is closed.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace ov {

class BlockingExecutor {
 public:
  explicit BlockingExecutor(std::size_t maxThreads);
  // Closes the executor (see Close).
  ~BlockingExecutor();
  BlockingExecutor(const BlockingExecutor&) = delete;
  BlockingExecutor& operator=(const BlockingExecutor&) = delete;

  // Runs work on one of the executor's threads: an idle one, else a new one while fewer than the bound
  // run, else the first to be free once the work queued before it has started. False, and the work is
  // dropped without running, once the executor is closed or when not even one thread could be
  // started. Work that throws ends only itself.
  bool Post(std::function<void()> work);

  // Takes no more work, drops the work still queued (its state is destroyed here, never run), waits
  // for the work running now to return and joins the threads. Safe to call more than once and from the
  // executor's own work (that thread then ends once its work returns).
  void Close();

  std::size_t MaxThreads() const;
  // Threads started so far.
  std::size_t Threads() const;
  // Work running or waiting for a thread.
  std::size_t Pending() const;

 private:
  struct State;
  std::shared_ptr<State> s_;  // shared with the threads, so that one left running by Close stays sound
};

}  // namespace ov
