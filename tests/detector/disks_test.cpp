// The disk rules over passes of a fake clock, with fake drives.
#include <thread>

#include "detector/fixture.h"
#include "testutil/wait.h"

namespace ov::detector::test {
namespace {

using std::chrono::minutes;

const std::vector<std::string> kGameFolders = {"网络游戏", "单机游戏", "网页游戏"};

Rule diskRule(std::int64_t id, std::int64_t minFree, std::int64_t quiet, std::vector<std::string> targets = {},
              std::vector<std::string> excludes = {}) {
  Rule r = rule(id, "disk", std::move(targets), quiet);
  r.minFreeGb = minFree;
  r.excludes = std::move(excludes);
  return r;
}

TEST(DetectorDisks, ClassificationByVendorAndCategoryFolders) {
  struct Case {
    const char* vendor;
    std::set<std::string> names;
    const char* kind;
  };
  const Case cases[] = {
      {"", {"网络游戏", "单机游戏"}, ""},
      {"", {"网络游戏", "单机游戏", "秀场直播", "kimage"}, "游戏盘"},
      {"云更新", {"kimage", "网络游戏", "单机游戏", "网页游戏"}, "镜像盘"},
      {"云更新", {"kwrite"}, "回写盘"},
      {"云更新", {"image"}, ""},
      {"网维大师", {"image", "pritempdata"}, "镜像盘"},
      {"网维大师", {"pritempdata"}, "回写盘"},
      {"易乐游", {"kimage", "image"}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyKind(c.vendor, c.names), c.kind) << c.vendor;
}

TEST(DetectorDisks, OnlyFixedDiskDrivesOtherThanTheSystemDrive) {
  Machine m;
  auto w = m.watcher();
  m.drives['C'] = {"fixed", kGameFolders, 200, 1};  // the system drive
  m.drives['D'] = {"fixed", {"KImage"}, 900, 10};
  m.drives['E'] = {"fixed", kGameFolders, 1000, 12};
  m.drives['F'] = {"removable", kGameFolders, 64, 1};
  m.drives['G'] = {"fixed", {"data"}, 64, 1};
  m.drives['H'] = {"fixed", kGameFolders, 64, 1};
  m.unreadable = {'H'};
  const auto hits = w->ClassifyDisks("云更新");
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].letter + hits[0].kind, "D:镜像盘");
  EXPECT_EQ(hits[1].letter + hits[1].kind + std::to_string(hits[1].totalGb) + "/" + std::to_string(hits[1].freeGb),
            "E:游戏盘1000/12");
  EXPECT_EQ(testutil::LogEntries("磁盘根目录读取失败"),
            std::vector<std::string>{"[INFO] 磁盘根目录读取失败（本轮跳过该盘） drive=H err=unreadable root"});
  EXPECT_EQ(w->ClassifyDisks("").size(), 1u);  // D: is no game disk without the vendor
  m.drivesFail = true;
  EXPECT_TRUE(w->ClassifyDisks("").empty());
  EXPECT_EQ(testutil::LogEntries("盘符枚举失败（本轮跳过磁盘扫描）").size(), 1u);
}

TEST(DetectorDisks, LowRepeatsAndRecoverOverPasses) {
  Machine m;
  auto w = m.watcher();
  w->Vendor = [] { return " 云更新 "; };
  m.drives['D'] = {"fixed", {"kwrite"}, 500, 50};  // exactly the threshold: low
  m.drives['E'] = {"fixed", kGameFolders, 1000, 40};
  ASSERT_TRUE(w->SetRules(cfg("1", {diskRule(9, 50, 30)})));
  w->DiskScan();
  auto calls = m.takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(
      json::Write(calls[0][0].ToJSON()),
      R"({"rule_id":9,"rule":"r9","type":"disk","detail":"D:剩50GB、E:剩40GB，低于阈值 50GB","quiet_min":30,"data":{"status":"low","min_free_gb":50,"disks":[{"letter":"D:","kind":"回写盘","total_gb":500,"free_gb":50},{"letter":"E:","kind":"游戏盘","total_gb":1000,"free_gb":40}]}})");
  // One frees space but stays low: nothing until the quiet period has passed.
  m.drives['E'].freeGb = 45;
  m.clock.Advance(minutes(10));
  w->DiskScan();
  EXPECT_TRUE(m.takeCalls().empty());
  m.clock.Advance(minutes(20));
  w->DiskScan();
  EXPECT_EQ(m.takeDetails(), std::vector<std::string>{"D:剩50GB、E:剩45GB，低于阈值 50GB"});
  // A third drive falls low: at once.
  m.drives['F'] = {"fixed", kGameFolders, 100, 3};
  w->DiskScan();
  EXPECT_EQ(m.takeDetails(), std::vector<std::string>{"D:剩50GB、E:剩45GB、F:剩3GB，低于阈值 50GB"});
  // All recover: one event with the drives that had been low; a refused one comes again.
  for (char l : {'D', 'E', 'F'}) m.drives[l].freeGb = 400;
  m.refuse = true;
  w->DiskScan();
  m.refuse = false;
  w->DiskScan();
  calls = m.takeCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(
      json::Write(calls[1][0].data),
      R"({"status":"recover","min_free_gb":50,"disks":[{"letter":"D:","kind":"回写盘","total_gb":500,"free_gb":400},{"letter":"E:","kind":"游戏盘","total_gb":1000,"free_gb":400},{"letter":"F:","kind":"游戏盘","total_gb":100,"free_gb":400}]})");
  EXPECT_EQ(calls[1][0].detail, "磁盘空间已恢复（阈值50GB）");
  w->DiskScan();
  EXPECT_TRUE(m.takeCalls().empty());
}

TEST(DetectorDisks, RefusedLowIsBuiltAgainAtTheNextPass) {
  Machine m;
  auto w = m.watcher();
  m.drives['E'] = {"fixed", kGameFolders, 1000, 12};
  ASSERT_TRUE(w->SetRules(cfg("1", {diskRule(1, 0, 60)})));  // 0: threshold 50
  m.refuse = true;
  w->DiskScan();
  m.refuse = false;
  w->DiskScan();
  EXPECT_EQ(m.takeDetails(), (std::vector<std::string>{"E:剩12GB，低于阈值 50GB", "E:剩12GB，低于阈值 50GB"}));
}

TEST(DetectorDisks, GoneOrExcludedDrivesEmptyTheStateWithoutAnEvent) {
  Machine m;
  auto w = m.watcher();
  m.drives['E'] = {"fixed", kGameFolders, 1000, 12};
  ASSERT_TRUE(w->SetRules(cfg("1", {diskRule(1, 50, 10)})));
  w->DiskScan();
  EXPECT_EQ(m.takeCalls().size(), 1u);
  // The same rule id excludes E: now.
  ASSERT_TRUE(w->SetRules(cfg("2", {diskRule(1, 50, 10, {}, {"e"})})));
  w->DiskScan();
  EXPECT_TRUE(m.takeCalls().empty());
  // Back without the exclusion: newly low, at once.
  ASSERT_TRUE(w->SetRules(cfg("3", {diskRule(1, 50, 10)})));
  w->DiskScan();
  EXPECT_EQ(m.takeCalls().size(), 1u);
  // Unplugged: no event, and when it comes back it is newly low.
  const FakeDrive e = m.drives['E'];
  m.drives.erase('E');
  w->DiskScan();
  EXPECT_TRUE(m.takeCalls().empty());
  m.drives['E'] = e;
  w->DiskScan();
  EXPECT_EQ(m.takeCalls().size(), 1u);
  // Targets D and excludes D: nothing.
  m.drives['D'] = {"fixed", kGameFolders, 1000, 1};
  ASSERT_TRUE(w->SetRules(cfg("4", {diskRule(2, 50, 10, {"D"}, {"D"})})));
  w->DiskScan();
  EXPECT_TRUE(m.takeCalls().empty());
}

TEST(DetectorDisks, LoopPeriodIsTheShortestQuietPeriod) {
  Machine m;
  auto w = m.watcher();
  EXPECT_EQ(w->EffectiveDiskIv(), std::chrono::seconds(60));
  w->SetDiskInterval(600);
  EXPECT_EQ(w->EffectiveDiskIv(), std::chrono::seconds(600));
  ASSERT_TRUE(w->SetRules(cfg("1", {diskRule(1, 50, 30), diskRule(2, 50, 5)})));
  EXPECT_EQ(w->EffectiveDiskIv(), std::chrono::minutes(5));
  // The 30-minute rule still repeats only every 30 minutes.
  m.drives['E'] = {"fixed", kGameFolders, 1000, 12};
  w->DiskScan();
  EXPECT_EQ(m.takeCalls()[0].size(), 2u);
  m.clock.Advance(minutes(5));
  w->DiskScan();
  const auto calls = m.takeCalls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  EXPECT_EQ(calls[0][0].ruleId, 2);
}

}  // namespace
}  // namespace ov::detector::test

namespace ov::detector::test {
namespace {

// A disk rule removed while its event is being sent does not get the state of that event: when it
// comes back, its low drives are new to it.
TEST(DetectorDisks, ARuleRemovedDuringTheSendDoesNotGetItsStateBack) {
  Machine m;
  auto w = m.watcher();
  m.drives['E'] = {"fixed", kGameFolders, 1000, 12};
  ASSERT_TRUE(w->SetRules(cfg("1", {diskRule(1, 50, 60)})));
  m.block = true;
  std::thread pass([&] { w->DiskScan(); });
  {
    std::unique_lock lock(m.mu);
    ASSERT_TRUE(m.cv.wait_for(lock, testutil::kWaitLimit, [&] { return m.blocked; }));
  }
  ASSERT_TRUE(w->SetRules(cfg("2", {})));
  {
    const std::lock_guard lock(m.mu);
    m.block = false;
  }
  m.cv.notify_all();
  pass.join();
  m.takeCalls();
  ASSERT_TRUE(w->SetRules(cfg("3", {diskRule(1, 50, 60)})));
  w->DiskScan();  // within the quiet period of the first event: raised all the same
  EXPECT_EQ(m.takeDetails(), std::vector<std::string>{"E:剩12GB，低于阈值 50GB"});
}

}  // namespace
}  // namespace ov::detector::test
