/*
 * Tests the remote-access watcher by feeding it fake sources and reading back what its event sink
 * receives. The sources are a process list, a TCP table, terminal sessions, client addresses and
 * executable paths, along with a fake clock. Each source lambda reads fixture fields when it is
 * called, so a test edits those fields between calls to ScanOnce. The scan helper turns every sink
 * call into one line of text, which makes "what was reported in this scan" easy to compare.
 * Time-based behaviour is driven only by advancing the fake clock. The Run tests also use that
 * clock's sleeper count to tell when the loop is parked between scans.
 */
#include "remotewatch/remotewatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "logx/logx.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::remotewatch {
namespace {

using platform::tcptable::Row;
using platform::tcptable::State;
using std::chrono::minutes;

// Keeps the bytes in the order written, so ip(8, 8, 8, 8) gives {8, 8, 8, 8}.
std::array<std::uint8_t, 4> ip(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }

// Every row has remote port 443, so the tests vary only the owner, the peer, the local port and
// the state; the state is Established unless given.
Row conn(std::uint32_t pid, std::array<std::uint8_t, 4> remote, std::uint16_t localPort,
         State st = State::Established) {
  Row r;
  r.state = st;
  r.remoteAddr = remote;
  r.remotePort = 443;
  r.localPort = localPort;
  r.owningPid = pid;
  return r;
}

// The watcher and all the fakes are rebuilt for each test, so the seen and debounce state never
// carries over from one test to the next.
class RemoteWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log is reset and opened fresh, so LogEntries in a test sees only that test's lines; Init
    // reports failure through a value that is present.
    logx::detail::ResetForTests();
    ASSERT_FALSE(logx::Init(false).has_value());
    Sources s;
    s.clock = &clock_;
    // The watcher's own folder: RemoteWatch.TheSystemsOwnRemoteDesktopProgramIsNeverReported shows
    // that a process whose path lies under it is skipped even when the letter case differs.
    s.selfDir = "C:\\ProgramData\\lydesk";
    s.processes = [this]() -> Result<std::vector<platform::process::Entry>> {
      if (procsFail_) return Fail("snapshot failed");
      return procs_;
    };
    // tableFails_ counts down, one failed read per call, so a value of 2 gives two failures and
    // then the table. tableReads_ counts every call and is atomic because Run's thread increments
    // it while the test reads it.
    s.tcpTable = [this](const std::vector<std::uint32_t>&) -> Result<std::vector<Row>> {
      ++tableReads_;
      if (tableFails_ > 0) {
        --tableFails_;
        return Fail("/proc/net/tcp: line 3 does not parse");
      }
      return table_;
    };
    s.sessions = [this]() -> Result<std::vector<platform::terminal::SessionInfo>> { return sessions_; };
    // A session id with no entry in addresses_ makes the lookup fail, which the RDP test uses for
    // a session with no record.
    s.clientAddress = [this](std::uint32_t id) -> Result<std::string> {
      const auto it = addresses_.find(id);
      if (it == addresses_.end()) return Fail("The parameter is incorrect.");
      return it->second;
    };
    s.exePath = [this](std::uint32_t pid) -> Result<std::string> {
      const auto it = paths_.find(pid);
      if (it == paths_.end()) return Fail("gone");
      return it->second;
    };
    w_ = std::make_unique<Watcher>(s);
    // Every batch is stored before the refusal is decided, so with refuse_ set the test still sees
    // what was offered while the watcher gets an error back.
    w_->OnEvent = [this](const std::vector<Event>& events) -> Result<void> {
      reports_.push_back(events);
      if (refuse_) return Fail("尚未连接中心");
      return {};
    };
  }
  void TearDown() override { logx::detail::ResetForTests(); }

  // Builds a rule with id 1 and no ports; an empty mode means a plain rule, and the tests use
  // "any" for the other kind.
  static Rule rule(std::string name, std::vector<std::string> procs, std::string mode = "") {
    return Rule{1, std::move(name), std::move(procs), {}, std::move(mode)};
  }
  // The record is 24 zero bytes with the family in byte 0 and the IPv4 bytes in bytes 6 to 9; for
  // example, addressRecord(2, ip(203, 0, 113, 5)) puts 203, 0, 113, 5 at offsets 6 to 9.
  static std::string addressRecord(std::uint32_t family, std::array<std::uint8_t, 4> a) {
    std::string rec(24, '\0');
    rec[0] = static_cast<char>(family);
    for (int i = 0; i < 4; ++i) rec[6 + i] = static_cast<char>(a[i]);
    return rec;
  }
  // "tool peer port pid" of each report's findings, one text per scan that reported.
  std::vector<std::string> scan() {
    // ScanOnce calls the sink synchronously, so by the time it returns reports_ holds that scan's
    // batches. An empty result therefore means nothing was reported.
    w_->ScanOnce();
    std::vector<std::string> out;
    for (const auto& r : reports_) {
      std::string line;
      for (const Event& e : r) {
        if (!line.empty()) line += "; ";
        line += e.tool + " " + e.peerIp + " " + std::to_string(e.localPort) + " " + std::to_string(e.pid);
      }
      out.push_back(line);
    }
    // Clearing here ties each returned vector to the scan that produced it.
    reports_.clear();
    return out;
  }

  testutil::TempDir data_;
  testutil::ScopedEnv dataDir_{"OV_AGENT_DATA_DIR", data_.Path()};
  FakeClock clock_;
  // The default snapshot holds one process that no rule names, so a scan always has a non-empty
  // list.
  std::vector<platform::process::Entry> procs_ = {{1, "system"}};
  bool procsFail_ = false;
  std::vector<Row> table_;
  int tableFails_ = 0;
  std::atomic<int> tableReads_{0};
  std::vector<platform::terminal::SessionInfo> sessions_;
  std::map<std::uint32_t, std::string> addresses_;
  std::map<std::uint32_t, std::string> paths_;
  std::vector<std::vector<Event>> reports_;
  bool refuse_ = false;
  std::unique_ptr<Watcher> w_;
};

TEST(RemoteWatchAddresses, PublicAddressTable) {
  const std::pair<std::array<std::uint8_t, 4>, bool> cases[] = {
      {ip(8, 8, 8, 8), true},      {ip(127, 0, 0, 1), false},   {ip(127, 9, 9, 9), false},
      {ip(10, 1, 2, 3), false},    {ip(172, 16, 0, 1), false},  {ip(172, 31, 255, 255), false},
      {ip(172, 15, 0, 1), true},   {ip(172, 32, 0, 1), true},   {ip(192, 168, 1, 20), false},
      {ip(192, 169, 0, 1), true},  {ip(169, 254, 3, 4), false}, {ip(0, 0, 0, 0), false},
      {ip(0, 0, 0, 1), true},      {ip(100, 64, 0, 1), false},  {ip(100, 127, 255, 255), false},
      {ip(100, 100, 1, 1), false}, {ip(100, 63, 0, 1), true},   {ip(100, 128, 0, 1), true},
  };
  for (const auto& [a, pub] : cases) {
    EXPECT_EQ(IsPublicIP(a), pub) << int(a[0]) << "." << int(a[1]) << "." << int(a[2]) << "." << int(a[3]);
  }
}

TEST_F(RemoteWatch, PlainRuleReportsTheFirstPublicConnectionOnly) {
  // Both names match the rule's " TOOL.exe " entry, which shows that matching trims spaces and
  // ignores case.
  procs_ = {{50, "Tool.exe"}, {60, "tool.exe"}};
  // Nothing is reported at first: one row goes to a private peer, one goes to a 100.100 peer, and
  // the public row is in TimeWait.
  table_ = {conn(50, ip(192, 168, 1, 20), 5000), conn(50, ip(100, 100, 1, 1), 5001),
            conn(60, ip(8, 8, 8, 8), 6000, State::TimeWait)};
  w_->SetRules({rule("Tool", {" TOOL.exe "})});
  EXPECT_TRUE(scan().empty());
  table_.push_back(conn(60, ip(8, 8, 8, 8), 6001));
  table_.push_back(conn(60, ip(9, 9, 9, 9), 6002));
  // Two new established public rows belong to pid 60, but only the first, on local port 6001, is
  // reported.
  EXPECT_EQ(scan(), std::vector<std::string>{"Tool 8.8.8.8 6001 60"});
  EXPECT_TRUE(scan().empty());  // still there: seen
  // The connection ends and comes back under the same process, nothing else found between: not again.
  const std::vector<Row> withIt = table_;
  table_.clear();
  EXPECT_TRUE(scan().empty());
  table_ = withIt;
  // Even 11 minutes on, with the row back after one empty scan, the finding is still seen because
  // no other finding came in between.
  clock_.Advance(minutes(11));
  EXPECT_TRUE(scan().empty());
}

TEST_F(RemoteWatch, AnyRuleReportsOneConnectionAndPresenceFindings) {
  // Pid 71 has no rows, so the "any" rule can only give it a presence finding.
  procs_ = {{70, "anydesk.exe"}, {71, "anydesk.exe"}};
  table_ = {conn(70, ip(1, 1, 1, 1), 1), conn(70, ip(2, 2, 2, 2), 2), conn(70, ip(3, 3, 3, 3), 3)};
  w_->SetRules({rule("AD", {"anydesk.exe"}, "any")});
  // CollectEvents returns every finding without reporting anything: three connection findings for
  // pid 70, then a presence finding. That presence finding carries the placeholder peer "本地服务"
  // instead of an address.
  const std::vector<Event> all = w_->CollectEvents({rule("AD", {"anydesk.exe"}, "any")});
  ASSERT_EQ(all.size(), 4u);
  EXPECT_TRUE(all[0].conn && all[2].conn && all[3].edge);
  EXPECT_EQ(all[3].peerIp, "本地服务");
  // One report per tool and scan: the first connection finding.
  EXPECT_EQ(scan(), std::vector<std::string>{"AD 1.1.1.1 1 70"});
  EXPECT_TRUE(scan().empty());  // the rest stay seen
  // A scan after the others: once every finding is seen nothing new appears.
  clock_.Advance(minutes(11));
  EXPECT_TRUE(scan().empty());
}

// Both rules match pid 80, but the connection finding from the "any" rule removes the plain rule's
// finding for the same process, so the scan gives one line.
TEST_F(RemoteWatch, AConnectionFindingDropsTheOtherRulesFindingForThatProcess) {
  procs_ = {{80, "tv.exe"}};
  table_ = {conn(80, ip(8, 8, 4, 4), 7)};
  w_->SetRules({rule("TV-any", {"tv.exe"}, "any"), rule("TV-plain", {"tv.exe"})});
  EXPECT_EQ(scan(), std::vector<std::string>{"TV-any 8.8.4.4 7 80"});
}

TEST_F(RemoteWatch, RemoteDesktopSessions) {
  using platform::terminal::SessionState;
  // The rule's process name "__rdp__" makes the watcher look at terminal sessions instead of
  // processes.
  w_->SetRules({rule("RDP rule", {"__rdp__"})});
  // Only active sessions whose name starts with RDP-Tcp in any case count, so the console session
  // and the disconnected session 4 are skipped even though they have addresses.
  sessions_ = {{1, "Console", SessionState::Active},
               {2, "RDP-Tcp#0", SessionState::Active},
               {3, "rdp-tcp#1", SessionState::Active},
               {4, "RDP-Tcp#2", SessionState::Disconnected}};
  addresses_ = {{1, addressRecord(2, ip(5, 5, 5, 5))},
                {2, addressRecord(2, ip(203, 0, 113, 5))},
                {3, addressRecord(2, ip(192, 168, 1, 9))},  // a LAN client is reported too
                {4, addressRecord(2, ip(7, 7, 7, 7))}};
  // The peer list keeps LAN clients, but a scan reports only its first peer, with port 0 and pid
  // 0.
  EXPECT_EQ(w_->RDPActivePeers(), (std::vector<std::string>{"203.0.113.5", "192.168.1.9"}));
  EXPECT_EQ(scan(), std::vector<std::string>{"RDP 203.0.113.5 0 0"});
  sessions_.push_back({5, "RDP-Tcp#3", SessionState::Active});
  // A session whose record carries family 23 gives no address, and it adds no new report.
  addresses_[5] = addressRecord(23, ip(1, 2, 3, 4));  // another family: no address
  EXPECT_TRUE(scan().empty());
  // Sessions without a usable address count once as "RDP会话".
  sessions_ = {{6, "RDP-Tcp#4", SessionState::Active},
               {7, "RDP-Tcp#5", SessionState::Active},
               {8, "RDP-Tcp#6", SessionState::Active}};
  // Session 6 has no record, session 7 has a loopback address and session 8 has a record too short
  // to read. All three collapse into the single "RDP会话" entry.
  addresses_ = {{7, addressRecord(2, ip(127, 0, 0, 1))}, {8, std::string(10, '\0')}};
  EXPECT_EQ(w_->RDPActivePeers(), std::vector<std::string>{"RDP会话"});
}

TEST_F(RemoteWatch, TheSystemsOwnRemoteDesktopProgramIsNeverReported) {
  procs_ = {{90, "viruri.exe"}, {91, "rustdesk.exe"}, {92, "viruri.exe"}};
  // The first path differs from selfDir only in letter case, and pid 92 has no path entry, so its
  // lookup fails.
  paths_ = {{90, "C:\\ProgramData\\LYDESK\\viruri.exe"}, {91, "C:\\Users\\a\\Downloads\\rustdesk.exe"}};
  table_ = {conn(90, ip(8, 8, 8, 8), 1), conn(91, ip(8, 8, 8, 8), 2), conn(92, ip(8, 8, 8, 8), 3)};
  w_->SetRules({rule("RD", {"viruri.exe", "rustdesk.exe"}, "any")});
  // 91 from a downloads folder and 92 whose path cannot be read are watched like any tool.
  const std::vector<Event> all = w_->CollectEvents({rule("RD", {"viruri.exe", "rustdesk.exe"}, "any")});
  // Only pid 90 is dropped, which means a failed path lookup is not taken as the system's own
  // program.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].pid, 91u);
  EXPECT_EQ(all[1].pid, 92u);
}

TEST_F(RemoteWatch, DebounceHoldsAcrossNewRuleSets) {
  procs_ = {{50, "tool.exe"}};
  table_ = {conn(50, ip(8, 8, 8, 8), 1)};
  w_->SetRules({rule("Tool", {"tool.exe"})});
  // First report at time zero.
  EXPECT_EQ(scan().size(), 1u);
  clock_.Advance(minutes(3));
  w_->SetRules({rule("Tool", {"tool.exe"})});  // a reconnection's policy
  // Three minutes later a rule set identical to the old one does not bring the finding back.
  EXPECT_TRUE(scan().empty());
  clock_.Advance(minutes(12));
  w_->SetRules({rule("Tool", {"tool.exe"})});
  // Fifteen minutes after the first report, a new rule set lets the same finding be reported
  // again.
  EXPECT_EQ(scan().size(), 1u);
}

TEST_F(RemoteWatch, ARefusedReportIsRaisedAgainAtTheNextScan) {
  procs_ = {{50, "tool.exe"}, {60, "any.exe"}, {61, "any.exe"}};
  table_ = {conn(50, ip(8, 8, 8, 8), 1), conn(61, ip(9, 9, 9, 9), 2)};
  w_->SetRules({rule("Tool", {"tool.exe"}), rule("Any", {"any.exe"}, "any")});
  refuse_ = true;
  // Both tools' findings go into one batch; pid 60's presence finding is missing because tool 50's
  // connection finding took precedence.
  EXPECT_EQ(scan(), std::vector<std::string>{"Tool 8.8.8.8 1 50; Any 9.9.9.9 2 61"});
  EXPECT_EQ(testutil::LogEntries("远程检测上报失败，稍后重试"),
            std::vector<std::string>{"[WARN] 远程检测上报失败，稍后重试 err=尚未连接中心"});
  refuse_ = false;
  // The refused batch was not marked seen, so the next scan offers the same two findings again.
  EXPECT_EQ(scan(), std::vector<std::string>{"Tool 8.8.8.8 1 50; Any 9.9.9.9 2 61"});
  // The presence finding of 60 lost to the tool's connection finding and stays seen; 61 without its
  // connection is new.
  table_ = {conn(50, ip(8, 8, 8, 8), 1)};
  EXPECT_EQ(scan(), std::vector<std::string>{"Any 本地服务 0 61"});
}

TEST_F(RemoteWatch, FailedReadsAreTriedAgainAndASnapshotFailureChangesNothing) {
  procs_ = {{60, "any.exe"}};
  table_ = {conn(60, ip(9, 9, 9, 9), 2)};
  w_->SetRules({rule("Any", {"any.exe"}, "any")});
  // One scan retries the table read, so two failures followed by a success still give the
  // connection finding, as the read count of 3 confirms.
  tableFails_ = 2;  // two torn reads, then a good one: no presence finding
  EXPECT_EQ(scan(), std::vector<std::string>{"Any 9.9.9.9 2 60"});
  EXPECT_EQ(tableReads_, 3);
  procsFail_ = true;  // nothing collected: seen stays
  // A failed process snapshot collects nothing and keeps the seen set, so the following normal
  // scan has nothing new to report.
  EXPECT_TRUE(scan().empty());
  procsFail_ = false;
  EXPECT_TRUE(scan().empty());
  tableFails_ = 3;  // never readable: the table counts as empty
  // After three failed reads the scan gives up and treats the table as empty, so pid 60 has only a
  // presence finding left.
  EXPECT_EQ(scan(), std::vector<std::string>{"Any 本地服务 0 60"});
}

TEST_F(RemoteWatch, RulesFromThePolicy) {
  // The second rule's " T.EXE " entry matches the process "t.exe", which shows that names from the
  // policy are trimmed and case-folded.
  w_->SetRulesJSON(json::Array{
      json::Object{{"id", 3}, {"name", ""}, {"procs", json::Array{"x.exe"}}},
      json::Object{{"name", "T"}, {"procs", json::Array{" T.EXE ", ""}}, {"ports", json::Array{80}}, {"mode", "any"}}});
  procs_ = {{5, "t.exe"}};
  EXPECT_EQ(scan(), std::vector<std::string>{"T 本地服务 0 5"});
  // A rule whose name is a number is malformed, so a single warning is logged.
  w_->SetRulesJSON(json::Array{json::Object{{"name", 5}}});
  EXPECT_EQ(testutil::LogEntries("远程检测规则格式有误").size(), 1u);
  w_->SetInterval(0);
  // An interval of 0 is replaced by 10 seconds, while 25 is kept as given.
  EXPECT_EQ(w_->Interval(), 10);
  w_->SetInterval(25);
  EXPECT_EQ(w_->Interval(), 25);
}

TEST_F(RemoteWatch, RunScansOnePeriodAfterTheStart) {
  procs_ = {{5, "t.exe"}};
  w_->SetRules({rule("T", {"t.exe"}, "any")});
  std::stop_source stop;
  std::thread run([&] { w_->Run(Context(stop.get_token()), std::chrono::seconds(10)); });
  // Run waits one period before its first scan, so the first park on the clock comes before any
  // table read.
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  EXPECT_EQ(tableReads_, 0);
  // Advancing exactly one period lets one scan run, after which Run parks again for the next
  // period.
  clock_.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock_.Sleepers() == 1 && tableReads_ == 1; }));
  stop.request_stop();
  run.join();
  // The presence finding of t.exe is the single report.
  EXPECT_EQ(reports_.size(), 1u);
}

}  // namespace
}  // namespace ov::remotewatch

namespace ov::remotewatch {
namespace {

// Scans on the watcher's thread while the policy thread replaces the rules and the sink is slow.
TEST_F(RemoteWatch, ScansWhileRulesChangeAndTheSinkIsSlow) {
  std::mutex mu;
  std::condition_variable cv;
  bool inSink = false, release = false;
  int reports = 0;
  // The sink blocks inside the scan until the test sets release, so the scan is held in the middle
  // of reporting.
  w_->OnEvent = [&](const std::vector<Event>&) -> Result<void> {
    std::unique_lock lock(mu);
    ++reports;
    inSink = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return {};
  };
  procs_ = {{5, "t.exe"}};
  w_->SetRules({rule("T", {"t.exe"}, "any")});
  std::stop_source stop;
  std::thread run([&] { w_->Run(Context(stop.get_token()), std::chrono::seconds(1)); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  clock_.Advance(std::chrono::seconds(1));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, testutil::kWaitLimit, [&] { return inSink; }));
  }
  // These 20 rule and interval changes come from the test thread while the scan is stuck in the
  // sink. They must return, or the loop would never reach the release.
  for (int i = 0; i < 20; ++i) {
    w_->SetRules({rule("T" + std::to_string(i), {"t.exe"}, "any")});
    w_->SetInterval(i + 1);
  }
  {
    const std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // After the release Run parks for its next period. Stopping it then proves the scan finished and
  // that no second report came from the rule changes.
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  stop.request_stop();
  run.join();
  EXPECT_EQ(reports, 1);
}

}  // namespace
}  // namespace ov::remotewatch
