/*
 * Tests RunAgent, the agent's main loop, and the Agent object's policy and raw-message hooks. The
 * fakes here stand in for housekeeping, the loopback channel, the watchers, the diskless
 * detection, the gateway starter and the identity files. Calls made on the loop's own thread go
 * into a shared Steps record and calls from spawned tasks go into a second one, so the tests can
 * check what ran, how often and in what order. The dialer is injected through link options: it
 * either stops the run, answers with a revocation that starts the re-enrollment wait, or returns a
 * FakeConn so that messages travel through the real link. The fake clock is advanced by hand to
 * step the re-enrollment checks.
 */
#include "runloop/runloop.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/timefmt.h"
#include "logx/logx.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::runloop {
namespace {

// A gateway that takes no commands.
class IdleGateway : public clientgw::Gateway {
 public:
  // Every command is refused. The tests only compare this gateway's pointer with what the agent
  // hands out.
  bool PushCmd(const std::string&, std::int64_t, const std::string&, const std::string&, const std::string&,
               const std::string&, const std::vector<std::string>&) override {
    return false;
  }
};

using clientgw::GatewayGetter;
using clientgw::GatewayPtr;
using std::chrono::seconds;
using testutil::ScopedEnv;
using testutil::TempDir;

// Waits (without a time limit that a test asserts) until pred holds; gives up after a minute so that a
// fault shows as a failure, not a hang.
template <class P>
bool eventually(P pred) {
  // A minute is long enough for any real wait, while a stuck loop still shows up as a failure
  // rather than a hung test.
  return testutil::WaitUntil(pred, std::chrono::minutes(1));
}

// The endpoint is built from the uid so the log-masking check can search for that host. The cafe
// id 1001 is checked in the gateway start, and the server type appears in the "taskHandler
// game_main" step.
identity::Identity makeIdentity(const std::string& uid, const std::string& serial, const std::string& wsUrl) {
  identity::Identity id;
  id.record.agentUid = uid;
  id.record.cafeId = 1001;
  id.record.serverType = "game_main";
  id.record.endpoint = "https://center-" + uid + ".test:8443";
  id.record.wsUrl = wsUrl;
  id.record.serial = serial;
  id.record.fingerprint = std::string(64, 'f');
  id.record.serverPin = std::string(64, 'a');
  id.record.expiresAt = timefmt::FromUnix(1893456000);  // 2030: no renewal is due
  return id;
}

// A record in steps shared between the main loop's threads and the test.
class Steps {
 public:
  void add(std::string step) {
    // add runs on the loop's threads while the test reads, so every access takes the lock.
    const std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  // get returns a copy, so a test can sort or search the steps without holding the lock.
  std::vector<std::string> get() const {
    const std::lock_guard lock(mu_);
    return steps_;
  }
  bool has(const std::string& step) const {
    const std::vector<std::string> all = get();
    return std::find(all.begin(), all.end(), step) != all.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> steps_;
};

// The identity files as the re-enrollment wait reads them.
class FakeIdentityFiles final : public IdentityFiles {
 public:
  void set(std::optional<identity::Record> r, std::optional<identity::Identity> f) {
    const std::lock_guard lock(mu_);
    record_ = std::move(r);
    full_ = std::move(f);
  }
  // The counter goes up before the failure check, so nextCheck sees a check as done even when the
  // record cannot be read.
  Result<identity::Record> Peek() override {
    const std::lock_guard lock(mu_);
    ++peeks_;
    if (!record_) return Fail("身份文件读取失败");
    return *record_;
  }
  // The count stays at 0 as long as the wait sees the same serial, which the revocation test uses
  // to show that an unchanged identity is never loaded.
  Result<identity::Identity> Load() override {
    const std::lock_guard lock(mu_);
    ++loads_;
    if (!full_) return Fail("私钥读取失败");
    return *full_;
  }
  int peeks() const {
    const std::lock_guard lock(mu_);
    return peeks_;
  }
  int loads() const {
    const std::lock_guard lock(mu_);
    return loads_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<identity::Record> record_;  // nullopt: Peek fails
  std::optional<identity::Identity> full_;  // nullopt: Load fails
  int loads_ = 0;
  int peeks_ = 0;
};

// ---- hand-written parts: each records what the main loop asks of it ------------------------------
//
// Calls made on the main loop's or the policy hook's thread go to `steps`, whose order the tests check;
// a watcher's Run, which runs on a task of its own, goes to `tasks`, marked "early" when the watcher's
// hooks were not all set before it.

class RecordingHousekeeping final : public Housekeeping {
 public:
  explicit RecordingHousekeeping(Steps& steps) : steps_(steps) {}
  void StartSelfClean(const Context&) override { steps_.add("selfclean"); }
  void MigratePlainSecrets() override { steps_.add("migratePlainSecrets"); }
  void CleanLegacyJunk() override { steps_.add("cleanLegacyJunk"); }

 private:
  Steps& steps_;
};

class FakeLoopback final : public LoopbackChannel {
 public:
  explicit FakeLoopback(Steps& steps) : steps_(steps) {}

  // Failures are set through these two answers. With the defaults, port 5123 shows up in the
  // "loopback.writeInfo 5123 tok" step.
  Result<int> listenAnswer = 5123;
  Result<void> writeAnswer;

  void Prepare() override { steps_.add("loopback.prepare"); }
  // The hook is stored under the lock because stats() reads it from the test's thread while the
  // loop may be setting it.
  void SetOnStats(StatsGetter stats) override {
    {
      const std::lock_guard lock(mu_);
      stats_ = std::move(stats);
    }
    steps_.add("loopback.setOnStats");
  }
  std::string NewToken() override {
    steps_.add("loopback.newToken");
    return "tok";
  }
  Result<int> Listen(const std::string& token) override {
    steps_.add("loopback.listen " + token);
    return listenAnswer;
  }
  Result<void> WriteInfo(int port, const std::string& token) override {
    steps_.add("loopback.writeInfo " + std::to_string(port) + " " + token);
    return writeAnswer;
  }
  // The recorded step also tells whether the attached client was null.
  void Attach(const ClientPtr& client) override { steps_.add(client ? "lock.attach" : "lock.attach null"); }

  // The statistics as the channel would serve them now; null before SetOnStats.
  json::Value stats() const {
    // The getter is copied under the lock and called after the lock is released, so the sampler it
    // reads is not run while mu_ is held.
    StatsGetter getter;
    {
      const std::lock_guard lock(mu_);
      getter = stats_;
    }
    return getter ? getter() : json::Value();
  }

 private:
  Steps& steps_;
  mutable std::mutex mu_;
  StatsGetter stats_;
};

// The part a watcher shares with the detector: its sink, its Run and the policy's setters.
template <class Part>
class FakeWatcherBase : public Part {
 public:
  using Sink = typename Part::Sink;
  // Every fake watcher shares one Steps for hook setters with the rest of start-up, and a separate
  // one for its Run, which runs on its own task.
  FakeWatcherBase(std::string name, Steps& steps, Steps& tasks)
      : name_(std::move(name)), steps_(steps), tasks_(tasks) {}

  void SetOnEvent(Sink sink) override {
    {
      const std::lock_guard lock(mu_);
      sink_ = std::move(sink);
    }
    steps_.add(name_ + ".setOnEvent");
  }
  void Run(const Context&, std::chrono::seconds period) override {
    // When Run starts before the hooks are set, the "early " prefix makes the sorted task list in
    // the start-up test differ and fail.
    tasks_.add(std::string(ready() ? "" : "early ") + name_ + ".Run " + std::to_string(period.count()));
  }
  // Applies a section whose `rev` is "new".
  bool SetRules(const json::Value& section) override {
    // The section is recorded as written JSON. Only an object whose rev is "new" returns true, so
    // a section with rev "old", or one that is not an object, counts as not applied.
    steps_.add(name_ + ".rules " + json::Write(section));
    const json::Object* o = section.if_object();
    return o != nullptr && json::loose::Str(*o, "rev") == "new";
  }
  void SetInterval(std::chrono::seconds period) override {
    steps_.add(name_ + ".interval " + std::to_string(period.count()));
  }

  // A copy is returned, so a test can call the sink without holding mu_.
  Sink sink() const {
    const std::lock_guard lock(mu_);
    return sink_;
  }

 protected:
  // Whether every hook the Run needs was set.
  virtual bool ready() const { return static_cast<bool>(sink()); }

  // The name prefixes every recorded step, as in "rw.rules" and "detector.interval 15".
  std::string name_;
  Steps& steps_;
  Steps& tasks_;
  mutable std::mutex mu_;

 private:
  Sink sink_;
};

using FakeRemoteWatcher = FakeWatcherBase<RemoteWatcher>;

class FakeDetector final : public FakeWatcherBase<Detector> {
 public:
  // A detector is ready only when both its sink and its vendor source are set.
  FakeDetector(Steps& steps, Steps& tasks) : FakeWatcherBase("detector", steps, tasks) {}
  void SetVendor(std::function<std::string()> vendor) override {
    {
      const std::lock_guard lock(mu_);
      vendor_ = std::move(vendor);
    }
    steps_.add("detector.setVendor");
  }
  void SetDiskInterval(std::chrono::seconds period) override {
    steps_.add("detector.disk " + std::to_string(period.count()));
  }
  std::string vendor() const {
    std::function<std::string()> v;
    {
      const std::lock_guard lock(mu_);
      v = vendor_;
    }
    return v ? v() : "<unset>";
  }

 private:
  // The vendor flag is read in its own lock scope, which ends before the base ready() takes the
  // same non-recursive mutex again.
  bool ready() const override {
    bool vendorSet = false;
    {
      const std::lock_guard lock(mu_);
      vendorSet = static_cast<bool>(vendor_);
    }
    return vendorSet && FakeWatcherBase::ready();
  }
  std::function<std::string()> vendor_;
};

class FakeDiskless final : public DisklessDetection {
 public:
  explicit FakeDiskless(Steps& steps) : steps_(steps) {}
  void StartPeriodic(const Context&) override { steps_.add("diskless.startPeriodic"); }
  void SetInterval(std::chrono::seconds period) override {
    steps_.add("diskless.interval " + std::to_string(period.count()));
  }
  // Applies a section whose `rev` is "new".
  bool SetRules(const json::Value& section) override {
    steps_.add("diskless.rules");
    // A section whose rev is "new" is the one that makes the agent start a rescan and log the
    // result.
    return json::loose::Str(section.as_object(), "rev") == "new";
  }
  DisklessScan Refresh() override {
    steps_.add("diskless.refresh");
    // These fixed values appear word for word in the "rev=new vendor=ShunWang version=3.1
    // rules_ver=r7" log line.
    return DisklessScan{"ShunWang", "3.1", "r7"};
  }
  // The answer contains the age the caller asks for. The start-up test expects "vendor@5", which
  // shows that the detector's vendor source asks with a 5-minute limit.
  std::string CachedVendor(std::chrono::minutes maxAge) override { return "vendor@" + std::to_string(maxAge.count()); }

 private:
  Steps& steps_;
};

// Records every start; answers with the gateway, or fails when it is null.
class FakeGatewayStarter final : public GatewayStarter {
 public:
  explicit FakeGatewayStarter(GatewayPtr gateway) : gateway_(std::move(gateway)) {}
  // The start is recorded before the failure, so a failed start still counts toward the "starts
  // once" check.
  Result<GatewayPtr> Start(const GatewayStart& start) override {
    {
      const std::lock_guard lock(mu_);
      starts_.push_back(start);
    }
    if (!gateway_) return Fail("listen tcp :18080: bind: address already in use");
    return gateway_;
  }
  std::vector<GatewayStart> starts() const {
    const std::lock_guard lock(mu_);
    return starts_;
  }

 private:
  GatewayPtr gateway_;
  mutable std::mutex mu_;
  std::vector<GatewayStart> starts_;
};

// A fresh fake clock that lives until the process ends (held by a table that is never destroyed).
FakeClock& keptClock() {
  // The deque is never destroyed, and emplace_back on a deque keeps existing elements in place, so
  // an earlier test's clock stays valid for its detached tasks.
  static auto& clocks = *new std::deque<FakeClock>;
  return clocks.emplace_back();
}

class RunAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { freshLog(); }
  void TearDown() override { logx::detail::ResetForTests(); }

  // An empty log, as in a fresh process.
  void freshLog() {
    logx::detail::ResetForTests();
    // Deleting the log file lets each case of a looping test start from an empty log.
    std::filesystem::remove(data_.Join("vexoser.log"));
    ASSERT_FALSE(logx::Init(false).has_value());
  }

  // Options with recorded housekeeping, identity files read from files_ and no parts.
  RunAgentOptions options() {
    // The housekeeping always records, and the identity files are shared with the test through
    // files_. Each test adds the components and link options it needs.
    RunAgentOptions o;
    o.clock = &clock_;
    o.housekeeping = std::make_shared<RecordingHousekeeping>(steps_);
    o.identityFiles = files_;
    return o;
  }
  // Link options whose dialer answers with dial(url).
  std::function<link::Options()> linkWith(
      std::function<Result<std::shared_ptr<netx::WsConn>>(const std::string& url)> dial) {
    // dial is captured by value, so every set of link options the agent builds uses the same
    // function with the URL it dials.
    return [this, dial = std::move(dial)] {
      link::Options lo;
      lo.clock = clock_;
      lo.dial = [dial](const Context&, const netx::WsDialOptions& o) { return dial(o.url); };
      return lo;
    };
  }
  // Starts RunAgent on a thread of its own.
  std::future<Result<void>> start(const identity::Identity& id, RunAgentOptions o) {
    // The identity and options are moved into the task. The loop reads stop_ when it starts, so a
    // test that replaces stop_ must do it before calling start.
    return std::async(std::launch::async, [this, id, o = std::move(o)]() mutable {
      return RunAgent(Context(stop_.get_token()), id, std::move(o));
    });
  }
  // One re-enrollment check: waits for the wait to park on the clock, moves 30 s on and waits for the
  // check to read the identity file.
  void nextCheck() {
    // The peek count is taken before waiting, so a check that runs during the wait still counts as
    // the new one.
    const int before = files_->peeks();
    ASSERT_TRUE(eventually([&] { return clock_.Sleepers() == 1; }));
    clock_.Advance(seconds(30));
    ASSERT_TRUE(eventually([&] { return files_->peeks() > before; }));
  }

  TempDir data_;
  // These variables point the data directory, the platform directory and ProgramData at temporary
  // folders, which keeps files and the log away from the real machine.
  ScopedEnv dataDir_{"OV_AGENT_DATA_DIR", data_.Path()};
  TempDir platform_;
  ScopedEnv platformDir_{"OV_PLATFORM_DIR", platform_.Path()};
  ScopedEnv programData_{"ProgramData", platform_.Path()};
  // Never destroyed, as the real clock: the agent's detached tasks (the statistics sampler) may still
  // be waking from a wait on it when the test has ended.
  FakeClock& clock_ = keptClock();
  std::stop_source stop_;
  Steps steps_;
  Steps tasks_;
  // Shared between the options and the test, so a test can change what the identity files hold
  // while the wait is running.
  std::shared_ptr<FakeIdentityFiles> files_ = std::make_shared<FakeIdentityFiles>();
};

// A rejected handshake with status 401 is what makes RunAgent treat the identity as revoked and
// enter the re-enrollment wait.
Result<std::shared_ptr<netx::WsConn>> revoked(const std::string&) {
  return Fail(Error("websocket: bad handshake", ErrKind::Rejected, 401));
}

// ---- start-up --------------------------------------------------------------------------------------

TEST_F(RunAgentTest, StartUpSetsHooksBeforeTheirUseThenRunsTheFirstClient) {
  RunAgentOptions o = options();
  Components& c = o.components;
  const auto loopback = std::make_shared<FakeLoopback>(steps_);
  const auto detector = std::make_shared<FakeDetector>(steps_, tasks_);
  c.loopback = loopback;
  c.remoteWatch = std::make_shared<FakeRemoteWatcher>("remoteWatch", steps_, tasks_);
  c.diskless = std::make_shared<FakeDiskless>(steps_);
  c.detector = detector;
  std::string statsSeen;
  // The sampler is built on a task of its own, so its warm-up is recorded in tasks_ and not in
  // steps_. The endpoint passed in is the identity's center endpoint.
  c.makeStatsSampler = [&](const std::string& endpoint) -> std::function<json::Object()> {
    tasks_.add("stats.warmup " + endpoint);
    return [] { return json::Object{{"cpu_usage", 7}}; };
  };
  c.taskHandler = [&](const ClientPtr&, const identity::Identity& id) -> TaskHandler {
    steps_.add("taskHandler " + id.record.serverType);
    return nullptr;
  };
  // The dialer waits until the loopback channel serves a real statistics object, which means the
  // sampler has run once. It then stops the run and fails the dial, and RunAgent returns success.
  o.linkOptions = linkWith([&](const std::string& url) -> Result<std::shared_ptr<netx::WsConn>> {
    steps_.add("dial " + url);
    // The sampler has taken its first sample (it then parks on the clock) before the context ends.
    EXPECT_TRUE(eventually([&] { return loopback->stats().is_object(); }));
    statsSeen = json::Write(loopback->stats());
    stop_.request_stop();
    return Fail(Error("dial tcp: connection refused", ErrKind::Refused));
  });

  const identity::Identity id = makeIdentity("AGT-1", "01", "wss://ws-one.test:9/ws/agent");
  std::future<Result<void>> ran = start(id, std::move(o));
  const Result<void> result = ran.get();
  EXPECT_EQ(statsSeen, R"({"cpu_usage":7})");
  EXPECT_TRUE(result) << result.error().Message();

  // What the behaviour depends on, and no more: the loopback channel has its statistics hook before
  // it listens and is published with the port and token it listened with; start-up is over before the
  // first client is made; that client has its task handler and its bridges before it dials. (That
  // each watcher's hooks are set before its task starts is checked by the fake watchers themselves.)
  const std::vector<std::string> got = steps_.get();
  const std::vector<std::string> startUp = {"selfclean",
                                            "migratePlainSecrets",
                                            "cleanLegacyJunk",
                                            "loopback.prepare",
                                            "loopback.setOnStats",
                                            "loopback.newToken",
                                            "loopback.listen tok",
                                            "loopback.writeInfo 5123 tok",
                                            "remoteWatch.setOnEvent",
                                            "diskless.startPeriodic",
                                            "detector.setVendor",
                                            "detector.setOnEvent"};
  const std::vector<std::string> firstClient = {"taskHandler game_main", "lock.attach",
                                                "dial wss://ws-one.test:9/ws/agent"};
  std::vector<std::string> every = startUp;
  every.insert(every.end(), firstClient.begin(), firstClient.end());
  std::vector<std::string> once = got;
  std::sort(once.begin(), once.end());
  std::sort(every.begin(), every.end());
  // Sorting both lists checks that each step happened exactly once, whatever the order.
  EXPECT_EQ(once, every);  // each step exactly once
  // A missing step gets the index one past the end, so any order check with it first fails.
  const auto at = [&](const std::string& step) { return std::find(got.begin(), got.end(), step) - got.begin(); };
  std::vector<std::pair<std::string, std::string>> order = {
      {"loopback.prepare", "loopback.setOnStats"},
      {"loopback.setOnStats", "loopback.listen tok"},
      {"loopback.newToken", "loopback.listen tok"},
      {"loopback.listen tok", "loopback.writeInfo 5123 tok"},
      {"taskHandler game_main", "dial wss://ws-one.test:9/ws/agent"},
      {"lock.attach", "dial wss://ws-one.test:9/ws/agent"},
  };
  // Every start-up step has to come before the first client's task handler is made.
  for (const std::string& step : startUp) order.emplace_back(step, "taskHandler game_main");
  for (const auto& [first, then] : order) EXPECT_LT(at(first), at(then)) << first << " before " << then;
  ASSERT_TRUE(eventually([&] { return tasks_.get().size() == 3; }));
  std::vector<std::string> started = tasks_.get();
  std::sort(started.begin(), started.end());
  // The watcher's Run gets 10 seconds and the detector's gets 15. Neither entry has the "early "
  // prefix, so both had their hooks set first.
  EXPECT_EQ(started, (std::vector<std::string>{"detector.Run 15", "remoteWatch.Run 10",
                                               "stats.warmup https://center-AGT-1.test:8443"}));
  EXPECT_EQ(detector->vendor(), "vendor@5");

  // The center's addresses of the first identity are hidden from the log from now on.
  logx::Info("probe", "url", id.record.endpoint, "ws", id.record.wsUrl);
  const std::vector<std::string> probe = testutil::LogEntries("probe");
  ASSERT_EQ(probe.size(), 1u);
  EXPECT_EQ(probe[0].find("center-AGT-1.test"), std::string::npos) << probe[0];
  EXPECT_EQ(probe[0].find("ws-one.test"), std::string::npos) << probe[0];
}

// Without the diskless detection the detector's vendor is empty; without the other parts start-up
// runs the housekeeping alone and goes on to the first client.
TEST_F(RunAgentTest, AbsentPartsAreLeftOut) {
  RunAgentOptions o = options();
  const auto detector = std::make_shared<FakeDetector>(steps_, tasks_);
  o.components.detector = detector;
  o.linkOptions = linkWith([&](const std::string& url) -> Result<std::shared_ptr<netx::WsConn>> {
    steps_.add("dial " + url);
    stop_.request_stop();
    return Fail("dial failed");
  });
  ASSERT_TRUE(start(makeIdentity("AGT-1", "01", "wss://ws-one.test:9/ws/agent"), std::move(o)).get());
  EXPECT_EQ(steps_.get(),
            (std::vector<std::string>{"selfclean", "migratePlainSecrets", "cleanLegacyJunk", "detector.setVendor",
                                      "detector.setOnEvent", "dial wss://ws-one.test:9/ws/agent"}));
  // With no diskless detection the vendor source is still set, but it answers with an empty
  // string.
  EXPECT_EQ(detector->vendor(), "");
  // No loopback channel means none of its warnings are logged.
  EXPECT_TRUE(testutil::LogEntries("本机通道").empty());
  ASSERT_TRUE(eventually([&] { return tasks_.has("detector.Run 15"); }));
}

TEST_F(RunAgentTest, LoopbackFailuresWarnAndStartUpGoesOn) {
  struct Case {
    bool listenFails, writeFails;
    std::vector<std::string> warnings;
  };
  const std::vector<Case> cases = {
      {true,
       false,
       {"[WARN] 本机通道未启动，锁屏只能用口令解锁 err=listen tcp 127.0.0.1:0: bind: address already in use"}},
      {false, true, {"[WARN] 写入本机通道信息失败 err=ipc.json: 拒绝访问"}},
      {false, false, {}},
  };
  for (const Case& k : cases) {
    freshLog();
    // The previous case stopped the old source, so each case needs a new one before start.
    stop_ = std::stop_source();
    Steps steps;
    int dials = 0;
    RunAgentOptions o = options();
    const auto loopback = std::make_shared<FakeLoopback>(steps);
    // A listen failure gets one warning and the write step is skipped, while a write failure gets
    // its own warning. In both cases start-up goes on to one dial.
    if (k.listenFails) loopback->listenAnswer = Fail("listen tcp 127.0.0.1:0: bind: address already in use");
    if (k.writeFails) loopback->writeAnswer = Fail("ipc.json: 拒绝访问");
    o.components.loopback = loopback;
    o.linkOptions = linkWith([&](const std::string&) -> Result<std::shared_ptr<netx::WsConn>> {
      ++dials;
      stop_.request_stop();
      return Fail("dial failed");
    });
    ASSERT_TRUE(start(makeIdentity("AGT-1", "01", "wss://ws-one.test:9/ws/agent"), std::move(o)).get());
    std::vector<std::string> warnings = testutil::LogEntries("本机通道");
    EXPECT_EQ(warnings, k.warnings);
    EXPECT_EQ(steps.has("loopback.writeInfo 5123 tok"), !k.listenFails);  // no channel file without a channel
    EXPECT_EQ(dials, 1);
  }
}

// ---- revocation and re-enrollment ---------------------------------------------------------------

TEST_F(RunAgentTest, RevocationWaitsAndANewSerialResumesWithTheNewIdentity) {
  const identity::Identity first = makeIdentity("AGT-1", "01", "wss://ws-one.test:9/ws/agent");
  const identity::Identity second = makeIdentity("AGT-1", "02", "wss://ws-two.test:10/ws/agent");
  std::mutex mu;
  std::vector<std::string> dialled;
  RunAgentOptions o = options();
  o.linkOptions = linkWith([&](const std::string& url) -> Result<std::shared_ptr<netx::WsConn>> {
    const std::lock_guard lock(mu);
    dialled.push_back(url);
    // Only the first dial is revoked. The second, made with the new identity, stops the run.
    if (dialled.size() == 1) return revoked(url);
    stop_.request_stop();
    return Fail("dial failed");
  });
  files_->set(first.record, first);
  std::future<Result<void>> ran = start(first, std::move(o));

  // The same serial and agent UID on disk: no resumption.
  nextCheck();
  nextCheck();
  EXPECT_EQ(files_->loads(), 0);
  files_->set(second.record, second);
  // The third check sees serial 02, loads the new identity and dials its ws URL, as the dialled
  // list shows.
  nextCheck();
  const Result<void> result = ran.get();
  EXPECT_TRUE(result) << result.error().Message();
  EXPECT_EQ(dialled, (std::vector<std::string>{"wss://ws-one.test:9/ws/agent", "wss://ws-two.test:10/ws/agent"}));
  EXPECT_EQ(testutil::LogEntries("设备身份已失效，暂停连接"),
            std::vector<std::string>{"[WARN] 设备身份已失效，暂停连接，等待管理员重新接入 agent_uid=AGT-1 "
                                     "hint=在后台重新添加服务器生成安装码，再到本机执行 ov-agent enroll <安装码>"});
  EXPECT_EQ(testutil::LogEntries("检测到新的设备身份"),
            std::vector<std::string>{"[INFO] 检测到新的设备身份，恢复连接 agent_uid=AGT-1"});
  EXPECT_EQ(testutil::LogEntries("仍在等待重新接入").size(), 1u);  // check 0 only
}

TEST_F(RunAgentTest, ContextEndDuringTheWaitReturnsSuccess) {
  const identity::Identity first = makeIdentity("AGT-1", "01", "wss://ws-one.test:9/ws/agent");
  RunAgentOptions o = options();
  // Every dial is revoked, so the loop can only stay in the wait until it is stopped.
  o.linkOptions = linkWith(revoked);
  files_->set(first.record, first);
  std::future<Result<void>> ran = start(first, std::move(o));
  nextCheck();
  // The loop is back on the clock after a check when the stop arrives. A stop during the wait
  // still makes RunAgent return success.
  ASSERT_TRUE(eventually([&] { return clock_.Sleepers() == 1; }));
  stop_.request_stop();
  const Result<void> result = ran.get();
  EXPECT_TRUE(result) << result.error().Message();
}

// WaitForReenroll over a script of what the identity files hold at each check.
TEST_F(RunAgentTest, ReenrollChecksFollowTheNewRuleAndWarnEveryTenthCheck) {
  using Rec = std::optional<identity::Record>;
  const identity::Identity same = makeIdentity("AGT-1", "01", "wss://a/ws");
  const identity::Identity newSerial = makeIdentity("AGT-1", "02", "wss://b/ws");
  const identity::Identity newUid = makeIdentity("AGT-9", "01", "wss://c/ws");
  const identity::Identity noSerial = makeIdentity("AGT-9", "", "wss://d/ws");
  struct Case {
    std::string name;
    Rec record;
    bool loadable;
    int checks;  // checks run before the test ends the wait (when it does not resume)
    bool resumes;
    std::size_t waitingWarnings, loadFailures;
  };
  // Warnings come on every tenth check, so 21 checks give 3 and 11 give 2. An unreadable record
  // gives none, and an empty serial never counts as new. A new serial with an unloadable key warns
  // once per check, 11 times in 11 checks. A changed agent UID resumes just as a new serial does.
  const std::vector<Case> cases = {
      {"same identity", same.record, true, 21, false, 3, 0},
      {"unreadable record", Rec{}, true, 12, false, 0, 0},
      {"no serial", noSerial.record, true, 11, false, 2, 0},
      {"new serial, key unloadable", newSerial.record, false, 11, false, 2, 11},
      {"new serial", newSerial.record, true, 1, true, 0, 0},
      {"same serial, new agent uid", newUid.record, true, 1, true, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    freshLog();
    stop_ = std::stop_source();
    // Load answers with a separate identity whose serial is "ff", so a resumption can be seen to
    // use what Load returns rather than the peeked record.
    files_->set(k.record, k.loadable ? std::optional<identity::Identity>(makeIdentity("AGT-X", "ff", "wss://x/ws"))
                                     : std::nullopt);
    const ReenrollOptions ro{&clock_, files_};
    std::future<std::optional<identity::Identity>> waited =
        std::async(std::launch::async, [&] { return WaitForReenroll(Context(stop_.get_token()), "01", "AGT-1", ro); });
    for (int i = 0; i < k.checks; ++i) nextCheck();
    if (!k.resumes) {
      // For cases that do not resume, the wait is stopped only once it is parked again, so it
      // returns nullopt and not a half-run check.
      ASSERT_TRUE(eventually([&] { return clock_.Sleepers() == 1; }));
      stop_.request_stop();
    }
    const std::optional<identity::Identity> got = waited.get();
    EXPECT_EQ(got.has_value(), k.resumes);
    if (got) {
      EXPECT_EQ(got->record.serial, "ff");
    }
    EXPECT_EQ(testutil::LogEntries("仍在等待重新接入（本机身份已被解绑，不会自行恢复）").size(), k.waitingWarnings);
    const std::vector<std::string> failures = testutil::LogEntries("新身份读取失败，继续等待");
    EXPECT_EQ(failures.size(), k.loadFailures);
    if (!failures.empty()) {
      EXPECT_EQ(failures[0], "[WARN] 新身份读取失败，继续等待 err=私钥读取失败");
    }
  }
}

// ---- the policy and raw hooks -------------------------------------------------------------------

class RunAgentHooks : public RunAgentTest {
 protected:
  // value() throws when the text does not parse, which fails the test.
  json::Value parse(std::string_view text) { return json::Parse(text).value(); }
  std::shared_ptr<Agent> agent(RunAgentOptions o) {
    return std::make_shared<Agent>(makeIdentity("AGT-1", "01", "wss://ws-one.test:9/ws/agent"), std::move(o));
  }
  // The watchers and the diskless detection as recording fakes, and the boot confirmation.
  RunAgentOptions recording() {
    RunAgentOptions o = options();
    Components& c = o.components;
    // Boot confirmation is recorded once for every OnPolicy call, including one with no sections.
    c.markBootOK = [this] { steps_.add("markBootOK"); };
    c.remoteWatch = std::make_shared<FakeRemoteWatcher>("rw", steps_, tasks_);
    c.diskless = std::make_shared<FakeDiskless>(steps_);
    c.detector = std::make_shared<FakeDetector>(steps_, tasks_);
    return o;
  }
  static link::Policy policy(std::optional<json::Value> remoteWatch, std::optional<json::Value> diskless,
                             std::optional<json::Value> detect, std::optional<json::Value> client) {
    // Each nullopt section stands for a section missing from the policy.
    link::Policy p = link::InitialPolicy();
    p.remoteWatch = std::move(remoteWatch);
    p.diskless = std::move(diskless);
    p.detect = std::move(detect);
    p.client = std::move(client);
    return p;
  }
};

TEST_F(RunAgentHooks, SectionsGoToTheirComponentsAndAbsentOnesChangeNothing) {
  const std::shared_ptr<Agent> a = agent(recording());
  // In the first policy: watcher interval 0 gives no interval step, diskless -5 becomes 0,
  // detector interval 0 becomes 15 and disk_interval 0 gives no disk step; both rev "old" sections
  // are applied without a rescan or log line.
  a->OnPolicy(policy(parse(R"({"rules":[{"id":1}],"interval":0})"), parse(R"({"interval":-5,"rev":"old"})"),
                     parse(R"({"interval":0,"disk_interval":0,"rev":"old","rules":[]})"), std::nullopt));
  // In the second policy, 25.9 is truncated to a 25-second watcher interval and disk_interval 300
  // adds a disk step. Both "new" sections log, the detector's with its rule count of 2, and the
  // diskless one also starts a rescan.
  a->OnPolicy(policy(parse(R"({"rules":null,"interval":25.9})"), parse(R"({"interval":120,"rev":"new"})"),
                     parse(R"({"interval":40,"disk_interval":300,"rev":"new","rules":[{"id":1},{"id":2}]})"),
                     std::nullopt));
  a->OnPolicy(policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
  // The rescan runs on its own task, so the test waits for its log line rather than its step.
  ASSERT_TRUE(eventually([&] { return !testutil::LogEntries("无盘识别规则已更新并重扫").empty(); }));

  std::vector<std::string> got = steps_.get();
  // The rescan runs on a task of its own; its place among the other steps is free.
  const auto refresh = std::find(got.begin(), got.end(), "diskless.refresh");
  ASSERT_NE(refresh, got.end());
  got.erase(refresh);
  EXPECT_EQ(got,
            (std::vector<std::string>{
                "markBootOK", R"(rw.rules {"rules":[{"id":1}],"interval":0})", "diskless.interval 0", "diskless.rules",
                "detector.interval 15", R"(detector.rules {"interval":0,"disk_interval":0,"rev":"old","rules":[]})",
                "markBootOK", R"(rw.rules {"rules":null,"interval":25.9})", "rw.interval 25", "diskless.interval 120",
                "diskless.rules", "detector.interval 40", "detector.disk 300",
                R"(detector.rules {"interval":40,"disk_interval":300,"rev":"new","rules":[{"id":1},{"id":2}]})",
                "markBootOK"}));
  EXPECT_EQ(
      testutil::LogEntries("无盘识别规则已更新并重扫"),
      std::vector<std::string>{"[INFO] 无盘识别规则已更新并重扫 rev=new vendor=ShunWang version=3.1 rules_ver=r7"});
  EXPECT_EQ(testutil::LogEntries("目录文件进程监测规则已更新"),
            std::vector<std::string>{"[INFO] 目录文件进程监测规则已更新 rev=new rules=2"});

  // Without the parts the same sections do nothing and log nothing.
  freshLog();
  // This agent has none of the parts, so the same sections must leave the log empty.
  const std::shared_ptr<Agent> bare = agent(options());
  bare->OnPolicy(policy(parse(R"({"interval":20})"), parse(R"({"interval":120,"rev":"new"})"),
                        parse(R"({"rev":"new","rules":[{"id":1}]})"), std::nullopt));
  EXPECT_EQ(testutil::LogText(), "");
}

TEST_F(RunAgentHooks, GatewayStartsOnceEvenAfterAFailedStart) {
  struct Case {
    bool fails;
  };
  for (const Case k : {Case{true}, Case{false}}) {
    SCOPED_TRACE(k.fails);
    freshLog();
    const auto gw = std::make_shared<IdleGateway>();
    const auto starter = std::make_shared<FakeGatewayStarter>(k.fails ? nullptr : gw);
    RunAgentOptions o = options();
    o.components.gateway = starter;
    const std::shared_ptr<Agent> a = agent(std::move(o));
    a->OnPolicy(policy(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    // A policy with no client section starts no gateway, and the first client section that arrives
    // later still starts it.
    EXPECT_TRUE(starter->starts().empty());  // no client section: no start, and the start is still to come
    a->OnPolicy(policy(std::nullopt, std::nullopt, std::nullopt, parse(R"({"token":"","tasks":[{"id":1}]})")));
    // The second client section only updates the bridge and the log. It does not start a new
    // gateway, not even after a failed start, and its token "s3cr3t" is not used.
    a->OnPolicy(policy(std::nullopt, std::nullopt, std::nullopt, parse(R"({"token":"s3cr3t","wallpapers":[{},{}]})")));

    const std::vector<GatewayStart> starts = starter->starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].cafeId, 1001);
    EXPECT_EQ(starts[0].token, "");  // the first section's token, not the later one
    EXPECT_EQ(starts[0].bridge, a->ClgwBridge());
    // After a failed start Gateway() stays null and one warning is logged.
    EXPECT_EQ(a->Gateway(), k.fails ? nullptr : gw);
    EXPECT_EQ(testutil::LogEntries("客户机网关启动失败").size(), k.fails ? 1u : 0u);
    EXPECT_EQ(testutil::LogEntries("客户机网关配置已更新"),
              (std::vector<std::string>{"[INFO] 客户机网关配置已更新 tasks=1 wallpapers=0 token_set=false",
                                        "[INFO] 客户机网关配置已更新 tasks=0 wallpapers=2 token_set=true"}));
    // The bridge holds the latest section.
    EXPECT_EQ(json::Write(a->ClgwBridge()->Wallpapers()), "[{},{}]");
  }
}

TEST_F(RunAgentHooks, RawHookStartsTheClientCommandHandlers) {
  std::promise<std::string> power, query;
  RunAgentOptions o = options();
  const auto gw = std::make_shared<IdleGateway>();
  o.components.gateway = std::make_shared<FakeGatewayStarter>(gw);
  // A promise can be set only once, so each handler must be called exactly once. Waiting on the
  // futures covers handlers that run on another thread.
  o.components.handleClientPower = [&](const ClientPtr& c, const json::Object& msg, const GatewayGetter& getter) {
    power.set_value(std::string(c ? "client " : "none ") + json::Write(msg) + (getter() == gw ? " gw" : " no gw"));
  };
  o.components.handleProcQuery = [&](const ClientPtr& c, const json::Object& msg, const GatewayGetter& getter) {
    query.set_value(std::string(c ? "client " : "none ") + json::Write(msg) + (getter() == gw ? " gw" : " no gw"));
  };
  const std::shared_ptr<Agent> a = agent(std::move(o));
  // The client section starts the gateway that the getters must return.
  a->OnPolicy(policy(std::nullopt, std::nullopt, std::nullopt, parse(R"({"token":"x"})")));
  const ClientPtr client = link::Client::New(makeIdentity("AGT-1", "01", "wss://ws-one.test:9/ws/agent"));

  // A raw message with an unknown type reaches neither handler.
  a->OnRaw(client, "client.unknown", json::Object{{"type", "client.unknown"}});
  a->OnRaw(client, "client.power", json::Object{{"type", "client.power"}, {"action", "wake"}});
  a->OnRaw(client, "client.proc_query", json::Object{{"type", "client.proc_query"}, {"mac", "AA"}});
  EXPECT_EQ(power.get_future().get(), R"(client {"type":"client.power","action":"wake"} gw)");
  EXPECT_EQ(query.get_future().get(), R"(client {"type":"client.proc_query","mac":"AA"} gw)");

  // Without handlers nothing happens.
  const std::shared_ptr<Agent> bare = agent(options());
  // Without handlers a client.power message is dropped without a log line.
  bare->OnRaw(client, "client.power", json::Object{{"type", "client.power"}});
  EXPECT_TRUE(testutil::LogEntries("handleClientPower").empty());
}

// ---- through the real link ------------------------------------------------------------------------

// A center connection: answers hello with hello.ack and the given messages, records what the agent
// writes, and blocks further reads until closed.
class FakeConn final : public netx::WsConn {
 public:
  explicit FakeConn(std::vector<std::string> afterHello) : afterHello_(std::move(afterHello)) {}

  Result<netx::WsMessage> Read() override {
    std::unique_lock lock(mu_);
    // Read blocks until a message is queued or the connection is closed. Queued messages are
    // delivered even after Close is called.
    cv_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
    if (!inbox_.empty()) {
      netx::WsMessage m{netx::WsKind::Text, inbox_.front(), 0, ""};
      inbox_.pop_front();
      return m;
    }
    // This closed-connection error is what ends the link's read loop once the run stops.
    return Fail(Error("use of closed network connection", ErrKind::Closed));
  }
  void SetReadDeadline(std::chrono::milliseconds) override {}
  void SetReadLimit(std::size_t) override {}
  // Each write is filed under its type for frame(). Only the hello frame releases the scripted
  // answers, so the agent must send hello before it reads anything.
  Result<void> WriteText(std::string_view data, std::chrono::milliseconds) override {
    const std::lock_guard lock(mu_);
    if (closed_) return Fail(Error("use of closed network connection", ErrKind::Closed));
    const Result<json::Value> v = json::Parse(data);
    const std::string type = v && v->is_object() ? json::loose::Str(v->as_object(), "type") : "";
    frames_.emplace_back(type, std::string(data));
    if (type == "hello") {
      for (const std::string& m : afterHello_) inbox_.push_back(m);
    }
    // The notify wakes a Read that is waiting for the answers hello has just queued.
    cv_.notify_all();
    return {};
  }
  // Closing frames succeed and are not recorded.
  Result<void> WriteClose(int, std::string_view, std::chrono::milliseconds) override { return {}; }
  void Close() override {
    const std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // The first frame of the type written so far (empty when none).
  std::string frame(const std::string& type) {
    // Only the first frame of a type is returned, which is enough for the single report.detect
    // that this test sends.
    const std::lock_guard lock(mu_);
    for (const auto& [t, data] : frames_) {
      if (t == type) return data;
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<std::string> afterHello_;
  std::deque<std::string> inbox_;
  std::vector<std::pair<std::string, std::string>> frames_;
};

TEST_F(RunAgentTest, ClientHooksAndBridgesWorkThroughTheLink) {
  // hello.ack carries a policy whose client section starts the gateway with token "k". center.news
  // has a type no hook handles, and client.power reaches the power handler with that gateway.
  const auto conn = std::make_shared<FakeConn>(std::vector<std::string>{
      R"({"type":"hello.ack","nonce":"","policy":{"report_interval":30,"client":{"token":"k","tasks":[{"id":1}]}}})",
      R"({"type":"center.news","x":1})",
      R"({"type":"client.power","action":"shutdown","macs":["AA"]})",
  });
  std::promise<std::string> power;
  const auto detector = std::make_shared<FakeDetector>(steps_, tasks_);
  const auto starter = std::make_shared<FakeGatewayStarter>(std::make_shared<IdleGateway>());
  RunAgentOptions o = options();
  o.components.detector = detector;
  o.components.gateway = starter;
  o.components.handleClientPower = [&](const ClientPtr& c, const json::Object& msg, const GatewayGetter& getter) {
    power.set_value(std::string(c ? "client " : "none ") + json::loose::Str(msg, "action") + (getter() ? " gw" : ""));
  };
  o.linkOptions = linkWith([&](const std::string&) -> Result<std::shared_ptr<netx::WsConn>> { return conn; });

  std::future<Result<void>> ran = start(makeIdentity("AGT-1", "01", "wss://ws-one.test:9/ws/agent"), std::move(o));
  EXPECT_EQ(power.get_future().get(), "client shutdown gw");
  const Detector::Sink detectSink = detector->sink();
  ASSERT_TRUE(detectSink);
  // Once connected, a detector event reaches the center through the attached client.
  ASSERT_TRUE(eventually([&] { return detectSink({{5, "r", "file", "C:\\x.exe", 0, nullptr}}).has_value(); }));
  const std::string sent = conn->frame("report.detect");
  // The event is sent as the center sees it: rule id, rule, type, detail and quiet minutes, with
  // the null field left out.
  EXPECT_NE(sent.find(R"("events":[{"rule_id":5,"rule":"r","type":"file","detail":"C:\\x.exe","quiet_min":0}])"),
            std::string::npos)
      << sent;
  const std::vector<GatewayStart> starts = starter->starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].token, "k");
  EXPECT_EQ(testutil::LogEntries("客户机网关配置已更新"),
            std::vector<std::string>{"[INFO] 客户机网关配置已更新 tasks=1 wallpapers=0 token_set=true"});

  stop_.request_stop();
  const Result<void> result = ran.get();
  EXPECT_TRUE(result) << result.error().Message();
  // After the session a send fails: the watcher gets the error back.
  const Result<void> late = detectSink({{5, "r", "file", "x", 0, nullptr}});
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(link::ErrNotConnected()));
  // The detector's Run task starts on its own, so the test only waits until it is recorded.
  ASSERT_TRUE(eventually([&] { return tasks_.has("detector.Run 15"); }));
}

}  // namespace
}  // namespace ov::runloop
