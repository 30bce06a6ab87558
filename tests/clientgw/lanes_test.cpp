#include "clientgw/lanes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testutil/gate.h"
#include "testutil/wait.h"

namespace ov::clientgw {
namespace {

using testutil::Gate;

// What the work ran, in the order it started.
class Started {
 public:
  void Add(std::string what) {
    const std::lock_guard lock(mu_);
    started_.push_back(std::move(what));
  }
  std::vector<std::string> Get() {
    const std::lock_guard lock(mu_);
    return started_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> started_;
};

TEST(Lanes, AKindThatBlocksHoldsOnlyItsShare) {
  Gate gate;
  Lanes lanes(3, 4, 2);
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(lanes.Post(0, [&] { gate.Wait(); }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 2; }));
  EXPECT_EQ(lanes.Pending(), 6u);
  // The other kinds find the threads the first left free.
  ASSERT_TRUE(lanes.Post(1, [&] { gate.Wait(); }));
  ASSERT_TRUE(lanes.Post(2, [&] { gate.Wait(); }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 4; }));
  gate.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return lanes.Pending() == 0; }));
}

TEST(Lanes, AKindRunsInOrderWhileTheOthersGoOn) {
  Gate gate;
  Started started;
  Lanes lanes(2, 2, 1);
  ASSERT_TRUE(lanes.Post(0, [&] { started.Add("a0"), gate.Wait(); }));
  for (int i = 1; i < 5; ++i) ASSERT_TRUE(lanes.Post(0, [&, i] { started.Add("a" + std::to_string(i)); }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
  ASSERT_TRUE(lanes.Post(1, [&] { started.Add("b"); }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return lanes.Pending() == 5; }));
  EXPECT_EQ(started.Get(), (std::vector<std::string>{"a0", "b"}));
  gate.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return lanes.Pending() == 0; }));
  EXPECT_EQ(started.Get(), (std::vector<std::string>{"a0", "b", "a1", "a2", "a3", "a4"}));
}

// A lane's thread takes the lane's next piece itself, unless work of another kind waits for a thread:
// then that goes first, and the lane's next piece waits behind it.
TEST(Lanes, AThreadGoesOnWithItsLaneUntilOtherWorkWaits) {
  struct Case {
    const char* name;
    bool otherKindWaits;
    std::vector<std::string> started;
  } cases[] = {
      {"alone", false, {"a0", "a1", "a2"}},
      {"other kind waiting", true, {"a0", "b", "a1", "a2"}},
  };
  for (const Case& c : cases) {
    Gate gate;
    Started started;
    std::mutex idsMu;
    std::vector<std::thread::id> ids;
    Lanes lanes(2, 1, 1);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(lanes.Post(0, [&, i] {
        started.Add("a" + std::to_string(i));
        {
          const std::lock_guard lock(idsMu);
          ids.push_back(std::this_thread::get_id());
        }
        if (i == 0) gate.Wait();
      }));
    }
    ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; })) << c.name;
    if (c.otherKindWaits) {
      ASSERT_TRUE(lanes.Post(1, [&] { started.Add("b"); }));
    }
    gate.Open();
    ASSERT_TRUE(testutil::WaitUntil([&] { return lanes.Pending() == 0; })) << c.name;
    EXPECT_EQ(started.Get(), c.started) << c.name;
    const std::lock_guard lock(idsMu);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), ids.front()), 3) << c.name;  // the executor's one thread
  }
}

TEST(Lanes, WorkThatThrowsEndsOnlyItself) {
  Started started;
  Lanes lanes(1, 2, 1);
  ASSERT_TRUE(lanes.Post(0, [] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(lanes.Post(0, [&] { started.Add("next"); }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return lanes.Pending() == 0; }));
  EXPECT_EQ(started.Get(), std::vector<std::string>{"next"});
}

TEST(Lanes, CloseDropsTheWaitingAndWaitsForTheRunning) {
  Gate gate;
  Started started;
  Lanes lanes(2, 3, 2);
  // a0, a1 and b0 run; b1 waits in its lane for the thread the executor has not yet given it, a2 and
  // b2 in their lanes. What the dropped pieces hold is destroyed unrun.
  auto onExecutor = std::make_shared<int>(0), inLane = std::make_shared<int>(0);
  for (const char* name : {"a0", "a1", "a2"}) {
    ASSERT_TRUE(lanes.Post(0, [&, name] { started.Add(name), gate.Wait(); }));
  }
  ASSERT_TRUE(lanes.Post(1, [&] { started.Add("b0"), gate.Wait(); }));
  ASSERT_TRUE(lanes.Post(1, [&, onExecutor] { started.Add("b1"), gate.Wait(); }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 3; }));
  ASSERT_TRUE(lanes.Post(1, [&, inLane] { started.Add("b2"); }));
  EXPECT_EQ(lanes.Pending(), 6u);

  std::thread closer([&] { lanes.Close(); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return onExecutor.use_count() == 1 && inLane.use_count() == 1; }));
  EXPECT_EQ(lanes.Pending(), 3u);
  EXPECT_FALSE(lanes.Post(0, [&] { started.Add("late"); }));
  gate.Open();
  closer.join();
  EXPECT_EQ(lanes.Pending(), 0u);
  std::vector<std::string> ran = started.Get();
  std::sort(ran.begin(), ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"a0", "a1", "b0"}));
}

}  // namespace
}  // namespace ov::clientgw
