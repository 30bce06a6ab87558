#include "base/blocking.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testutil/gate.h"
#include "testutil/wait.h"

namespace ov {
namespace {

using testutil::Gate;

TEST(BlockingExecutor, GrowsToItsBoundThenQueues) {
  BlockingExecutor ex(3);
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
  BlockingExecutor ex(4);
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
  BlockingExecutor ex(4);
  for (int i = 0; i < 5; ++i) {
    std::atomic<bool> done{false};
    ASSERT_TRUE(ex.Post([&done] { done = true; }));
    ASSERT_TRUE(testutil::WaitUntil([&] { return done.load() && ex.Pending() == 0; }));
  }
  EXPECT_EQ(ex.Threads(), 1u);
}

TEST(BlockingExecutor, WorkThatThrowsEndsOnlyItself) {
  BlockingExecutor ex(1);
  ASSERT_TRUE(ex.Post([] { throw std::runtime_error("boom"); }));
  std::atomic<bool> ran{false};
  ASSERT_TRUE(ex.Post([&ran] { ran = true; }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return ran.load(); }));
  EXPECT_EQ(ex.Threads(), 1u);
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

}  // namespace
}  // namespace ov
