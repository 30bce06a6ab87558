/*
 * Tests the bridges that turn watcher events, gateway reports and gateway configuration into
 * messages for a send function, checking each message's kind, its exact JSON text and the log
 * lines written. The fixture resets the logger, points the data directory at a temporary folder,
 * and gives tests a recorder that stands in for the client. The recorder keeps every kind and
 * serialised field set in sent_ and answers with an optional error. Timestamps come from a
 * FakeClock, so "ts" stays at kTs unless a test advances it. The last test covers CmdReceiptOrder,
 * which holds an answer back until every hold open on its identifier has closed.
 */
#include "bridges/bridges.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "logx/logx.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::bridges {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// 2026-01-01T00:00:00Z
constexpr const char* kTs = "1767225600";

// One recorded send, with the fields kept as written JSON text so tests can compare member order
// and formatting exactly.
struct Sent {
  std::string kind;
  std::string json;
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // Resetting before Init means LogEntries sees only this test's lines; TearDown resets again
    // for the next test.
    logx::detail::ResetForTests();
    // Init reports failure as a present error, so an empty optional means the logger started.
    ASSERT_FALSE(logx::Init(false).has_value());
  }
  void TearDown() override { logx::detail::ResetForTests(); }

  // A client that records what it sends and answers with fail (success when empty).
  SendFn recorder(std::optional<Error> fail = std::nullopt) {
    // The fields are recorded before the failure is returned, so a failing send still shows up in
    // sent_; the lambda captures this and must not outlive the fixture.
    return [this, fail](const std::string& kind, json::Object fields) -> Result<void> {
      sent_.push_back({kind, json::Write(fields)});
      if (fail) return Fail(*fail);
      return {};
    };
  }

  TempDir data_;
  // Members are constructed in declaration order, so data_ exists before its path is put into
  // OV_AGENT_DATA_DIR for the fixture's lifetime.
  ScopedEnv dataDir_{"OV_AGENT_DATA_DIR", data_.Path()};
  FakeClock clock_;
  std::vector<Sent> sent_;
};

// Takes the parsed value directly; every literal passed in is meant to parse.
json::Value parse(std::string_view text) { return json::Parse(text).value(); }

TEST_F(Bridge, RemoteWatchSendsOneMessageWithEveryEventThenLogsEach) {
  RemoteWatchBridge bridge(clock_);
  bridge.Attach(recorder());
  // 4294967295 is the largest 32-bit unsigned value, so the expected text shows the pid is written
  // without sign change; the all-empty second event shows empty members are still written.
  ASSERT_TRUE(bridge.Report({{"AnyDesk", "8.8.8.8", 7070, 4294967295u}, {"", "", 0, 0}}));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].kind, "report.remote_watch");
  // Both events go in one message, in input order, each with all four members; ts follows the
  // events and equals kTs because the clock was not advanced.
  EXPECT_EQ(sent_[0].json, std::string(R"({"events":[{"tool":"AnyDesk","peer_ip":"8.8.8.8","local_port":7070,)") +
                               R"("pid":4294967295},{"tool":"","peer_ip":"","local_port":0,"pid":0}],"ts":)" + kTs +
                               "}");
  // One log line per event even though only one message was sent.
  const std::vector<std::string> log = testutil::LogEntries("检测到第三方远程连入");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "[INFO] 检测到第三方远程连入 tool=AnyDesk peer=8.8.8.8");
}

TEST_F(Bridge, DetectCarriesTheDataObjectOrLeavesItOut) {
  DetectBridge bridge(clock_);
  bridge.Attach(recorder());
  // Advancing 2500 ms makes ts 1767225602: whole seconds, with the half second dropped.
  clock_.Advance(std::chrono::milliseconds(2500));
  // 9007199254740993 is 2^53+1, which a double cannot hold, so the expected text shows rule_id is
  // kept as an integer; the second event has null data.
  ASSERT_TRUE(bridge.Report({{9007199254740993, "禁用程序", "proc", "game.exe", 30, parse(R"({"pid":12})")},
                             {1, "", "file", "", 0, nullptr}}));
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0].kind, "report.detect");
  // The first event carries "data" after quiet_min, while the event with null data has no "data"
  // member at all.
  EXPECT_EQ(
      sent_[0].json,
      R"({"events":[{"rule_id":9007199254740993,"rule":"禁用程序","type":"proc","detail":"game.exe","quiet_min":30,)"
      R"("data":{"pid":12}},{"rule_id":1,"rule":"","type":"file","detail":"","quiet_min":0}],)"
      R"("ts":1767225602})");
  const std::vector<std::string> log = testutil::LogEntries("监测命中");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0], "[INFO] 监测命中 type=proc rule=禁用程序 detail=game.exe");
}

// Both watcher bridges: no client or no events sends nothing and counts as sent; a send error goes
// back to the watcher and logs nothing.
TEST_F(Bridge, WatcherBridgesWithoutClientOrEventsSendNothingAndReturnSendErrors) {
  RemoteWatchBridge remote(clock_);
  DetectBridge detect(clock_);
  // With no client attached, Report returns success and nothing is recorded.
  EXPECT_TRUE(remote.Report({{"t", "1.1.1.1", 1, 1}}));
  EXPECT_TRUE(detect.Report({{1, "r", "file", "d", 0, nullptr}}));
  remote.Attach(recorder());
  detect.Attach(recorder());
  // An empty event list also returns success without calling the client.
  EXPECT_TRUE(remote.Report({}));
  EXPECT_TRUE(detect.Report({}));
  EXPECT_TRUE(sent_.empty());

  const Error notConnected("尚未连接中心");
  remote.Attach(recorder(notConnected));
  detect.Attach(recorder(notConnected));
  // The recorder's error comes back unchanged, and sent_ still grows by two because the recorder
  // records before failing.
  const Result<void> r1 = remote.Report({{"t", "1.1.1.1", 1, 1}});
  const Result<void> r2 = detect.Report({{1, "r", "file", "d", 0, nullptr}});
  ASSERT_FALSE(r1);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r1.error().Message(), "尚未连接中心");
  EXPECT_EQ(r2.error().Message(), "尚未连接中心");
  EXPECT_EQ(sent_.size(), 2u);
  // A failed send writes none of the per-event log lines.
  EXPECT_TRUE(testutil::LogEntries("检测到第三方远程连入").empty());
  EXPECT_TRUE(testutil::LogEntries("监测命中").empty());

  // A later attach replaces the client.
  remote.Attach(recorder());
  // The new client succeeds, so exactly one log line for this event appears.
  EXPECT_TRUE(remote.Report({{"t", "1.1.1.1", 1, 1}}));
  EXPECT_EQ(testutil::LogEntries("检测到第三方远程连入").size(), 1u);
}

// The gateway sinks: every listed member always present, the optional ones only when given.
TEST_F(Bridge, GatewaySinksComposeTheirMessages) {
  ClgwBridge bridge(clock_);
  bridge.Attach(recorder());

  // The first snapshot gives null payload and no tempdrv or viruri, so payload is written as null
  // and the other two are omitted.
  bridge.Snap({"AA:BB", "PC01", "", "Win10", "1.2", "lol", true, 3, "normal", "", nullptr, std::nullopt, std::nullopt});
  // Given tempdrv and viruri, they are appended after ts, in that order.
  bridge.Snap({"AA:BB", "PC01", "10.0.0.5", "", "", "", false, 0, "", "", parse(R"({"cpu":5})"), parse("[1]"),
               parse(R"({"id":"x"})")});
  bridge.Evt({"AA:BB", "PC01", "10.0.0.5", {{2, "r", "dir", "d:\\x", 5, nullptr}}});
  // A negative code passes through as a signed number.
  bridge.Rslt({"AA:BB", "PC01", "10.0.0.5", 12, 3, "ok", -1, "done"});
  // An absent data member is left out of the command receipt; when given, it is appended after ts.
  bridge.CmdRslt({"AA:BB", "PC01", "10.0.0.5", 7, "shutdown", "done", "", std::nullopt});
  bridge.CmdRslt({"AA:BB", "PC01", "10.0.0.5", 8, "proc", "done", "", parse(R"([{"name":"a.exe"}])")});
  bridge.WallpaperRslt({"AA:BB", "PC01", "10.0.0.5", 4, 2, "abc", "fail", "bad sha"});

  const std::vector<Sent> want = {
      {"report.client_snap",
       R"({"mac":"AA:BB","hostname":"PC01","ip":"","os":"Win10","client_ver":"1.2","playing":"lol","full":true,)"
       R"("quns":3,"mode":"normal","mode_reason":"","payload":null,"ts":1767225600})"},
      {"report.client_snap",
       R"({"mac":"AA:BB","hostname":"PC01","ip":"10.0.0.5","os":"","client_ver":"","playing":"","full":false,)"
       R"("quns":0,"mode":"","mode_reason":"","payload":{"cpu":5},"ts":1767225600,"tempdrv":[1],"viruri":{"id":"x"}})"},
      {"report.client_evt",
       R"({"mac":"AA:BB","hostname":"PC01","ip":"10.0.0.5","events":[{"rule_id":2,"rule":"r","type":"dir",)"
       R"("detail":"d:\\x","quiet_min":5}],"ts":1767225600})"},
      {"report.client_rslt",
       R"({"mac":"AA:BB","hostname":"PC01","ip":"10.0.0.5","task_id":12,"rev":3,"status":"ok","code":-1,)"
       R"("out":"done","ts":1767225600})"},
      {"report.client_cmd",
       R"({"mac":"AA:BB","hostname":"PC01","ip":"10.0.0.5","id":7,"action":"shutdown","state":"done","reason":"",)"
       R"("ts":1767225600})"},
      {"report.client_cmd",
       R"({"mac":"AA:BB","hostname":"PC01","ip":"10.0.0.5","id":8,"action":"proc","state":"done","reason":"",)"
       R"("ts":1767225600,"data":[{"name":"a.exe"}]})"},
      {"report.client_wallpaper",
       R"({"mac":"AA:BB","hostname":"PC01","ip":"10.0.0.5","id":4,"rev":2,"sha":"abc","state":"fail",)"
       R"("reason":"bad sha","ts":1767225600})"},
  };
  // Sends are compared by position, because each sink calls the client synchronously in call
  // order.
  ASSERT_EQ(sent_.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(sent_[i].kind, want[i].kind) << i;
    EXPECT_EQ(sent_[i].json, want[i].json) << i;
  }
  EXPECT_EQ(testutil::LogEntries("客户机监测命中"),
            std::vector<std::string>{"[INFO] 客户机监测命中 host=PC01 type=dir rule=r"});
  EXPECT_EQ(testutil::LogEntries("客户机任务完成"),
            std::vector<std::string>{"[INFO] 客户机任务完成 host=PC01 task=12 status=ok"});
  // An empty reason is still printed, as a bare "reason=".
  EXPECT_EQ(testutil::LogEntries("客户机指令回执"),
            (std::vector<std::string>{"[INFO] 客户机指令回执 host=PC01 id=7 action=shutdown state=done reason=",
                                      "[INFO] 客户机指令回执 host=PC01 id=8 action=proc state=done reason="}));
  EXPECT_EQ(testutil::LogEntries("客户机壁纸回执"),
            std::vector<std::string>{"[INFO] 客户机壁纸回执 host=PC01 id=4 state=fail reason=bad sha"});
}

TEST_F(Bridge, GatewaySinksWithoutClientDoNothingAndSendErrorsOnlyWarnForEvents) {
  ClgwBridge bridge(clock_);
  // Kept as one batch so the same non-empty events can be sent before and after a client is
  // attached.
  const clientgw::EvtBatch batch{"M", "PC02", "ip", {{1, "r", "file", "d", 0, nullptr}}};
  // Without a client, no sink sends anything or writes any line containing the gateway prefix
  // checked below.
  bridge.Snap({});
  bridge.Evt(batch);
  bridge.Rslt({});
  bridge.CmdRslt({});
  bridge.WallpaperRslt({});
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(testutil::LogEntries("客户机").empty());

  bridge.Attach(recorder(Error("尚未连接中心")));
  // The empty batch is dropped before the client is reached, so not even the failing recorder
  // records it.
  bridge.Evt({"M", "PC02", "ip", {}});  // an empty batch sends nothing
  EXPECT_TRUE(sent_.empty());
  bridge.Evt(batch);
  bridge.Snap({});
  bridge.Rslt({"M", "PC02", "ip", 5, 1, "failed", 1, ""});
  // Three sends, from Evt, Snap and Rslt: each sink still calls the failing client.
  EXPECT_EQ(sent_.size(), 3u);
  // Only the event sink turns a send error into a warning, and it then writes no hit line.
  EXPECT_EQ(testutil::LogEntries("客户机检测事件转发失败"),
            std::vector<std::string>{"[WARN] 客户机检测事件转发失败 err=尚未连接中心"});
  EXPECT_TRUE(testutil::LogEntries("客户机监测命中").empty());
  // The result's line follows whatever the send gave.
  EXPECT_EQ(testutil::LogEntries("客户机任务完成"),
            std::vector<std::string>{"[INFO] 客户机任务完成 host=PC02 task=5 status=failed"});
}

TEST_F(Bridge, GatewayConfigGettersReadTheStoredSection) {
  ClgwBridge bridge(clock_);
  // Before any SetCfg, every getter returns null and Seatmap returns no pointer.
  for (const json::Value& v : {bridge.Rules(), bridge.Tasks(), bridge.Wallpapers(), bridge.Super(), bridge.Metrics()}) {
    EXPECT_TRUE(v.is_null());
  }
  EXPECT_EQ(bridge.Seatmap(), nullptr);

  // Rules come from detect.rules; the other getters read the top-level members of the same name.
  bridge.SetCfg(parse(R"({"token":"","tasks":[{"id":1},{"id":2}],"wallpapers":[{"id":3}],"super":[{"vendor":"v"}],)"
                      R"("metrics":{"interval":60},"seatmap":{"rev":"s1"},"detect":{"rev":"d","rules":[{"id":9}]}})"));
  EXPECT_EQ(json::Write(bridge.Rules()), R"([{"id":9}])");
  EXPECT_EQ(json::Write(bridge.Tasks()), R"([{"id":1},{"id":2}])");
  EXPECT_EQ(json::Write(bridge.Wallpapers()), R"([{"id":3}])");
  EXPECT_EQ(json::Write(bridge.Super()), R"([{"vendor":"v"}])");
  EXPECT_EQ(json::Write(bridge.Metrics()), R"({"interval":60})");
  // The seat-map settings: one shared value until the next section, not a copy per call.
  const std::shared_ptr<const json::Value> seatmap = bridge.Seatmap();
  ASSERT_NE(seatmap, nullptr);
  EXPECT_EQ(json::Write(*seatmap), R"({"rev":"s1"})");
  // Repeated calls return the same pointer until the next SetCfg.
  EXPECT_EQ(bridge.Seatmap(), seatmap);

  // A new section replaces the old one whole; equal seat-map settings come as a new value.
  bridge.SetCfg(parse(R"({"seatmap":{"rev":"s1"}})"));
  ASSERT_NE(bridge.Seatmap(), nullptr);
  // Equal content still gives a new pointer, so callers cannot use pointer equality to spot
  // unchanged settings.
  EXPECT_NE(bridge.Seatmap(), seatmap);
  EXPECT_EQ(json::Write(*bridge.Seatmap()), R"({"rev":"s1"})");
  EXPECT_EQ(json::Write(*seatmap), R"({"rev":"s1"})");  // the value handed out earlier stays as it was
  // This section has no tasks, rules, metrics or seat map, so all of them read back as empty.
  bridge.SetCfg(parse(R"({"token":"t0k"})"));
  EXPECT_TRUE(bridge.Rules().is_null());
  EXPECT_TRUE(bridge.Tasks().is_null());
  EXPECT_TRUE(bridge.Metrics().is_null());
  EXPECT_EQ(bridge.Seatmap(), nullptr);

  // Each SetCfg logs one line with the task and wallpaper counts; the empty token in the first
  // section counts as not set.
  EXPECT_EQ(testutil::LogEntries("客户机网关配置已更新"),
            (std::vector<std::string>{"[INFO] 客户机网关配置已更新 tasks=2 wallpapers=1 token_set=false",
                                      "[INFO] 客户机网关配置已更新 tasks=0 wallpapers=0 token_set=false",
                                      "[INFO] 客户机网关配置已更新 tasks=0 wallpapers=0 token_set=true"}));
  // The token itself is never logged.
  for (const std::string& line : logx::Tail(50)) EXPECT_EQ(line.find("t0k"), std::string::npos) << line;
}

// Two commands of one identifier handled at once: an answer of that identifier waits until both
// receipts are out; another identifier's answer never waits; a moved hold closes once.
TEST(CmdReceiptOrder, AnAnswerWaitsUntilEveryHoldOnItsIdentifierHasClosed) {
  CmdReceiptOrder order;
  // With no hold open on 3, AwaitReceipt returns at once.
  order.AwaitReceipt(3);               // none open: at once
  std::optional<std::jthread> answer;  // joined after the holds below have closed
  std::atomic<bool> passed = false;
  std::optional<CmdReceiptOrder::Hold> first(order.Open(3));
  std::optional<CmdReceiptOrder::Hold> second(order.Open(3));
  { const CmdReceiptOrder::Hold closedAtOnce = order.Open(4); }
  order.AwaitReceipt(4);
  // Moving transfers the hold; resetting the moved-from first must not close it, so identifier 3
  // still has two holds open.
  std::optional<CmdReceiptOrder::Hold> moved(std::move(*first));
  first.reset();
  answer.emplace([&] {
    order.AwaitReceipt(3);
    passed = true;
  });
  // Waits until the answering thread is blocked in AwaitReceipt, which is what WaitingForTesting
  // counts.
  ASSERT_TRUE(testutil::WaitUntil([&] { return order.WaitingForTesting() == 1; }));
  second.reset();
  EXPECT_EQ(order.WaitingForTesting(), 1);  // the moved hold is still open
  EXPECT_FALSE(passed);
  moved.reset();
  // Resetting the jthread joins it, so passed must be set by the time the join returns.
  answer.reset();
  EXPECT_TRUE(passed);
}

}  // namespace
}  // namespace ov::bridges
