// Background tasks of the collect tests: queued when started, run when the test says so. A counter
// warm-up waits 650 ms on the fake clock, so each task runs on a thread while the clock is moved past
// its wait.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "collect/samplers.h"
#include "testutil/wait.h"

namespace ov::collect {

struct QueuedTasks {
  std::mutex mu;
  std::deque<std::function<void()>> queue;

  Starter Fn() {
    return [this](std::function<void()> f) {
      const std::lock_guard lock(mu);
      queue.push_back(std::move(f));
    };
  }
  std::size_t Size() {
    const std::lock_guard lock(mu);
    return queue.size();
  }
  void RunAll(FakeClock& clock) {
    for (;;) {
      std::function<void()> f;
      {
        const std::lock_guard lock(mu);
        if (queue.empty()) return;
        f = std::move(queue.front());
        queue.pop_front();
      }
      std::atomic<bool> done{false};
      std::thread t([&] {
        f();
        done = true;
      });
      ASSERT_TRUE(testutil::WaitUntil([&] { return done || clock.Sleepers() > 0; }));
      if (!done) clock.Advance(CounterSampler::kSettle);
      t.join();
    }
  }
};

}  // namespace ov::collect
