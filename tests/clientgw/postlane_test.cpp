#include "clientgw/postlane.h"

#include <gtest/gtest.h>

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

// What happened to the posts, in order: "run x", "replaced x", "gone x" (destroyed unrun).
class Told {
 public:
  void Add(std::string what) {
    const std::lock_guard lock(mu_);
    told_.push_back(std::move(what));
  }
  std::vector<std::string> Get() {
    const std::lock_guard lock(mu_);
    return told_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> told_;
};

// Tells "gone <name>" when the post it is captured by is destroyed without having run or been replaced.
struct Tracker {
  Tracker(Told& t, std::string n) : told(t), name(std::move(n)) {}
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;
  Told& told;
  std::string name;
  bool settled = false;
  ~Tracker() {
    if (!settled) told.Add("gone " + name);
  }
};

PostLane::Post post(Told& told, std::string name, std::string key = {}, Gate* gate = nullptr) {
  auto t = std::make_shared<Tracker>(told, std::move(name));
  return PostLane::Post{std::move(key),
                        [t, gate] {
                          t->settled = true;
                          t->told.Add("run " + t->name);
                          if (gate) gate->Wait();
                        },
                        [t] {
                          t->settled = true;
                          t->told.Add("replaced " + t->name);
                        }};
}

PostLane::Options options(std::size_t capacity = 1024) {
  PostLane::Options o;
  o.capacity = capacity;
  o.threadName = "test.post";
  return o;
}

// While the lane's one thread is held by its first post, the others wait in order; a newer post of a
// waiting one's key takes its place (the older is told so and never runs), and one that was forgotten
// never runs. Then the lane runs what waits, in order, one at a time.
TEST(PostLane, WaitsInOrderWithOnePostPerKeyAndForgetsTheGone) {
  Gate gate;
  Told told;
  {
    PostLane lane(options());
    ASSERT_EQ(lane.Add(post(told, "first", "", &gate)).added, PostLane::Added::Queued);
    ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
    ASSERT_EQ(lane.Add(post(told, "a1", "pc-a")).added, PostLane::Added::Queued);
    ASSERT_EQ(lane.Add(post(told, "b", "pc-b")).added, PostLane::Added::Queued);
    const PostLane::Ticket plain = lane.Add(post(told, "plain"));
    ASSERT_EQ(plain.added, PostLane::Added::Queued);
    ASSERT_EQ(lane.Add(post(told, "a2", "pc-a")).added, PostLane::Added::Queued);
    const PostLane::Ticket c = lane.Add(post(told, "c"));
    ASSERT_EQ(c.added, PostLane::Added::Queued);
    EXPECT_EQ(lane.Pending(), 5u);  // the first, a2 in a1's place, b, plain, c
    lane.Forget(c.id);
    EXPECT_EQ(lane.Pending(), 4u);
    EXPECT_EQ(told.Get(), (std::vector<std::string>{"run first", "replaced a1", "gone c"}));
    gate.Open();
    ASSERT_TRUE(testutil::WaitUntil([&] { return lane.Pending() == 0; }));
    lane.Forget(plain.id);  // ran already: nothing happens
  }
  EXPECT_EQ(told.Get(),
            (std::vector<std::string>{"run first", "replaced a1", "gone c", "run a2", "run b", "run plain"}));
}

// Past the capacity a post is refused (and dropped); a post that replaces a waiting one takes no more
// room and is still queued. Once the lane has run what waited, it takes posts again.
TEST(PostLane, RefusesPostsPastItsCapacity) {
  Gate gate;
  Told told;
  PostLane lane(options(2));
  ASSERT_EQ(lane.Add(post(told, "running", "", &gate)).added, PostLane::Added::Queued);
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
  EXPECT_EQ(lane.Add(post(told, "x1", "pc-x")).added, PostLane::Added::Queued);
  EXPECT_EQ(lane.Add(post(told, "y")).added, PostLane::Added::Queued);
  EXPECT_EQ(lane.Add(post(told, "z")).added, PostLane::Added::Full);
  EXPECT_EQ(lane.Add(post(told, "x2", "pc-x")).added, PostLane::Added::Queued);
  gate.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return lane.Pending() == 0; }));
  EXPECT_EQ(lane.Add(post(told, "later")).added, PostLane::Added::Queued);
  ASSERT_TRUE(testutil::WaitUntil([&] { return lane.Pending() == 0; }));
  EXPECT_EQ(told.Get(),
            (std::vector<std::string>{"run running", "gone z", "replaced x1", "run x2", "run y", "run later"}));
}

// The lane's posts run on one thread of its own, one after the other, and a post that throws ends only
// itself.
TEST(PostLane, RunsItsPostsOnOneThreadAndAFailureEndsOnlyItsPost) {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  PostLane lane(options());
  Gate gate;
  ASSERT_EQ(lane.Add({{}, [&] { gate.Wait(); }, {}}).added, PostLane::Added::Queued);
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(lane.Add({{},
                        [&, i] {
                          {
                            const std::lock_guard lock(mu);
                            threads.push_back(std::this_thread::get_id());
                          }
                          if (i == 3) throw std::runtime_error("a sink failed");
                        },
                        {}})
                  .added,
              PostLane::Added::Queued);
  }
  gate.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return lane.Pending() == 0; }));
  const std::lock_guard lock(mu);
  ASSERT_EQ(threads.size(), 20u);
  for (const std::thread::id& t : threads) EXPECT_EQ(t, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

// Close drops what waits, waits for the post that runs, and refuses posts after it.
TEST(PostLane, CloseDropsTheWaitingAndWaitsForTheRunning) {
  Gate gate;
  Told told;
  PostLane lane(options());
  ASSERT_EQ(lane.Add(post(told, "running", "", &gate)).added, PostLane::Added::Queued);
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
  ASSERT_EQ(lane.Add(post(told, "waiting")).added, PostLane::Added::Queued);
  std::thread closer([&] { lane.Close(); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return told.Get().size() == 2; }));
  EXPECT_EQ(told.Get(), (std::vector<std::string>{"run running", "gone waiting"}));
  EXPECT_EQ(lane.Pending(), 1u);
  gate.Open();
  closer.join();
  EXPECT_EQ(lane.Add(post(told, "late")).added, PostLane::Added::Closed);
  EXPECT_EQ(told.Get(), (std::vector<std::string>{"run running", "gone waiting", "gone late"}));
}

}  // namespace
}  // namespace ov::clientgw
