#include "clientgw/gateway.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "base/files.h"
#include "clcrypt/clcrypt.h"
#include "clientgw/cllog.h"
#include "clientgw/packfolder.h"
#include "clientgw/pyzip.h"
#include "httpd/client.h"
#include "testutil/gate.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::clientgw {
namespace {

using httpdtest::Answer;
using httpdtest::RawClient;
using testutil::Gate;
using testutil::ScopedEnv;
using testutil::TempDir;
using namespace std::chrono_literals;

const std::string kSha(64, 'a');

std::string request(std::string_view method, std::string_view target, std::string_view headers = {},
                    std::string_view body = {}) {
  return httpdtest::Request(method, target, headers, body);
}

int threadCount() { return static_cast<int>(testutil::Names("/proc/self/task").size()); }

// Opens the gate when the test ends, however it ends, so that no sink holds the gateway's Close.
struct OpenAtEnd {
  Gate& gate;
  ~OpenAtEnd() { gate.Open(); }
};

class Gw : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::detail::ResetForTests();
    ASSERT_FALSE(logx::Init(false).has_value());
    ASSERT_TRUE(files::MkdirAll(fileDir_, 0755));
  }
  void TearDown() override {
    if (gw_) gw_->Close();
    gw_.reset();
    logx::detail::ResetForTests();
  }

  Options options(std::string token = {}) {
    Options o;
    o.CafeID = 42;
    o.Listen = "127.0.0.1:0";
    o.Token = std::move(token);
    o.DataDir = data_.Path();
    o.FileDir = fileDir_;
    o.clock = &clock_;
    o.threads = 2;
    o.OnSnap = [this](const Snap& s) { record("snap " + s.mac + " " + s.hostname); };
    o.OnEvt = [this](const EvtBatch& b) { record("evt " + b.mac + " " + std::to_string(b.events.size())); };
    o.OnRslt = [this](const Rslt& r) { record("rslt " + r.mac + " " + std::to_string(r.out.size())); };
    o.OnCmdRslt = [this](const CmdRslt& r) {
      record("cmd " + r.mac + " " + std::to_string(r.id) + " " + (r.data ? json::Write(*r.data) : "-"));
    };
    o.OnWallpaperRslt = [this](const WallpaperRslt& r) { record("wallpaper " + r.mac + " " + r.sha); };
    return o;
  }
  void start(Options o) {
    Result<std::shared_ptr<Running>> gw = Start(std::move(o));
    ASSERT_TRUE(gw) << gw.error().Message();
    gw_ = *gw;
  }
  std::optional<Answer> ask(const std::string& raw) {
    RawClient c(gw_->Port());
    if (!c.Send(raw)) return std::nullopt;
    return c.Read();
  }
  void record(std::string what) {
    const std::lock_guard lock(mu_);
    sunk_.push_back(std::move(what));
  }
  std::vector<std::string> sunk() {
    const std::lock_guard lock(mu_);
    return sunk_;
  }
  // The client log's lines as far as they are whole, decrypted as its own reader does: "task <mac>",
  // "cmd <mac>" or "wallpaper <mac>".
  std::vector<std::string> journal() {
    const clcrypt::Sealer sealer(clientLogPassphrase("", "127.0.0.1:0"));
    const std::string text = testutil::ReadAll(data_.Join("cllog.enc"));
    std::vector<std::string> lines;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      const Result<json::Value> v = sealer.DecryptJSON(text.substr(start, end - start));
      if (!v || !v->is_object()) {
        lines.push_back("unreadable");
        continue;
      }
      const json::Object& o = v->as_object();
      const std::string kind = o.contains("task")  ? "task"
                               : o.contains("cmd") ? "cmd"
                                                   : std::string(o.at("kind").as_string());
      lines.push_back(kind + " " + std::string(o.at("mac").as_string()));
    }
    return lines;
  }
  // The gateway with its pack builds held after their first piece until the gate opens.
  void startHeldAtBuild(Gate& gate) {
    Options o = options();
    o.packBuildStepForTesting = [&gate](std::uint64_t) { gate.Wait(); };
    start(o);
  }
  // PCs that ask for the pack at once, one per request text (HTTP/1.1 when none is given), while its
  // build is held at the gate: each has the answer's head and the archive's first bytes, and waits for
  // more.
  std::vector<std::unique_ptr<RawClient>> followingPcs(std::size_t n, const std::string& sha, Gate& gate,
                                                       std::vector<std::string> requests = {}) {
    requests.resize(n, request("GET", "/api/file/" + sha));
    std::vector<std::unique_ptr<RawClient>> pcs;
    for (const std::string& r : requests) {
      pcs.push_back(std::make_unique<RawClient>(gw_->Port()));
      EXPECT_TRUE(pcs.back()->Send(r));
    }
    for (auto& pc : pcs) {
      // The head, and the first entry's local header ("PK\x03\x04") in the first bytes.
      EXPECT_TRUE(pc->ReadUntil([](std::string_view got) {
        const std::size_t head = got.find("\r\n\r\n");
        return head != std::string_view::npos && got.find("PK\x03\x04", head) != std::string_view::npos;
      }));
    }
    EXPECT_TRUE(testutil::WaitUntil([&] { return gw_->ParkedPacks() == n && gate.Waiting() == 1; }));
    return pcs;
  }

  TempDir data_;
  ScopedEnv dataEnv_{"OV_AGENT_DATA_DIR", data_.Path()};
  ScopedEnv platformEnv_{"OV_PLATFORM_DIR", data_.Join("platform")};
  std::string fileDir_ = data_.Join("files");
  FakeClock clock_;
  std::shared_ptr<Running> gw_;
  std::mutex mu_;
  std::vector<std::string> sunk_;
};

TEST_F(Gw, GuardTable) {
  start(options("secret"));
  const std::string ok = "X-LY-Token: secret\r\n";
  struct Case {
    std::string raw;
    int status;
    std::string body;
  } cases[] = {
      {request("GET", "/api/cfg?mac=aa"), 403, "forbidden\n"},
      {request("GET", "/api/cfg?mac=aa", "X-LY-Token: secreT\r\n"), 403, "forbidden\n"},
      {request("GET", "/api/cfg?mac=aa", "X-LY-Token: secret2\r\n"), 403, "forbidden\n"},
      {request("GET", "/api/cfg?mac=%20%20", "X-LY-Token: wrong\r\n"), 403, "forbidden\n"},
      {request("GET", "/api/cfg?mac=%20%20", ok), 400, "mac required\n"},
      {request("GET", "/api/superrules", "X-LY-Token: \r\n"), 403, "forbidden\n"},
      {request("GET", "/api/superrules", ok), 200, "{\"rules\":[]}\n"},
      {request("GET", "/api/snap", "X-LY-Token: wrong\r\n"), 405, "method\n"},
      {request("PUT", "/api/evt"), 405, "method\n"},
      {request("POST", "/api/snap", "X-LY-Token: wrong\r\n", "{}"), 403, "forbidden\n"},
      {request("POST", "/api/rslt", ok, "{\"code\":1.5}"), 400, "bad json\n"},
      {request("POST", "/api/cmd/rslt", ok, "{"), 400, "bad json\n"},
      {request("POST", "/api/wallpaper/rslt", ok, ""), 400, "bad json\n"},
      {request("POST", "/api/evt", ok, std::string(3000, '[')), 400, "bad json\n"},
      {request("GET", "/api/cmd/wait?mac=aa"), 403, "forbidden\n"},
      {request("GET", "/api/cmd/wait?mac=+", ok), 400, "mac required\n"},
      {request("GET", "/api/file/" + kSha), 403, "forbidden\n"},
      {request("GET", "/api/file/" + kSha, ok), 404, "not cached\n"},
      {request("GET", "/api/file/" + kSha.substr(1), ok), 400, "bad sha\n"},
      {request("GET", "/api/file/" + kSha.substr(1) + "g", ok), 400, "bad sha\n"},
      {request("GET", "/api/file/" + kSha + "/x", ok), 400, "bad sha\n"},
      {request("GET", "/api/zovurer"), 404, "not available\n"},
      {request("GET", "/api/viruri"), 404, "not available\n"},
      {request("GET", "/api/other", ok), 404, "404 page not found\n"},
      {request("GET", "/seatmap/x", ok), 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    const std::optional<Answer> a = ask(c.raw);
    ASSERT_TRUE(a) << c.raw;
    EXPECT_EQ(a->status, c.status) << c.raw;
    EXPECT_EQ(a->body, c.body) << c.raw;
    const auto type = a->headers.find("content-type");
    ASSERT_NE(type, a->headers.end()) << c.raw;
    if (c.status == 200) {
      EXPECT_EQ(type->second, "application/json");
    } else {
      EXPECT_EQ(type->second, "text/plain; charset=utf-8") << c.raw;
      EXPECT_EQ(a->headers.at("x-content-type-options"), "nosniff") << c.raw;
    }
  }
  EXPECT_TRUE(sunk().empty());
}

TEST_F(Gw, EmptyTokenChecksNothingAndConfigIsExact) {
  Options o = options();
  o.Tasks = [] {
    return json::Parse(R"([{"id":1,"rev":1,"name":"t","kind":"cmd","enabled":true,"ip_ranges":["10.0.0.0/8"]},
                           {"id":2,"rev":1,"name":"u","kind":"cmd","enabled":true}])")
        .value();
  };
  o.Metrics = [] { return json::Value(); };
  o.FileDirFn = [] { return std::string("D:\\zovurer\\tasks"); };
  // D: is a folder of the test, where the gateway makes its file folder.
  ASSERT_TRUE(files::MkdirAll(data_.Join("platform"), 0755));
  testutil::WriteAll(data_.Join("platform/drives.json"), R"({"D": ")" + data_.Join("d") + R"("})");
  start(o);
  EXPECT_TRUE(files::IsDir(data_.Join("d/zovurer/tasks")));
  std::optional<Answer> a = ask(request("GET", "/api/cfg?mac=aa-bb&ip=10.1.2.3&hn=pc&ver=1"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->headers["content-type"], "application/json");
  EXPECT_EQ(
      a->body,
      R"({"cafe_id":42,"temp_max":80,"rules":null,"tasks":[{"id":1,"rev":1,"name":"t","kind":"cmd","ip_ranges":["10.0.0.0/8"],"enabled":true},)"
      R"({"id":2,"rev":1,"name":"u","kind":"cmd","enabled":true}],"metrics":{},"task_dir":"zovurer\\tasks","cmd_wait":true})"
      "\n");
  a = ask(request("GET", "/api/cfg?mac=aa-bb&ip=%20192.168.1.2%20"));
  ASSERT_TRUE(a);
  EXPECT_NE(a->body.find(R"("tasks":[{"id":2,)"), std::string::npos) << a->body;
  a = ask(request("POST", "/api/snap", {}, "{}"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 204);
}

TEST_F(Gw, PostsReachTheirSinksAndTheClientLog) {
  start(options());
  const std::string out3000(3000, 'o');
  const std::pair<std::string, std::string> posts[] = {
      {"/api/snap", R"({"mac":"aa","hostname":"pc1"})"},
      {"/api/evt", R"({"mac":"aa","events":[]})"},
      {"/api/rslt", R"({"mac":"aa","task_id":3,"out":")" + out3000 + R"("})"},
      {"/api/cmd/rslt", R"({"mac":"aa","id":5,"action":"reboot","data":{"x":[1]}} ignored)"},
      {"/api/wallpaper/rslt", R"({"mac":"aa","sha":"ab"})"},
  };
  for (const auto& [path, body] : posts) {
    const std::optional<Answer> a = ask(request("POST", path, {}, body));
    ASSERT_TRUE(a) << path;
    EXPECT_EQ(a->status, 204) << path;
    EXPECT_EQ(a->body, "") << path;
  }
  EXPECT_EQ(sunk(), (std::vector<std::string>{"snap aa pc1", "evt aa 0", "rslt aa 3000", "cmd aa 5 {\"x\":[1]}",
                                              "wallpaper aa ab"}));
  const clcrypt::Sealer sealer(clientLogPassphrase("", "127.0.0.1:0"));
  const std::string text = testutil::ReadAll(data_.Join("cllog.enc"));
  std::vector<std::string> kinds;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    const json::Object o = sealer.DecryptJSON(text.substr(start, end - start)).value().as_object();
    kinds.push_back(o.contains("task")  ? "task " + std::to_string(o.at("out").as_string().size())
                    : o.contains("cmd") ? "cmd"
                                        : std::string(o.at("kind").as_string()));
    start = end + 1;
  }
  EXPECT_EQ(kinds, (std::vector<std::string>{"task 2000", "cmd", "wallpaper"}));
}

TEST_F(Gw, ThrottledWarningsAndArrivals) {
  start(options("t"));
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ask(request("GET", "/api/cfg?mac=aa")));
  ASSERT_TRUE(ask(request("GET", "/api/superrules?mac=aa")));
  EXPECT_EQ(testutil::LogEntries("客户机拉配置被拒").size(), 1u);
  EXPECT_EQ(testutil::LogEntries("客户机拉超管规则被拒").size(), 0u);
  clock_.Advance(1s);  // past the cap of one rejection line a second
  ASSERT_TRUE(ask(request("GET", "/api/superrules?mac=bb")));
  EXPECT_EQ(testutil::LogEntries("客户机拉超管规则被拒").size(), 1u);

  const std::string ok = "X-LY-Token: t\r\n";
  ASSERT_TRUE(ask(request("GET", "/api/cfg?mac=aa-bb-cc-dd-ee-ff&hn=pc&ip=1.2.3.4&ver=9", ok)));
  ASSERT_TRUE(ask(request("GET", "/api/cfg?mac=AA:BB:CC:DD:EE:FF", ok)));
  clock_.Advance(1s);  // past the cap of one arrival line a second
  ASSERT_TRUE(ask(request("GET", "/api/superrules?mac=AA:BB:CC:DD:EE:FF", ok)));
  const std::vector<std::string> arrivals = testutil::LogEntries("客户机到达");
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_NE(arrivals[0].find("stage=cfg"), std::string::npos) << arrivals[0];
  EXPECT_NE(arrivals[0].find("hn=pc ip=1.2.3.4 ver=9"), std::string::npos) << arrivals[0];
  EXPECT_NE(arrivals[1].find("stage=superrules"), std::string::npos) << arrivals[1];
  clock_.Advance(301s);
  ASSERT_TRUE(ask(request("GET", "/api/cfg?mac=AA:BB:CC:DD:EE:FF", ok)));
  EXPECT_EQ(testutil::LogEntries("客户机到达").size(), 3u);

  // A snapshot without a MAC still reaches its sink; its warning is throttled per host name.
  for (int i = 0; i < 2; ++i) {
    const std::optional<Answer> a = ask(request("POST", "/api/snap", ok, R"({"hostname":"pc9\n","ip":"x"})"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 204);
  }
  EXPECT_EQ(testutil::LogEntries("客户机快照没有 MAC").size(), 1u);
  EXPECT_EQ(sunk().size(), 2u);
}

TEST_F(Gw, QueueTakenOnceBySnapshotOrPoll) {
  start(options());
  EXPECT_FALSE(gw_->PushCmd(" ", 1, "reboot", "", "", "", {}));
  EXPECT_FALSE(gw_->PushCmd("aa-bb", 0, "reboot", "", "", "", {}));
  EXPECT_TRUE(gw_->PushCmd("aa-bb", 1, "reboot", "", "", "", {}));
  EXPECT_FALSE(gw_->PushCmd("AA:BB", 2, "reboot", "", "", "", {}));
  EXPECT_TRUE(gw_->PushCmd("AA:BB", 3, "remote_start", "peer", "1.2", "ab", {"u"}));
  std::optional<Answer> a = ask(request("POST", "/api/snap", {}, R"({"mac":" aa:bb "})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->headers["content-type"], "application/json");
  EXPECT_EQ(a->body, "{\"cmd\":{\"id\":1,\"action\":\"reboot\"}}\n");
  a = ask(request("GET", "/api/cmd/wait?mac=aa-bb&wait=1"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body,
            "{\"cmd\":{\"id\":3,\"action\":\"remote_start\",\"peer_id\":\"peer\",\"ver\":\"1.2\",\"sha\":\"ab\","
            "\"pkg_urls\":[\"u\"]}}\n");
  a = ask(request("POST", "/api/snap", {}, R"({"mac":"aa:bb"})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 204);
  EXPECT_EQ(testutil::LogEntries("客户机指令入队").size(), 2u);
}

TEST_F(Gw, LongPollWakesAtOnceAndOnePushAnswersOnePoll) {
  start(options());
  // Two polls of one PC, one push: one 200, and the other ends at its deadline with 204.
  RawClient first(gw_->Port()), second(gw_->Port());
  ASSERT_TRUE(first.Send(request("GET", "/api/cmd/wait?mac=AA&wait=2")));
  ASSERT_TRUE(second.Send(request("GET", "/api/cmd/wait?mac=aa&wait=2")));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->ParkedPolls() == 2; }));
  ASSERT_TRUE(gw_->PushCmd("aa", 9, "shutdown", "", "", "", {}));
  std::optional<Answer> a = first.Read(), b = second.Read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status + b->status, 200 + 204);
  EXPECT_EQ(a->body + b->body, "{\"cmd\":{\"id\":9,\"action\":\"shutdown\"}}\n");

  // A push while a 30-second poll waits is answered long before the poll's end.
  RawClient poll(gw_->Port());
  ASSERT_TRUE(poll.Send(request("GET", "/api/cmd/wait?mac=bb&wait=30")));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->ParkedPolls() == 1; }));
  ASSERT_TRUE(gw_->PushCmd("BB", 10, "reboot", "", "", "", {}));
  a = poll.Read(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);

  // A push with no poll waiting: the next poll answers at once (a 30-second wait would outlast the limit).
  ASSERT_TRUE(gw_->PushCmd("cc", 11, "reboot", "", "", "", {}));
  RawClient later(gw_->Port());
  ASSERT_TRUE(later.Send(request("GET", "/api/cmd/wait?mac=cc&wait=30")));
  a = later.Read(10s);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "{\"cmd\":{\"id\":11,\"action\":\"reboot\"}}\n");
  // Its pending signal was consumed by that poll's wait, or is consumed by the next; either way a poll
  // with nothing queued waits out its time.
  RawClient empty(gw_->Port());
  ASSERT_TRUE(empty.Send(request("GET", "/api/cmd/wait?mac=cc&wait=1")));
  a = empty.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 204);
}

TEST_F(Gw, ManyPollsSnapshotsAndPushesAtOnceDeliverEachCommandOnce) {
  Options o = options();
  o.OnSnap = nullptr;
  start(o);
  constexpr int kPcs = 150;
  std::vector<std::unique_ptr<RawClient>> polls, snaps;
  for (int i = 0; i < kPcs; ++i) {
    polls.push_back(std::make_unique<RawClient>(gw_->Port()));
    ASSERT_TRUE(polls.back()->Send(request("GET", "/api/cmd/wait?mac=pc-" + std::to_string(i) + "&wait=2")));
    snaps.push_back(std::make_unique<RawClient>(gw_->Port()));
  }
  // Pushes from several threads while every PC's snapshot races its own poll for the command.
  std::vector<std::thread> pushers;
  for (int t = 0; t < 3; ++t) {
    pushers.emplace_back([&, t] {
      for (int i = t; i < kPcs; i += 3)
        EXPECT_TRUE(gw_->PushCmd("PC:" + std::to_string(i), i + 1, "reboot", "", "", "", {}));
    });
  }
  for (int i = 0; i < kPcs; ++i) {
    ASSERT_TRUE(snaps[static_cast<std::size_t>(i)]->Send(
        request("POST", "/api/snap", {}, R"({"mac":"PC-)" + std::to_string(i) + R"("})")));
  }
  for (auto& t : pushers) t.join();
  std::vector<int> delivered;
  const auto collect = [&](RawClient& c) {
    const std::optional<Answer> a = c.Read();
    ASSERT_TRUE(a);
    if (a->status == 204) return;
    ASSERT_EQ(a->status, 200) << a->body;
    delivered.push_back(static_cast<int>(json::Parse(a->body).value().at("cmd").at("id").as_int64()));
  };
  for (auto& c : polls) collect(*c);
  for (auto& c : snaps) collect(*c);
  // A snapshot that came before its push answered 204; that command then went to the poll or waits on.
  for (int i = 0; i < kPcs; ++i) {
    const std::optional<Answer> a =
        ask(request("POST", "/api/snap", {}, R"({"mac":"pc-)" + std::to_string(i) + R"("})"));
    ASSERT_TRUE(a);
    if (a->status == 200)
      delivered.push_back(static_cast<int>(json::Parse(a->body).value().at("cmd").at("id").as_int64()));
  }
  std::sort(delivered.begin(), delivered.end());
  std::vector<int> want(kPcs);
  for (int i = 0; i < kPcs; ++i) want[static_cast<std::size_t>(i)] = i + 1;
  EXPECT_EQ(delivered, want);
}

// A poll whose PC leaves takes nothing: a reset, an orderly close and a half-close each end its wait
// at once, without an answer. An orderly close that comes behind more pipelined bytes than the gateway
// reads while the poll waits leaves the poll waiting, but the command it then takes is not written
// to the closed connection. Either way the PC's next poll gets the command.
TEST_F(Gw, APollWhoseClientLeavesTakesNothing) {
  start(options());
  enum class Leave { kReset, kClose, kHalfClose, kCloseBehindBytes };
  const std::pair<const char*, Leave> cases[] = {{"reset", Leave::kReset},
                                                 {"close", Leave::kClose},
                                                 {"half-close", Leave::kHalfClose},
                                                 {"close behind pipelined bytes", Leave::kCloseBehindBytes}};
  std::int64_t id = 12;
  for (const auto& [name, leave] : cases) {
    const std::string mac = std::string("dd-") + std::to_string(id);
    RawClient client(gw_->Port());
    const int port = client.LocalPort();
    const std::string filler = leave == Leave::kCloseBehindBytes ? std::string(100u << 10, 'p') : "";
    ASSERT_TRUE(client.Send(request("GET", "/api/cmd/wait?mac=" + mac + "&wait=30") + filler)) << name;
    ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->ParkedPolls() == 1; })) << name;
    if (leave == Leave::kReset) client.Reset();
    if (leave == Leave::kClose || leave == Leave::kCloseBehindBytes) client.Close();
    if (leave == Leave::kHalfClose) client.HalfClose();
    if (leave == Leave::kCloseBehindBytes) {
      ASSERT_TRUE(testutil::WaitUntil([&] { return httpdtest::ServerEndState(gw_->Port(), port) == TCP_CLOSE_WAIT; }))
          << name;
      EXPECT_EQ(gw_->ParkedPolls(), 1u) << name;
    } else {
      ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->ParkedPolls() == 0; })) << name;
    }
    if (leave == Leave::kHalfClose) {
      EXPECT_TRUE(client.WaitClosed()) << name;
    }
    ASSERT_TRUE(gw_->PushCmd(mac, id, "proc_list", "", "", "", {})) << name;
    if (leave == Leave::kCloseBehindBytes) {  // the waiting poll took the command, and its connection ended
      ASSERT_TRUE(testutil::WaitUntil([&] { return httpdtest::ServerEndState(gw_->Port(), port) == -1; })) << name;
    }
    const std::optional<Answer> a = ask(request("GET", "/api/cmd/wait?mac=" + mac + "&wait=30"));
    ASSERT_TRUE(a) << name;
    EXPECT_EQ(a->body, "{\"cmd\":{\"id\":" + std::to_string(id) + ",\"action\":\"proc_list\"}}\n") << name;
    ++id;
  }
}

// A PC whose sending side has ended before its answer takes no command. Here each PC ends its
// connection while its snapshot waits on a slow sink: one that half-closed is answered 204, as if no
// command were queued; one that closed in order or reset gets nothing. Either way both commands stay
// queued, and the PC's next polls get them in their order.
TEST_F(Gw, ACommandReachesOnlyAPCStillThereWhateverItsConnectionDidBeforeTheAnswer) {
  std::mutex gateMu;
  std::shared_ptr<Gate> gate;
  const auto currentGate = [&] {
    const std::lock_guard lock(gateMu);
    return gate;
  };
  Options o = options();
  o.OnSnap = [&](const Snap&) { currentGate()->Wait(); };
  start(o);
  const auto idOf = [](const std::optional<Answer>& a) {
    return a && a->status == 200 ? json::Parse(a->body).value().at("cmd").at("id").as_int64() : -1;
  };
  enum class Before { HalfClose, Close, Reset };
  const std::pair<const char*, Before> cases[] = {
      {"half-closed", Before::HalfClose}, {"closed", Before::Close}, {"reset", Before::Reset}};
  std::int64_t id = 0;
  for (const auto& [name, before] : cases) {
    const std::string mac = std::string("pc-") + name;
    const std::vector<std::int64_t> pushed{++id, ++id};
    ASSERT_TRUE(gw_->PushCmd(mac, pushed[0], "reboot", "", "", "", {}));
    ASSERT_TRUE(gw_->PushCmd(mac, pushed[1], "shutdown", "", "", "", {}));
    {
      const std::lock_guard lock(gateMu);
      gate = std::make_shared<Gate>();
    }
    OpenAtEnd opener{*currentGate()};
    RawClient pc(gw_->Port());
    const int port = pc.LocalPort();
    ASSERT_TRUE(pc.Send(request("POST", "/api/snap", {}, R"({"mac":")" + mac + R"("})")));
    ASSERT_TRUE(testutil::WaitUntil([&] { return currentGate()->Waiting() == 1; })) << name;
    if (before == Before::HalfClose) pc.HalfClose();
    if (before == Before::Close) pc.Close();
    if (before == Before::Reset) pc.Reset();
    // The gateway's system has taken the PC's end before the snapshot's answer.
    ASSERT_TRUE(testutil::WaitUntil([&] { return httpdtest::ServerEndState(gw_->Port(), port) != TCP_ESTABLISHED; }))
        << name;
    currentGate()->Open();
    if (before == Before::HalfClose) {
      const std::optional<Answer> a = pc.Read();
      ASSERT_TRUE(a) << name;
      EXPECT_EQ(a->status, 204) << name;
    }
    std::vector<std::int64_t> got;
    while (got.size() < pushed.size()) {
      RawClient poll(gw_->Port());
      ASSERT_TRUE(poll.Send(request("GET", "/api/cmd/wait?mac=" + mac + "&wait=30")));
      got.push_back(idOf(poll.Read(40s)));
    }
    EXPECT_EQ(got, pushed) << name;
    const std::optional<Answer> after = ask(request("POST", "/api/snap", {}, R"({"mac":")" + mac + R"("})"));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->status, 204) << name;
  }
}

// A PC that read its command and is then reset (its program killed, the PC rebooting) never gets it
// again, whether its acknowledgement of the answer came or not: the command was delivered once the
// answer was written. The next command queued is the next one any answer carries.
TEST_F(Gw, ACommandReadAndThenResetIsNotHandedOutAgain) {
  start(options());
  const auto idOf = [](const std::optional<Answer>& a) {
    return a && a->status == 200 ? json::Parse(a->body).value().at("cmd").at("id").as_int64() : -1;
  };
  for (const bool snap : {false, true}) {
    const std::string route = snap ? "snap-" : "poll-";
    for (int i = 0; i < 8; ++i) {
      const std::string mac = route + std::to_string(i);
      ASSERT_TRUE(gw_->PushCmd(mac, 100 + i, "reboot", "", "", "", {}));
      RawClient pc(gw_->Port());
      pc.DelayAcks();
      ASSERT_TRUE(pc.Send(snap ? request("POST", "/api/snap", {}, R"({"mac":")" + mac + R"("})")
                               : request("GET", "/api/cmd/wait?mac=" + mac + "&wait=30")));
      EXPECT_EQ(idOf(pc.Read()), 100 + i) << mac;
      pc.Reset();
    }
    // A poll that comes while the answer's write is still being settled waits for it.
    for (int i = 0; i < 8; ++i) {
      const std::string mac = route + std::to_string(i);
      ASSERT_TRUE(gw_->PushCmd(mac, 200 + i, "proc_list", "", "", "", {}));
      RawClient next(gw_->Port());
      ASSERT_TRUE(next.Send(request("GET", "/api/cmd/wait?mac=" + mac + "&wait=30")));
      EXPECT_EQ(idOf(next.Read()), 200 + i) << mac;
    }
  }
}

// PCs that read the head of a long answer and then nothing more (their program hung with the window
// full; an Ethernet segment size): once a PC has taken nothing for the progress time-out on the
// gateway's clock, its connection ends with a reset. A command that the answer carried goes back to the
// front of its PC's queue, ahead of the one pushed while it was on its way; a file's or a pack's answer
// lets go of its descriptor, so that an archive the cache drops frees its disk.
TEST_F(Gw, AnAnswerItsPCStopsTakingEndsAndGivesBackItsCommandAndItsFile) {
  constexpr auto kTimeout = 40ms;
  Options o = options();
  o.progressTimeout = kTimeout;
  start(o);
  const std::string fileSha(64, 'b'), packSha(64, 'c');
  std::mt19937 random(7);
  std::string noise(8u << 20, '\0');  // more than one connection's system buffers, deflated or not
  for (char& c : noise) c = static_cast<char>(random());
  testutil::WriteAll(fileDir_ + "/" + fileSha, noise);
  makePack(fileDir_ + "/" + packSha, {{"big.bin", noise}});
  std::vector<std::string> urls;  // about 870 KB of download addresses
  for (int i = 0; i < 17000; ++i)
    urls.push_back("http://10.0.0.1:8080/pkg/lydesk-1.2-part" + std::to_string(i) + ".bin");
  const auto idOf = [](const std::optional<Answer>& a) {
    return a && a->status == 200 ? json::Parse(a->body).value().at("cmd").at("id").as_int64() : -1;
  };
  const auto stuckPc = [&](const std::string& target) {
    auto pc = std::make_unique<RawClient>(gw_->Port(), 4096, 1400);
    EXPECT_TRUE(pc->Send(request("GET", target)));
    EXPECT_TRUE(pc->ReadUntil([](std::string_view got) { return got.find("\r\n\r\n") != got.npos; }));
    return pc;
  };
  const auto endsWithAReset = [](RawClient& pc) { return !pc.Read() && pc.WasReset(); };

  ASSERT_TRUE(gw_->PushCmd("pc-stuck", 1, "remote_start", "peer", "1.2", kSha, urls));
  const std::unique_ptr<RawClient> stuck = stuckPc("/api/cmd/wait?mac=pc-stuck&wait=30");
  ASSERT_TRUE(gw_->PushCmd("pc-stuck", 2, "reboot", "", "", "", {}));
  RawClient next(gw_->Port());
  ASSERT_TRUE(next.Send(request("GET", "/api/cmd/wait?mac=pc-stuck&wait=30")));
  ASSERT_TRUE(testutil::WaitUntil([&] {
    clock_.Advance(kTimeout);
    return next.WaitReadable(0ms);
  }));
  EXPECT_EQ(idOf(next.Read()), 1);
  EXPECT_TRUE(endsWithAReset(*stuck));
  EXPECT_EQ(idOf(ask(request("GET", "/api/cmd/wait?mac=pc-stuck&wait=30"))), 2);

  // The cache keeps a descriptor of the archive of the pack in force, for the answers to come.
  struct Download {
    std::string target, held;
    int kept;
  } downloads[] = {{"/api/file/" + fileSha, fileDir_ + "/" + fileSha, 0},
                   {"/api/file/" + packSha, data_.Join("clpacks") + "/", 1}};
  for (const Download& d : downloads) {
    const std::unique_ptr<RawClient> pc = stuckPc(d.target);
    ASSERT_TRUE(testutil::WaitUntil([&] { return httpdtest::OpenDescriptors(d.held) == d.kept + 1; })) << d.target;
    ASSERT_TRUE(testutil::WaitUntil([&] {
      clock_.Advance(kTimeout);
      return httpdtest::OpenDescriptors(d.held) == d.kept;
    })) << d.target;
    EXPECT_TRUE(endsWithAReset(*pc)) << d.target;
  }
}

TEST_F(Gw, FilesAndPacks) {
  start(options("t"));
  const std::string ok = "X-LY-Token: t\r\n";
  testutil::WriteAll(fileDir_ + "/" + kSha, "file bytes");
  const std::string packSha(64, 'b');
  ASSERT_TRUE(files::MkdirAll(fileDir_ + "/" + packSha + "/lib", 0755));
  testutil::WriteAll(fileDir_ + "/" + packSha + "/a.exe", "exe");
  testutil::WriteAll(fileDir_ + "/" + packSha + "/lib/b.dll", "dll");
  testutil::WriteAll(fileDir_ + "/" + packSha + "/.ok", "manifest");

  std::optional<Answer> a = ask(request("GET", "/api/file/" + std::string(64, 'A'), ok));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "file bytes");
  EXPECT_EQ(a->headers["content-length"], "10");
  EXPECT_EQ(a->headers["content-type"], "application/octet-stream");

  a = ask(request("GET", "/api/file/" + packSha, ok));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(a->chunked);
  EXPECT_EQ(a->headers["content-type"], "application/zip");
  EXPECT_EQ(a->headers["x-ly-pack"], "zip");
  EXPECT_EQ(a->headers.count("content-length"), 0u);
  testutil::WriteAll(data_.Join("pack.zip"), a->body);
  EXPECT_EQ(pythonView(data_.Join("pack.zip")),
            "bad None\n"
            "a.exe 8 0x808 (1980, 0, 0, 0, 0, 0) 3 exe\n"
            "lib/b.dll 8 0x808 (1980, 0, 0, 0, 0, 0) 3 dll\n");
  // Built once, sent alike to the next PC.
  const std::string archive = a->body;
  a = ask(request("GET", "/api/file/" + packSha, ok));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(a->chunked);
  EXPECT_EQ(a->headers["x-ly-pack"], "zip");
  EXPECT_EQ(a->body, archive);
  EXPECT_EQ(gw_->PackBuilds(), 1u);
  // To an HTTP/1.0 PC the same bytes without chunks, ended by an orderly close.
  {
    RawClient old(gw_->Port());
    ASSERT_TRUE(old.Send("GET /api/file/" + packSha + " HTTP/1.0\r\nX-LY-Token: t\r\n\r\n"));
    a = old.Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_FALSE(a->chunked);
    EXPECT_EQ(a->body, archive);
    EXPECT_FALSE(old.WasReset());
  }

  // Only regular files are served: a FIFO under a SHA is "not cached", never a hung thread.
  ASSERT_EQ(::mkfifo((fileDir_ + "/" + std::string(64, 'e')).c_str(), 0600), 0);
  a = ask(request("GET", "/api/file/" + std::string(64, 'e'), ok));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "not cached\n");

  // Escapes are decoded before the check; a traversal is redirected to its clean path, never served.
  a = ask(request("GET", "/api/file/%2e%2e/%2e%2e/etc/passwd", ok));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 301);
  EXPECT_EQ(a->headers["location"], "/etc/passwd");
  a = ask(request("GET", "/api/file/..%2F" + kSha, ok));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 301);

  // A client that goes away in the middle of a pack leaves the server serving.
  {
    replacePack(fileDir_ + "/" + packSha, {{"a.exe", "exe"}, {"big", std::string(8 << 20, 'z')}});
    RawClient leaver(gw_->Port());
    ASSERT_TRUE(leaver.Send(request("GET", "/api/file/" + packSha, ok)));
  }
  a = ask(request("GET", "/api/file/" + kSha, ok));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "file bytes");
}

// Many PCs ask for one pack at once: each has the answer's head and the archive's first bytes while
// its build is still held, all follow one build without holding the server's threads, which answer
// the other routes meanwhile, and all get the same whole archive of the folder's files.
TEST_F(Gw, PackAnswersStartAtOnceAndFollowOneBuild) {
  Gate gate;
  OpenAtEnd opener{gate};
  startHeldAtBuild(gate);
  const std::string sha(64, 'b'), folder = fileDir_ + "/" + sha;
  makePack(folder, {{"a.exe", "MZ main"}, {"lib/b.dll", std::string(300000, 'b')}});
  const int before = threadCount();
  std::vector<std::unique_ptr<RawClient>> pcs = followingPcs(20, sha, gate);
  EXPECT_LE(threadCount(), before + 1);  // the build's thread alone
  std::optional<Answer> cfg = ask(request("GET", "/api/cfg?mac=AA-BB-CC-00-00-01"));
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->status, 200);
  EXPECT_EQ(gw_->PackBuilds(), 1u);

  gate.Open();
  std::string first;
  for (auto& pc : pcs) {
    std::optional<Answer> a = pc->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->headers["content-type"], "application/zip");
    EXPECT_EQ(a->headers["x-ly-pack"], "zip");
    EXPECT_TRUE(a->chunked);
    EXPECT_EQ(a->headers.count("content-length"), 0u);
    if (first.empty()) first = a->body;
    EXPECT_EQ(a->body, first);
  }
  testutil::WriteAll(data_.Join("pack.zip"), first);
  EXPECT_EQ(pythonMatchesFolder(data_.Join("pack.zip"), folder), "same\n");
  EXPECT_EQ(gw_->PackBuilds(), 1u);
  EXPECT_EQ(gw_->ParkedPacks(), 0u);
}

// A policy's packs asked at once, as PCs ask for all of them at boot: every answer's head and first
// bytes leave while the builds of all of them are held after their first piece, none waiting for
// another build to end; then each is whole.
TEST_F(Gw, EveryPacksAnswerStartsAtOnceHoweverManyAreBeingBuilt) {
  Gate gate;
  OpenAtEnd opener{gate};
  startHeldAtBuild(gate);
  constexpr int kPacks = 6;
  std::vector<std::string> shas;
  std::vector<std::unique_ptr<RawClient>> pcs;
  for (int i = 0; i < kPacks; ++i) {
    char sha[65];
    std::snprintf(sha, sizeof sha, "%064x", 0xab0 + i);
    shas.emplace_back(sha);
    makePack(fileDir_ + "/" + sha, {{"a.exe", "MZ " + std::to_string(i)}, {"lib/b.dll", std::string(1000, 'b')}});
    pcs.push_back(std::make_unique<RawClient>(gw_->Port()));
    ASSERT_TRUE(pcs.back()->Send(request("GET", "/api/file/" + shas.back())));
  }
  for (auto& pc : pcs) {
    EXPECT_TRUE(pc->ReadUntil([](std::string_view got) {
      const std::size_t head = got.find("\r\n\r\n");
      return head != std::string_view::npos && got.find("PK\x03\x04", head) != std::string_view::npos;
    }));
  }
  EXPECT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == kPacks; }));
  gate.Open();
  for (int i = 0; i < kPacks; ++i) {
    std::optional<Answer> a = pcs[static_cast<std::size_t>(i)]->Read();
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 200) << i;
    testutil::WriteAll(data_.Join("pack.zip"), a->body);
    EXPECT_EQ(pythonMatchesFolder(data_.Join("pack.zip"), fileDir_ + "/" + shas[static_cast<std::size_t>(i)]), "same\n")
        << i;
  }
  EXPECT_EQ(gw_->PackBuilds(), static_cast<std::uint64_t>(kPacks));
}

// A pack as a café's cache lays it down: names in Chinese and other scripts, a name that begins with a
// blank, a sub-folder with a ".ok" of its own; the manifest lists them all. It is served, and Python's
// reader unpacks it to the folder's files, names and bytes.
TEST_F(Gw, APackOfTheNamesACafeHasUnpacksToItsFolder) {
  start(options());
  const std::string sha(64, 'c'), folder = fileDir_ + "/" + sha;
  makePack(folder, {{"中文.txt", "中文内容"},
                    {"子目录/程序.exe", "MZ 程序"},
                    {"日本語/ファイル.dll", "ファイル"},
                    {"Кириллица.txt", "кириллица"},
                    {"emoji 🎮.txt", "🎮"},
                    {" lead.txt", "a blank before its name"},
                    {"sub/.ok", "a marker of its own, never served"},
                    {"sub/游戏.ini", std::string(100000, 'g')}});
  std::optional<Answer> a = ask(request("GET", "/api/file/" + sha));
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  testutil::WriteAll(data_.Join("pack.zip"), a->body);
  EXPECT_EQ(pythonUnpacksToFolder(data_.Join("pack.zip"), folder, data_.Join("unpacked")), "same\n");
}

// The cache removes lib/ while PCs follow the pack's build. None of them gets an archive without
// lib/b.dll that looks whole: every chunked answer ends without its last chunk, an HTTP/1.0 PC's with
// a reset; the log says why once, and the repaired pack is served whole.
TEST_F(Gw, APackChangedDuringItsBuildCutsEveryAnswer) {
  Gate gate;
  OpenAtEnd opener{gate};
  startHeldAtBuild(gate);
  const std::string sha(64, 'b'), folder = fileDir_ + "/" + sha;
  const PackFiles files{{"a.exe", std::string(300000, 'a')}, {"lib/b.dll", "dll"}};
  makePack(folder, files);
  std::vector<std::string> requests(9, request("GET", "/api/file/" + sha));
  requests.push_back("GET /api/file/" + sha + " HTTP/1.0\r\nHost: gw\r\n\r\n");
  std::vector<std::unique_ptr<RawClient>> pcs = followingPcs(requests.size(), sha, gate, requests);
  ASSERT_TRUE(files::RemoveAll(folder + "/lib"));
  gate.Open();
  for (std::size_t i = 0; i < pcs.size(); ++i) {
    const bool http10 = i + 1 == pcs.size();
    std::optional<Answer> a = pcs[i]->Read();
    if (http10) {
      ASSERT_TRUE(a);  // no framing: what came, ended by a reset rather than in order
      EXPECT_EQ(a->status, 200);
      EXPECT_TRUE(pcs[i]->WasReset());
    } else {
      EXPECT_FALSE(a) << i;  // no last chunk
      EXPECT_FALSE(pcs[i]->WasReset()) << i;
    }
  }
  const std::vector<std::string> logged = testutil::LogEntries("任务程序包打包失败");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("stat lib: no such file or directory"), std::string::npos) << logged[0];

  replacePack(folder, files);
  std::optional<Answer> a = ask(request("GET", "/api/file/" + sha));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  testutil::WriteAll(data_.Join("pack.zip"), a->body);
  EXPECT_EQ(pythonMatchesFolder(data_.Join("pack.zip"), folder), "same\n");

  // A pack that is not whole on disk gets no archive at all: "not cached", before any head.
  replacePack(folder, files);
  ASSERT_TRUE(files::Remove(folder + "/lib/b.dll"));
  a = ask(request("GET", "/api/file/" + sha));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(a->body, "not cached\n");
}

// The cache replaces a pack again and again while PCs fetch it: every archive a PC receives whole is
// exactly one of the two versions (the archive of one content is always the same bytes); every other
// answer is "not cached" or a cut stream, never a mixed or short archive.
TEST_F(Gw, APackReplacedWhilePCsFetchItIsServedOnlyWhole) {
  start(options());
  const std::string sha(64, 'b'), folder = fileDir_ + "/" + sha;
  const PackFiles versions[] = {
      {{"a.exe", "MZ one"}, {"lib/b.dll", std::string(200000, '1')}, {"lib/c.dll", "c1"}},
      {{"a.exe", "MZ two"}, {"lib/b.dll", std::string(200000, '2')}, {"z.txt", "two"}},
  };
  std::string archives[2];
  for (int v = 0; v < 2; ++v) {
    replacePack(folder, versions[v]);
    std::optional<Answer> a = ask(request("GET", "/api/file/" + sha));
    ASSERT_TRUE(a && a->status == 200);
    archives[v] = a->body;
    testutil::WriteAll(data_.Join("pack.zip"), archives[v]);
    ASSERT_EQ(pythonMatchesFolder(data_.Join("pack.zip"), folder), "same\n") << v;
  }
  ASSERT_NE(archives[0], archives[1]);

  std::atomic<bool> churning{true};
  std::mutex seenMu;
  std::map<std::string, int> seen;  // what the PCs received
  std::vector<std::thread> pcs;
  struct StopAtEnd {  // however the test ends
    std::atomic<bool>& churning;
    std::vector<std::thread>& pcs;
    void operator()() {
      churning = false;
      for (std::thread& t : pcs) {
        if (t.joinable()) t.join();
      }
    }
    ~StopAtEnd() { (*this)(); }
  } stop{churning, pcs};
  for (int t = 0; t < 4; ++t) {
    pcs.emplace_back([&] {
      while (churning.load()) {
        RawClient c(gw_->Port());
        if (!c.Send(request("GET", "/api/file/" + sha))) continue;
        const std::optional<Answer> a = c.Read();
        std::string what = "cut";
        if (a && a->status == 404 && a->body == "not cached\n") what = "not cached";
        if (a && a->status == 200) {
          what = a->body == archives[0] ? "version 1" : a->body == archives[1] ? "version 2" : "a mixed archive";
        }
        if (a && a->status != 200 && a->status != 404) what = "status " + std::to_string(a->status);
        const std::lock_guard lock(seenMu);
        ++seen[what];
      }
    });
  }
  // Each version stays until a PC has received it whole; meanwhile the other PCs' downloads of the
  // version before may still be under way.
  const auto received = [&](const std::string& what) {
    const std::lock_guard lock(seenMu);
    return seen[what];
  };
  for (int i = 0; i < 20; ++i) {
    const std::string version = i % 2 == 0 ? "version 1" : "version 2";
    const int before = received(version);
    replacePack(folder, versions[i % 2]);
    ASSERT_TRUE(testutil::WaitUntil([&] { return received(version) > before; })) << i;
  }
  stop();
  for (const auto& [what, count] : seen) {
    EXPECT_TRUE(what == "version 1" || what == "version 2" || what == "not cached" || what == "cut")
        << count << " answers were " << what;
  }
  std::optional<Answer> last = ask(request("GET", "/api/file/" + sha));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_EQ(last->body, archives[1]);
}

// The archive is cut on disk, after its build, while a PC downloads it: the PC's stream ends without
// its last chunk, the log says why, and the next PC gets a whole archive built anew.
TEST_F(Gw, AnArchiveCutOnDiskWhileItIsSentEndsTheStreamAndIsLogged) {
  start(options());
  const std::string sha(64, 'c'), folder = fileDir_ + "/" + sha;
  std::mt19937 random(3);
  std::string noise(16 << 20, '\0');
  for (char& ch : noise) ch = static_cast<char>(random());  // an archive as large
  makePack(folder, {{"a.exe", "MZ"}, {"big", noise}});
  // A PC with a small receive buffer that reads nothing past the head: the server, whose send buffer
  // holds at most 4 MiB, is far from the archive's end when the file is cut.
  const int pc = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(pc, 0);
  const int small = 64 << 10;
  ASSERT_EQ(::setsockopt(pc, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(gw_->Port()));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(pc, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  const std::string ask1 = request("GET", "/api/file/" + sha);
  ASSERT_EQ(::send(pc, ask1.data(), ask1.size(), MSG_NOSIGNAL), static_cast<ssize_t>(ask1.size()));
  std::string got;
  char buf[4096];
  while (got.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(pc, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got;
  // Cut once the build has ended whole, while the PC is still far from the archive's end.
  ASSERT_TRUE(testutil::WaitUntil([] { return !testutil::LogEntries("任务程序包已打包").empty(); }));
  const std::vector<std::string> archives = testutil::Names(data_.Join("clpacks"));
  ASSERT_EQ(archives.size(), 1u);
  ASSERT_EQ(::truncate(data_.Join("clpacks/" + archives[0]).c_str(), 0), 0);
  for (;;) {
    const ssize_t n = ::recv(pc, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pc);
  EXPECT_LT(got.size(), noise.size());
  EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n"));
  ASSERT_TRUE(testutil::WaitUntil([] { return !testutil::LogEntries("任务程序包打包文件读不全").empty(); }));
  const std::vector<std::string> logged = testutil::LogEntries("任务程序包打包文件读不全");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("the file ended at byte"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find(archives[0]), std::string::npos) << logged[0];

  std::optional<Answer> a = ask(request("GET", "/api/file/" + sha));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  testutil::WriteAll(data_.Join("pack.zip"), a->body);
  EXPECT_EQ(pythonMatchesFolder(data_.Join("pack.zip"), folder), "same\n");
  EXPECT_EQ(gw_->PackBuilds(), 2u);
}

TEST_F(Gw, CachedPackages) {
  testutil::WriteAll(data_.Join("zov.exe"), "MZclient");
  Options o = options("t");
  o.ZeDeravo = [this] { return std::pair<std::string, std::string>(data_.Join("zov.exe"), "3.1"); };
  o.RemotePkg = [] { return std::pair<std::string, std::string>(); };
  start(o);
  std::optional<Answer> a = ask(request("GET", "/api/zovurer"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->body, "MZclient");
  EXPECT_EQ(a->headers["x-ly-version"], "3.1");
  EXPECT_EQ(a->headers["content-length"], "8");
  a = ask(request("GET", "/api/viruri"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);
  EXPECT_EQ(a->body, "no remote package cached yet\n");
  ASSERT_TRUE(files::Remove(data_.Join("zov.exe")));
  a = ask(request("GET", "/api/zovurer"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "not cached\n");
}

TEST_F(Gw, StartSteps) {
  testutil::WriteAll(data_.Join("clstore.enc"), "old");
  Options o = options();
  o.FileDir.clear();
  start(o);
  EXPECT_TRUE(files::IsDir(data_.Join("clfiles")));
  EXPECT_FALSE(files::Exists(data_.Join("clstore.enc")));
  EXPECT_EQ(testutil::ReadAll(data_.Join("platform/netsh.log")),
            "[\"advfirewall\",\"firewall\",\"delete\",\"rule\",\"name=Langyue OvAgent 客户机网关\"]\n"
            "[\"advfirewall\",\"firewall\",\"add\",\"rule\",\"name=Langyue OvAgent 客户机网关\",\"dir=in\","
            "\"action=allow\",\"protocol=TCP\",\"localport=8444\"]\n");
  EXPECT_EQ(testutil::LogEntries("客户机网关防火墙规则已就绪").size(), 1u);
  // The port the system picked for ":0", so that whoever started the gateway can find it.
  const std::vector<std::string> started = testutil::LogEntries("客户机网关已启动");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_NE(started[0].find("cafe_id=42 listen=127.0.0.1:" + std::to_string(gw_->Port())), std::string::npos)
      << started[0];

  // The port is taken: the listen failure, and nothing else is started.
  Options again = options();
  again.Listen = "127.0.0.1:" + std::to_string(gw_->Port());
  Result<std::shared_ptr<Running>> second = Start(again);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "网关监听失败: listen tcp " + again.Listen + ": bind: address already in use");
}

TEST_F(Gw, FirewallFailureIsAWarning) {
  ASSERT_TRUE(files::MkdirAll(data_.Join("platform"), 0755));
  testutil::WriteAll(data_.Join("platform/netsh.json"), R"({"missing": true})");
  start(options());
  const std::vector<std::string> warned = testutil::LogEntries("客户机网关防火墙规则创建失败");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("executable file not found"), std::string::npos) << warned[0];
}

TEST_F(Gw, BodiesOverTheLimitAreBadJson) {
  Options o = options();
  o.bodyLimit = 1024;
  start(o);
  const std::optional<Answer> a =
      ask(request("POST", "/api/snap", {}, R"({"mac":"aa","payload":")" + std::string(2000, 'x') + "\"}"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 400);
  EXPECT_EQ(a->body, "bad json\n");
  EXPECT_TRUE(sunk().empty());
}

TEST_F(Gw, SlowSinksHoldOnlyTheirOwnPCs) {
  // The center link reads nothing: every sink that sends waits there until the link is released. A
  // batch without events sends nothing, as the run loop's bridge does.
  Gate link;
  const OpenAtEnd release{link};
  Options o = options("t");
  std::mutex enteredMu;
  std::vector<std::string> snapsEntered;
  o.OnSnap = [&](const Snap& s) {
    {
      const std::lock_guard lock(enteredMu);
      snapsEntered.push_back(s.mac);
    }
    link.Wait(), record("snap " + s.mac);
  };
  o.OnEvt = [&](const EvtBatch& b) {
    if (!b.events.empty()) link.Wait();
    record("evt " + b.mac + " " + std::to_string(b.events.size()));
  };
  o.OnRslt = [&](const Rslt& r) { link.Wait(), record("rslt " + r.mac); };
  o.OnCmdRslt = [&](const CmdRslt& r) { link.Wait(), record("cmd " + r.mac); };
  o.OnWallpaperRslt = [&](const WallpaperRslt& r) { link.Wait(), record("wallpaper " + r.mac); };
  const auto settings = std::make_shared<const json::Value>(*json::Parse(R"({"rev":1,"layout":{}})"));
  o.Seatmap = [settings] { return settings; };
  testutil::WriteAll(fileDir_ + "/" + kSha, "file bytes");
  std::thread([] {}).join();  // a sanitizer that starts a thread of its own with the first one has done so
  const int threadsBefore = threadCount();
  start(o);
  // The pool, the accepting thread and a thread for each of the seven lanes.
  const int bound = o.threads + 1 + 7;
  const std::string ok = "X-LY-Token: t\r\n";

  // 64 snapshots of as many PCs, one after the other: the first holds the snapshots' thread, the rest wait
  // in order.
  constexpr std::size_t kSnaps = 64;
  std::vector<std::unique_ptr<RawClient>> posts;
  const auto send = [&](std::string_view route, const std::string& body) {
    posts.push_back(std::make_unique<RawClient>(gw_->Port()));
    return posts.back()->Send(request("POST", route, ok, body));
  };
  // A snapshot may be decoded apart from its lane, so one posted after another could reach the lane
  // first: the first is waited for in its sink.
  const auto entered = [&] {
    const std::lock_guard lock(enteredMu);
    return snapsEntered;
  };
  for (std::size_t i = 0; i < kSnaps; ++i) {
    ASSERT_TRUE(send("/api/snap", R"({"mac":"pc-)" + std::to_string(i) + R"("})"));
    ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == i + 1; }));
    if (i == 0) {
      ASSERT_TRUE(testutil::WaitUntil([&] { return entered().size() == 1; }));
    }
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return link.Waiting() == 1; }));
  EXPECT_EQ(entered(), std::vector<std::string>{"pc-0"});

  // Events and results of other PCs still get threads of their own: four event batches (one sends, three
  // wait in their lane) and a result of each kind.
  constexpr std::size_t kOthers = 7;
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(send("/api/evt", R"({"mac":"ev-)" + std::to_string(i) + R"(","events":[{"rule":"r"}]})"));
  }
  ASSERT_TRUE(send("/api/rslt", R"({"mac":"rs"})"));
  ASSERT_TRUE(send("/api/cmd/rslt", R"({"mac":"cm"})"));
  ASSERT_TRUE(send("/api/wallpaper/rslt", R"({"mac":"wp"})"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return link.Waiting() == 5 && gw_->PendingSinks() == kSnaps + kOthers; }));

  // With every thread held, a batch without events is answered at once; so is every route that calls
  // no sink.
  std::optional<Answer> a = ask(request("POST", "/api/evt", ok, R"({"mac":"other","events":[]})"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 204);
  EXPECT_EQ(sunk(), std::vector<std::string>{"evt other 0"});
  a = ask(request("GET", "/api/cfg?mac=other", ok));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  a = ask(request("GET", "/seatmap/data"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  // A large snapshot is decoded on a thread no sink holds: the seat map shows it while its own sink
  // waits behind the others.
  const std::string big =
      R"({"mac":"big-pc","hostname":"BIG","payload":{"pad":")" + std::string(64 * 1024, 'p') + "\"}}";
  ASSERT_TRUE(send("/api/snap", big));
  EXPECT_TRUE(testutil::WaitUntil([&] {
    const std::optional<Answer> map = ask(request("GET", "/seatmap/data"));
    return map && map->body.find(R"("BIG":{"online":true)") != std::string::npos;
  }));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == kSnaps + kOthers + 1; }));
  a = ask(request("GET", "/api/file/" + kSha, ok));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "file bytes");
  RawClient poll(gw_->Port());
  ASSERT_TRUE(poll.Send(request("GET", "/api/cmd/wait?mac=waiter&wait=30", ok)));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->ParkedPolls() == 1; }));
  ASSERT_TRUE(gw_->PushCmd("waiter", 5, "reboot", "", "", "", {}));
  a = poll.Read();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(link.Waiting(), 5);
  EXPECT_EQ(sunk().size(), 1u);
  EXPECT_LE(threadCount() - threadsBefore, bound);

  // Released, the link answers every PC whose sink waited.
  link.Open();
  for (auto& c : posts) {
    a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 204);
  }
  EXPECT_EQ(sunk().size(), kSnaps + kOthers + 2);
  EXPECT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == 0; }));  // answered before they return
  EXPECT_LE(threadCount() - threadsBefore, bound);
}

// While the link is slow, PCs that post, give up with a reset and post again leave one snapshot each,
// their last: a snapshot whose PC has gone is taken out of its lane and never sent, so once the link
// moves only fresh snapshots reach the center. Their events and results are records of what happened:
// each of them is sent, whether its PC is still there or not. A PC that posts again while its earlier
// snapshot still waits replaces it: the earlier one is answered at once, and only the newer one is sent.
TEST_F(Gw, SnapshotsOfPCsThatLeftAreDroppedAndTheirEventsAndResultsSent) {
  Gate link;
  const OpenAtEnd release{link};
  Options o = options();
  o.OnSnap = [&](const Snap& s) { link.Wait(), record("snap " + s.mac + " " + s.hostname); };
  o.OnEvt = [&](const EvtBatch& b) { link.Wait(), record("evt " + b.mac + " " + b.hostname); };
  o.OnRslt = [&](const Rslt& r) { link.Wait(), record("rslt " + r.mac + " " + r.status); };
  start(o);
  const auto body = [](std::string_view route, const std::string& mac, const std::string& tag) {
    if (route == "/api/snap") return R"({"mac":")" + mac + R"(","hostname":")" + tag + R"("})";
    if (route == "/api/evt") return R"({"mac":")" + mac + R"(","hostname":")" + tag + R"(","events":[{"rule":"r"}]})";
    return R"({"mac":")" + mac + R"(","status":")" + tag + R"("})";
  };
  constexpr std::array<std::string_view, 3> kRoutes{"/api/snap", "/api/evt", "/api/rslt"};
  // The first post of each kind holds its lane's thread in the link.
  std::vector<std::unique_ptr<RawClient>> first;
  for (std::size_t k = 0; k < kRoutes.size(); ++k) {
    first.push_back(std::make_unique<RawClient>(gw_->Port()));
    ASSERT_TRUE(first.back()->Send(request("POST", kRoutes[k], {}, body(kRoutes[k], "first", "h"))));
    ASSERT_TRUE(testutil::WaitUntil([&] { return link.Waiting() == static_cast<int>(k + 1); }));
  }

  constexpr std::size_t kPcs = 50, kRounds = 5;
  std::vector<std::string> want{"snap first h", "evt first h", "rslt first h"};
  std::vector<std::unique_ptr<RawClient>> last;
  for (std::size_t round = 1; round <= kRounds; ++round) {
    std::vector<std::unique_ptr<RawClient>> posts;
    const std::string tag = "round-" + std::to_string(round);
    for (std::size_t pc = 0; pc < kPcs; ++pc) {
      const std::string mac = "pc-" + std::to_string(pc);
      for (const std::string_view route : kRoutes) {
        posts.push_back(std::make_unique<RawClient>(gw_->Port()));
        ASSERT_TRUE(posts.back()->Send(request("POST", route, {}, body(route, mac, tag))));
      }
      want.push_back("evt " + mac + " " + tag);
      want.push_back("rslt " + mac + " " + tag);
    }
    // The first three, a snapshot of each PC, and the events and results of every round so far.
    ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == 3 + kPcs + 2 * kPcs * round; })) << round;
    if (round == kRounds) {
      last = std::move(posts);
      break;
    }
    for (auto& c : posts) c->Reset();  // the PCs give up: their snapshots are taken out of their lane
    ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == 3 + 2 * kPcs * round; })) << round;
  }
  // The snapshots grow with the PCs: one each.
  EXPECT_EQ(gw_->PendingSinks(), 3 + kPcs + 2 * kPcs * kRounds);

  // PC 0 posts again while its last snapshot still waits: the earlier one is answered, unsent.
  RawClient again(gw_->Port());
  ASSERT_TRUE(again.Send(request("POST", "/api/snap", {}, R"({"mac":"PC-0","hostname":"again"})")));
  const std::optional<Answer> replaced = last[0]->Read();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->status, 204);
  EXPECT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == 3 + kPcs + 2 * kPcs * kRounds; }));

  link.Open();
  for (auto& c : first) ASSERT_TRUE(c->Read());
  for (auto& c : last) {
    if (c == last[0]) continue;
    const std::optional<Answer> a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 204);
  }
  ASSERT_TRUE(again.Read());
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == 0; }));
  want.push_back("snap PC-0 again");
  for (std::size_t pc = 1; pc < kPcs; ++pc) want.push_back("snap pc-" + std::to_string(pc) + " round-5");
  std::vector<std::string> got = sunk();
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);
}

// Past a lane's bound, in number or in bytes, a post is answered as if it had been sent, without being
// sent, and one warning a minute counts such posts; the bounds hold each kind apart.
TEST_F(Gw, APostPastItsLanesBoundIsAnsweredUnsentAndCounted) {
  Gate link;
  const OpenAtEnd release{link};
  Options o = options();
  o.postQueue = 2;
  o.postBytes.evt = 1000;
  o.postBytes.snap = 2500;
  o.OnEvt = [&](const EvtBatch& b) { link.Wait(), record("evt " + b.mac); };
  o.OnSnap = [&](const Snap& s) { link.Wait(), record("snap " + s.mac); };
  start(o);
  ASSERT_TRUE(gw_->PushCmd("s-big", 9, "reboot", "", "", "", {}));
  std::vector<std::unique_ptr<RawClient>> waiting;
  const auto post = [&](std::string_view route, const std::string& mac, std::size_t pad = 0) {
    const std::string padding = R"(,"hostname":")" + std::string(pad, 'h') + "\"";
    const std::string body = route == "/api/evt" ? R"({"mac":")" + mac + "\"" + padding + R"(,"events":[{"rule":"r"}]})"
                                                 : R"({"mac":")" + mac + "\"" + padding + "}";
    auto c = std::make_unique<RawClient>(gw_->Port());
    EXPECT_TRUE(c->Send(request("POST", route, {}, body)));
    return c;
  };
  const auto answeredAtOnce = [&](std::string_view route, const std::string& mac, std::size_t pad = 0) {
    const std::optional<Answer> a = post(route, mac, pad)->Read();
    EXPECT_TRUE(a) << mac;
    return a ? *a : Answer{};
  };
  // One event batch sends and one waits; a batch of 1,200 bytes finds no room in the 1,000 bytes left,
  // while a small one still does. Then the lane is full by number.
  waiting.push_back(post("/api/evt", "e-0"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return link.Waiting() == 1; }));
  waiting.push_back(post("/api/evt", "e-1"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == 2; }));
  EXPECT_EQ(answeredAtOnce("/api/evt", "e-big", 1200).status, 204);
  std::vector<std::string> warned = testutil::LogEntries("客户机上报排队已满，未转给中心");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("kind=evt count=1"), std::string::npos) << warned[0];
  waiting.push_back(post("/api/evt", "e-2"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == 3; }));
  for (int i = 3; i < 6; ++i) EXPECT_EQ(answeredAtOnce("/api/evt", "e-" + std::to_string(i)).status, 204);
  // The snapshots' lane is its own: it still takes one waiting; the one past its bytes gets its command.
  waiting.push_back(post("/api/snap", "s-0"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return link.Waiting() == 2; }));
  waiting.push_back(post("/api/snap", "s-1"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == 5; }));
  EXPECT_EQ(answeredAtOnce("/api/snap", "s-big", 3000).body, "{\"cmd\":{\"id\":9,\"action\":\"reboot\"}}\n");
  clock_.Advance(61s);
  EXPECT_EQ(answeredAtOnce("/api/evt", "e-late").status, 204);
  warned = testutil::LogEntries("客户机上报排队已满，未转给中心");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_NE(warned[1].find("kind=snap count=1"), std::string::npos) << warned[1];
  EXPECT_NE(warned[2].find("kind=evt count=4"), std::string::npos) << warned[2];
  link.Open();
  for (auto& c : waiting) ASSERT_TRUE(c->Read());
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == 0; }));
  std::vector<std::string> got = sunk();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"evt e-0", "evt e-1", "evt e-2", "snap s-0", "snap s-1"}));
}

// With the link held, PCs post results of every kind, and some give up with a reset while theirs waits
// in its lane: every result is in the client log; those that found room in their lane reach their sink,
// those of PCs gone since included; those past a lane's bound, in number or in bytes, are answered at
// once, journalled, their sink skipped and counted.
TEST_F(Gw, EveryResultIsJournalledAndThoseWithRoomInTheirLaneReachTheirSink) {
  Gate link;
  const OpenAtEnd release{link};
  Options o = options();
  o.postQueue = 3;
  o.postBytes.result = 7000;
  o.OnRslt = [&](const Rslt& r) { link.Wait(), record("task " + r.mac); };
  o.OnCmdRslt = [&](const CmdRslt& r) { link.Wait(), record("cmd " + r.mac); };
  o.OnWallpaperRslt = [&](const WallpaperRslt& r) { link.Wait(), record("wallpaper " + r.mac); };
  start(o);
  struct Kind {
    std::string route, name, extra;
    std::size_t room;  // the one in the sink and those that wait
  };
  // Task results of 3,000 bytes: two fill the 7,000 bytes of their lane; the small ones fill it by number.
  const Kind kinds[] = {
      {"/api/rslt", "task", R"(,"task_id":1,"out":")" + std::string(3000, 'o') + "\"", 1 + 2},
      {"/api/cmd/rslt", "cmd", R"(,"id":7,"action":"reboot")", 1 + 3},
      {"/api/wallpaper/rslt", "wallpaper", R"(,"sha":"ab")", 1 + 3},
  };
  constexpr std::size_t kPcs = 8;
  std::vector<std::string> posted, wantSunk;
  std::vector<std::pair<std::unique_ptr<RawClient>, bool>> waiting;  // and whether its PC gives up
  for (const Kind& k : kinds) {
    for (std::size_t pc = 0; pc < kPcs; ++pc) {
      const std::string mac = k.name.substr(0, 1) + "-" + std::to_string(pc);
      auto c = std::make_unique<RawClient>(gw_->Port());
      ASSERT_TRUE(c->Send(request("POST", k.route, {}, R"({"mac":")" + mac + "\"" + k.extra + "}")));
      posted.push_back(k.name + " " + mac);
      // Journalled, then handed to its lane, one after the other in the client log's lane.
      ASSERT_TRUE(testutil::WaitUntil([&] { return journal().size() == posted.size(); })) << mac;
      if (pc == 0) {  // in its sink before the others come
        ASSERT_TRUE(testutil::WaitUntil([&] { return link.Waiting() == static_cast<int>(&k - kinds) + 1; }));
      }
      if (pc < k.room) {
        wantSunk.push_back(k.name + " " + mac);
        waiting.emplace_back(std::move(c), pc % 2 == 0);
        continue;
      }
      const std::optional<Answer> a = c->Read();
      ASSERT_TRUE(a) << mac;
      EXPECT_EQ(a->status, 204) << mac;
    }
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == wantSunk.size(); }));
  std::vector<std::string> warned = testutil::LogEntries("客户机上报排队已满，未转给中心");
  ASSERT_EQ(warned.size(), 3u);
  EXPECT_NE(warned[0].find("kind=rslt count=1"), std::string::npos) << warned[0];
  EXPECT_NE(warned[1].find("kind=cmd_rslt count=1"), std::string::npos) << warned[1];
  EXPECT_NE(warned[2].find("kind=wallpaper_rslt count=1"), std::string::npos) << warned[2];
  for (auto& [c, givesUp] : waiting) {
    if (givesUp) c->Reset();
  }
  link.Open();
  for (auto& [c, givesUp] : waiting) {
    if (givesUp) continue;
    const std::optional<Answer> a = c->Read();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 204);
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == 0; }));
  std::vector<std::string> got = sunk(), logged = journal();
  std::sort(got.begin(), got.end());
  std::sort(wantSunk.begin(), wantSunk.end());
  std::sort(logged.begin(), logged.end());
  std::sort(posted.begin(), posted.end());
  EXPECT_EQ(got, wantSunk);
  EXPECT_EQ(logged, posted);
}

// While the client log's lane is held (a disk that stalls), results past its bound wait for room
// unanswered, as many again; past those the PC's post fails, never answered 204. A PC that gives up
// while its result waits for room takes it back; one whose result was queued has it journalled and
// sent all the same.
TEST_F(Gw, AResultWaitsForRoomInTheClientLogRatherThanBeAnsweredUnjournalled) {
  Gate disk;
  const OpenAtEnd release{disk};
  const auto body = [](int pc) { return R"({"mac":"r-)" + std::to_string(pc) + R"("})"; };
  Options o = options();
  o.postBytes.journal = 2 * body(0).size();
  o.journalStepForTesting = [&] { disk.Wait(); };
  start(o);
  std::vector<std::unique_ptr<RawClient>> pcs;
  const auto post = [&](int pc) {
    pcs.push_back(std::make_unique<RawClient>(gw_->Port()));
    ASSERT_TRUE(pcs.back()->Send(request("POST", "/api/rslt", {}, body(pc))));
  };
  // r-0 holds the lane's thread at the disk, r-1 and r-2 wait in its queue, r-3 and r-4 for room.
  post(0);
  ASSERT_TRUE(testutil::WaitUntil([&] { return disk.Waiting() == 1; }));
  for (int pc = 1; pc <= 4; ++pc) {
    post(pc);
    ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == static_cast<std::size_t>(pc + 1); }));
  }
  post(5);
  EXPECT_TRUE(pcs[5]->WaitClosed());
  pcs[1]->Reset();
  pcs[3]->Reset();
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == 4; }));
  EXPECT_TRUE(journal().empty());
  EXPECT_TRUE(sunk().empty());
  disk.Open();
  for (const int pc : {0, 2, 4}) {
    const std::optional<Answer> a = pcs[pc]->Read();
    ASSERT_TRUE(a) << pc;
    EXPECT_EQ(a->status, 204) << pc;
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == 0; }));
  EXPECT_EQ(journal(), (std::vector<std::string>{"task r-0", "task r-1", "task r-2", "task r-4"}));
  EXPECT_EQ(sunk(), (std::vector<std::string>{"rslt r-0 0", "rslt r-1 0", "rslt r-2 0", "rslt r-4 0"}));
}

TEST_F(Gw, CloseWaitsForRunningSinksAndDropsTheQueuedOnes) {
  Gate link;
  const OpenAtEnd release{link};
  Options o = options();
  o.OnSnap = [&](const Snap& s) { link.Wait(), record("snap " + s.mac); };
  start(o);
  std::vector<std::unique_ptr<RawClient>> posts;
  for (int i = 0; i < 5; ++i) {
    posts.push_back(std::make_unique<RawClient>(gw_->Port()));
    ASSERT_TRUE(posts.back()->Send(request("POST", "/api/snap", {}, R"({"mac":"pc-)" + std::to_string(i) + R"("})")));
    if (i == 0) {
      ASSERT_TRUE(testutil::WaitUntil([&] { return link.Waiting() == 1; }));
    }
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == 5 && link.Waiting() == 1; }));
  std::thread closer([this] { gw_->Close(); });
  // Close has dropped the four that waited in their queue and waits for the one that runs.
  ASSERT_TRUE(testutil::WaitUntil([&] { return gw_->PendingSinks() == 1; }));
  link.Open();
  closer.join();
  gw_.reset();  // the sinks that ran have returned: nothing touches the gateway any more
  EXPECT_EQ(sunk(), std::vector<std::string>{"snap pc-0"});
}

TEST_F(Gw, OnePostBodyLimitForBothFramings) {
  start(options("t"));
  const std::string ok = "X-LY-Token: t\r\n";
  const std::string post = "POST /api/snap HTTP/1.1\r\nHost: gw\r\n";
  const auto sized = [](std::size_t n, std::string_view token = "X-LY-Token: t\r\n", std::string_view method = "POST") {
    return std::string(method) + " /api/snap HTTP/1.1\r\nHost: gw\r\n" + std::string(token) +
           "Content-Length: " + std::to_string(n) + "\r\n\r\n" + std::string(n, ' ');
  };
  const auto chunked = [&](std::size_t n) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx", n);
    return post + ok + "Transfer-Encoding: chunked\r\n\r\n" + size + "\r\n" + std::string(n, ' ') + "\r\n0\r\n\r\n";
  };
  // A snapshot of exactly 1 MiB, padded inside its JSON.
  const std::string head = R"({"mac":"big","payload":{"pad":")";
  const std::string whole = head + std::string((1u << 20) - head.size() - 3, 'p') + "\"}}";
  ASSERT_EQ(whole.size(), 1u << 20);
  struct Case {
    std::string raw;
    int status;
    std::string body;
  } cases[] = {
      {post + ok + "Content-Length: " + std::to_string(whole.size()) + "\r\n\r\n" + whole, 204, ""},
      {sized((1u << 20) + 1), 400, "bad json\n"},
      {sized(5u << 20), 400, "bad json\n"},
      {chunked((1u << 20) + 1), 400, "bad json\n"},
      {chunked(5u << 20), 400, "bad json\n"},
      // The method and the token are looked at first, whatever the length.
      {sized(5u << 20, "X-LY-Token: wrong\r\n"), 403, "forbidden\n"},
      {sized(5u << 20, "X-LY-Token: t\r\n", "PUT"), 405, "method\n"},
  };
  for (const Case& c : cases) {
    const std::string shown = c.raw.substr(0, c.raw.find("\r\n\r\n"));
    RawClient client(gw_->Port());
    // The server may answer before the whole body is sent: the sending goes on beside the reading.
    std::thread sender([&] { (void)client.Send(c.raw); });
    const std::optional<Answer> a = client.Read();
    sender.join();
    ASSERT_TRUE(a) << shown;
    EXPECT_EQ(a->status, c.status) << shown;
    EXPECT_EQ(a->body, c.body) << shown;
  }
  EXPECT_EQ(sunk(), (std::vector<std::string>{"snap big "}));
}

TEST_F(Gw, LinksInTheFileFolderAreNotServed) {
  Options o = options();
  testutil::WriteAll(data_.Join("secret"), "outside the folder");
  ASSERT_TRUE(files::MkdirAll(data_.Join("outside/sub"), 0755));
  testutil::WriteAll(data_.Join("outside/sub/x"), "outside the folder");
  const std::string fileLink(64, 'c'), folderLink(64, 'd'), zovLink = data_.Join("zov-link.exe");
  ASSERT_EQ(::symlink(data_.Join("secret").c_str(), (fileDir_ + "/" + fileLink).c_str()), 0);
  ASSERT_EQ(::symlink(data_.Join("outside").c_str(), (fileDir_ + "/" + folderLink).c_str()), 0);
  ASSERT_EQ(::symlink(data_.Join("secret").c_str(), zovLink.c_str()), 0);
  o.ZeDeravo = [zovLink] { return std::pair<std::string, std::string>(zovLink, "1"); };
  start(o);
  const std::pair<std::string, std::string> cases[] = {
      {"/api/file/" + fileLink, "not cached\n"},
      {"/api/file/" + folderLink, "not cached\n"},
      {"/api/zovurer", "not cached\n"},
      {"/seatmap/asset/" + fileLink, "404 page not found\n"},
  };
  for (const auto& [target, body] : cases) {
    const std::optional<Answer> a = ask(request("GET", target));
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->status, 404) << target;
    EXPECT_EQ(a->body, body) << target;
  }
}

TEST_F(Gw, AListenerLostUnderTheServerIsLoggedOnce) {
  start(options());
  const int fd = httpdtest::ListeningFd(gw_->Port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  ASSERT_TRUE(testutil::WaitUntil([] { return !testutil::LogEntries("客户机网关退出").empty(); }));
  gw_->Close();
  const std::vector<std::string> lines = testutil::LogEntries("客户机网关退出");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("accept tcp 127.0.0.1:" + std::to_string(gw_->Port()) + ": invalid argument"),
            std::string::npos)
      << lines[0];

  // A gateway ended by Close logs nothing.
  start(options());
  gw_->Close();
  EXPECT_EQ(testutil::LogEntries("客户机网关退出").size(), 1u);
}

TEST_F(Gw, RejectionAndArrivalLinesAreCappedOverAllMacs) {
  start(options("t"));
  const std::string ok = "X-LY-Token: t\r\n";
  for (int i = 0; i < 30; ++i) {
    const std::string mac = "fresh-" + std::to_string(i);
    ASSERT_TRUE(ask(request("GET", "/api/cfg?mac=" + mac, "X-LY-Token: bad\r\n")));
    ASSERT_TRUE(ask(request("GET", "/api/superrules?mac=s" + mac, "X-LY-Token: bad\r\n")));
    ASSERT_TRUE(ask(request("GET", "/api/cfg?mac=" + mac, ok)));
  }
  EXPECT_EQ(testutil::LogEntries("X-LY-Token 与本店策略不一致").size(), 1u);
  EXPECT_EQ(testutil::LogEntries("客户机到达").size(), 1u);
  clock_.Advance(1s);
  ASSERT_TRUE(ask(request("GET", "/api/superrules?mac=later", "X-LY-Token: bad\r\n")));
  ASSERT_TRUE(ask(request("GET", "/api/cfg?mac=later", ok)));
  const std::vector<std::string> denials = testutil::LogEntries("X-LY-Token 与本店策略不一致");
  ASSERT_EQ(denials.size(), 2u);
  EXPECT_NE(denials[1].find("客户机拉超管规则被拒"), std::string::npos) << denials[1];
  EXPECT_NE(denials[1].find("suppressed=59"), std::string::npos) << denials[1];
  const std::vector<std::string> arrivals = testutil::LogEntries("客户机到达");
  ASSERT_EQ(arrivals.size(), 2u);
  EXPECT_NE(arrivals[1].find("suppressed=29"), std::string::npos) << arrivals[1];
  EXPECT_EQ(arrivals[0].find("suppressed"), std::string::npos) << arrivals[0];
}

TEST_F(Gw, MaclessSnapshotWarningsAreCappedOverAllHostNames) {
  start(options());
  const auto snap = [&](const std::string& hostname) {
    const std::optional<Answer> a = ask(request("POST", "/api/snap", {}, R"({"hostname":")" + hostname + R"("})"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 204);
  };
  const auto warnings = [] { return testutil::LogEntries("客户机快照没有 MAC"); };
  for (int i = 0; i < 50; ++i) snap("fresh-" + std::to_string(i));
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_EQ(warnings()[0].find("suppressed"), std::string::npos) << warnings()[0];

  // A second on, a host name seen already is still held by its own window and counts for nothing.
  clock_.Advance(1s);
  snap("fresh-0");
  EXPECT_EQ(warnings().size(), 1u);
  snap("later");
  ASSERT_EQ(warnings().size(), 2u);
  EXPECT_NE(warnings()[1].find("hostname=later"), std::string::npos) << warnings()[1];
  EXPECT_NE(warnings()[1].find("suppressed=49"), std::string::npos) << warnings()[1];

  // The per-host-name window of 600 s, from the snapshot the cap left out.
  clock_.Advance(598s);
  snap("fresh-1");
  EXPECT_EQ(warnings().size(), 2u);
  clock_.Advance(1s);
  snap("fresh-1");
  ASSERT_EQ(warnings().size(), 3u);
  EXPECT_NE(warnings()[2].find("hostname=fresh-1"), std::string::npos) << warnings()[2];
  EXPECT_EQ(warnings()[2].find("suppressed"), std::string::npos) << warnings()[2];
  EXPECT_EQ(sunk().size(), 54u);
}

}  // namespace
}  // namespace ov::clientgw
