/*
 * Tests the handlers for client power commands and process queries sent by the center. A handler
 * reads items from a loose JSON message and either sends a wake packet itself or pushes a command
 * to the gateway returned by the getter. It then reports the outcome as a report.client_cmd
 * receipt through the given send function. Sent records every send, FakeGateway refuses a repeat
 * of the same MAC and action, and deps supplies the fixed clock and an optional wake function. One
 * threaded test checks that CmdReceiptOrder delivers a command's receipt to the center before the
 * PC's answer.
 */
#include "clientcmd/clientcmd.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testutil/gate.h"
#include "testutil/testjson.h"
#include "testutil/wait.h"

namespace ov::clientcmd {
namespace {

using testutil::ObjectOf;

// Records in call order without locking, so it is used only where sends happen on one thread.
struct Sent {
  std::vector<std::string> kinds;
  std::vector<json::Object> fields;
  bridges::SendFn fn() {
    return [this](const std::string& kind, json::Object f) -> Result<void> {
      kinds.push_back(kind);
      fields.push_back(std::move(f));
      return {};
    };
  }
};

// A gateway that refuses a second command of the same action for a PC while the first is queued.
class FakeGateway : public clientgw::Gateway {
 public:
  bool PushCmd(const std::string& mac, std::int64_t id, const std::string& action, const std::string& peerId,
               const std::string& ver, const std::string& sha, const std::vector<std::string>& urls) override {
    // Records the id as text, so a push compares as one string vector; the URLs are kept
    // separately.
    pushed.push_back({mac, std::to_string(id), action, peerId, ver, sha});
    lastUrls = urls;
    // The queue key is MAC plus action, and entries are never removed, so a second identical push
    // returns false even with another id.
    return queued_.emplace(mac + "|" + action, id).second;
  }
  std::vector<std::vector<std::string>> pushed;
  std::vector<std::string> lastUrls;

 private:
  std::map<std::string, std::int64_t> queued_;
};

// Never advanced, so every ts in this file equals kTs.
FakeClock fixedClock;

// Leaves wake empty unless given, in which case the handler uses its own sender.
ClientCmdDeps deps(std::function<Result<int>(std::string_view)> wake = {}) {
  ClientCmdDeps d;
  d.clock = fixedClock;
  d.wake = std::move(wake);
  return d;
}

// Whole seconds since the epoch, as written in each receipt's ts.
const std::string kTs =
    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(fixedClock.Now().time_since_epoch()).count());

TEST(ClientPower, ItemsWithoutIdOrMacAreSkipped) {
  Sent sent;
  std::vector<std::string> woken;
  const auto wake = [&](std::string_view mac) -> Result<int> {
    woken.emplace_back(mac);
    return 4;
  };
  // Skipped items: id 0, a non-object, a missing MAC and a null MAC; the last item's MAC is
  // trimmed but keeps its case and dashes, and the wake result 4 appears in the reason.
  HandleClientPower(sent.fn(), ObjectOf(R"({"type":"client.power","items":[
                      {"id":0,"mac":"aa:bb:cc:dd:ee:01","action":"wake"},
                      "not an object",
                      {"id":7,"action":"wake"},
                      {"id":8,"mac":null,"action":"wake"},
                      {"id":9,"mac":" AA-BB-CC-DD-EE-02 ","action":"wake","hostname":"pc-2"}]})"),
                    nullptr, deps(wake));
  ASSERT_EQ(sent.kinds, std::vector<std::string>{"report.client_cmd"});
  EXPECT_EQ(woken, std::vector<std::string>{"AA-BB-CC-DD-EE-02"});
  EXPECT_EQ(json::Write(sent.fields[0]), R"({"mac":"AA-BB-CC-DD-EE-02","hostname":"pc-2","id":9,"action":"wake",)"
                                         R"("state":"done","reason":"已发送唤醒包（4 个出口）","ts":)" +
                                             kTs + "}");
}

TEST(ClientPower, WakeWithAnUnparsableMacFails) {
  Sent sent;
  // The real sender: a MAC that does not parse never reaches a socket.
  HandleClientPower(sent.fn(), ObjectOf(R"({"items":[{"id":1,"mac":"aa:bb:cc","action":"wake"}]})"), nullptr, deps());
  ASSERT_EQ(sent.fields.size(), 1u);
  EXPECT_EQ(json::loose::Str(sent.fields[0], "state"), "failed");
  EXPECT_EQ(json::loose::Str(sent.fields[0], "reason"), "唤醒包发送失败: MAC 格式不对: aa:bb:cc");
  // A missing hostname is reported as an empty string.
  EXPECT_EQ(json::loose::Str(sent.fields[0], "hostname"), "");
}

TEST(ClientPower, QueuedCommandsNeedTheGatewayAndAreRefusedTwice) {
  Sent sent;
  const std::string reboot = R"({"items":[{"id":3,"mac":"aa:bb:cc:dd:ee:ff","action":"reboot"}]})";
  // A getter that returns an empty pointer makes a queued command fail.
  HandleClientPower(
      sent.fn(), ObjectOf(reboot), [] { return clientgw::GatewayPtr(); }, deps());
  auto gw = std::make_shared<FakeGateway>();
  const clientgw::GatewayGetter getter = [gw] { return gw; };
  HandleClientPower(sent.fn(), ObjectOf(reboot), getter, deps());
  // The same MAC and action a second time is refused by FakeGateway.
  HandleClientPower(sent.fn(), ObjectOf(reboot), getter, deps());
  ASSERT_EQ(sent.fields.size(), 3u);
  const auto pair = [&](std::size_t i) {
    return json::loose::Str(sent.fields[i], "state") + "|" + json::loose::Str(sent.fields[i], "reason");
  };
  EXPECT_EQ(pair(0), "failed|本店客户机网关还没就绪（策略未下发或本机不是主服务器）");
  EXPECT_EQ(pair(1), "delivered|");
  EXPECT_EQ(pair(2), "failed|该机器已有一条相同指令在排队");
  // A reboot pushes empty peer, version and hash fields.
  EXPECT_EQ(gw->pushed[0], (std::vector<std::string>{"aa:bb:cc:dd:ee:ff", "3", "reboot", "", "", ""}));
}

TEST(ClientPower, RemoteStart) {
  auto gw = std::make_shared<FakeGateway>();
  const clientgw::GatewayGetter getter = [gw] { return gw; };
  Sent sent;
  // A remote start without peer_id fails without pushing anything.
  HandleClientPower(sent.fn(), ObjectOf(R"({"items":[{"id":4,"mac":"m1","action":"remote_start"}]})"), getter, deps());
  // A null sha becomes empty; among pkg_urls, the empty string and null are dropped and the number
  // 7 becomes "7".
  HandleClientPower(sent.fn(), ObjectOf(R"({"items":[{"id":5,"mac":"m1","action":"remote_start","peer_id":"123456789",
                      "ver":"1.2","sha":null,"pkg_urls":["https://a/p.zip","",null,7]}]})"),
                    getter, deps());
  ASSERT_EQ(sent.fields.size(), 2u);
  EXPECT_EQ(json::loose::Str(sent.fields[0], "reason"), "中心没有下发被控端 ID，无法拉起");
  EXPECT_EQ(json::loose::Str(sent.fields[1], "state"), "delivered");
  ASSERT_EQ(gw->pushed.size(), 1u);
  EXPECT_EQ(gw->pushed[0], (std::vector<std::string>{"m1", "5", "remote_start", "123456789", "1.2", ""}));
  EXPECT_EQ(gw->lastUrls, (std::vector<std::string>{"https://a/p.zip", "7"}));
}

// What the center receives, in the order the sends reached it: each report.client_cmd's state.
class Center {
 public:
  // Locked because the handler thread and the PC thread both report here.
  void Got(const json::Object& fields) {
    const std::lock_guard lock(mu_);
    states_.push_back(json::loose::Str(fields, "state"));
  }
  std::vector<std::string> States() const {
    const std::lock_guard lock(mu_);
    return states_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> states_;
};

// Opens the gate when the scope ends, so that no thread of a failed test stays held there.
struct OpenAtEnd {
  testutil::Gate& gate;
  // Opening on destruction releases the held link send, so joining the handler thread cannot hang.
  ~OpenAtEnd() { gate.Open(); }
};

// A PC that takes its command at once and posts its answer while the command's receipt is still on its
// way (its send held at a gate, as on a slow link): the center gets the receipt first, then the answer,
// also when the receipt's send fails (no connection: the answer alone) and when the gateway refused a
// command of the same identifier that it still holds queued.
TEST(ClientPower, AQueuedCommandsReceiptReachesTheCenterBeforeThePCsAnswer) {
  struct Case {
    const char* name;
    bool linkDown;
    bool alreadyQueued;
    std::vector<std::string> center;
  };
  const Case cases[] = {
      {"delivered", false, false, {"delivered", "done"}},
      {"receipt lost with the link", true, false, {"done"}},
      {"refused", false, true, {"failed", "done"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gw = std::make_shared<FakeGateway>();
    if (c.alreadyQueued) {
      // Pre-queues the same MAC and action, so the handler's push is refused.
      ASSERT_TRUE(gw->PushCmd("aa:bb:cc:dd:ee:ff", 3, "reboot", "", "", "", {}));
    }
    const clientgw::GatewayGetter getter = [gw] { return gw; };
    Center center;
    bridges::CmdReceiptOrder receipts;
    // The PC's answer reaches the center through the gateway bridge, after the command's receipt, as
    // this build's gateway sink passes it on.
    bridges::ClgwBridge bridge(fixedClock);
    bridge.Attach([&](const std::string&, json::Object fields) -> Result<void> {
      center.Got(fields);
      return {};
    });
    const auto postAnswer = [&] {
      clientgw::CmdRslt answer{"aa:bb:cc:dd:ee:ff", "pc-1", "192.168.1.21", 3, "reboot", "done", "", std::nullopt};
      // Blocks while the handler's hold on id 3, opened through d.receipts, is still open.
      receipts.AwaitReceipt(answer.id);
      bridge.CmdRslt(answer);
    };

    std::atomic<bool> receiptOnItsWay = false;
    testutil::Gate receiptSent;
    // Flags that the receipt is in flight, blocks at the gate, and then either fails (link down)
    // or delivers.
    const bridges::SendFn link = [&](const std::string&, json::Object fields) -> Result<void> {
      receiptOnItsWay = true;
      receiptSent.Wait();
      if (c.linkDown) return Fail("未连接");
      center.Got(fields);
      return {};
    };
    ClientCmdDeps d = deps();
    d.receipts = &receipts;
    // Runs on its own thread because the link send blocks at the gate.
    std::jthread handler([&] {
      HandleClientPower(link, ObjectOf(R"({"items":[{"id":3,"mac":"aa:bb:cc:dd:ee:ff","action":"reboot"}]})"), getter,
                        d);
    });
    // Declared before open, so open is destroyed first and the gate opens before pc is joined.
    std::optional<std::jthread> pc;
    const OpenAtEnd open{receiptSent};
    // The PC answers only once the receipt is stuck in the link.
    ASSERT_TRUE(testutil::WaitUntil([&] { return receiptOnItsWay.load(); }));
    pc.emplace(postAnswer);
    // The answer is either at the center already or waiting for the receipt.
    ASSERT_TRUE(testutil::WaitUntil([&] { return receipts.WaitingForTesting() == 1 || !center.States().empty(); }));
    receiptSent.Open();
    handler.join();
    pc->join();
    // Expected order of states at the center for this case.
    EXPECT_EQ(center.States(), c.center);
    // No answer is left waiting once both threads have finished.
    EXPECT_EQ(receipts.WaitingForTesting(), 0);
  }
}

TEST(ClientPower, UnknownActions) {
  Sent sent;
  // Actions are matched case-sensitively, and a missing action is shown as "<nil>".
  HandleClientPower(sent.fn(), ObjectOf(R"({"items":[{"id":1,"mac":"m","action":"Wake"},{"id":2,"mac":"m"}]})"),
                    nullptr, deps());
  ASSERT_EQ(sent.fields.size(), 2u);
  EXPECT_EQ(json::loose::Str(sent.fields[0], "reason"), "不支持的指令: Wake");
  EXPECT_EQ(json::loose::Str(sent.fields[1], "reason"), "不支持的指令: <nil>");
  EXPECT_EQ(json::loose::Str(sent.fields[1], "action"), "<nil>");
}

TEST(ClientPower, MessageWithoutItemsDoesNothing) {
  Sent sent;
  // Items that are not an array, or no items at all, produce no sends.
  HandleClientPower(sent.fn(), ObjectOf(R"({"items":{"id":1}})"), nullptr, deps());
  HandleClientPower(sent.fn(), ObjectOf(R"({})"), nullptr, deps());
  EXPECT_TRUE(sent.kinds.empty());
}

TEST(ProcQuery, AcceptedQuerySendsNothingNow) {
  auto gw = std::make_shared<FakeGateway>();
  const clientgw::GatewayGetter getter = [gw] { return gw; };
  Sent sent;
  // The MAC is trimmed before the push; an accepted query sends no receipt at this point.
  HandleProcQuery(sent.fn(), ObjectOf(R"({"mac":" m2 ","id":11})"), getter, deps());
  EXPECT_TRUE(sent.kinds.empty());
  ASSERT_EQ(gw->pushed.size(), 1u);
  EXPECT_EQ(gw->pushed[0][0], "m2");
  EXPECT_EQ(gw->pushed[0][2], "proc_list");

  // The same MAC while the first query is still queued is refused, and the failure receipt puts id
  // first.
  HandleProcQuery(sent.fn(), ObjectOf(R"({"mac":"m2","id":12})"), getter, deps());
  ASSERT_EQ(sent.fields.size(), 1u);
  EXPECT_EQ(json::Write(sent.fields[0]), R"({"id":12,"mac":"m2","action":"proc_list","state":"failed",)"
                                         R"("reason":"上一条查询还没被客户机取走，稍候重试","ts":)" +
                                             kTs + "}");
}

TEST(ProcQuery, WithoutGatewayOrKeys) {
  Sent sent;
  // An empty MAC, a missing MAC or a string id is dropped silently, even without a gateway.
  HandleProcQuery(sent.fn(), ObjectOf(R"({"mac":"","id":1})"), nullptr, deps());
  HandleProcQuery(sent.fn(), ObjectOf(R"({"id":1})"), nullptr, deps());
  HandleProcQuery(sent.fn(), ObjectOf(R"({"mac":"m","id":"1"})"), nullptr, deps());
  EXPECT_TRUE(sent.kinds.empty());
  // With valid keys but no gateway, a failure receipt is sent.
  HandleProcQuery(sent.fn(), ObjectOf(R"({"mac":"m","id":1})"), nullptr, deps());
  ASSERT_EQ(sent.fields.size(), 1u);
  EXPECT_EQ(json::loose::Str(sent.fields[0], "reason"), "本店客户机网关还没就绪（策略未下发或本机不是主服务器）");
}

}  // namespace
}  // namespace ov::clientcmd
