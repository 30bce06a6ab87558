// Private to netx: how the threads of a WebSocket connection wait for one another. A writer waits
// for the network thread to write its frame; the network thread, once the queue is empty, waits for
// the next writer. Busy-waiting (the look-out) saves a sleep and a wake-up when the other side comes
// within microseconds, and only burns CPU when it does not: each side learns how long its waits take
// and looks out only while the other side is mostly quick, and a writer never looks out while the
// writers outnumber the cores or a large amount of data is ahead of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace ov::netx::detail {

// How long to look out before sleeping, from the recent waits of one kind: the whole cap while the
// other side came within it in at least half of the recent waits (a realistic chance of being served
// in time), else nothing. The share follows what the awaited event took whether the waiter looked
// out or slept: a side that stopped looking out starts again once the other side is quick again. One
// thread records; any thread asks.
class LookOut {
 public:
  explicit LookOut(std::chrono::nanoseconds cap) : cap_(cap) {}

  std::chrono::nanoseconds Budget() const {
    return inTime_.load(std::memory_order_relaxed) >= kAll / 2 ? cap_ : std::chrono::nanoseconds::zero();
  }

  // One wait: the time from its start to the event.
  void Record(std::chrono::nanoseconds took) {
    const std::int64_t share = inTime_.load(std::memory_order_relaxed);
    inTime_.store(share + ((took <= cap_ ? kAll : 0) - share) / kWeight, std::memory_order_relaxed);
  }

 private:
  // Each wait moves the share by a sixteenth of its distance: from every wait in time, a dozen late
  // ones in a row end the look-out, and as many in time bring it back.
  static constexpr std::int64_t kAll = 1 << 16, kWeight = 16;
  const std::chrono::nanoseconds cap_;
  std::atomic<std::int64_t> inTime_{kAll};  // share of the recent waits within the cap; kAll: every one
};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Busy-waits at most limit for ready(); whether it became true. Zero looks once.
template <class Ready>
bool SpinUntil(std::chrono::nanoseconds limit, Ready ready) {
  if (ready()) return true;
  if (limit <= std::chrono::nanoseconds::zero()) return false;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      CpuRelax();
    }
    if (std::chrono::steady_clock::now() >= end) return ready();
  }
}

// Whether a writer may look out for its answer at all: not while the writers waiting (itself included)
// leave no core to the network thread, nor while more than maxBytesAhead bytes are queued or in flight
// before its own frame (their write alone outlasts any look-out).
bool WriterMayLookOut(int writers, int cores, std::size_t bytesAhead, std::size_t maxBytesAhead);

// One waiter's completion: the waiter looks out, then sleeps on the word (a futex where there is one);
// the completing side wakes it only when it sleeps.
class Completion {
 public:
  bool Done() const { return word_.load(std::memory_order_acquire) == kDone; }
  // Looks out for completion at most lookOut, then sleeps until it.
  void Wait(std::chrono::nanoseconds lookOut);
  // Marks it done (what the waiter reads afterwards was written before); whether the waiter sleeps
  // and must be woken with Wake.
  bool Complete() { return word_.exchange(kDone, std::memory_order_acq_rel) == kSleeping; }
  void Wake();

 private:
  static constexpr std::uint32_t kPending = 0, kDone = 1, kSleeping = 2;
  // 32 bits: the futex is this very word.
  std::atomic<std::uint32_t> word_{kPending};
};

}  // namespace ov::netx::detail
