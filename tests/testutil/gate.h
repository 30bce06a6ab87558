// A gate that holds every thread that waits at it until it opens: the stand-in for a call that blocks
// (a send to a peer that reads nothing, a lock held long), released when the test says so.
#pragma once

#include <condition_variable>
#include <mutex>

namespace ov::testutil {

class Gate {
 public:
  // Returns once the gate is open (at once when it is open already).
  void Wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  void Open() {
    const std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Threads held at the gate now.
  int Waiting() const {
    const std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

}  // namespace ov::testutil
