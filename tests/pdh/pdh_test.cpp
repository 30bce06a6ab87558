/*
 * Tests the pdh wrapper over FakeCounters, whose counters show how many library calls each step
 * made. It covers opening a query, adding counters, and collecting and reading single values. It
 * also covers the array read and how that read sizes and reuses its buffer. Each failure text must
 * carry its status in hex. Names are decoded from UTF-16, and the luid and engine parts are parsed
 * out of GPU engine instance names.
 */
#include "pdh/pdh.h"

#include <gtest/gtest.h>

#include "pdh/fake_counters.h"

namespace ov::pdh {
namespace {

using testutil::FakeCounters;

// Dereferences the conversion unchecked, so it is only called with valid UTF-8.
std::u16string U(std::string_view s) { return *ToUTF16(s); }

TEST(PdhArray, GrowsOnceByAQuarterAndKeepsTheBuffer) {
  FakeCounters fake;
  fake.instances = {{U("pid_1_luid_0x0_0x1_phys_0_eng_0_engtype_3D"), 0, 12.5},
                    {U("pid_2_luid_0x0_0x1_phys_0_eng_1_engtype_3D"), 0, 30}};
  const Api api = fake.Api();
  Result<Query> q = Query::Open(api);
  ASSERT_TRUE(q.has_value());
  Result<Counter> c = q->Add("\\GPU Engine(*)\\Utilization Percentage");
  ASSERT_TRUE(c.has_value());

  // With no buffer yet, the wrapper needs the sizing call and then the read.
  Result<std::vector<Item>> first = c->Array(kFormatDouble);
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  ASSERT_EQ(first->size(), 2u);
  EXPECT_EQ((*first)[0].Name, "pid_1_luid_0x0_0x1_phys_0_eng_0_engtype_3D");
  EXPECT_EQ((*first)[1].Num, 30);
  EXPECT_EQ(fake.arrayCalls, 2);  // the sizing call and the read
  const std::size_t kept = c->BufferSize();

  // One more instance fits in the quarter of spare room: one call, same buffer.
  fake.instances.push_back({U("c"), 0, 1});
  Result<std::vector<Item>> second = c->Array(kFormatDouble);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), 3u);
  EXPECT_EQ(fake.arrayCalls, 3);
  EXPECT_EQ(c->BufferSize(), kept);

  // Many more: the kept buffer is too small, so one sizing call and a larger buffer.
  for (int i = 0; i < 20; ++i) fake.instances.push_back({U("pid_9_luid_0x0_0x2_phys_0_eng_0_engtype_3D"), 0, 1});
  Result<std::vector<Item>> third = c->Array(kFormatDouble);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->size(), 23u);
  EXPECT_EQ(fake.arrayCalls, 6);
  EXPECT_GT(c->BufferSize(), kept);
}

TEST(PdhArray, SkipsBadElementsAndDecodesUTF16Names) {
  FakeCounters fake;
  // The emoji is a surrogate pair that must be decoded as one character. The second element has a
  // non-zero status and the third a null name, so both are skipped. The fourth holds a lone high
  // surrogate.
  fake.instances = {{u"引擎_\U0001F600", 0, 1},
                    {U("bad status"), 0xC0000BC6, 2},
                    {U("no name"), 0, 3, true},
                    {std::u16string{u'a', char16_t(0xD800), u'b'}, 0, 4}};
  const Api api = fake.Api();
  Query q = *Query::Open(api);
  Counter c = *q.Add("x");
  Result<std::vector<Item>> items = c.Array(kFormatDouble);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 2u);
  EXPECT_EQ((*items)[0].Name, "引擎_\U0001F600");
  EXPECT_EQ((*items)[1].Name, "a\uFFFDb");  // an unpaired surrogate
}

// No instances makes the sizing call answer with count 0. That is taken as an empty list, not an
// error.
TEST(PdhArray, NoInstancesIsAnEmptyListAndFailuresCarryTheirStatus) {
  FakeCounters fake;
  const Api api = fake.Api();
  Query q = *Query::Open(api);
  Counter c = *q.Add("x");
  Result<std::vector<Item>> none = c.Array(kFormatDouble);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  fake.failArrayCall = 0xC0000BBC;
  Result<std::vector<Item>> failed = c.Array(kFormatDouble);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "PdhGetFormattedCounterArray 失败 0xC0000BBC");

  fake.failArrayCall = 0;
  fake.instances = {{U("a"), 0, 1}};
  ASSERT_TRUE(c.Array(kFormatDouble).has_value());
  // A failure while reusing the kept buffer gets its own text, separate from the first-call
  // failure above.
  fake.failArrayCall = 0xC0000BBC;
  Result<std::vector<Item>> reused = c.Array(kFormatDouble);
  ASSERT_FALSE(reused.has_value());
  EXPECT_EQ(reused.error().Message(), "PdhGetFormattedCounterArray(复用) 失败 0xC0000BBC");
}

TEST(Pdh, EveryCallFailingGivesTheTextsWithStatus) {
  FakeCounters fake;
  fake.failAll = 0xC0000BB8;
  const Api api = fake.Api();
  Result<Query> q = Query::Open(api);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().Message(), "PdhOpenQuery 失败 0xC0000BB8");

  fake.failAll = 0;
  Query open = *Query::Open(api);
  fake.failAdd = 0xC0000BB8;
  Result<Counter> c = open.Add("\\GPU Engine(*)\\Utilization Percentage");
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Message(), "PdhAddEnglishCounter(\\GPU Engine(*)\\Utilization Percentage) 失败 0xC0000BB8");
  fake.failAdd = 0;
  Counter counter = *open.Add("p");
  // A non-zero failAll reaches Collect and Value alike.
  fake.failAll = 0x1;
  EXPECT_EQ(open.Collect().error().Message(), "PdhCollectQueryData 失败 0x1");
  EXPECT_EQ(counter.Value(kFormatDouble).error().Message(), "PdhGetFormattedCounterValue 失败 0x1");
  fake.failAll = 0;
  // The call succeeds, but the value's own status is non-zero, which gives a separate error.
  fake.singleStatus = 0xC0000BC6;
  EXPECT_EQ(counter.Value(kFormatDouble).error().Message(), "计数器状态无效 0xC0000BC6");
  fake.singleStatus = 0;
  fake.single = 42.25;
  EXPECT_EQ(*counter.Value(kFormatDouble), 42.25);

  // The second Close must not reach the library, so closeQuery counts only one close.
  open.Close();
  open.Close();
  EXPECT_EQ(fake.closes, 1);
}

TEST(Pdh, PathThatIsNotUTF8FailsBeforeTheLibrary) {
  FakeCounters fake;
  const Api api = fake.Api();
  Query q = *Query::Open(api);
  // "\xff" is not UTF-8, so Add fails before calling addEnglishCounter and nothing is recorded.
  EXPECT_FALSE(q.Add("\\Processor(\xff)\\x").has_value());
  EXPECT_TRUE(fake.added.empty());
}

TEST(Pdh, EngineNameParts) {
  struct Case {
    std::string name, luid, engine;
  };
  // The luid is the two underscore-separated parts after "luid_"; "luid_a" has only one, so it
  // gives empty. The engine is everything after the first "engtype_", so "Copy_engtype_X" stays
  // whole.
  const Case cases[] = {
      {"pid_1234_luid_0x00000000_0x0000D1F3_phys_0_eng_3_engtype_VideoDecode", "0x00000000_0x0000D1F3", "VideoDecode"},
      {"luid_a_b", "a_b", ""},
      {"luid_a", "", ""},
      {"no parts here", "", ""},
      {"engtype_3D", "", "3D"},
      {"x_luid_a_b_engtype_Copy_engtype_X", "a_b", "Copy_engtype_X"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseLuid(c.name), c.luid) << c.name;
    EXPECT_EQ(ParseEngine(c.name), c.engine) << c.name;
  }
}

}  // namespace
}  // namespace ov::pdh
