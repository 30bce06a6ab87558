#include "clientgw/queue.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "clientgw/throttle.h"

namespace ov::clientgw {
namespace {

TEST(CmdQueue, FifoPerKeyOneCommandPerAction) {
  CmdQueue q;
  const auto deliver = [&q](const std::string& key) {
    std::optional<Cmd> c = q.Take(key);
    if (c) (void)q.Delivered(key);  // whether more wait is asked below
    return c;
  };
  EXPECT_TRUE(q.Push("A", Cmd{1, "reboot"}));
  EXPECT_FALSE(q.Push("A", Cmd{2, "reboot"}));
  EXPECT_TRUE(q.Push("A", Cmd{3, "shutdown"}));
  EXPECT_TRUE(q.Push("B", Cmd{4, "reboot"}));
  EXPECT_FALSE(q.Push("", Cmd{5, "reboot"}));
  EXPECT_FALSE(q.Push("A", Cmd{0, "proc_list"}));
  EXPECT_EQ(deliver("A")->id, 1);
  EXPECT_TRUE(q.Push("A", Cmd{6, "reboot"}));  // the first one was taken: the action is free again
  EXPECT_EQ(deliver("A")->id, 3);
  EXPECT_EQ(deliver("A")->id, 6);
  EXPECT_FALSE(deliver("A"));
  EXPECT_FALSE(deliver(""));
  EXPECT_EQ(q.Keys(), 1u);
  EXPECT_EQ(deliver("B")->id, 4);
  EXPECT_EQ(q.Keys(), 0u);
}

TEST(CmdQueue, ACommandOnItsWayHoldsItsKeyAndGoesBackToTheFront) {
  CmdQueue q;
  ASSERT_TRUE(q.Push("A", Cmd{1, "reboot"}));
  ASSERT_TRUE(q.Push("A", Cmd{2, "shutdown"}));
  ASSERT_TRUE(q.Push("B", Cmd{3, "reboot"}));
  const std::optional<Cmd> first = q.Take("A");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 1);
  EXPECT_FALSE(q.Take("A"));  // no command overtakes the one on its way
  EXPECT_EQ(q.Take("B")->id, 3);
  EXPECT_TRUE(q.PutBack("A", *first));
  EXPECT_EQ(q.Take("A")->id, 1);  // the front again
  EXPECT_TRUE(q.Delivered("A"));  // and the shutdown waits
  // The same action pushed while a command was on its way stands; the one put back is dropped.
  const std::optional<Cmd> second = q.Take("A");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->id, 2);
  EXPECT_TRUE(q.Push("A", Cmd{4, "shutdown"}));
  EXPECT_FALSE(q.PutBack("A", *second));
  EXPECT_EQ(q.Take("A")->id, 4);
  EXPECT_FALSE(q.Delivered("A"));
  EXPECT_FALSE(q.Delivered("B"));
  EXPECT_EQ(q.Keys(), 0u);
}

TEST(CmdQueue, CommandJson) {
  EXPECT_EQ(json::Write(ToJSON(Cmd{7, "reboot"})), R"({"id":7,"action":"reboot"})");
  EXPECT_EQ(json::Write(ToJSON(Cmd{8, "remote_start", "p1", "1.0", "ab", {"u1", "u2"}})),
            R"({"id":8,"action":"remote_start","peer_id":"p1","ver":"1.0","sha":"ab","pkg_urls":["u1","u2"]})");
}

TEST(Waiters, OneSignalWakesOnePollOrStaysPending) {
  Waiters w;
  int woken1 = 0, woken2 = 0;
  EXPECT_TRUE(w.Arm("A", 1, [&] { ++woken1; }));
  EXPECT_TRUE(w.Arm("A", 2, [&] { ++woken2; }));
  w.Signal("A");
  EXPECT_EQ(woken1 + woken2, 1);
  EXPECT_EQ(w.Waiting(), 1u);
  w.Disarm("A", 2);
  w.Disarm("A", 1);
  EXPECT_EQ(w.Waiting(), 0u);
  // No poll waits: the signal stays pending (one at most) and the next poll consumes it.
  w.Signal("B");
  w.Signal("B");
  EXPECT_FALSE(w.Arm("B", 3, [] {}));
  EXPECT_TRUE(w.Arm("B", 3, [] {}));
  w.Disarm("B", 3);
}

TEST(Throttle, WindowAndBoundUnderAFlood) {
  FakeClock clock;
  Throttle t(clock);
  EXPECT_TRUE(t.Allow("k", std::chrono::seconds(300)));
  clock.Advance(std::chrono::seconds(299));
  EXPECT_FALSE(t.Allow("k", std::chrono::seconds(300)));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(t.Allow("k", std::chrono::seconds(300)));
  // Past 8192 keys the old ones go.
  for (int i = 0; i < 8192; ++i) ASSERT_TRUE(t.Allow("old" + std::to_string(i), std::chrono::seconds(600)));
  clock.Advance(std::chrono::hours(2));
  EXPECT_TRUE(t.Allow("new", std::chrono::seconds(600)));
  EXPECT_EQ(t.Size(), 1u);
  // A flood of fresh keys of the longest kind, 43,230 within 10 s, none an hour old: the table never
  // holds more than the hard limit, and a key let through after it started afresh is held again.
  std::size_t largest = 0;
  for (int i = 0; i < 43230; ++i) {
    std::string key = "nomac|" + std::to_string(i);
    key.resize(Throttle::kKeyLimit, 'h');
    ASSERT_TRUE(t.Allow(key, std::chrono::seconds(600))) << i;
    largest = std::max(largest, t.Size());
    if (i % 4323 == 0) clock.Advance(std::chrono::seconds(1));
  }
  EXPECT_EQ(largest, Throttle::kHardLimit);
  EXPECT_TRUE(t.Allow("after", std::chrono::seconds(600)));
  EXPECT_FALSE(t.Allow("after", std::chrono::seconds(600)));
  // Very long keys are cut.
  EXPECT_TRUE(t.Allow(std::string(10000, 'x'), std::chrono::seconds(600)));
  EXPECT_FALSE(t.Allow(std::string(9000, 'x'), std::chrono::seconds(600)));
}

}  // namespace
}  // namespace ov::clientgw
