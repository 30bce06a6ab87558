#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <set>

#include "base/process.h"
#include "clientpkg/fixture.h"
#include "testutil/zipwriter.h"

namespace ov::clientpkg::testing {
namespace {

std::string url(std::string_view name) { return "http://127.0.0.1:1/" + std::string(name); }

class TaskFilesTest : public KeeperTest {
 protected:
  std::string Clfiles() const { return DataDir() + "/clfiles"; }
  // A task file served at url(name).
  TaskFile Serve(std::string_view name, const std::string& body, std::string kind = "") {
    net_.answers[url(name)] = Answer{200, body};
    return TaskFile{url(name), {}, Sha(body), static_cast<std::int64_t>(body.size()), "", "", std::move(kind)};
  }
  void Ensure(const std::shared_ptr<Keeper>& k, const std::vector<TaskFile>& list) {
    k->EnsureFiles(list);
    Idle(k);
  }
  std::set<std::string> NameSet(const std::string& dir) {
    const std::vector<std::string> n = testutil::Names(dir);
    return {n.begin(), n.end()};
  }
  // A zip made by Python's zipfile, a writer independent of ours, of one file per name holding the
  // name's own bytes: names in UTF-8, flagged where they are not ASCII.
  std::string PythonZip(const std::vector<std::string>& names) {
    json::Array list(names.begin(), names.end());
    testutil::WriteAll(tmp_.Join("names.json"), json::Write(list));
    const std::string script =
        "import json, sys, zipfile\n"
        "names = json.load(open(sys.argv[1], encoding=\"utf-8\"))\n"
        "with zipfile.ZipFile(sys.argv[2], \"w\", zipfile.ZIP_DEFLATED) as z:\n"
        "    for n in names:\n"
        "        z.writestr(zipfile.ZipInfo(n, (2024, 5, 1, 12, 0, 0)), n.encode())\n";
    Result<proc::RunResult> ran =
        proc::Run({.argv = {"/usr/bin/python3", "-c", script, tmp_.Join("names.json"), tmp_.Join("python.zip")},
                   .timeout = std::chrono::minutes(2)});
    EXPECT_TRUE(ran && ran->status == 0) << (ran ? ran->output : ran.error().Message());
    return testutil::ReadAll(tmp_.Join("python.zip"));
  }
  // The paths the pack's manifest lists, in its order.
  std::vector<std::string> Listed(const std::string& pack) {
    std::vector<std::string> out;
    Result<json::Value> manifest = json::Parse(testutil::ReadAll(pack + "/.ok"));
    EXPECT_TRUE(manifest && manifest->is_object());
    if (!manifest || !manifest->is_object()) return out;
    for (const json::Value& f : manifest->as_object().at("files").as_array()) {
      out.emplace_back(std::string_view(f.as_object().at("p").as_string()));
    }
    return out;
  }
  // The regular files below the pack's folder but its manifest, "/" separated.
  std::set<std::string> OnDisk(const std::string& pack) {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(pack)) {
      const std::string rel = std::filesystem::relative(e.path(), pack).string();
      if (e.is_regular_file() && rel != ".ok") out.insert(rel);
    }
    return out;
  }
  void SetAge(const std::string& path, std::chrono::minutes age) {
    const auto t =
        std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(clock_.Now() - age));
    struct timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
};

TEST_F(TaskFilesTest, CachesFilesAndRefusesNonProgramsForThirtyMinutes) {
  const std::string exe = Program(500), jpg = "\xFF\xD8\xFFjpeg", txt = "plain text";
  const TaskFile a = Serve("a.exe", exe), w = Serve("w.jpg", jpg, "wallpaper"), t = Serve("t.exe", txt);
  auto k = Make();
  Ensure(k, {a, w, t});
  EXPECT_EQ(k->TaskDir(), Clfiles());
  EXPECT_EQ(testutil::ReadAll(Clfiles() + "/" + a.sha), exe);
  EXPECT_EQ(testutil::ReadAll(Clfiles() + "/" + w.sha), jpg);
  EXPECT_EQ(NameSet(Clfiles()), (std::set<std::string>{a.sha, w.sha}));
  EXPECT_EQ(Events("client_taskfile_fail"),
            (std::vector<Event>{{"client_taskfile_fail", "下载内容不是 Windows 可执行文件"}}));
  std::vector<Event> ok = Events("client_taskfile_ok");
  EXPECT_EQ(ok.size(), 2u);
  EXPECT_TRUE(std::find(ok.begin(), ok.end(),
                        Event{"client_taskfile_ok", "任务程序 " + a.sha.substr(0, 12) + " 已缓存"}) != ok.end());

  net_.requested.clear();
  Ensure(k, {a, w, t});
  EXPECT_TRUE(net_.requested.empty());
  clock_.Advance(std::chrono::minutes(31));
  Ensure(k, {a, w, t});
  EXPECT_EQ(net_.requested, std::vector<std::string>{url("t.exe")});
}

TEST_F(TaskFilesTest, ConcurrentCallersFetchEachShaOnce) {
  const TaskFile a = Serve("a.exe", Program(100));
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  net_.answers[url("a.exe")].answers[0].beforeHead = [&] {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return release; }));
  };
  auto k = Make();
  k->EnsureFiles({a});
  k->EnsureFiles({a, a});
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  Idle(k);
  EXPECT_EQ(net_.requested, std::vector<std::string>{url("a.exe")});
  EXPECT_EQ(testutil::ReadAll(Clfiles() + "/" + a.sha), Program(100));
}

TEST_F(TaskFilesTest, PackIsUnpackedWithItsManifestAndRepairedWhenDamaged) {
  const std::string dll(100, 'd');
  const std::string zip = testutil::MakeZip({{"bin/", ""}, {"bin/main.exe", Program(10)}, {"lib\\x.dll", dll}});
  TaskFile p = Serve("p.zip", zip);
  p.pack = "zip";
  p.entry = "bin\\main.exe";
  auto k = Make();
  Ensure(k, {p});
  const std::string dir = Clfiles() + "/" + p.sha;
  EXPECT_EQ(testutil::ReadAll(dir + "/bin/main.exe"), Program(10));
  EXPECT_EQ(testutil::ReadAll(dir + "/.ok"),
            R"({"sha":")" + p.sha + R"(","files":[{"p":"bin/main.exe","s":12},{"p":"lib/x.dll","s":100}]})");
  EXPECT_EQ(NameSet(Clfiles()), std::set<std::string>{p.sha});

  // A file of the manifest one byte short: fetched again, announced as a repair.
  testutil::WriteAll(dir + "/lib/x.dll", std::string(99, 'd'));
  clock_.Advance(std::chrono::seconds(31));
  Ensure(k, {p});
  EXPECT_EQ(Events("client_taskfile_repair"),
            (std::vector<Event>{
                {"client_taskfile_repair", "任务程序 " + p.sha.substr(0, 12) + " 不完整，正在从中心重新拉取"}}));
  EXPECT_EQ(testutil::ReadAll(dir + "/lib/x.dll"), dll);
  EXPECT_EQ(Requests(url("p.zip")), 2u);

  // A manifest of plain text makes the pack ready.
  testutil::WriteAll(dir + "/.ok", "done");
  ASSERT_TRUE(files::Remove(dir + "/lib/x.dll"));
  Ensure(k, {p});
  EXPECT_EQ(Requests(url("p.zip")), 2u);
}

TEST_F(TaskFilesTest, PacksAsCafesMakeThemAreReadyAfterOneFetch) {
  std::vector<std::string> many;  // a folder of 1,860 files with Chinese, Japanese and Cyrillic names
  for (int i = 0; i < 620; ++i) {
    const std::string n = std::to_string(i);
    many.insert(many.end(), {"游戏资料/中文文件" + n + ".txt", "游戏资料/日本語のファイル" + n + ".dat",
                             "游戏资料/Файл " + n + ".cfg"});
  }
  // An older Windows tool's names: code page 936, "\" between folders, no UTF-8 flag.
  const std::string olderTool =
      testutil::MakeZip({{.name = "\xD6\xD0\xCE\xC4.txt", .data = "中文.txt", .flags = 0},
                         {.name = "\xC4\xBF\xC2\xBC\\\xC6\xF4\xB6\xAF.exe", .data = "目录/启动.exe", .flags = 0}});
  const struct {
    const char* what;
    std::string zip;
    std::string entry;
    std::vector<std::string> names;  // on disk and in the manifest, in the archive's order
  } cases[] = {
      {"UTF-8 names",
       PythonZip({"中文.txt", "emoji 🎮.txt", "目录/说明.txt"}),
       "目录/说明.txt",
       {"中文.txt", "emoji 🎮.txt", "目录/说明.txt"}},
      {"an older tool's names", olderTool, "目录\\启动.exe", {"中文.txt", "目录/启动.exe"}},
      {"blanks at the ends",
       PythonZip({" lead.txt", "trail.txt ", " 目录 / 说明 .txt"}),
       " lead.txt",
       {" lead.txt", "trail.txt ", " 目录 / 说明 .txt"}},
      {"a folder of many names", PythonZip(many), many[1], many},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClearEvents();
    TaskFile p = Serve(c.what, c.zip);
    p.pack = "zip";
    p.entry = c.entry;
    auto k = Make();
    Ensure(k, {p});
    EXPECT_EQ(Events("client_taskfile_fail"), std::vector<Event>{});
    const std::string pack = Clfiles() + "/" + p.sha;
    EXPECT_EQ(Listed(pack), c.names);
    EXPECT_EQ(OnDisk(pack), std::set<std::string>(c.names.begin(), c.names.end()));
    for (const std::string& name : {c.names.front(), c.names.back()}) {
      EXPECT_EQ(testutil::ReadAll(pack + "/" + name), name);
    }
    // Ready: the next pass fetches nothing.
    clock_.Advance(std::chrono::seconds(31));
    Ensure(k, {p});
    EXPECT_EQ(Requests(url(c.what)), 1u);
    EXPECT_EQ(Events("client_taskfile_repair"), std::vector<Event>{});
  }
}

TEST_F(TaskFilesTest, APackThatFailsItsOwnReadinessIsAFailedFetchHeldForThirtyMinutes) {
  // Two entries of one name: the manifest lists both, the disk keeps the second.
  TaskFile p =
      Serve("twice.zip", testutil::MakeZip({{.name = "a.txt", .data = "first"}, {.name = "a.txt", .data = "2nd"}}));
  p.pack = "zip";
  auto k = Make();
  Ensure(k, {p});
  EXPECT_EQ(Events("client_taskfile_fail"),
            (std::vector<Event>{
                {"client_taskfile_fail", R"(解压后检查不通过: "a.txt" 大小不符（清单记 5 字节，实有 3 字节）)"}}));
  EXPECT_EQ(Events("client_taskfile_ok"), std::vector<Event>{});
  EXPECT_EQ(testutil::Names(Clfiles()), std::vector<std::string>{});

  clock_.Advance(std::chrono::seconds(31));
  Ensure(k, {p});
  EXPECT_EQ(Requests(url("twice.zip")), 1u);
  clock_.Advance(std::chrono::minutes(30));
  Ensure(k, {p});
  EXPECT_EQ(Requests(url("twice.zip")), 2u);
  EXPECT_EQ(Events("client_taskfile_fail").size(), 2u);
}

TEST_F(TaskFilesTest, FetchFailures) {
  struct Case {
    const char* name;
    std::vector<std::string> urls;
    std::map<std::string, Answer> answers;
    std::string pack, entry;
    std::string body;  // what the sha is of
    std::string want;
  };
  const std::string slip = "slip";
  auto zipOf = [](std::string name) { return testutil::MakeZip({{"ok.txt", "x"}, {std::move(name), "MZevil"}}); };
  // The cap made small: the text stays the shipped one.
  settings_.unpackCap = 1000;
  const std::string huge = testutil::MakeZip({{"a.bin", std::string(600, 'a')}, {"b.bin", std::string(600, 'b')}});
  std::vector<Case> cases = {
      {"every address fails",
       {url("1"), url("2")},
       {{url("1"), Answer{404}}, {url("2"), Answer{500}}},
       "",
       "",
       Program(1),
       "下载失败（已试 2 个地址）: 下载返回 500"},
      {"empty body", {}, {{url("f"), Answer{200, ""}}}, "", "", Program(1), "下载到的内容为空"},
      {"other bytes",
       {},
       {{url("f"), Answer{200, Program(2)}}},
       "",
       "",
       Program(1),
       "sha256 不一致（期望 " + Sha(Program(1)).substr(0, 12) + "，实际 " + Sha(Program(2)).substr(0, 12) + "）"},
      {"not a zip", {}, {{url("f"), Answer{200, "PK??"}}}, "zip", "", "PK??", ""},
      {"main program missing",
       {},
       {{url("f"), Answer{200, zipOf("a.exe")}}},
       "zip",
       "main.exe",
       zipOf("a.exe"),
       "包里没有主程序 main.exe"},
      {"declared total over the cap",
       {},
       {{url("f"), Answer{200, huge}}},
       "zip",
       "",
       huge,
       "解压失败: 解压后体积超过 512MB，拒绝解开"},
  };
  for (const char* evil :
       {"../evil.exe", "a/../../evil.exe", "a\\..\\..\\evil.exe", "/etc/evil", "C:\\evil.exe", "C:evil", "./"}) {
    std::string shown = evil;  // as the reader names it: "\" turned into "/"
    std::replace(shown.begin(), shown.end(), '\\', '/');
    cases.push_back(
        {evil, {}, {{url("f"), Answer{200, zipOf(evil)}}}, "zip", "", zipOf(evil), "解压失败: 包内路径越界: " + shown});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net_.answers.clear();
    for (const auto& [u, a] : c.answers) net_.answers[u] = a;
    ClearEvents();
    const TaskFile f{url("f"), c.urls, Sha(c.body), 0, c.pack, c.entry, ""};
    auto k = Make();
    Ensure(k, {f});
    const std::vector<Event> fail = Events("client_taskfile_fail");
    ASSERT_EQ(fail.size(), 1u);
    if (c.want.empty()) {
      EXPECT_TRUE(fail[0].message.starts_with("解压失败: 不是有效的 zip: ")) << fail[0].message;
    } else {
      EXPECT_EQ(fail[0].message, c.want);
    }
    EXPECT_EQ(testutil::Names(Clfiles()), std::vector<std::string>{});
    EXPECT_FALSE(files::Exists(tmp_.Join("evil.exe")));
  }
}

TEST_F(TaskFilesTest, NextAddressAfterAFailedOne) {
  TaskFile f = Serve("3", Program(7));
  f.urls = {url("1"), url("2"), url("3")};
  net_.answers[url("1")] = Answer{404};
  net_.answers[url("2")] = Answer{.failBeforeHead = "connection refused"};
  auto k = Make();
  Ensure(k, {f});
  EXPECT_EQ(Events("client_taskfile_retry"),
            (std::vector<Event>{{"client_taskfile_retry", "第 1 个下载地址不通，改用备用地址"},
                                {"client_taskfile_retry", "第 2 个下载地址不通，改用备用地址"}}));
  EXPECT_EQ(testutil::ReadAll(Clfiles() + "/" + f.sha), Program(7));
  EXPECT_EQ(net_.calls.back().options.timeout, std::chrono::seconds(180));

  // Without url the entry is never fetched, even with urls.
  TaskFile g = Serve("g", Program(8));
  g.urls = {g.url};
  g.url.clear();
  net_.requested.clear();
  Ensure(k, {f, g});
  EXPECT_TRUE(net_.requested.empty());
}

TEST_F(TaskFilesTest, ReconcileKeepsWhatIsWantedOrBusy) {
  const TaskFile a = Serve("a", Program(3));
  auto k = Make();
  Ensure(k, {a});  // the first pass also reconciles (nothing to delete yet)
  const std::string d = Clfiles();
  const std::string b(64, 'b'), c(64, 'c'), e(64, 'e'), upper = std::string(64, 'A');
  testutil::WriteAll(d + "/" + b, "unwanted");
  testutil::WriteAll(d + "/" + c + ".part", "young");
  SetAge(d + "/" + c + ".part", std::chrono::minutes(5));
  testutil::WriteAll(d + "/" + e + ".part", "old");
  SetAge(d + "/" + e + ".part", std::chrono::minutes(11));
  testutil::WriteAll(d + "/" + upper, "upper-case name");
  testutil::WriteAll(d + "/notes.txt", "foreign");
  const std::string f(64, 'f');
  ASSERT_TRUE(files::MkdirAll(d + "/" + f + "/sub", 0755));
  testutil::WriteAll(d + "/" + f + ".part", "beside the pack");
  ASSERT_TRUE(files::MkdirAll(d + "/" + a.sha + ".tmp", 0755));
  testutil::WriteAll(d + "/" + b + ".old", "moved aside");

  Ensure(k, {a, TaskFile{"", {}, upper, 0, "", "", ""}});  // within 30 s: no pass
  EXPECT_EQ(testutil::Names(d).size(), 10u);

  clock_.Advance(std::chrono::seconds(31));
  Ensure(k, {a, TaskFile{"", {}, upper, 0, "", "", ""}});
  EXPECT_EQ(NameSet(d), (std::set<std::string>{a.sha, c + ".part", "notes.txt"}));
  const std::vector<Event> gc = Events("client_taskfile_gc");
  EXPECT_TRUE(std::find(gc.begin(), gc.end(), Event{"client_taskfile_gc", "已清理任务程序包 ffffffffffff"}) !=
              gc.end());
  EXPECT_TRUE(std::find(gc.begin(), gc.end(), Event{"client_taskfile_gc", "已清理任务程序 AAAAAAAAAAAA"}) != gc.end());

  // No client section: everything of ours goes, stale or not.
  clock_.Advance(std::chrono::minutes(11));
  Ensure(k, {});
  EXPECT_EQ(NameSet(d), std::set<std::string>{"notes.txt"});
}

TEST_F(TaskFilesTest, MovedRootFetchesIntoTheNewFolderAndCleansBoth) {
  const TaskFile a = Serve("a", Program(3)), b = Serve("b", Program(4));
  auto k = Make();
  Pkg p{.version = "1", .url = url("x"), .sha256 = "00", .landing = "D:\\zovurer\\"};
  k->SyncTaskLand(p);
  EXPECT_EQ(k->TaskDir(), "D:\\zovurer\\tasks");
  Ensure(k, {a, b});
  EXPECT_EQ(NameSet(Root('D') + "/zovurer/tasks"), (std::set<std::string>{a.sha, b.sha}));

  p.landing = "E:\\zovurer";
  k->SyncTaskLand(p);  // within 30 s: unchanged
  EXPECT_EQ(k->TaskDir(), "D:\\zovurer\\tasks");
  clock_.Advance(std::chrono::seconds(31));
  k->SyncTaskLand(p);
  EXPECT_EQ(k->TaskDir(), "E:\\zovurer\\tasks");
  EXPECT_EQ(k->TaskDirs(), (std::vector<std::string>{"E:\\zovurer\\tasks", "D:\\zovurer\\tasks", Clfiles()}));
  Ensure(k, {a});
  EXPECT_EQ(NameSet(Root('E') + "/zovurer/tasks"), std::set<std::string>{a.sha});
  EXPECT_EQ(NameSet(Root('D') + "/zovurer/tasks"), std::set<std::string>{a.sha});
}

}  // namespace
}  // namespace ov::clientpkg::testing
