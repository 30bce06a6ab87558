#include "netx/lookout.h"

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace ov::netx::detail {

namespace {

#if defined(__linux__)
// The word is a plain 32-bit integer in memory; the kernel compares and sleeps on it.
std::uint32_t* address(std::atomic<std::uint32_t>& word) { return reinterpret_cast<std::uint32_t*>(&word); }
#endif

void sleepWhile(std::atomic<std::uint32_t>& word, std::uint32_t value) {
  while (word.load(std::memory_order_acquire) == value) {
#if defined(__linux__)
    ::syscall(SYS_futex, address(word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
#else
    word.wait(value, std::memory_order_acquire);
#endif
  }
}

}  // namespace

bool WriterMayLookOut(int writers, int cores, std::size_t bytesAhead, std::size_t maxBytesAhead) {
  return writers < cores && bytesAhead <= maxBytesAhead;
}

void Completion::Wait(std::chrono::nanoseconds lookOut) {
  if (SpinUntil(lookOut, [this] { return Done(); })) return;
  std::uint32_t expected = kPending;
  // Fails when it completed between the look-out and now.
  if (word_.compare_exchange_strong(expected, kSleeping, std::memory_order_acq_rel, std::memory_order_acquire)) {
    sleepWhile(word_, kSleeping);
  }
}

void Completion::Wake() {
#if defined(__linux__)
  ::syscall(SYS_futex, address(word_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
#else
  word_.notify_one();
#endif
}

}  // namespace ov::netx::detail
