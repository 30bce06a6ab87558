/*
 * Checks the decoders that turn client JSON bodies into Snap, Rslt, EvtBatch, CmdRslt and
 * WallpaperRslt records. Each decoder returns a Result that is false on any body it refuses.
 */
#include "clientgw/intake.h"

#include <gtest/gtest.h>

namespace ov::clientgw {
namespace {

TEST(Intake, SnapKeepsFreeMembersAsTheyCame) {
  // Text after the closing brace and the unknown key "x" are accepted. Free-form members such as
  // payload and tempdrv keep their JSON as written, and an explicit null viruri stays present but
  // null.
  Result<Snap> s = DecodeSnap(
      R"({"MAC":"aa-bb","hostname":"pc1","ip":"10.0.0.2","os":"w","client_ver":"1.2","playing":"g","full":true,)"
      R"("quns":3,"mode":"m","mode_reason":"r","payload":{"k":[1,2]},"tempdrv":{"t":1.5},"viruri":null,"x":1} trailing)");
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->mac, "aa-bb");
  EXPECT_EQ(s->hostname, "pc1");
  EXPECT_TRUE(s->full);
  EXPECT_EQ(s->quns, 3);
  EXPECT_EQ(json::Write(s->payload), R"({"k":[1,2]})");
  ASSERT_TRUE(s->tempdrv);
  EXPECT_EQ(json::Write(*s->tempdrv), R"({"t":1.5})");
  ASSERT_TRUE(s->viruri);
  EXPECT_TRUE(s->viruri->is_null());

  // In an empty object, optional members stay absent and payload is a JSON null.
  Result<Snap> bare = DecodeSnap("{}");
  ASSERT_TRUE(bare);
  EXPECT_FALSE(bare->tempdrv);
  EXPECT_TRUE(bare->payload.is_null());
}

TEST(Intake, RefusesWhatIsNotTheRecord) {
  const std::string bad[] = {
      "",
      "   ",
      "{\"mac\":",
      "[1]",
      "\"text\"",
      R"({"quns":1.5})",
      R"({"quns":"3"})",
      R"({"quns":1e3})",
      R"({"full":"true"})",
      R"({"mac":5})",
      R"({"payload":[1]})",
      R"({"payload":"x"})",
      std::string(5000, '[') + std::string(5000, ']'),
  };
  // The 5000-deep nesting must be refused too; only the first 40 characters are printed, so a
  // failure message stays short.
  for (const std::string& body : bad) EXPECT_FALSE(DecodeSnap(body)) << body.substr(0, 40);
  EXPECT_FALSE(DecodeRslt(R"({"task_id":"1"})"));
  EXPECT_FALSE(DecodeRslt(R"({"code":2.5})"));
  EXPECT_FALSE(DecodeEvtBatch(R"({"events":{}})"));
  EXPECT_FALSE(DecodeEvtBatch(R"({"events":[{"rule_id":"x"}]})"));
  EXPECT_FALSE(DecodeCmdRslt(R"({"id":-1.0})"));
  EXPECT_FALSE(DecodeWallpaperRslt(R"({"rev":true})"));
}

TEST(Intake, OtherRecords) {
  Result<EvtBatch> b = DecodeEvtBatch(
      R"({"mac":"m","events":[{"rule_id":3,"rule":"r","type":"proc","detail":"d","quiet_min":10,"data":{"a":1}},null]})");
  ASSERT_TRUE(b);
  ASSERT_EQ(b->events.size(), 2u);
  EXPECT_EQ(b->events[0].ruleId, 3);
  EXPECT_EQ(json::Write(b->events[0].data), R"({"a":1})");

  // 9007199254740993 is 2^53+1, which a double cannot hold, so this checks that task_id is read as
  // an exact integer.
  Result<Rslt> r =
      DecodeRslt(R"({"mac":"m","task_id":9007199254740993,"rev":2,"status":"ok","code":-1,"out":"o","Code":7})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->taskId, 9007199254740993);
  EXPECT_EQ(r->code, -1);  // the exact key is taken before the one that differs in case

  Result<CmdRslt> c = DecodeCmdRslt(R"({"id":5,"action":"reboot","state":"done","data":[1,"x"],"id":6})");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->id, 6);  // the last duplicate wins
  ASSERT_TRUE(c->data);
  EXPECT_EQ(json::Write(*c->data), R"([1,"x"])");

  // A bare null body yields a record with default fields.
  Result<WallpaperRslt> w = DecodeWallpaperRslt("null");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->id, 0);
}

}  // namespace
}  // namespace ov::clientgw
