#include "base/threadcheck.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ov {
namespace {

// Anything with running_in_this_thread() stands for a strand.
struct FakeStrand {
  bool on = false;
  bool running_in_this_thread() const { return on; }
};

class ThreadCheck : public ::testing::Test {
 protected:
  // The checks abort; a death test forks, and the other threads of this runner must not run in the
  // child: the threadsafe style starts the child afresh.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

#if defined(OV_CHECKED_BUILD)

TEST_F(ThreadCheck, AFailedCheckNamesTheConditionFileAndLine) {
  const int line = __LINE__ + 1;
  EXPECT_DEATH(OV_DCHECK(1 + 1 == 3), "check failed: 1 \\+ 1 == 3 at .*threadcheck_test\\.cpp:" + std::to_string(line));
  OV_DCHECK(1 + 1 == 2);
}

TEST_F(ThreadCheck, TheStrandCheckPassesOnlyOnTheStrand) {
  OV_DCHECK_ON_STRAND(FakeStrand{true});
  EXPECT_DEATH(OV_DCHECK_ON_STRAND(FakeStrand{false}), "check failed: .*running_in_this_thread");
}

TEST_F(ThreadCheck, AssertHeldPassesForTheHolderUnderEveryStandardLock) {
  Mutex mu;
  {
    const std::lock_guard lock(mu);
    mu.AssertHeld();
  }
  {
    std::unique_lock lock(mu);
    mu.AssertHeld();
    lock.unlock();
    lock.lock();
    mu.AssertHeld();
  }
  {
    const std::scoped_lock lock(mu);
    mu.AssertHeld();
  }
  ASSERT_TRUE(mu.try_lock());
  mu.AssertHeld();
  mu.unlock();
}

TEST_F(ThreadCheck, AssertHeldDiesWithoutTheLock) {
  EXPECT_DEATH(
      {
        Mutex mu;
        mu.AssertHeld();
      },
      "check failed: .*holder_");
}

TEST_F(ThreadCheck, AssertHeldDiesOnAThreadWhileAnotherHoldsTheLock) {
  EXPECT_DEATH(
      {
        Mutex mu;
        const std::lock_guard lock(mu);
        std::thread([&] { mu.AssertHeld(); }).join();
      },
      "check failed: .*holder_");
}

TEST_F(ThreadCheck, AThreadThatLocksTwiceDiesInsteadOfHanging) {
  EXPECT_DEATH(
      {
        Mutex mu;
        const std::lock_guard first(mu);
        const std::lock_guard second(mu);
      },
      "check failed: .*holder_");
}

// While a condition variable waits the lock is free for others; the waiter holds it again when the
// wait returns.
TEST_F(ThreadCheck, AConditionWaitHandsTheLockOverAndBack) {
  Mutex mu;
  std::condition_variable_any cv;
  bool ready = false;
  std::thread other([&] {
    const std::lock_guard lock(mu);
    mu.AssertHeld();
    ready = true;
    cv.notify_one();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] {
      mu.AssertHeld();
      return ready;
    });
    mu.AssertHeld();
  }
  other.join();
}

#else

TEST_F(ThreadCheck, AReleaseBuildEvaluatesNoCheck) {
  int evaluated = 0;
  OV_DCHECK(++evaluated == 5);
  OV_DCHECK_ON_STRAND((++evaluated, FakeStrand{false}));
  Mutex mu;
  mu.AssertHeld();
  EXPECT_EQ(evaluated, 0);
  static_assert(sizeof(Mutex) == sizeof(std::mutex));
}

#endif

}  // namespace
}  // namespace ov
