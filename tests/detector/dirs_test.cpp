// The folder rules with real folders watched through the platform's notifier.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "detector/fixture.h"
#include "testutil/wait.h"

namespace ov::detector::test {
namespace {

using std::chrono::seconds;

class DirRules : public ::testing::Test {
 protected:
  void SetUp() override {
    testutil::WriteAll(platformDir_.Join("drives.json"), R"({"D": ")" + drive_.Path() + R"("})");
    w_ = m_.watcher();
  }

  std::string host(const std::string& rel) const { return drive_.Join(rel); }
  void touch(const std::string& rel) const { testutil::WriteAll(host(rel), "x"); }
  // Takes the changes the kernel has queued until the batches hold n names.
  bool drainUntil(std::size_t n) {
    return testutil::WaitUntil([&] {
      w_->DrainEvents();
      return w_->PendingNames() >= n;
    });
  }
  // The batches come due and are flushed.
  std::vector<std::string> flush() {
    m_.clock.Advance(seconds(3));
    w_->FlushDirs();
    return m_.takeDetails();
  }

  Machine m_;
  testutil::TempDir platformDir_;
  testutil::ScopedEnv env_{"OV_PLATFORM_DIR", platformDir_.Path()};
  testutil::TempDir drive_;
  std::unique_ptr<Watcher> w_;
};

TEST_F(DirRules, ChangesAreBatchedIntoOneEventPerRule) {
  ASSERT_EQ(::mkdir(host("games").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(host("games/sub").c_str(), 0755), 0);
  testutil::WriteAll(host("games/c.txt"), "old");
  ASSERT_TRUE(w_->SetRules(cfg("1", {rule(4, "dir", {"d:\\games\\"})})));
  EXPECT_EQ(w_->Watched(), std::vector<std::string>{"d:\\games"});
  for (const char* name : {"games/b.txt", "games/a.txt"}) touch(name);
  ASSERT_EQ(std::remove(host("games/c.txt").c_str()), 0);
  touch("games/sub/deep.txt");  // inside a subfolder: not reported
  ASSERT_TRUE(drainUntil(3));
  w_->FlushDirs();  // not due yet
  EXPECT_TRUE(m_.takeCalls().empty());
  const auto calls = [&] {
    m_.clock.Advance(seconds(3));
    w_->FlushDirs();
    return m_.takeCalls();
  }();
  ASSERT_EQ(calls.size(), 1u);
  // a.txt and b.txt were created and written: listed under both actions.
  EXPECT_EQ(
      json::Write(calls[0][0].ToJSON()),
      R"({"rule_id":4,"rule":"r4","type":"dir","detail":"目录变动：d:\\games，新增 2 个（a.txt、b.txt）；修改 2 个（a.txt、b.txt）；删除 1 个（c.txt）","quiet_min":10,"data":{"name":"d:\\games","changes":[{"action":"新增","files":["a.txt","b.txt"]},{"action":"修改","files":["a.txt","b.txt"]},{"action":"删除","files":["c.txt"]}]}})");
  // Another batch inside the quiet period is dropped.
  touch("games/e.txt");
  ASSERT_TRUE(drainUntil(1));
  EXPECT_TRUE(flush().empty());
  EXPECT_EQ(w_->PendingNames(), 0u);
}

TEST_F(DirRules, MoreThanEightNamesAreCountedAndTwoHundredFlushAtOnce) {
  ASSERT_EQ(::mkdir(host("g").c_str(), 0755), 0);
  ASSERT_TRUE(w_->SetRules(cfg("1", {rule(1, "dir", {"D:\\g"})})));
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "g/f%03d", i);
    const int fd = ::open(host(name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);  // created, not written
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  ASSERT_TRUE(drainUntil(100));
  for (int i = 0; i < 100; ++i)
    ASSERT_EQ(std::remove(host("g/f" + std::string(i < 10 ? "00" : "0") + std::to_string(i)).c_str()), 0);
  ASSERT_TRUE(drainUntil(200));
  w_->FlushDirs();  // 200 names: due without waiting 3 s
  const auto details = m_.takeDetails();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0],
            "目录变动：D:\\g，新增 100 个（f000、f001、f002、f003、f004、f005、f006、f007 等 100 项）；"
            "删除 100 个（f000、f001、f002、f003、f004、f005、f006、f007 等 100 项）");
}

TEST_F(DirRules, FolderLifecycle) {
  // Two rules on one folder: the later one takes it. A folder that does not exist yet fails once.
  ASSERT_EQ(::mkdir(host("a").c_str(), 0755), 0);
  ASSERT_TRUE(
      w_->SetRules(cfg("1", {rule(1, "dir", {"D:\\a"}), rule(2, "dir", {"D:\\a"}), rule(3, "dir", {"D:\\later"})})));
  EXPECT_EQ(w_->Watched(), std::vector<std::string>{"D:\\a"});
  EXPECT_EQ(testutil::LogEntries("目录监听建立失败").size(), 1u);
  w_->SyncDirWatchers();  // still missing: no new warning, and no notice within 30 minutes
  EXPECT_EQ(testutil::LogEntries("目录监听建立失败").size(), 1u);
  EXPECT_TRUE(testutil::LogEntries("目录监听仍未建立").empty());
  m_.clock.Advance(std::chrono::minutes(30));
  w_->SyncDirWatchers();
  EXPECT_EQ(testutil::LogEntries("目录监听仍未建立").size(), 1u);
  touch("a/x");
  ASSERT_TRUE(drainUntil(1));
  auto calls = [&] {
    m_.clock.Advance(seconds(3));
    w_->FlushDirs();
    return m_.takeCalls();
  }();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0].ruleId, 2);
  // The folder is created: the next resynchronisation watches it.
  ASSERT_EQ(::mkdir(host("later").c_str(), 0755), 0);
  w_->SyncDirWatchers();
  EXPECT_EQ(testutil::LogEntries("目录监听已建立（此前失败已恢复）").size(), 1u);
  EXPECT_EQ(w_->Watched(), (std::vector<std::string>{"D:\\a", "D:\\later"}));
  // The folder keeps its place under a new rule id: its changes go to the new id.
  ASSERT_TRUE(w_->SetRules(cfg("2", {rule(7, "dir", {"D:\\a"}), rule(3, "dir", {"D:\\later"})})));
  touch("a/y");
  ASSERT_TRUE(drainUntil(1));
  m_.clock.Advance(std::chrono::minutes(10));
  calls = [&] {
    m_.clock.Advance(seconds(3));
    w_->FlushDirs();
    return m_.takeCalls();
  }();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0][0].ruleId, 7);
  // The watched folder is deleted: its own removal is reported, and it is watched again once back.
  ASSERT_EQ(::rmdir(host("later").c_str()), 0);
  ASSERT_TRUE(drainUntil(1));
  EXPECT_EQ(w_->Watched(), std::vector<std::string>{"D:\\a"});
  EXPECT_EQ(flush(), std::vector<std::string>{"目录变动：D:\\later，删除 1 个（later）"});
  ASSERT_EQ(::mkdir(host("later").c_str(), 0755), 0);
  w_->SyncDirWatchers();
  EXPECT_EQ(w_->Watched(), (std::vector<std::string>{"D:\\a", "D:\\later"}));
  // No folder rule left: every watch ends.
  ASSERT_TRUE(w_->SetRules(cfg("3", {})));
  EXPECT_TRUE(w_->Watched().empty());
}

TEST_F(DirRules, AFileIsNoFolderToWatch) {
  touch("plain.txt");
  ASSERT_TRUE(w_->SetRules(cfg("1", {rule(1, "dir", {"D:\\plain.txt"})})));
  EXPECT_TRUE(w_->Watched().empty());
  EXPECT_EQ(testutil::LogEntries("目录监听建立失败").size(), 1u);
}

TEST_F(DirRules, NotifierThatCannotBeCreatedIsTriedAgainLater) {
  System s = m_.system();
  int tries = 0;
  s.newNotifier = [&]() -> Result<std::unique_ptr<platform::fswatch::Notifier>> {
    if (++tries == 1) return Fail("inotify_init1: too many open files");
    return platform::fswatch::Notifier::New();
  };
  ASSERT_EQ(::mkdir(host("a").c_str(), 0755), 0);
  Watcher w(s);
  ASSERT_TRUE(w.SetRules(cfg("1", {rule(1, "dir", {"D:\\a"})})));
  EXPECT_EQ(testutil::LogEntries("目录监听创建失败（目录规则暂不生效）").size(), 1u);
  EXPECT_TRUE(w.Watched().empty());
  w.SyncDirWatchers();
  EXPECT_EQ(w.Watched(), std::vector<std::string>{"D:\\a"});
}

TEST_F(DirRules, ABurstBeyondTheKernelQueueIsBoundedAndReported) {
  ASSERT_EQ(::mkdir(host("burst").c_str(), 0755), 0);
  ASSERT_TRUE(w_->SetRules(cfg("1", {rule(1, "dir", {"D:\\burst"})})));
  // Beyond the kernel's queue (16384 by default) by a few thousand entries.
  const int queue = std::atoi(testutil::ReadAll("/proc/sys/fs/inotify/max_queued_events").c_str());
  if (queue <= 0 || queue > 200000) GTEST_SKIP() << "inotify queue of " << queue << " entries";
  const int kFiles = queue + 3616;
  for (int i = 0; i < kFiles; ++i) {
    const int fd = ::open(host("burst/n" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  w_->DrainEvents();
  const std::size_t held = w_->PendingNames();
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, 16384u + 4096u);  // one tick takes at most 16384 changes and one read more
  EXPECT_TRUE(testutil::WaitUntil([&] {
    w_->DrainEvents();
    return !testutil::LogEntries("目录监听通道异常（忽略）").empty();
  }));
  w_->FlushDirs();
  const auto calls = m_.takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  const json::Array& files =
      calls[0][0].data.as_object().at("changes").as_array()[0].as_object().at("files").as_array();
  EXPECT_GE(files.size(), held);  // every name taken is in the event
  EXPECT_EQ(w_->PendingNames(), 0u);
}

}  // namespace
}  // namespace ov::detector::test

namespace ov::detector::test {
namespace {

// The three loops run while rule sets change and the sink is slow: every loop reaches the sink, the
// rule changes go on meanwhile, and all of it ends with the context (the thread checker watches).
TEST_F(DirRules, ThreeLoopsWithRuleChangesAndASlowSink) {
  ASSERT_EQ(::mkdir(host("w").c_str(), 0755), 0);
  m_.paths = {"C:\\flag"};
  m_.procs = {{7, "game.exe"}};
  m_.drives['E'] = {"fixed", {"网络游戏", "单机游戏", "网页游戏"}, 100, 1};
  const auto rules = [](int n) {
    Rule disk = rule(4, "disk", {}, 1);
    disk.minFreeGb = 10;
    return cfg("r" + std::to_string(n),
               {rule(1, "file", {"C:\\flag"}), rule(2, "proc", {"game.exe"}), rule(3, "dir", {"D:\\w"}), disk});
  };
  ASSERT_TRUE(w_->SetRules(rules(0)));
  {
    const std::lock_guard lock(m_.mu);
    m_.block = true;
  }
  std::stop_source stop;
  std::thread run([&] { w_->Run(Context(stop.get_token()), std::chrono::seconds(15)); });
  {
    std::unique_lock lock(m_.mu);
    ASSERT_TRUE(m_.cv.wait_for(lock, testutil::kWaitLimit, [&] { return m_.blocked; }));
  }
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(w_->SetRules(rules(i)));
    w_->SetInterval(i);
    w_->SetDiskInterval(60 + i);
    touch("w/f" + std::to_string(i));
  }
  // The folder loop ticks and its batch comes due while the other loops wait on the sink.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    m_.clock.Advance(std::chrono::milliseconds(500));
    const std::lock_guard lock(m_.mu);
    std::set<std::string> types;
    for (const auto& call : m_.calls) {
      for (const Event& e : call) types.insert(e.type);
    }
    return types.size() == 4;
  }));
  {
    const std::lock_guard lock(m_.mu);
    m_.block = false;
  }
  m_.cv.notify_all();
  stop.request_stop();
  run.join();
  EXPECT_TRUE(w_->Watched().empty());  // the watches end with Run
}

}  // namespace
}  // namespace ov::detector::test

namespace ov::detector::test {
namespace {

// File rules on the real machine: a path through the drive table exists; a relative path or a share
// names nothing here, whatever the working folder holds.
TEST_F(DirRules, FileRulesOnlyLookThroughTheDriveTable) {
  touch("x.txt");
  System s;
  s.clock = &m_.clock;
  Watcher w(s);
  std::vector<std::string> seen;
  w.OnEvent = [&](const std::vector<Event>& events) -> Result<void> {
    for (const Event& e : events) seen.push_back(e.detail);
    return {};
  };
  ASSERT_TRUE(w.SetRules(cfg(
      "1", {rule(1, "file", {"D:\\x.txt"}), rule(2, "file", {"x.txt"}), rule(3, "file", {"\\\\srv\\share\\x.txt"})})));
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(drive_.Path());
  w.ScanOnce();
  std::filesystem::current_path(cwd);
  EXPECT_EQ(seen, std::vector<std::string>{"文件存在：D:\\x.txt"});
}

}  // namespace
}  // namespace ov::detector::test
