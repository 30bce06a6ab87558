#include "clientgw/postlane.h"

#include <gtest/gtest.h>

#include <cstdint>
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

PostLane::Post post(Told& told, std::string name, std::string key = {}, Gate* gate = nullptr, std::size_t bytes = 0) {
  auto t = std::make_shared<Tracker>(told, std::move(name));
  return PostLane::Post{std::move(key), bytes,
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

PostLane::Post sized(Told& told, std::string name, std::size_t bytes, std::string key = {}) {
  return post(told, std::move(name), std::move(key), nullptr, bytes);
}

PostLane::Options options(std::size_t capacity = 1024, std::size_t bytes = SIZE_MAX, bool waitForRoom = false) {
  PostLane::Options o;
  o.capacity = capacity;
  o.byteCapacity = bytes;
  o.waitForRoom = waitForRoom;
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

// Past the capacity, in number or in bytes, a post is refused (and dropped); a post that replaces a
// waiting one takes that one's room, and is refused only when its own bytes do not fit there (the older
// one is replaced all the same: a newer one of its key came). A lane where nothing waits takes one post
// of any size. Once the lane has run what waited, it takes posts again.
TEST(PostLane, RefusesPostsPastItsCapacityInNumberOrBytes) {
  Gate gate;
  Told told;
  PostLane lane(options(3, 100));
  ASSERT_EQ(lane.Add(post(told, "running", "", &gate, 1000)).added, PostLane::Added::Queued);
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
  EXPECT_EQ(lane.Add(sized(told, "huge", 500)).added, PostLane::Added::Queued);  // nothing waited
  EXPECT_EQ(lane.Add(sized(told, "small", 1)).added, PostLane::Added::Full);     // 500 wait, past 100
  EXPECT_EQ(lane.Add(sized(told, "x1", 1, "pc-x")).added, PostLane::Added::Full);
  EXPECT_EQ(lane.Pending(), 2u);
  gate.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return lane.Pending() == 0; }));
  EXPECT_EQ(told.Get(), (std::vector<std::string>{"run running", "gone small", "gone x1", "run huge"}));

  Gate again;
  Told replacing;
  PostLane counted(options(2, 100));
  ASSERT_EQ(counted.Add(post(replacing, "running", "", &again)).added, PostLane::Added::Queued);
  ASSERT_TRUE(testutil::WaitUntil([&] { return again.Waiting() == 1; }));
  EXPECT_EQ(counted.Add(sized(replacing, "x1", 40, "pc-x")).added, PostLane::Added::Queued);
  EXPECT_EQ(counted.Add(sized(replacing, "y", 40)).added, PostLane::Added::Queued);
  EXPECT_EQ(counted.Add(sized(replacing, "z", 0)).added, PostLane::Added::Full);              // by number
  EXPECT_EQ(counted.Add(sized(replacing, "x2", 60, "pc-x")).added, PostLane::Added::Queued);  // 60 + 40 fit
  EXPECT_EQ(counted.Add(sized(replacing, "x3", 61, "pc-x")).added, PostLane::Added::Full);    // 61 + 40 do not
  EXPECT_EQ(counted.Add(sized(replacing, "w", 60)).added, PostLane::Added::Queued);           // x2's room
  EXPECT_EQ(counted.Pending(), 3u);
  again.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return counted.Pending() == 0; }));
  EXPECT_EQ(counted.Add(sized(replacing, "later", 100)).added, PostLane::Added::Queued);
  ASSERT_TRUE(testutil::WaitUntil([&] { return counted.Pending() == 0; }));
  EXPECT_EQ(replacing.Get(), (std::vector<std::string>{"run running", "gone z", "replaced x1", "replaced x2", "gone x3",
                                                       "run y", "run w", "run later"}));
}

// A lane that waits for room parks the posts past its bounds instead of refusing them, as many again,
// and queues them in their order as room frees up: when a post is taken to run or a queued one is
// forgotten. A parked post can be taken back; a queued one cannot by that way. Past the parked posts'
// own bound a post is refused; Close drops the parked ones too.
TEST(PostLane, ALaneThatWaitsForRoomParksPostsPastItsBounds) {
  Gate gate;
  Told told;
  PostLane lane(options(3, 100, true));
  ASSERT_EQ(lane.Add(post(told, "running", "", &gate)).added, PostLane::Added::Queued);
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
  const PostLane::Ticket a = lane.Add(sized(told, "a", 60));
  const PostLane::Ticket b = lane.Add(sized(told, "b", 60));  // 120 past 100: parked
  const PostLane::Ticket c = lane.Add(sized(told, "c", 10));  // would fit, but waits behind b
  EXPECT_EQ(a.added, PostLane::Added::Queued);
  EXPECT_EQ(b.added, PostLane::Added::Parked);
  EXPECT_EQ(c.added, PostLane::Added::Parked);
  EXPECT_EQ(lane.Add(sized(told, "d", 10)).added, PostLane::Added::Parked);
  EXPECT_EQ(lane.Add(sized(told, "e", 0)).added, PostLane::Added::Full);  // three parked: by number
  lane.ForgetParked(a.id);                                                // queued: stays
  lane.ForgetParked(c.id);
  EXPECT_EQ(lane.Add(sized(told, "f", 40)).added, PostLane::Added::Full);  // 60 + 10 + 40 parked: by bytes
  EXPECT_EQ(lane.Add(sized(told, "g", 30)).added, PostLane::Added::Parked);
  lane.Forget(a.id);  // b, d and g find room
  EXPECT_EQ(lane.Add(sized(told, "h", 0)).added, PostLane::Added::Parked);
  lane.ForgetParked(b.id);  // queued by now: stays
  EXPECT_EQ(lane.Pending(), 5u);
  gate.Open();
  ASSERT_TRUE(testutil::WaitUntil([&] { return lane.Pending() == 0; }));
  EXPECT_EQ(told.Get(), (std::vector<std::string>{"run running", "gone e", "gone c", "gone f", "gone a", "run b",
                                                  "run d", "run g", "run h"}));

  Gate held;
  Told closed;
  {
    PostLane closing(options(1, SIZE_MAX, true));
    ASSERT_EQ(closing.Add(post(closed, "running", "", &held)).added, PostLane::Added::Queued);
    ASSERT_TRUE(testutil::WaitUntil([&] { return held.Waiting() == 1; }));
    EXPECT_EQ(closing.Add(post(closed, "queued")).added, PostLane::Added::Queued);
    EXPECT_EQ(closing.Add(post(closed, "parked")).added, PostLane::Added::Parked);
    std::thread closer([&] { closing.Close(); });
    ASSERT_TRUE(testutil::WaitUntil([&] { return closed.Get().size() == 3; }));
    held.Open();
    closer.join();
  }
  EXPECT_EQ(closed.Get(), (std::vector<std::string>{"run running", "gone queued", "gone parked"}));
}

// The lane's posts run on one thread of its own, one after the other, and a post that throws ends only
// itself.
TEST(PostLane, RunsItsPostsOnOneThreadAndAFailureEndsOnlyItsPost) {
  std::mutex mu;
  std::vector<std::thread::id> threads;
  PostLane lane(options());
  Gate gate;
  ASSERT_EQ(lane.Add({{}, 0, [&] { gate.Wait(); }, {}}).added, PostLane::Added::Queued);
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(lane.Add({{},
                        0,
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
