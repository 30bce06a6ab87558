// The service handler driven directly: status reports, stop handling and the body's outcomes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "testutil/wait.h"
#include "winsvc/winsvc.h"

namespace ov::winsvc {
namespace {

namespace svc = platform::services;
using svc::Cmd;
using svc::State;

// Records every reported status; lets a test wait until a state was reported.
class RecordingReporter final : public svc::StatusReporter {
 public:
  // Appends under the lock and wakes WaitFor only after the lock is released. It always returns
  // success, so reporting never fails for the handler.
  Result<void> SetStatus(const svc::Status& s) override {
    {
      std::lock_guard lock(mu_);
      statuses_.push_back(s);
    }
    cv_.notify_all();
    return {};
  }
  // Waits (bounded) until the state was reported.
  void WaitFor(State state) {
    std::unique_lock lock(mu_);
    // Searches the whole history rather than the last status, so a state that was reported and
    // then replaced still counts. The test fails if kWaitLimit passes first.
    ASSERT_TRUE(cv_.wait_for(lock, testutil::kWaitLimit,
                             [&] {
                               for (const svc::Status& s : statuses_) {
                                 if (s.state == state) return true;
                               }
                               return false;
                             }))
        << "state " << static_cast<int>(state) << " never reported";
  }
  // Returns a copy taken under the lock, so the test can inspect it while the handler keeps
  // reporting.
  std::vector<svc::Status> Statuses() {
    std::lock_guard lock(mu_);
    return statuses_;
  }
  std::vector<State> States() {
    std::vector<State> out;
    for (const svc::Status& s : Statuses()) out.push_back(s.state);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<svc::Status> statuses_;
};

// A body that runs until the context is cancelled, then returns the cancellation error.
Result<void> untilCancelled(const Context& ctx) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate is always false, so the wait ends only when the context's stop token is
  // requested. The context's error then becomes the body's failure.
  cv.wait(lock, ctx.Stop(), [] { return false; });
  return Fail(*ctx.Err());
}

TEST(Handler, ReportsStartPendingThenRunningWithStopAndShutdownAccepted) {
  FakeClock clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The body blocks on this future, so the test can inspect the statuses reported while the body
  // is still running.
  Handler handler(
      [released](const Context&) -> Result<void> {
        released.wait();
        return {};
      },
      clock);
  RecordingReporter reporter;
  // Execute blocks until the body ends, so it runs on its own thread while this thread watches the
  // reports.
  std::future<std::uint32_t> code = std::async(std::launch::async, [&] { return handler.Execute(reporter); });
  reporter.WaitFor(State::Running);
  const std::vector<svc::Status> early = reporter.Statuses();
  // Only two statuses before release: StartPending accepting no controls, then Running accepting
  // both stop and shutdown.
  ASSERT_EQ(early.size(), 2u);
  EXPECT_EQ(early[0].state, State::StartPending);
  EXPECT_FALSE(early[0].acceptStop || early[0].acceptShutdown);
  EXPECT_TRUE(early[1].acceptStop && early[1].acceptShutdown);
  release.set_value();
  EXPECT_EQ(code.get(), 0u);
  EXPECT_EQ(reporter.States(), (std::vector<State>{State::StartPending, State::Running, State::Stopped}));
  EXPECT_EQ(reporter.Statuses().back().exitCode, 0u);
}

TEST(Handler, ABodyThatEndsByItselfGivesItsExitCode) {
  struct Case {
    const char* name;
    Body body;
    std::uint32_t code;
  };
  // No control is sent in any case. A success result gives 0, while a failure result or any thrown
  // value, standard exception or not, gives 1. The same three states are reported each time.
  const Case cases[] = {
      {"success", [](const Context&) -> Result<void> { return {}; }, 0},
      {"failure", [](const Context&) -> Result<void> { return Fail("主循环出错"); }, 1},
      {"exception", [](const Context&) -> Result<void> { throw std::runtime_error("boom"); }, 1},
      {"non-standard throw", [](const Context&) -> Result<void> { throw 42; }, 1},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    Handler handler(c.body, clock);
    RecordingReporter reporter;
    EXPECT_EQ(handler.Execute(reporter), c.code) << c.name;
    EXPECT_EQ(reporter.States(), (std::vector<State>{State::StartPending, State::Running, State::Stopped})) << c.name;
    EXPECT_EQ(reporter.Statuses().back().exitCode, c.code) << c.name;
  }
}

TEST(Handler, StopAndShutdownCancelTheBodyAndFinishWithZero) {
  for (Cmd control : {Cmd::Stop, Cmd::Shutdown}) {
    FakeClock clock;  // never advanced: the body's end must be what ends the wait
    std::promise<Result<void>> seen;
    Handler handler(
        [&seen](const Context& ctx) {
          // Keeps the body's own result so the test can check it was the cancellation error, even
          // though Execute still reports 0.
          Result<void> r = untilCancelled(ctx);
          seen.set_value(r);
          return r;
        },
        clock);
    RecordingReporter reporter;
    std::future<std::uint32_t> code = std::async(std::launch::async, [&] { return handler.Execute(reporter); });
    reporter.WaitFor(State::Running);
    // Sent while the body is waiting; the handler must report StopPending and cancel the body's
    // context.
    handler.OnControl(control);
    EXPECT_EQ(code.get(), 0u);
    EXPECT_EQ(reporter.States(),
              (std::vector<State>{State::StartPending, State::Running, State::StopPending, State::Stopped}));
    Result<void> bodyResult = seen.get_future().get();
    ASSERT_FALSE(bodyResult.has_value());
    EXPECT_TRUE(bodyResult.error().Is(Context::ErrCanceled()));
  }
}

TEST(Handler, ABodyThatIgnoresTheStopIsLeftBehindAfterFiveSeconds) {
  FakeClock clock;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> ended;
  Handler handler(
      [released, &ended](const Context&) -> Result<void> {
        released.wait();
        ended.set_value();
        return Fail("too late to matter");
      },
      clock);
  RecordingReporter reporter;
  std::future<std::uint32_t> code = std::async(std::launch::async, [&] { return handler.Execute(reporter); });
  reporter.WaitFor(State::Running);
  handler.OnControl(Cmd::Stop);
  reporter.WaitFor(State::StopPending);
  // Waits until the handler sleeps on the fake clock, so the advances below act on that
  // grace-period wait.
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock.Sleepers() > 0; }));
  // After 4999 ms Execute must still be waiting; one more millisecond reaches 5000 ms and lets it
  // finish with Stopped and code 0.
  clock.Advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(code.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(code.get(), 0u);
  EXPECT_EQ(reporter.Statuses().back().state, State::Stopped);
  EXPECT_EQ(reporter.Statuses().back().exitCode, 0u);
  // The body still runs; its late failure changes nothing.
  release.set_value();
  ended.get_future().wait();
  // Still StartPending, Running, StopPending, Stopped: the body's late failure added no status.
  EXPECT_EQ(reporter.Statuses().size(), 4u);
}

TEST(Handler, InterrogateReportsAgainAndOtherControlsAreIgnored) {
  FakeClock clock;
  Handler handler(untilCancelled, clock);
  RecordingReporter reporter;
  // Controls delivered before Execute wait for it, in their order.
  handler.OnControl(Cmd::Pause);
  handler.OnControl(Cmd::Interrogate);
  handler.OnControl(Cmd::Continue);
  handler.OnControl(Cmd::Stop);
  // Pause and Continue add nothing and Interrogate repeats Running. Stop is already queued, so
  // Execute returns without any other thread.
  EXPECT_EQ(handler.Execute(reporter), 0u);
  const std::vector<svc::Status> s = reporter.Statuses();
  ASSERT_EQ(reporter.States(), (std::vector<State>{State::StartPending, State::Running, State::Running,
                                                   State::StopPending, State::Stopped}));
  // The repeated Running carries the same accepted controls as the first.
  EXPECT_TRUE(s[2].acceptStop && s[2].acceptShutdown);
}

}  // namespace
}  // namespace ov::winsvc
