#include "base/threadcheck.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <shared_mutex>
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

// Readers share the lock and keep the writer out; the writer, holding it alone, passes AssertHeld
// under both standard locks.
TEST_F(ThreadCheck, SharedMutexLetsReadersShareAndTheWriterAlone) {
  SharedMutex mu;
  {
    const std::shared_lock reader(mu);
    std::thread([&] {
      ASSERT_TRUE(mu.try_lock_shared());
      mu.unlock_shared();
      EXPECT_FALSE(mu.try_lock());
    }).join();
  }
  {
    const std::lock_guard writer(mu);
    mu.AssertHeld();
    std::thread([&] { EXPECT_FALSE(mu.try_lock_shared()); }).join();
  }
  {
    std::unique_lock writer(mu);
    mu.AssertHeld();
    writer.unlock();
    writer.lock();
    mu.AssertHeld();
  }
}

// What the check builds catch of a SharedMutex: no hold, a shared hold where AssertHeld asks for the
// writer, and a writer that takes the lock again in either way.
TEST_F(ThreadCheck, SharedMutexDiesWhereItsWriterRuleIsBroken) {
  EXPECT_DEATH(
      {
        SharedMutex mu;
        mu.AssertHeld();
      },
      "check failed: .*holder_");
  EXPECT_DEATH(
      {
        SharedMutex mu;
        const std::shared_lock reader(mu);
        mu.AssertHeld();
      },
      "check failed: .*holder_");
  EXPECT_DEATH(
      {
        SharedMutex mu;
        const std::lock_guard writer(mu);
        const std::lock_guard again(mu);
      },
      "check failed: .*holder_");
  EXPECT_DEATH(
      {
        SharedMutex mu;
        const std::lock_guard writer(mu);
        const std::shared_lock reader(mu);
      },
      "check failed: .*holder_");
}

#else

TEST_F(ThreadCheck, AReleaseBuildEvaluatesNoCheck) {
  int evaluated = 0;
  OV_DCHECK(++evaluated == 5);
  OV_DCHECK_ON_STRAND((++evaluated, FakeStrand{false}));
  Mutex mu;
  mu.AssertHeld();
  SharedMutex shared;
  shared.AssertHeld();
  EXPECT_EQ(evaluated, 0);
  static_assert(sizeof(Mutex) == sizeof(std::mutex));
  static_assert(sizeof(SharedMutex) == sizeof(std::shared_mutex));
}

#endif

}  // namespace
}  // namespace ov
