#include "base/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/threadname.h"
#include "base/unexpected.h"
#include "testutil/gate.h"
#include "testutil/wait.h"

namespace ov {
namespace {

using namespace std::chrono_literals;
using testutil::Gate;

// The executor's idle waits on a fake clock: no thread ends before the test moves the clock on.
BlockingExecutor::Options onClock(Clock& clock, std::function<void()> onQuiet = {}) {
  BlockingExecutor::Options o;
  o.clock = &clock;
  o.onQuiet = std::move(onQuiet);
  return o;
}

// Runs n short pieces one after the other, each once the one before has returned.
void runOneByOne(BlockingExecutor& ex, int n) {
  for (int i = 0; i < n; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(ex.Post([&done] { done = true; }));
    ASSERT_TRUE(testutil::WaitUntil([&] { return done.load() && ex.Pending() == 0; }));
  }
}

// Every thread of the pool asleep with its idle wait on the fake clock.
bool allAsleep(const BlockingExecutor& ex, const FakeClock& clock) {
  return ex.Pending() == 0 && static_cast<std::size_t>(clock.Sleepers()) == ex.Threads();
}

// A burst: pieces that block until `together` of them run at once, so that the pool grows to that;
// returns once they have run and the pool is asleep.
void burst(BlockingExecutor& ex, const FakeClock& clock, int together, int pieces) {
  Gate gate;
  for (int i = 0; i < pieces; ++i) ASSERT_TRUE(ex.Post([&gate] { gate.Wait(); }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == together; }));
  gate.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return allAsleep(ex, clock); }));
}

TEST(BlockingExecutor, GrowsToItsBoundThenQueues) {
  FakeClock clock;
  BlockingExecutor ex(3, onClock(clock));
  Gate gate;
  std::atomic<int> ran{0};
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(ex.Post([&] {
      gate.Wait();
      ++ran;
    }));
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 3; }));
  EXPECT_EQ(ex.Threads(), 3u);
  EXPECT_EQ(ex.Pending(), 8u);
  gate.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return ex.Pending() == 0; }));
  EXPECT_EQ(ran.load(), 8);
  EXPECT_EQ(ex.Threads(), 3u);
}

TEST(BlockingExecutor, SleepingThreadsAreWokenForEveryPieceThatBlocks) {
  FakeClock clock;
  BlockingExecutor ex(4, onClock(clock));
  {
    Gate first;
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(ex.Post([&first] { first.Wait(); }));
    ASSERT_TRUE(testutil::WaitUntil([&] { return first.Waiting() == 4; }));
    first.Open();
    ASSERT_TRUE(testutil::WaitUntil([&] { return ex.Pending() == 0; }));
  }
  // Four threads asleep; four pieces posted at once that all block: each wakes a thread of its own,
  // though only one wake-up is on its way at a time.
  Gate second;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ex.Post([&second] { second.Wait(); }));
  EXPECT_TRUE(testutil::WaitUntil([&] { return second.Waiting() == 4; }));
  EXPECT_EQ(ex.Threads(), 4u);
  second.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return ex.Pending() == 0; }));
}

TEST(BlockingExecutor, QueuedWorkStartsInTheOrderItCame) {
  BlockingExecutor ex(1);
  Gate gate;
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(ex.Post([&, i] {
      if (i == 0) gate.Wait();
      const std::lock_guard lock(mu);
      order.push_back(i);
    }));
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
  gate.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return ex.Pending() == 0; }));
  const std::lock_guard lock(mu);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(BlockingExecutor, AnIdleThreadIsTakenBeforeANewOneStarts) {
  FakeClock clock;
  BlockingExecutor ex(4, onClock(clock));
  runOneByOne(ex, 5);
  EXPECT_EQ(ex.Threads(), 1u);
}

// The reports of unexpected failures, as "where: what".
std::mutex reportsMu;
std::vector<std::string> reports;

void recordReport(std::string_view where, std::string_view what) noexcept {
  const std::lock_guard lock(reportsMu);
  reports.push_back(std::string(where) + ": " + std::string(what));
}

class Reported : public ::testing::Test {
 protected:
  void SetUp() override {
    reports.clear();
    SetUnexpectedReporter(recordReport);
  }
  void TearDown() override { SetUnexpectedReporter(nullptr); }
  static std::vector<std::string> seen() {
    const std::lock_guard lock(reportsMu);
    return reports;
  }
};

// Work that throws, and a hook that throws, end only themselves, and each failure is reported under
// the executor's name.
TEST_F(Reported, WorkThatThrowsEndsOnlyItselfAndIsReported) {
  FakeClock clock;
  BlockingExecutor::Options o = onClock(clock, [] { throw std::runtime_error("trim failed"); });
  o.threadName = "test.work";
  BlockingExecutor ex(1, o);
  ASSERT_TRUE(ex.Post([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(ex.Post([] { throw 42; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(ex.Post([&ran] { ran = true; }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return ran.load(); }));
  EXPECT_EQ(ex.Threads(), 1u);
  ASSERT_TRUE(testutil::WaitUntil([&] { return allAsleep(ex, clock); }));
  clock.Advance(BlockingExecutor::kIdleEnd);
  ASSERT_TRUE(testutil::WaitUntil([&] { return ex.Threads() == 0; }));
  EXPECT_EQ(seen(),
            (std::vector<std::string>{"test.work: boom", "test.work: unknown exception", "test.work: trim failed"}));
}

// The executor's threads carry the name its owner gives (cut to 15 bytes), whatever thread posted.
TEST(BlockingExecutor, ItsThreadsCarryTheGivenName) {
  BlockingExecutor::Options o;
  o.threadName = "test.blocking.cut";
  BlockingExecutor ex(2, o);
  std::mutex mu;
  std::vector<std::string> names;
  Gate gate;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(ex.Post([&] {
      {
        const std::lock_guard lock(mu);
        names.push_back(CurrentThreadName());
      }
      gate.Wait();  // both run at once: two threads
    }));
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 2; }));
  gate.Open();
  ex.Close();
  EXPECT_EQ(names, (std::vector<std::string>{"test.blocking.c", "test.blocking.c"}));
}

TEST(BlockingExecutor, CloseWaitsForRunningWorkAndDropsTheQueue) {
  BlockingExecutor ex(1);
  Gate gate;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(ex.Post([&] {
    gate.Wait();
    finished = true;
  }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
  auto held = std::make_shared<int>(7);
  std::atomic<bool> queuedRan{false};
  ASSERT_TRUE(ex.Post([held, &queuedRan] { queuedRan = true; }));
  const std::weak_ptr<int> watch = held;
  held.reset();

  std::thread closer([&] { ex.Close(); });
  // Close has taken the queue: the queued work's state is gone without it running, while the running
  // work still holds its thread and Close waits for it.
  ASSERT_TRUE(testutil::WaitUntil([&] { return watch.expired(); }));
  EXPECT_FALSE(finished.load());
  EXPECT_FALSE(ex.Post([] {}));
  gate.Open();
  closer.join();
  EXPECT_TRUE(finished.load());
  EXPECT_FALSE(queuedRan.load());
  ex.Close();  // again: nothing to do
}

TEST(BlockingExecutor, CloseFromItsOwnWorkReturns) {
  auto ex = std::make_unique<BlockingExecutor>(2);
  std::atomic<bool> closed{false};
  ASSERT_TRUE(ex->Post([&] {
    ex->Close();
    closed = true;
  }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return closed.load(); }));
  ex.reset();  // the thread that closed it may still be ending: it holds what it needs
}

TEST(BlockingExecutor, IdleThreadsEndOnceTheIdleTimeHasPassed) {
  FakeClock clock;
  BlockingExecutor ex(3, onClock(clock));
  burst(ex, clock, 3, 3);
  clock.Advance(BlockingExecutor::kIdleEnd - 1ns);
  EXPECT_EQ(ex.Threads(), 3u);
  clock.Advance(1ns);
  ASSERT_TRUE(testutil::WaitUntil([&] { return ex.Threads() == 0; }));
  EXPECT_EQ(clock.Sleepers(), 0);  // an executor without threads waits on no timer
  runOneByOne(ex, 2);              // later work starts a thread again
  EXPECT_EQ(ex.Threads(), 1u);
}

TEST(BlockingExecutor, AThinStreamOfWorkKeepsOneThreadAndLetsTheOthersEnd) {
  FakeClock clock;
  BlockingExecutor ex(4, onClock(clock));
  burst(ex, clock, 4, 4);
  // A piece every eighth of the idle time, for two idle times: were the wake-ups spread over the four
  // threads, each would be woken every half idle time and none would end.
  for (int step = 1; step <= 16; ++step) {
    clock.Advance(Clock::Duration(BlockingExecutor::kIdleEnd) / 8);
    runOneByOne(ex, 1);
    ASSERT_TRUE(testutil::WaitUntil([&] { return allAsleep(ex, clock); }));
  }
  EXPECT_TRUE(testutil::WaitUntil([&] { return ex.Threads() == 1; }));
}

// A fake clock whose waits, once their time has passed, hold at a gate before they return: the moment
// a thread has found no work for its idle time and has not yet left the pool.
class HoldingClock final : public Clock {
 public:
  WallTime Now() const override { return fake.Now(); }
  SteadyTime Steady() const override { return fake.Steady(); }
  bool SleepFor(Duration d, std::stop_token stop) override {
    const bool passed = fake.SleepFor(d, stop);
    if (passed) held.Wait();
    return passed;
  }
  FakeClock fake;
  Gate held;
};

TEST(BlockingExecutor, WorkPostedWhileTheOnlyThreadIsEndingRuns) {
  HoldingClock clock;
  BlockingExecutor ex(1, onClock(clock));
  runOneByOne(ex, 1);
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock.fake.Sleepers() == 1; }));
  clock.fake.Advance(BlockingExecutor::kIdleEnd);
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock.held.Waiting() == 1; }));
  // The bound is reached, so no second thread starts: the ending thread must take the work.
  std::atomic<bool> ran{false};
  ASSERT_TRUE(ex.Post([&ran] { ran = true; }));
  clock.held.Open();
  EXPECT_TRUE(testutil::WaitUntil([&] { return ran.load(); }));
  EXPECT_EQ(ex.Threads(), 1u);
}

TEST(BlockingExecutor, WorkPostedWhileTheEndingThreadIsInOnQuietRuns) {
  FakeClock clock;
  Gate hook;
  std::atomic<int> quiet{0};
  BlockingExecutor ex(1, onClock(clock, [&] {
                        ++quiet;
                        hook.Wait();
                      }));
  runOneByOne(ex, 1);
  ASSERT_TRUE(testutil::WaitUntil([&] { return allAsleep(ex, clock); }));
  clock.Advance(BlockingExecutor::kIdleEnd);
  ASSERT_TRUE(testutil::WaitUntil([&] { return hook.Waiting() == 1; }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(ex.Post([&ran] { ran = true; }));
  hook.Open();
  EXPECT_TRUE(testutil::WaitUntil([&] { return ran.load(); }));
  EXPECT_EQ(quiet.load(), 1);
}

TEST(BlockingExecutor, OnQuietIsCalledOnceWhenTheThreadsOfABurstEnd) {
  FakeClock clock;
  std::atomic<int> quiet{0};
  BlockingExecutor ex(4, onClock(clock, [&] { ++quiet; }));
  burst(ex, clock, 4, 40);
  EXPECT_EQ(quiet.load(), 0);  // not while the threads still wait for more
  clock.Advance(BlockingExecutor::kIdleEnd);
  ASSERT_TRUE(testutil::WaitUntil([&] { return ex.Threads() == 0; }));
  EXPECT_EQ(quiet.load(), 1);  // by the first of the four to end, not by each
  clock.Advance(10 * BlockingExecutor::kIdleEnd);
  EXPECT_EQ(quiet.load(), 1);  // nothing runs without threads

  runOneByOne(ex, 1);
  ASSERT_TRUE(testutil::WaitUntil([&] { return allAsleep(ex, clock); }));
  clock.Advance(BlockingExecutor::kIdleEnd);
  ASSERT_TRUE(testutil::WaitUntil([&] { return ex.Threads() == 0; }));
  EXPECT_EQ(quiet.load(), 2);
}

}  // namespace
}  // namespace ov
