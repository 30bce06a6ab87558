#include "clientgw/packcache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <random>

#include "base/files.h"
#include "base/json.h"
#include "clientgw/packfolder.h"
#include "clientgw/pyzip.h"
#include "testutil/gate.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::clientgw {
namespace {

using testutil::Gate;
using testutil::TempDir;

std::string archiveBytes(const PackArchive& a) {
  std::string out(a.size, '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(a.fd.Get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

class Packs : public ::testing::Test {
 protected:
  void SetUp() override {
    logx::detail::ResetForTests();
    ASSERT_FALSE(logx::Init(false).has_value());
  }
  void TearDown() override { logx::detail::ResetForTests(); }

  PackCacheOptions options() {
    PackCacheOptions o;
    o.dir = store_;
    o.clock = &clock_;
    return o;
  }
  std::string folder(const std::string& sha) { return dir_.Join("files/" + sha); }

  // The pack folder of sha as a request opens it.
  struct Opened {
    files::Fd fd;
    Stamp stamp;
  };
  Opened open(const std::string& sha) {
    const std::string path = folder(sha);
    files::Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    EXPECT_EQ(::fstat(fd.Get(), &st), 0) << path;
    return Opened{std::move(fd), Stamp::Of(st)};
  }
  // One request for the pack of sha, answered now or by the build; with the folder it opened.
  std::future<Result<PackArchive>> get(PackCache& cache, const std::string& sha, Opened opened) {
    auto answered = std::make_shared<std::promise<Result<PackArchive>>>();
    std::future<Result<PackArchive>> future = answered->get_future();
    cache.Get(sha, folder(sha), std::move(opened.fd), opened.stamp,
              [answered](Result<PackArchive> a) { answered->set_value(std::move(a)); });
    return future;
  }
  std::future<Result<PackArchive>> get(PackCache& cache, const std::string& sha) { return get(cache, sha, open(sha)); }
  // The answer's archive checked against the folder as Python reads both; its bytes.
  std::string whole(std::future<Result<PackArchive>> answer, const std::string& sha) {
    Result<PackArchive> a = answer.get();
    if (!a) {
      ADD_FAILURE() << a.error().Message();
      return {};
    }
    const std::string bytes = archiveBytes(*a);
    EXPECT_EQ(bytes.size(), a->size);
    const std::string zip = dir_.Join("answer.zip");
    testutil::WriteAll(zip, bytes);
    EXPECT_EQ(pythonMatchesFolder(zip, folder(sha)), "same\n");
    return bytes;
  }
  std::string refused(std::future<Result<PackArchive>> answer) {
    Result<PackArchive> a = answer.get();
    if (a) {
      ADD_FAILURE() << "an archive of " << a->size << " bytes";
      return {};
    }
    return a.error().Message();
  }
  // The archives in the store, temporaries included, by name.
  std::vector<std::string> stored() {
    std::vector<std::string> names = files::IsDir(store_) ? testutil::Names(store_) : std::vector<std::string>{};
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  testutil::ScopedEnv dataEnv_{"OV_AGENT_DATA_DIR", dir_.Path()};  // the log of this test alone
  std::string store_ = dir_.Join("clpacks");
  FakeClock clock_;
};

TEST(CheckManifest, ListedFilesMustBeArchivedWithTheirSizes) {
  const std::vector<Archived> entries{{"a.exe", 3}, {"lib/b.dll", 9}, {"extra", 1}};
  struct Case {
    std::string manifest;
    std::string error;  // "" when the archive passes
  };
  const Case cases[] = {
      {R"({"files":[{"p":"a.exe","s":3},{"p":"lib/b.dll","s":9}]})", ""},
      {R"({"files":[{"p":" ./lib\\b.dll ","s":9},{"p":"/a.exe"}]})", ""},   // cleaned as the unpack names files
      {R"({"files":[{"p":"a.exe","s":0},{"p":"","s":5},{"s":5},7]})", ""},  // no size, no path: nothing to check
      {"plain text", ""},
      {R"({"sha":"x"})", ""},
      {R"({"files":[{"p":"lib/c.dll","s":1}]})", "包里缺少完成标记所列文件：lib/c.dll"},
      {R"({"files":[{"p":"lib/b.dll","s":100}]})",
       "包内文件大小与完成标记不符：lib/b.dll（标记 100 字节，实有 9 字节）"},
      {R"({"files":[{"p":"../a.exe","s":3}]})", "完成标记所列路径越界：../a.exe"},
  };
  for (const Case& c : cases) {
    const Result<void> r = CheckManifest(c.manifest, entries);
    EXPECT_EQ(r ? std::string() : r.error().Message(), c.error) << c.manifest;
  }
}

TEST_F(Packs, OneBuildServesEveryRequestAndRequestsWaitWithoutAThread) {
  const std::string sha(64, 'a');
  makePack(folder(sha), {{"a.exe", "MZ exe"}, {"lib/b.dll", std::string(300000, 'b')}});
  Gate gate;
  PackCacheOptions o = options();
  o.buildThreads = 1;
  o.buildStepForTesting = [&](std::uint64_t) { gate.Wait(); };
  PackCache cache(o);
  std::vector<std::future<Result<PackArchive>>> answers;
  for (int i = 0; i < 5; ++i) answers.push_back(get(cache, sha));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
  EXPECT_EQ(cache.Waiting(), 5u);
  EXPECT_EQ(cache.Builds(), 1u);
  gate.Open();
  std::string first;
  for (auto& a : answers) {
    const std::string bytes = whole(std::move(a), sha);
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first);
  }
  EXPECT_EQ(cache.Waiting(), 0u);
  EXPECT_EQ(cache.Stored(), 1u);
  EXPECT_EQ(cache.StoredBytes(), first.size());
  EXPECT_EQ(stored(), (std::vector<std::string>{sha + "-1.zip"}));

  // Stored: answered at once, from a descriptor of its own, without a build.
  std::future<Result<PackArchive>> again = get(cache, sha);
  ASSERT_EQ(again.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(whole(std::move(again), sha), first);
  EXPECT_EQ(cache.Builds(), 1u);
  EXPECT_EQ(testutil::LogEntries("任务程序包已打包").size(), 1u);
}

// The cache removes a part of the pack, or the whole, while the build reads it. No request gets an
// archive, the log says why, and nothing of the build stays in the store. The build is held after its
// first piece until both requests wait for it and the change is complete, so each case meets its
// change at the same point of the walk.
TEST_F(Packs, AFolderThatChangesDuringTheBuildServesNothing) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> change;
    const char* error;
  };
  const Case cases[] = {
      {"lib removed", [](const std::string& f) { ASSERT_TRUE(files::RemoveAll(f + "/lib")); },
       "包内条目读不到：stat lib: no such file or directory"},
      {"the whole pack removed", [](const std::string& f) { ASSERT_TRUE(files::RemoveAll(f)); },
       "包内条目读不到：stat lib: no such file or directory"},
      {"replaced by a new folder",
       [](const std::string& f) {
         replacePack(f, {{"a.exe", "MZ new"}});
       },
       "包内条目读不到：stat lib: no such file or directory"},
      {"a file written behind the walk",
       [](const std::string& f) {
         testutil::WriteAll(f + "/.ok", json::Write(json::Object{{"sha", "other"}}));
       },
       "打包期间包内有变：.ok"},
  };
  for (const Case& c : cases) {
    const std::string sha(64, 'b');
    ASSERT_TRUE(files::RemoveAll(folder(sha)));
    makePack(folder(sha), {{"a.exe", std::string(300000, 'a')}, {"lib/b.dll", "dll"}});
    Gate gate;
    std::atomic<bool> held{false};
    PackCacheOptions o = options();
    o.buildStepForTesting = [&](std::uint64_t) {
      if (!held.exchange(true)) gate.Wait();
    };
    PackCache cache(o);
    auto first = get(cache, sha);
    ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; })) << c.what;
    auto second = get(cache, sha);  // the folder it opened is the one being built: it joins the build
    EXPECT_EQ(cache.Waiting(), 2u) << c.what;
    c.change(folder(sha));
    gate.Open();
    EXPECT_EQ(refused(std::move(first)), c.error) << c.what;
    EXPECT_EQ(refused(std::move(second)), c.error) << c.what;
    EXPECT_EQ(cache.Stored(), 0u) << c.what;
    cache.Close();  // the build has ended: its temporary is gone too
    EXPECT_EQ(stored(), std::vector<std::string>{}) << c.what;
    const std::vector<std::string> logged = testutil::LogEntries("任务程序包打包失败");
    ASSERT_FALSE(logged.empty()) << c.what;
    EXPECT_NE(logged.back().find(c.error), std::string::npos) << logged.back();
  }
}

TEST_F(Packs, APackThatIsNotWholeIsRefusedAndTheRefusalStandsWhileItIsUnchanged) {
  const std::string sha(64, 'c');
  makePack(folder(sha), {{"a.exe", "MZ"}, {"lib/b.dll", "dll"}});
  ASSERT_TRUE(files::Remove(folder(sha) + "/lib/b.dll"));
  PackCache cache(options());
  EXPECT_EQ(refused(get(cache, sha)), "包里缺少完成标记所列文件：lib/b.dll");
  EXPECT_EQ(cache.Builds(), 1u);
  // Within the hold the unchanged folder is refused at once; after it, it is built again.
  std::future<Result<PackArchive>> held = get(cache, sha);
  ASSERT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(refused(std::move(held)), "包里缺少完成标记所列文件：lib/b.dll");
  EXPECT_EQ(cache.Builds(), 1u);
  clock_.Advance(std::chrono::seconds(31));
  EXPECT_EQ(refused(get(cache, sha)), "包里缺少完成标记所列文件：lib/b.dll");
  EXPECT_EQ(cache.Builds(), 2u);
  // Repaired as the cache repairs: a new folder; built at once.
  replacePack(folder(sha), {{"a.exe", "MZ"}, {"lib/b.dll", "dll"}});
  whole(get(cache, sha), sha);
  EXPECT_EQ(cache.Builds(), 3u);

  // Without its completion manifest a folder is no whole pack.
  const std::string bare(64, 'd');
  ASSERT_TRUE(files::MkdirAll(folder(bare), 0755));
  testutil::WriteAll(folder(bare) + "/a.exe", "MZ");
  EXPECT_EQ(refused(get(cache, bare)), "任务程序包没有完成标记：open .ok: no such file or directory");
}

// The cache replaces the pack while its archive is built: a request that finds the new folder gets
// the new content, and so do the requests of the old build and one that opened the old folder before
// the replacement but asks after it. No request is refused, none gets the old content.
TEST_F(Packs, ARequestForANewFolderTakesOverTheOldFoldersBuild) {
  const std::string sha(64, '9');
  makePack(folder(sha), {{"a.exe", "MZ old"}, {"lib/b.dll", std::string(300000, 'o')}});
  Gate gate;
  std::atomic<int> steps{0};
  PackCacheOptions o = options();
  o.buildStepForTesting = [&](std::uint64_t) {
    if (steps++ == 0) gate.Wait();  // the old folder's build, held after its first piece
  };
  PackCache cache(o);
  std::future<Result<PackArchive>> first = get(cache, sha);
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
  Opened stale = open(sha);
  replacePack(folder(sha), {{"a.exe", "MZ new"}, {"lib/b.dll", std::string(300000, 'n')}});
  std::future<Result<PackArchive>> fresh = get(cache, sha);
  std::future<Result<PackArchive>> late = get(cache, sha, std::move(stale));
  gate.Open();
  const std::string bytes = whole(std::move(fresh), sha);  // checked against the new folder
  EXPECT_EQ(whole(std::move(first), sha), bytes);
  EXPECT_EQ(whole(std::move(late), sha), bytes);
  EXPECT_EQ(cache.Builds(), 2u);
  // The old build gave up, leaving nothing in the store.
  ASSERT_TRUE(testutil::WaitUntil([] { return testutil::LogEntries("旧目录的打包作废").size() == 1; }));
  EXPECT_EQ(stored(), (std::vector<std::string>{sha + "-2.zip"}));
  EXPECT_EQ(testutil::LogEntries("任务程序包打包失败").size(), 0u);
}

TEST_F(Packs, AReplacedFolderGetsANewArchiveAndTheOldOneGoes) {
  const std::string sha(64, 'e');
  makePack(folder(sha), {{"a.exe", "MZ old"}});
  PackCache cache(options());
  const std::string old = whole(get(cache, sha), sha);
  replacePack(folder(sha), {{"a.exe", "MZ new"}, {"b.dll", "b"}});
  const std::string fresh = whole(get(cache, sha), sha);
  EXPECT_NE(fresh, old);
  EXPECT_EQ(cache.Builds(), 2u);
  EXPECT_EQ(stored(), (std::vector<std::string>{sha + "-2.zip"}));

  // A stored archive that was cut on disk is built again rather than sent short.
  ASSERT_EQ(::truncate((store_ + "/" + sha + "-2.zip").c_str(), 10), 0);
  EXPECT_EQ(whole(get(cache, sha), sha), fresh);
  EXPECT_EQ(cache.Builds(), 3u);
}

TEST_F(Packs, TheStoreIsBoundedAndDropsArchivesWhoseFolderIsGone) {
  PackCacheOptions o = options();
  o.maxEntries = 2;
  PackCache cache(o);
  const std::string a(64, '1'), b(64, '2'), c(64, '3');
  for (const std::string& sha : {a, b, c}) makePack(folder(sha), {{"f", sha}});
  whole(get(cache, a), a);
  whole(get(cache, b), b);
  whole(get(cache, a), a);  // b is now the least recently served
  whole(get(cache, c), c);
  EXPECT_EQ(stored(), (std::vector<std::string>{a + "-1.zip", c + "-3.zip"}));
  EXPECT_EQ(cache.Stored(), 2u);

  // The build of b finds c's folder gone: c's archive goes, and a stays.
  ASSERT_TRUE(files::RemoveAll(folder(c)));
  whole(get(cache, b), b);
  EXPECT_EQ(stored(), (std::vector<std::string>{a + "-1.zip", b + "-4.zip"}));

  // Without any request, the cache's own sweep finds a's folder gone within a minute.
  ASSERT_TRUE(files::RemoveAll(folder(a)));
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock_.Sleepers() == 1; }));  // the sweeper, waiting
  clock_.Advance(std::chrono::seconds(59));
  EXPECT_EQ(cache.Stored(), 2u);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return stored() == std::vector<std::string>{b + "-4.zip"}; }));
  EXPECT_EQ(cache.Stored(), 1u);
}

// An archive larger than the whole store serves its burst of requests from one build, evicts no
// archive within the bound, and goes once no request has come for burstHold.
TEST_F(Packs, AnArchiveOverTheByteCapServesItsBurstAndEvictsNothing) {
  PackCacheOptions o = options();
  o.maxBytes = 1000;
  o.sweepEvery = std::chrono::hours(1);  // no sweep before the end
  PackCache cache(o);
  const std::string small(64, 'e'), sha(64, 'f');
  makePack(folder(small), {{"a.exe", "MZ"}});
  whole(get(cache, small), small);
  std::mt19937 random(5);
  std::string noise(5000, '\0');
  for (char& ch : noise) ch = static_cast<char>(random());  // does not deflate below the cap
  makePack(folder(sha), {{"big", noise}});
  const std::string bytes = whole(get(cache, sha), sha);
  for (int i = 0; i < 3; ++i) {
    clock_.Advance(std::chrono::seconds(29));  // each within burstHold of the one before
    EXPECT_EQ(whole(get(cache, sha), sha), bytes);
  }
  EXPECT_EQ(cache.Builds(), 2u);
  EXPECT_EQ(stored(), (std::vector<std::string>{small + "-1.zip", sha + "-2.zip"}));
  EXPECT_EQ(testutil::LogEntries("任务程序包打包文件超过存放上限").size(), 1u);

  // After the burst: built again, the old file gone.
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(whole(get(cache, sha), sha), bytes);
  EXPECT_EQ(cache.Builds(), 3u);
  EXPECT_EQ(stored(), (std::vector<std::string>{small + "-1.zip", sha + "-3.zip"}));

  // Without requests, the sweep drops it once its burst is over; the archive within the bound stays.
  ASSERT_TRUE(testutil::WaitUntil([&] { return clock_.Sleepers() == 1; }));
  clock_.Advance(std::chrono::hours(1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return stored() == std::vector<std::string>{small + "-1.zip"}; }));
  EXPECT_EQ(cache.Stored(), 1u);
}

TEST_F(Packs, LeftoversOfAnEarlierProcessAreRemovedAndCloseDropsTheStore) {
  ASSERT_TRUE(files::MkdirAll(store_, 0700));
  testutil::WriteAll(store_ + "/" + std::string(64, 'a') + "-7.zip.tmp", "half");
  testutil::WriteAll(store_ + "/" + std::string(64, 'a') + "-6.zip", "earlier");
  PackCache cache(options());
  cache.RemoveLeftovers();
  EXPECT_FALSE(files::Exists(store_));

  const std::string sha(64, 'a');
  makePack(folder(sha), {{"a.exe", "MZ"}});
  whole(get(cache, sha), sha);
  EXPECT_EQ(stored().size(), 1u);
  cache.Close();
  EXPECT_EQ(stored(), std::vector<std::string>{});
  std::future<Result<PackArchive>> late = get(cache, sha);
  ASSERT_EQ(late.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(refused(std::move(late)), "网关正在关闭");
}

}  // namespace
}  // namespace ov::clientgw
