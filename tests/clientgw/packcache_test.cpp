#include "clientgw/packcache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <random>
#include <set>

#include "base/files.h"
#include "base/json.h"
#include "clientgw/packfolder.h"
#include "clientgw/pyzip.h"
#include "httpd/httpd.h"
#include "testutil/gate.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::clientgw {
namespace {

using testutil::Gate;
using testutil::TempDir;

// The bytes of an archive its build has ended whole; the error when it was cut. Waits for the build's
// end through a wake-up of its progress, as an answer does.
Result<std::string> followed(const PackArchive& a) {
  std::promise<void> ended;
  if (!a.progress->Await(UINT64_MAX, [&ended] { ended.set_value(); })) ended.get_future().wait();
  const httpd::GrowingFile::State state = a.progress->Now();
  if (state.end != httpd::GrowingFile::End::kWhole) return Fail("the archive was cut");
  std::string out(state.size, '\0');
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
  // The answer's archive, followed to its build's end and checked against the folder as Python reads
  // both; its bytes.
  std::string whole(std::future<Result<PackArchive>> answer, const std::string& sha) {
    Result<PackArchive> a = answer.get();
    if (!a) {
      ADD_FAILURE() << a.error().Message();
      return {};
    }
    Result<std::string> bytes = followed(*a);
    if (!bytes) {
      ADD_FAILURE() << bytes.error().Message();
      return {};
    }
    const std::string zip = dir_.Join("answer.zip");
    testutil::WriteAll(zip, *bytes);
    EXPECT_EQ(pythonMatchesFolder(zip, folder(sha)), "same\n");
    return *bytes;
  }
  // Why the answer is no archive.
  std::string refused(std::future<Result<PackArchive>> answer) {
    Result<PackArchive> a = answer.get();
    if (a) {
      ADD_FAILURE() << "an archive of " << a->progress->Now().size << " bytes so far";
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
  const std::vector<Archived> entries{{"a.exe", 3}, {"lib/b.dll", 9}, {"extra", 1}, {" lead.txt", 4}};
  struct Case {
    std::string manifest;
    std::string error;  // "" when the archive passes
  };
  const Case cases[] = {
      {R"({"files":[{"p":"a.exe","s":3},{"p":"lib/b.dll","s":9}]})", ""},
      {R"({"files":[{"p":"./lib\\b.dll","s":9},{"p":"/a.exe"}]})", ""},  // cleaned as the unpack names files
      {R"({"files":[{"p":"a.exe","s":0},{"p":"","s":5},{"p":"  ","s":5},{"s":5},7]})", ""},  // nothing to check
      // Blanks are part of a name: looked up as listed.
      {R"({"files":[{"p":" lead.txt","s":4}]})", ""},
      {R"({"files":[{"p":"a.exe ","s":3}]})", "包里缺少完成标记所列文件：a.exe "},
      // The archive leaves ".ok" out at any depth: a listed one is not looked for.
      {R"({"files":[{"p":"sub/.ok","s":8},{"p":".ok"}]})", ""},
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

// Every request gets the archive as soon as the build has checked the folder, long before it ends,
// and follows it as it grows: one build for all, the same bytes for all, the folder's files in them.
TEST_F(Packs, OneBuildServesEveryRequestFromItsFirstBytesOn) {
  const std::string sha(64, 'a');
  makePack(folder(sha), {{"a.exe", "MZ exe"}, {"lib/b.dll", std::string(300000, 'b')}});
  Gate gate;
  PackCacheOptions o = options();
  o.buildStepForTesting = [&](std::uint64_t) { gate.Wait(); };  // held after its first piece
  PackCache cache(o);
  std::vector<std::future<Result<PackArchive>>> answers;
  for (int i = 0; i < 5; ++i) answers.push_back(get(cache, sha));
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
  for (auto& a : answers) {
    ASSERT_EQ(a.wait_for(std::chrono::seconds(0)), std::future_status::ready);  // answered before the end
  }
  EXPECT_EQ(cache.Builds(), 1u);
  EXPECT_EQ(cache.Stored(), 1u);
  // A request while the build is held: answered at once, growing.
  std::future<Result<PackArchive>> during = get(cache, sha);
  ASSERT_EQ(during.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  answers.push_back(std::move(during));
  gate.Open();
  std::string first;
  for (auto& a : answers) {
    const std::string bytes = whole(std::move(a), sha);
    if (first.empty()) first = bytes;
    EXPECT_EQ(bytes, first);
  }
  EXPECT_EQ(cache.Stored(), 1u);
  EXPECT_EQ(stored(), (std::vector<std::string>{sha + "-1.zip"}));

  // Whole: answered at once, from a descriptor of its own, without a build.
  std::future<Result<PackArchive>> again = get(cache, sha);
  ASSERT_EQ(again.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(whole(std::move(again), sha), first);
  EXPECT_EQ(cache.Builds(), 1u);
  EXPECT_EQ(testutil::LogEntries("任务程序包已打包").size(), 1u);
}

// The cache removes a part of the pack, or the whole, while the build reads it. Both requests got the
// archive and followed it; it ends cut, the log says why, and nothing of the build stays in the store.
// The build is held after its first piece until both requests follow it and the change is complete,
// so each case meets its change at the same point of the walk.
TEST_F(Packs, AFolderThatChangesDuringTheBuildCutsItsArchive) {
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
    auto second = get(cache, sha);  // the folder it opened is the one being built: it follows the build
    ASSERT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::ready) << c.what;
    c.change(folder(sha));
    gate.Open();
    for (auto* answer : {&first, &second}) {
      Result<PackArchive> a = answer->get();
      ASSERT_TRUE(a) << c.what << ": " << a.error().Message();
      EXPECT_FALSE(followed(*a)) << c.what;
    }
    EXPECT_EQ(cache.Stored(), 0u) << c.what;
    cache.Close();  // the build has ended: its file is gone too
    EXPECT_EQ(stored(), std::vector<std::string>{}) << c.what;
    const std::vector<std::string> logged = testutil::LogEntries("任务程序包打包失败");
    ASSERT_FALSE(logged.empty()) << c.what;
    EXPECT_NE(logged.back().find(c.error), std::string::npos) << logged.back();
  }
}

// A pack that is not whole on disk is refused before any archive is made; the refusal is not kept, so
// each request looks again (a look at the manifest's files), and the repaired pack is served.
TEST_F(Packs, APackThatIsNotWholeIsRefusedBeforeItsArchiveIsMade) {
  struct Case {
    const char* what;
    std::function<void(const std::string& folder)> damage;
    const char* error;
  };
  const Case cases[] = {
      {"a listed file missing", [](const std::string& f) { ASSERT_TRUE(files::Remove(f + "/lib/b.dll")); },
       "包里缺少完成标记所列文件：lib/b.dll"},
      {"a listed file of another size", [](const std::string& f) { testutil::WriteAll(f + "/lib/b.dll", "dl"); },
       "包内文件大小与完成标记不符：lib/b.dll（标记 3 字节，实有 2 字节）"},
      {"no completion manifest", [](const std::string& f) { ASSERT_TRUE(files::Remove(f + "/.ok")); },
       "任务程序包没有完成标记：open .ok: no such file or directory"},
  };
  PackCache cache(options());
  std::uint64_t builds = 0;
  for (const Case& c : cases) {
    const std::string sha(64, 'c');
    ASSERT_TRUE(files::RemoveAll(folder(sha)));
    makePack(folder(sha), {{"a.exe", "MZ"}, {"lib/b.dll", "dll"}});
    c.damage(folder(sha));
    EXPECT_EQ(refused(get(cache, sha)), c.error) << c.what;
    EXPECT_EQ(refused(get(cache, sha)), c.error) << c.what;
    EXPECT_EQ(cache.Builds(), builds += 2) << c.what;
    EXPECT_EQ(stored(), std::vector<std::string>{}) << c.what;
    // Repaired as the cache repairs: a new folder; served.
    replacePack(folder(sha), {{"a.exe", "MZ"}, {"lib/b.dll", "dll"}});
    whole(get(cache, sha), sha);
    EXPECT_EQ(cache.Builds(), ++builds) << c.what;
  }
  EXPECT_EQ(testutil::LogEntries("任务程序包打包失败").size(), 6u);
}

// The cache writes two files of the pack in place while its archive is built: one the walk has
// archived already, and one it has not read yet. The archive is written to its last byte, as long as
// the folder's archive before the change, and then cut. An answer waiting for exactly those bytes (an
// archive whose end falls where the answer's next chunk ends) is woken by the cut alone, short of them:
// no answer holds every byte of an archive that is cut.
TEST_F(Packs, NoAnswerHasEveryByteOfAnArchiveThatIsCut) {
  const std::string sha(64, '6');
  std::mt19937 random(6);
  const auto noise = [&random](std::size_t n) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(random());
    return s;
  };
  makePack(folder(sha), {{"a.exe", "MZ a"}, {"b.dll", noise(300000)}, {"c.txt", noise(300000)}});
  std::uint64_t length = 0;
  {
    PackCache before(options());  // the archive of the folder as it was
    length = whole(get(before, sha), sha).size();
  }
  Gate gate;
  std::atomic<bool> held{false};
  PackCacheOptions o = options();
  o.buildStepForTesting = [&](std::uint64_t) {
    if (!held.exchange(true)) gate.Wait();  // a.exe archived, b.dll and c.txt not yet read
  };
  PackCache cache(o);
  std::future<Result<PackArchive>> answer = get(cache, sha);
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
  Result<PackArchive> a = answer.get();
  ASSERT_TRUE(a) << a.error().Message();
  std::promise<httpd::GrowingFile::State> woken;
  ASSERT_FALSE(a->progress->Await(length, [&] { woken.set_value(a->progress->Now()); }));
  testutil::WriteAll(folder(sha) + "/a.exe", "MZ b");
  testutil::WriteAll(folder(sha) + "/c.txt", noise(300000));
  gate.Open();
  const httpd::GrowingFile::State state = woken.get_future().get();
  EXPECT_EQ(state.end, httpd::GrowingFile::End::kCut);
  EXPECT_LT(state.size, length);
  struct stat st {};
  ASSERT_EQ(::fstat(a->fd.Get(), &st), 0);
  EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), length);  // written whole, told short
  const std::vector<std::string> logged = testutil::LogEntries("任务程序包打包失败");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("打包期间包内有变：a.exe"), std::string::npos) << logged[0];
}

// The store's disk has room for a small pack and not for a large one. The large one is refused before
// any of its archive is written, at every request (each looks again at the free space, none starts a
// build that fills the disk), and one line says why; the small one is served. With more room the large
// one is built, and while it is being built the room it may still take is kept for it: a second large
// pack is refused, then served once the first is whole.
TEST_F(Packs, APackTheDiskHasNoRoomForIsRefusedBeforeItsArchiveIsWritten) {
  const std::string large(64, '7'), second(64, '8'), small(64, '9');
  constexpr std::uint64_t kMiB = 1 << 20;
  makePack(folder(large), {{"a.exe", "MZ large"}, {"b.bin", std::string(3 * kMiB, 'b')}});
  makePack(folder(second), {{"a.exe", "MZ second"}, {"b.bin", std::string(2 * kMiB, 'c')}});
  makePack(folder(small), {{"a.exe", "MZ small"}});
  std::atomic<std::uint64_t> free{PackCache::kSpareSpace + kMiB};
  std::atomic<int> probes{0};
  Gate gate;
  std::atomic<bool> hold{false};
  PackCacheOptions o = options();
  o.freeSpace = [&](const std::string& dir) {
    ++probes;
    EXPECT_EQ(dir, store_);
    return std::optional<std::uint64_t>(free.load());
  };
  o.buildStepForTesting = [&](std::uint64_t) {
    if (hold.exchange(false)) gate.Wait();
  };
  PackCache cache(o);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(refused(get(cache, large)),
              "打包目录所在磁盘空间不足：打包文件最多需 3.0 MiB，另须留出 64.0 MiB，可用 65.0 MiB")
        << i;
  }
  EXPECT_EQ(probes.load(), 4);
  EXPECT_EQ(stored(), std::vector<std::string>{});
  EXPECT_EQ(testutil::LogEntries("任务程序包打包失败").size(), 1u);
  whole(get(cache, small), small);

  free = PackCache::kSpareSpace + 5 * kMiB;
  hold = true;
  std::future<Result<PackArchive>> building = get(cache, large);
  ASSERT_TRUE(testutil::WaitUntil([&] { return gate.Waiting() == 1; }));
  const std::string why = refused(get(cache, second));
  EXPECT_TRUE(why.starts_with("打包目录所在磁盘空间不足：打包文件最多需 2.0 MiB")) << why;
  EXPECT_NE(why.find("（其中 3.0 MiB 留给正在打的包）"), std::string::npos) << why;
  gate.Open();
  whole(std::move(building), large);
  whole(get(cache, second), second);
  EXPECT_EQ(testutil::LogEntries("任务程序包打包失败").size(), 2u);
}

// The cache replaces the pack while its archive is built. A request that finds the new folder starts
// a build of its own, and so gets the new content whole, as does one that opened the old folder before
// the replacement but asks after it; the old build goes on for the request that follows it, which gets
// a cut archive, since the old folder is gone. No build gives way to another.
TEST_F(Packs, ARequestForANewFolderStartsABuildOfItsOwn) {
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
  const std::string bytes = whole(std::move(fresh), sha);  // checked against the new folder
  EXPECT_EQ(whole(get(cache, sha, std::move(stale)), sha), bytes);
  EXPECT_EQ(cache.Builds(), 2u);
  gate.Open();
  Result<PackArchive> old = first.get();
  ASSERT_TRUE(old) << old.error().Message();
  EXPECT_FALSE(followed(*old));
  // The old build's file goes once it has ended; the new archive stays.
  ASSERT_TRUE(testutil::WaitUntil([&] { return stored() == std::vector<std::string>{sha + "-2.zip"}; }));
  EXPECT_EQ(cache.Stored(), 1u);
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
  // The old file goes on a build thread, off the request's.
  EXPECT_TRUE(testutil::WaitUntil([&] { return stored() == std::vector<std::string>{sha + "-2.zip"}; }));

  // A whole archive that was cut on disk is built again rather than sent short.
  ASSERT_EQ(::truncate((store_ + "/" + sha + "-2.zip").c_str(), 10), 0);
  EXPECT_EQ(whole(get(cache, sha), sha), fresh);
  EXPECT_EQ(cache.Builds(), 3u);
  EXPECT_TRUE(testutil::WaitUntil([&] { return stored() == std::vector<std::string>{sha + "-3.zip"}; }));
}

// A policy that names 17 packs: a roll-out of each, and another, builds each once and keeps them all
// (no bound makes them build in turn). Archives go at the next request of any pack once the policy no
// longer names their packs, whether the cache has deleted their folders yet or not.
TEST_F(Packs, TheStoreKeepsEveryPackInForceAndDropsThoseThatAreNot) {
  std::vector<std::string> shas;
  for (int i = 0; i < 17; ++i) {
    char name[65];
    std::snprintf(name, sizeof name, "%064x", i + 1);
    shas.emplace_back(name);
    makePack(folder(shas.back()), {{"a.exe", "MZ " + shas.back()}});
  }
  std::set<std::string> named(shas.begin(), shas.end());
  PackCacheOptions o = options();
  o.named = [&named] { return named; };
  PackCache cache(o);
  std::map<std::string, std::string> archives;
  for (const std::string& sha : shas) archives[sha] = whole(get(cache, sha), sha);
  for (const std::string& sha : shas) {  // the roll-out again: the same archives
    Result<PackArchive> a = get(cache, sha).get();
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(followed(*a), archives[sha]);
  }
  EXPECT_EQ(cache.Builds(), 17u);
  EXPECT_EQ(cache.Stored(), 17u);
  EXPECT_EQ(stored().size(), 17u);

  ASSERT_TRUE(files::RemoveAll(folder(shas[0])));
  named.erase(shas[0]);
  named.erase(shas[2]);
  whole(get(cache, shas[1]), shas[1]);
  EXPECT_EQ(cache.Stored(), 15u);
  // Their files go on a build thread, off the request's.
  EXPECT_TRUE(testutil::WaitUntil([&] { return stored().size() == 15; }));
  const std::vector<std::string> left = stored();
  for (int gone : {0, 2}) {
    EXPECT_EQ(std::count(left.begin(), left.end(), shas[gone] + "-" + std::to_string(gone + 1) + ".zip"), 0) << gone;
  }
  EXPECT_EQ(testutil::LogEntries("策略已不含此任务程序包").size(), 2u);
  EXPECT_EQ(cache.Builds(), 17u);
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
