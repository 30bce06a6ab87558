/*
 * Tests the clock abstraction. Clock::Real() is the process-wide real clock: its SleepFor returns
 * true after the full wait and false when the stop token fires. FakeClock moves only through
 * Advance, and each Advance moves the wall time and the steady time together. A thread sleeping on
 * a FakeClock parks until Advance carries the clock to or past its wake time, and Sleepers()
 * counts the parked threads. Tests therefore wait for the expected count before advancing, because
 * an Advance that lands before a sleeper parks would not count toward that sleeper's wait.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "testutil/wait.h"

namespace ov {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// A token that has already been asked to stop. (A stop_source on the stack trips a false
// maybe-uninitialized warning of g++ 12 at -Og, hence the heap.)
std::stop_token stoppedToken() {
  const auto source = std::make_unique<std::stop_source>();
  source->request_stop();
  // The token shares ownership of the stop state, so it stays stopped after the source is
  // destroyed on return.
  return source->get_token();
}

// Waits until the fake clock has n sleepers parked.
void waitForSleepers(const FakeClock& clock, int n) {
  // WaitUntil polls the condition; if it times out, the assertion fails and the message shows the
  // count actually reached.
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock.Sleepers() == n; })) << "sleepers: " << clock.Sleepers();
}

TEST(ClockTest, RealIsOneObject) {
  // Real() returns the same object on every call, and two steady readings taken in order never go
  // backwards.
  EXPECT_EQ(&Clock::Real(), &Clock::Real());
  const auto a = Clock::Real().Steady();
  const auto b = Clock::Real().Steady();
  EXPECT_LE(a, b);
}

TEST(ClockTest, RealSleepReturnsFalseWhenAlreadyStopped) {
  // An already stopped token wins over both a long and a zero duration, and SleepFor returns false
  // without waiting.
  EXPECT_FALSE(Clock::Real().SleepFor(hours(1), stoppedToken()));
  EXPECT_FALSE(Clock::Real().SleepFor(seconds(0), stoppedToken()));
}

TEST(ClockTest, RealSleepOfNothingReturnsTrue) {
  // With a default token, which can never be stopped, a zero, negative or one-nanosecond duration
  // returns true.
  EXPECT_TRUE(Clock::Real().SleepFor(seconds(0), std::stop_token()));
  EXPECT_TRUE(Clock::Real().SleepFor(seconds(-5), std::stop_token()));
  EXPECT_TRUE(Clock::Real().SleepFor(std::chrono::nanoseconds(1), std::stop_token()));
}

TEST(ClockTest, RealSleepIsCutShortByStop) {
  std::atomic<int> result{-1};
  std::atomic<bool> entered{false};
  std::jthread sleeper([&](std::stop_token stop) {
    // entered is set just before the sleep starts. The stop below usually arrives while the thread
    // sleeps, and a stop that lands before SleepFor starts still gives false, as the
    // already-stopped test shows.
    entered = true;
    result = Clock::Real().SleepFor(hours(1), stop) ? 1 : 0;
  });
  ASSERT_TRUE(testutil::WaitUntil([&] { return entered.load(); }));
  // request_stop on the jthread signals the stop_token that was passed into the lambda.
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result, 0);
}

TEST(FakeClockTest, StartsAtTheGivenTimeAndMovesOnlyWhenAdvanced) {
  const Clock::WallTime start{seconds(1'000'000)};
  FakeClock clock(start);
  EXPECT_EQ(clock.Now(), start);
  const auto steady0 = clock.Steady();
  // The fake steady clock starts away from its epoch, so a difference taken from it is meaningful.
  EXPECT_NE(steady0, Clock::SteadyTime{});
  clock.Advance(minutes(90));
  EXPECT_EQ(clock.Now(), start + minutes(90));
  EXPECT_EQ(clock.Steady() - steady0, minutes(90));
}

TEST(FakeClockTest, DefaultStartIs2026) {
  FakeClock clock;
  EXPECT_EQ(clock.Now(), Clock::WallTime(seconds(1767225600)));
}

TEST(FakeClockTest, SleepReturnsOnlyOnceAdvancedPastWakeTime) {
  FakeClock clock;
  std::atomic<int> result{-1};
  std::jthread sleeper([&] { result = clock.SleepFor(hours(6), std::stop_token()) ? 1 : 0; });
  // Advances only once the sleeper is parked, so its wake time is six hours after the fake start.
  waitForSleepers(clock, 1);
  clock.Advance(hours(5));
  clock.Advance(minutes(59));
  // Still short of the wake time: the sleeper stays parked.
  EXPECT_EQ(clock.Sleepers(), 1);
  EXPECT_EQ(result, -1);
  // 5 h + 59 min + 1 min = 6 h reaches the wake time exactly, and that is enough to wake the
  // sleeper.
  clock.Advance(minutes(1));
  sleeper.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(clock.Sleepers(), 0);
}

TEST(FakeClockTest, AdvanceWakesOnlyTheSleepersThatAreDue) {
  FakeClock clock;
  std::atomic<int> shortDone{0};
  std::atomic<int> longDone{0};
  std::jthread shortSleeper([&] { shortDone = clock.SleepFor(seconds(30), std::stop_token()) ? 1 : 2; });
  std::jthread longSleeper([&] { longDone = clock.SleepFor(minutes(10), std::stop_token()) ? 1 : 2; });
  waitForSleepers(clock, 2);
  // 45 s passes the 30 s sleeper's wake time but not the 10 min one, which stays parked with its
  // result still 0.
  clock.Advance(seconds(45));
  shortSleeper.join();
  EXPECT_EQ(shortDone, 1);
  waitForSleepers(clock, 1);
  EXPECT_EQ(longDone, 0);
  // 45 s + 10 min is now past the 10 min wake time.
  clock.Advance(minutes(10));
  longSleeper.join();
  EXPECT_EQ(longDone, 1);
}

TEST(FakeClockTest, StopEndsTheSleepWithFalse) {
  FakeClock clock;
  std::atomic<int> result{-1};
  std::jthread sleeper([&](std::stop_token stop) { result = clock.SleepFor(hours(1), stop) ? 1 : 0; });
  waitForSleepers(clock, 1);
  sleeper.request_stop();
  sleeper.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.Sleepers(), 0);
  // A fresh FakeClock supplies the default start to compare against.
  EXPECT_EQ(clock.Now(), FakeClock().Now());  // stopping does not move the clock
}

TEST(FakeClockTest, ZeroSleepDoesNotPark) {
  FakeClock clock;
  // A zero sleep returns without parking, and a stopped token still turns it into false, as with
  // the real clock.
  EXPECT_TRUE(clock.SleepFor(seconds(0), std::stop_token()));
  EXPECT_FALSE(clock.SleepFor(seconds(0), stoppedToken()));
  EXPECT_EQ(clock.Sleepers(), 0);
}

}  // namespace
}  // namespace ov
