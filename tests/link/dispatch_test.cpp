// The downlink dispatch: the center's tasks and their results, policy updates and the other types.
#include <map>

#include "link/fixture.h"

namespace ov::link::testing {
namespace {

std::string TaskNew(const std::string& taskNo, const std::string& kind, std::int64_t exp,
                    const std::string& payload = "{}") {
  return R"({"type":"task.new","task_no":")" + taskNo + R"(","kind":")" + kind + R"(","payload":)" + payload +
         R"(,"nonce":"n1","exp":)" + std::to_string(exp) + "}";
}

// The task.result frames by task number.
std::map<std::string, json::Object> ResultsByTask(const std::shared_ptr<FakeConn>& conn) {
  std::map<std::string, json::Object> out;
  // When two task.result frames share a task number, the later one replaces the earlier in the
  // map.
  for (json::Object& f : conn->Of("task.result")) out[json::loose::Str(f, "task_no")] = f;
  return out;
}

// Fixture for tests that send task.new frames to a client that already has a live session.
class LinkTask : public LinkFixture {
 protected:
  // Starts a session with the handler in place.
  std::shared_ptr<FakeConn> Session(std::function<TaskOutcome(const Task&)> handler) {
    MakeClient();
    // A null handler leaves the client's own OnTask in place. DefaultHandlerRefusesEveryKind
    // relies on this.
    if (handler) client_->OnTask = std::move(handler);
    // The conn already holds a hello.ack. Adding it to the dialer before StartRun means the first
    // dial picks it up.
    std::shared_ptr<FakeConn> conn = AcceptingConn();
    dialer_->Add(conn);
    StartRun();
    // Returns after the first report.server is written and three threads sleep on the clock, so
    // the session is idle before any task is pushed.
    WaitSession(conn);
    return conn;
  }
};

TEST_F(LinkTask, ExpiryIsCheckedAgainstTheClock) {
  Counter ran;
  std::shared_ptr<FakeConn> conn = Session([&ran](const Task& t) {
    ran.Inc();
    return TaskOutcome::Ok(json::Object{{"ran", t.taskNo}});
  });
  // Moves the wall clock 1000 s forward in 10 s steps. The three session threads park again after
  // each step, so the session stays up.
  clock_.Walk(1000s, 3);
  const std::int64_t now = kClockStart + 1000;
  // Each exp shows how a case is chosen. 0 and -5 pass, so they are treated as having no expiry.
  // An exp equal to now passes, but now-1 has expired. A window of now+93600 (26 × 3600 s) is
  // still accepted, and now+93601 is one second too far.
  const std::pair<std::string, std::int64_t> tasks[] = {
      {"zero", 0}, {"now", now}, {"past", now - 1}, {"window", now + 93600}, {"beyond", now + 93601}, {"neg", -5}};
  for (const auto& [no, exp] : tasks) conn->PushText(TaskNew(no, "sys.info", exp));
  // One result per task, six in all, including the two rejected ones.
  conn->WaitFor("task.result", 6);
  std::map<std::string, json::Object> results = ResultsByTask(conn);
  for (const std::string no : {"zero", "now", "window", "neg"}) {
    EXPECT_EQ(json::loose::Str(results[no], "status"), "success") << no;
    EXPECT_EQ(json::Write(results[no]["output"]), R"({"ran":")" + no + R"("})");
  }
  // A rejected task still gets a result. Its exit_code is 0, its output is null, and its ts is the
  // wall clock in seconds. Keys come out in sorted order.
  EXPECT_EQ(json::Write(results["past"]), R"({"exit_code":0,"message":"任务已过期（本机时间偏差？）","output":null,)"
                                          R"("status":"failed","task_no":"past","ts":)" +
                                              std::to_string(now) + R"(,"type":"task.result"})");
  EXPECT_EQ(json::loose::Str(results["beyond"], "message"), "任务时间窗异常（超过 26 小时）");
  EXPECT_EQ(results["beyond"]["exit_code"], 0);
  EXPECT_TRUE(results["beyond"]["output"].is_null());
  // The handler ran, and "received" was logged, only for the four accepted tasks. Rejected tasks
  // never reach either.
  EXPECT_EQ(ran.Get(), 4);
  EXPECT_EQ(Count("[INFO] 收到任务 task_no="), 4);
  EXPECT_TRUE(Logged("[INFO] 收到任务 task_no=window kind=sys.info"));
}

TEST_F(LinkTask, HandlerReceivesTheTaskDecoded) {
  // The handler runs on a client thread, so the copy of the task is guarded.
  std::mutex mu;
  std::optional<Task> got;
  std::shared_ptr<FakeConn> conn = Session([&](const Task& t) {
    std::lock_guard lock(mu);
    got = t;
    return TaskOutcome::Ok();
  });
  conn->PushText(TaskNew("T9", "file.push", 0, R"({"n":5,"urls":["a"]})"));
  std::vector<json::Object> results = conn->WaitFor("task.result");
  std::lock_guard lock(mu);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->taskNo, "T9");
  EXPECT_EQ(got->kind, "file.push");
  EXPECT_EQ(got->nonce, "n1");
  EXPECT_EQ(json::Write(got->payload), R"({"n":5,"urls":["a"]})");
  // TaskOutcome::Ok() with no output gives a null output, an empty message and exit code 0.
  EXPECT_TRUE(results[0]["output"].is_null());
  EXPECT_EQ(json::loose::Str(results[0], "message"), "");
  EXPECT_EQ(results[0]["exit_code"], 0);
}

// With no handler set, every kind is refused. The message names the kind and the exit code is -1.
TEST_F(LinkTask, DefaultHandlerRefusesEveryKind) {
  std::shared_ptr<FakeConn> conn = Session(nullptr);
  conn->PushText(TaskNew("T1", "foo.bar", 0));
  std::vector<json::Object> results = conn->WaitFor("task.result");
  EXPECT_EQ(json::loose::Str(results[0], "status"), "failed");
  EXPECT_EQ(json::loose::Str(results[0], "message"), "不支持的任务类型：foo.bar");
  EXPECT_EQ(results[0]["exit_code"], -1);
  EXPECT_TRUE(results[0]["output"].is_null());
}

TEST_F(LinkTask, HandlerErrorKeepsItsOutputAndGivesExitCodeMinusOne) {
  std::shared_ptr<FakeConn> conn = Session([](const Task&) {
    // A failed outcome carries its output. The error text becomes the message.
    return TaskOutcome::Failed(Error("磁盘已满"), json::Object{{"written", 3}});
  });
  conn->PushText(TaskNew("T2", "file.push", 0));
  std::vector<json::Object> results = conn->WaitFor("task.result");
  EXPECT_EQ(json::loose::Str(results[0], "status"), "failed");
  EXPECT_EQ(json::loose::Str(results[0], "message"), "磁盘已满");
  EXPECT_EQ(json::Write(results[0]["output"]), R"({"written":3})");
  EXPECT_EQ(results[0]["exit_code"], -1);
}

TEST_F(LinkTask, ThrowingHandlerBecomesExecutionFailure) {
  std::shared_ptr<FakeConn> conn = Session([](const Task&) -> TaskOutcome { throw std::runtime_error("nil map"); });
  conn->PushText(TaskNew("T3", "x", 0));
  std::vector<json::Object> results = conn->WaitFor("task.result");
  // The result only says the run failed. The exception text appears only in the ERROR log line.
  EXPECT_EQ(json::loose::Str(results[0], "message"), "执行异常");
  EXPECT_EQ(results[0]["exit_code"], -1);
  EXPECT_TRUE(results[0]["output"].is_null());
  EXPECT_TRUE(Logged("[ERROR] 任务执行 panic task_no=T3 panic=nil map"));
  // A single dial shows the exception did not end the session.
  EXPECT_EQ(dialer_->Calls(), 1u);
}

TEST_F(LinkTask, OutputGoesOutSortedAndIsNeverLogged) {
  std::shared_ptr<FakeConn> conn = Session([](const Task&) {
    // zeta is inserted before alpha, but the written frame lists alpha first.
    return TaskOutcome::Ok(json::Object{{"zeta", 1}, {"alpha", "RESULT-SECRET"}});
  });
  conn->PushText(TaskNew("T4", "x", 0));
  conn->WaitFor("task.result");
  const std::string raw = conn->RawFrames().back();
  EXPECT_NE(raw.find(R"("output":{"alpha":"RESULT-SECRET","zeta":1})"), std::string::npos) << raw;
  // The output's value reaches the wire but never the log.
  EXPECT_FALSE(Logged("RESULT-SECRET"));
}

TEST_F(LinkTask, ReconnectOutputClosesTheConnectionRightAfterTheResult) {
  std::shared_ptr<FakeConn> conn = Session([](const Task&) {
    return TaskOutcome::Ok(json::Object{{"ok", true},
                                        {"reconnect", true},
                                        {"endpoint", "https://moved.test"},
                                        {"old_endpoint", "https://center.test:8443"}});
  });
  conn->PushText(TaskNew("R1", "agent.renew", 0));
  conn->WaitClosed();
  std::vector<json::Object> frames = conn->Frames();
  // No frame was written after Close, so task.result is the last frame the connection carried.
  ASSERT_EQ(conn->FramesAtClose(), frames.size());
  EXPECT_EQ(json::loose::Str(frames.back(), "type"), "task.result");
  // The connection is dropped without a WebSocket close frame.
  EXPECT_TRUE(conn->Closes().empty());  // no close frame
  // The client sleeps 800 ms before redialing. Advancing past that sleep triggers the second dial.
  clock_.WaitSleep(800ms);
  EXPECT_TRUE(Logged("[INFO] 续期回执已发出，断开重连到新地址"));
  clock_.Advance(800ms);
  dialer_->WaitCalls(2);
}

TEST_F(LinkTask, ReconnectMustBeTheBooleanTrue) {
  std::shared_ptr<FakeConn> conn = Session([](const Task&) {
    // The string "true" is not the boolean true, so the session must stay open.
    return TaskOutcome::Ok(json::Object{{"reconnect", "true"}});
  });
  conn->PushText(TaskNew("R2", "agent.renew", 0));
  conn->WaitFor("task.result");
  // Three parked threads mean the session has gone idle again rather than tearing down.
  clock_.WaitParked(3);
  EXPECT_FALSE(conn->Closed());
}

TEST_F(LinkTask, UndecodableTaskIsDroppedSilently) {
  std::shared_ptr<FakeConn> conn = Session(nullptr);
  // A string exp and an array payload both fail to decode. Neither gets a result.
  conn->PushText(R"({"type":"task.new","task_no":"B1","exp":"soon"})");
  conn->PushText(R"({"type":"task.new","task_no":"B2","payload":[1]})");
  // The valid task after them is still answered, so the read loop keeps going after a bad frame.
  conn->PushText(TaskNew("OK", "k", 0));
  std::vector<json::Object> results = conn->WaitFor("task.result");
  // Waiting until the threads park again ensures every pushed frame was handled before results are
  // counted.
  clock_.WaitParked(3);
  ASSERT_EQ(conn->Of("task.result").size(), 1u);
  EXPECT_EQ(json::loose::Str(results[0], "task_no"), "OK");
}

TEST_F(LinkTask, ATaskOutlivesItsSessionAndAnswersOnTheConnectionUpThen) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  Counter started;
  std::shared_ptr<FakeConn> conn = Session([&](const Task&) {
    started.Inc();
    std::unique_lock lock(mu);
    // Blocks the handler so the task is still running when its session ends.
    cv.wait(lock, [&] { return release; });
    return TaskOutcome::Ok();
  });
  conn->PushText(TaskNew("L1", "slow", 0));
  started.WaitAtLeast(1);
  // Closes the first session while L1 is still inside the handler.
  conn->PushClose(4000, "x");
  clock_.WaitSleep(800ms);
  std::shared_ptr<FakeConn> next = AcceptingConn();
  // Added before the clock passes the 800 ms redial sleep, so the redial picks up this conn.
  dialer_->Add(next);
  clock_.Advance(800ms);
  WaitSession(next);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The late result goes out on the connection that is up when the task finishes, not the one the
  // task came in on.
  std::vector<json::Object> results = next->WaitFor("task.result");
  EXPECT_EQ(json::loose::Str(results[0], "task_no"), "L1");
  EXPECT_TRUE(conn->Of("task.result").empty());
}

// ---- Policy updates and other types -------------------------------------------------------------------

using LinkDownlink = LinkFixture;

TEST_F(LinkDownlink, PolicyUpdateReplacesThePolicyWholeAndCallsTheHooks) {
  std::mutex mu;
  std::vector<Policy> seen;
  Counter calls;
  MakeClient();
  client_->OnPolicy = [&](const Policy& p) {
    {
      std::lock_guard lock(mu);
      seen.push_back(p);
    }
    calls.Inc();
  };
  // Starts with a policy that sets remote, so a later update can show that remote is dropped.
  std::shared_ptr<FakeConn> conn = AcceptingConn(R"({"report_interval":60,"remote":{"v":"1"}})");
  dialer_->Add(conn);
  StartRun();
  WaitSession(conn);
  // Drops the upkeep calls made while the session started, so only calls caused by the updates
  // remain.
  upkeep_->ClearCalls();

  const std::string sha(64, 'A');
  conn->PushText(R"({"type":"policy.update","policy":"not a policy"})");
  conn->PushText(R"({"type":"policy.update","policy":{"report_interval":2,"client":{"token":"T",)"
                 R"("tasks":[{"kind":"exe","sha":")" +
                 sha + R"("}]},"client_pkg":{"token":"old"}}})");
  // Waits until the hook has run twice. seen[1] is the second policy it received.
  calls.WaitAtLeast(2);
  clock_.WaitParked(3);
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 2u);
    const Policy& p = seen[1];
    // A requested interval of 2 comes out as 30.
    EXPECT_EQ(p.reportInterval, 30);
    EXPECT_FALSE(p.remote);
    // clientPkg is built from "client" without its tasks list. The separate client_pkg key has no
    // effect.
    EXPECT_EQ(json::Write(*p.clientPkg), R"({"token":"T"})");
  }
  Policy current = client_->CurrentPolicy();
  EXPECT_EQ(json::Write(current.ToJSON()), json::Write(seen[1].ToJSON()));
  // SyncTaskLand gets the client package. EnsureFiles gets the tasks' files, whose sha is recorded
  // in lowercase ("aaaa" from all 'A').
  EXPECT_EQ(upkeep_->Calls(), (std::vector<std::string>{R"(SyncTaskLand {"token":"T"})", "EnsureFiles aaaa"}));
  EXPECT_TRUE(Logged("[INFO] 策略已更新 report_interval=30"));

  upkeep_->ClearCalls();
  conn->PushText(R"({"type":"policy.update","policy":{}})");
  calls.WaitAtLeast(3);
  clock_.WaitParked(3);
  // An empty policy still calls both upkeep steps, with no package and no files.
  EXPECT_EQ(upkeep_->Calls(), (std::vector<std::string>{"SyncTaskLand none", "EnsureFiles []"}));
}

TEST_F(LinkDownlink, OtherTypesGoToOnRawWholeAndKeepAlivesProduceNothing) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> raw;
  Counter calls;
  MakeClient();
  client_->OnRaw = [&](std::string_view kind, const json::Object& msg) {
    {
      std::lock_guard lock(mu);
      raw.emplace_back(std::string(kind), json::Write(msg));
    }
    calls.Inc();
  };
  std::shared_ptr<FakeConn> conn = AcceptingConn();
  dialer_->Add(conn);
  StartRun();
  WaitSession(conn);
  // Every frame type below must leave the written frame count unchanged, so a ping gets no reply.
  const std::size_t before = conn->Frames().size();

  conn->PushText(R"({"type":"ping"})");
  conn->PushText(R"({"type":"pong"})");
  // A binary frame is neither passed to OnRaw nor counted as unparseable.
  conn->Push({.kind = netx::WsKind::Binary, .data = "\x01\x02"});
  conn->PushText(R"({"type":"error","message":"quota"})");
  // An error frame with a non-string message is still logged as a warning.
  conn->PushText(R"({"type":"error","message":5})");
  conn->PushText("{nope");
  // Both "{nope" and "[1,2]" are 5 bytes and count as unparseable.
  conn->PushText(R"([1,2])");
  conn->PushText(R"({"type":"client.power","mac":"AA-BB","op":"wake"})");
  conn->PushText(R"({"type":"hello.ack","nonce":"x"})");
  // Type matching is case-sensitive, so "Ping" goes to OnRaw.
  conn->PushText(R"({"type":"Ping"})");
  conn->PushText(R"({"type":"sync"})");
  calls.WaitAtLeast(4);
  clock_.WaitParked(3);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(raw, (std::vector<std::pair<std::string, std::string>>{
                       {"client.power", R"({"type":"client.power","mac":"AA-BB","op":"wake"})"},
                       {"hello.ack", R"({"type":"hello.ack","nonce":"x"})"},
                       {"Ping", R"({"type":"Ping"})"},
                       {"sync", R"({"type":"sync"})"}}));
  }
  EXPECT_EQ(conn->Frames().size(), before);
  EXPECT_TRUE(Logged("[WARN] 中心返回错误 message=quota"));
  EXPECT_EQ(Count("[WARN] 中心返回错误 message="), 2);
  EXPECT_TRUE(Logged("[WARN] 收到无法解析的下行消息 bytes=5"));
  EXPECT_EQ(Count("收到无法解析的下行消息"), 2);
  // None of these frames ended the session.
  EXPECT_EQ(dialer_->Calls(), 1u);
}

TEST_F(LinkDownlink, WithoutOnRawUnknownTypesAreWarned) {
  // StartRun creates the client, so OnRaw is never set.
  std::shared_ptr<FakeConn> conn = AcceptingConn();
  dialer_->Add(conn);
  StartRun();
  WaitSession(conn);
  conn->PushText(R"({"type":"client.proc_query","mac":"x"})");
  clock_.WaitParked(3);
  EXPECT_TRUE(Logged("[WARN] 未知的下行消息类型 type=client.proc_query"));
}

}  // namespace
}  // namespace ov::link::testing
