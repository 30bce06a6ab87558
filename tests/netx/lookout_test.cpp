#include "netx/lookout.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace ov::netx::detail {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// Whether it looks out (for the cap, 40 µs) after runs of waits (count, duration each), repeated.
TEST(LookOut, WhileMostRecentWaitsEndedWithinTheCap) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, microseconds>> waits;
    int repeat;
    bool looksOut;
  };
  const Case cases[] = {
      {"before any wait", {}, 1, true},
      {"short waits", {{50, 5us}}, 1, true},
      {"waits of exactly the cap", {{50, 40us}}, 1, true},
      {"waits just past the cap", {{50, 41us}}, 1, false},
      {"short again after long ones", {{50, 300us}, {12, 5us}}, 1, true},
      {"not yet after a few short ones", {{50, 300us}, {4, 5us}}, 1, false},
      {"one stall amid short waits", {{50, 5us}, {1, 10'000us}}, 1, true},
      {"a dozen stalls in a row", {{50, 5us}, {12, 10'000us}}, 1, false},
      {"two of three waits past the cap", {{1, 5us}, {2, 300us}}, 30, false},
      {"one of three waits past the cap", {{2, 5us}, {1, 300us}}, 30, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LookOut lookOut(40us);
    for (int r = 0; r < c.repeat; ++r) {
      for (const auto& [count, each] : c.waits) {
        for (int i = 0; i < count; ++i) lookOut.Record(each);
      }
    }
    EXPECT_EQ(lookOut.Budget(), c.looksOut ? 40us : 0us);
  }
}

TEST(LookOut, WriterLooksOutOnlyWithACoreLeftAndLittleAhead) {
  struct Case {
    int writers, cores;
    std::size_t bytesAhead;
    bool lookOut;
  };
  constexpr std::size_t kMax = 32 * 1024;
  const Case cases[] = {
      {1, 8, 0, true},
      {7, 8, 0, true},
      {8, 8, 0, false},  // the network thread would find no core
      {64, 8, 0, false},
      {1, 1, 0, false},  // one core: looking out only delays the network thread
      {1, 8, kMax, true},
      {1, 8, kMax + 1, false},  // a large batch ahead
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriterMayLookOut(c.writers, c.cores, c.bytesAhead, kMax), c.lookOut)
        << c.writers << " writers, " << c.cores << " cores, " << c.bytesAhead << " bytes ahead";
  }
}

TEST(Completion, CompletedBeforeTheWaitNeedsNoWakeUp) {
  Completion c;
  EXPECT_FALSE(c.Done());
  EXPECT_FALSE(c.Complete());
  EXPECT_TRUE(c.Done());
  c.Wait(0us);  // returns at once
}

// A waiter that sleeps is woken, one that looks out sees the completion, and what the completing side
// wrote before completing is what the waiter reads: no wake-up is lost at any moment of the race.
TEST(Completion, EveryWaiterIsAnsweredWhetherItLooksOutOrSleeps) {
  for (const microseconds lookOut : {0us, 2us, 50us}) {
    SCOPED_TRACE(std::to_string(lookOut.count()) + " us look-out");
    constexpr int kRounds = 3000;
    std::vector<Completion> completions(kRounds);
    std::vector<int> values(kRounds, -1);
    std::atomic<int> waiting{-1};  // the round whose wait has begun
    int wrong = 0;
    std::thread waiter([&] {
      for (int i = 0; i < kRounds; ++i) {
        waiting.store(i, std::memory_order_release);
        completions[i].Wait(lookOut);
        if (values[i] != i) ++wrong;
      }
    });
    int woken = 0;
    for (int i = 0; i < kRounds; ++i) {
      while (waiting.load(std::memory_order_acquire) < i) std::this_thread::yield();
      // Every other round completes late, when the waiter is asleep or about to be.
      for (int y = 0; y < (i % 2) * 20; ++y) std::this_thread::yield();
      values[i] = i;
      if (completions[i].Complete()) {
        completions[i].Wake();
        ++woken;
      }
    }
    waiter.join();
    EXPECT_EQ(wrong, 0);
    if (lookOut == 0us) {
      EXPECT_GT(woken, 0) << "some waits slept";
    }
  }
}

}  // namespace
}  // namespace ov::netx::detail
