#include "logx/logx.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <re2/re2.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/timefmt.h"
#include "clcrypt/clcrypt.h"
#include "testutil/filelimit.h"
#include "testutil/testutil.h"

namespace ov::logx {
namespace {

using testutil::ReadAll;
using testutil::WriteAll;
namespace fs = std::filesystem;

constexpr std::size_t kRotateAt = 4 * 1024 * 1024;
constexpr std::size_t kStampLength = 23;  // "2025-03-01 08:05:09.042"

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> lines;
  std::string text = ReadAll(path);
  if (text.empty()) return lines;
  if (text.back() == '\n') text.pop_back();
  std::size_t pos = 0;
  for (std::size_t lf; (lf = text.find('\n', pos)) != std::string::npos; pos = lf + 1) {
    lines.push_back(text.substr(pos, lf - pos));
  }
  lines.push_back(text.substr(pos));
  return lines;
}

// The entry without its time stamp, after checking the stamp's form.
std::string Body(const std::string& line) {
  EXPECT_TRUE(RE2::PartialMatch(line, R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} )")) << line;
  return line.size() > kStampLength + 1 ? line.substr(kStampLength + 1) : line;
}

std::string Open(std::string_view passphrase, const std::string& line) {
  Result<std::string> opened = clcrypt::DecryptLine(passphrase, line);
  EXPECT_TRUE(opened.has_value()) << line;
  return opened ? *opened : std::string();
}

std::string Seal(std::string_view passphrase, std::string_view text) {
  Result<std::string> sealed = clcrypt::EncryptLine(passphrase, text);
  EXPECT_TRUE(sealed.has_value());
  return sealed ? *sealed : std::string();
}

ino_t Inode(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

class LogTest : public ::testing::Test {
 protected:
  LogTest()
      : dataEnv_("OV_AGENT_DATA_DIR", root_.Join("data")),
        platformEnv_("OV_PLATFORM_DIR", root_.Join("platform")),
        tmpEnv_("TMPDIR", root_.Join("tmp")) {
    fs::create_directories(root_.Join("tmp"));
    detail::ResetForTests();
  }
  ~LogTest() override {
    Close();
    detail::ResetForTests();
  }

  std::string DataDir() const { return root_.Join("data"); }
  std::string LogPath() const { return root_.Join("data") + "/vexoser.log"; }
  std::string TempLog() const { return root_.Join("tmp") + "/ov-agent.log"; }
  void Prefill(const std::string& content) const {
    fs::create_directories(DataDir());
    WriteAll(LogPath(), content);
  }

  testutil::TempDir root_;
  testutil::ScopedEnv dataEnv_;
  testutil::ScopedEnv platformEnv_;
  testutil::ScopedEnv tmpEnv_;
};

TEST_F(LogTest, WritesEntriesWithTheirPairs) {
  EXPECT_EQ(Init(false), std::nullopt);
  EXPECT_EQ(InitNote(), std::nullopt);
  EXPECT_EQ(Out(), LogPath());
  EXPECT_TRUE(fs::is_directory(DataDir() + "/updates"));

  Info("启动", "k", 1, "k", 2);
  Warn("无键值");
  Error("odd", "a", "b", "dangling");
  Info("values", "list", std::vector<std::string>{"x", "y"}, "err", ov::Error("坏了"), "wait",
       std::chrono::milliseconds(1500), "ok", true, "map", std::map<std::string, int>{{"a", 1}});
  const std::vector<std::string> lines = Lines(LogPath());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(Body(lines[0]), "[INFO] 启动 k=2");
  EXPECT_EQ(Body(lines[1]), "[WARN] 无键值");
  EXPECT_EQ(Body(lines[2]), "[ERROR] odd a=b");
  EXPECT_EQ(Body(lines[3]), "[INFO] values list=[x y] err=坏了 wait=1.5s ok=true map=map[a:1]");
  EXPECT_EQ(ReadAll(LogPath()).back(), '\n');
  EXPECT_EQ(fs::status(LogPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  Close();
  Info("after close");
  EXPECT_EQ(Lines(LogPath()).size(), 4u);
}

// The time stamp's date and time are kept per second: each entry's stamp still lies between the local
// times taken just before and just after it was logged (the stamps are of fixed width, so they compare
// as texts).
TEST_F(LogTest, TimeStampsAreTheTimeOfTheEntry) {
  ASSERT_EQ(Init(false), std::nullopt);
  std::vector<std::pair<std::string, std::string>> bounds;
  for (int i = 0; i < 300; ++i) {
    const std::string before = timefmt::LocalStampMillis(std::chrono::system_clock::now());
    Info("tick");
    bounds.emplace_back(before, timefmt::LocalStampMillis(std::chrono::system_clock::now()));
  }
  const std::vector<std::string> lines = Lines(LogPath());
  ASSERT_EQ(lines.size(), bounds.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string stamp = lines[i].substr(0, kStampLength);
    EXPECT_LE(bounds[i].first, stamp) << i;
    EXPECT_LE(stamp, bounds[i].second) << i;
  }
}

TEST_F(LogTest, ControlCharactersCannotForgeLines) {
  ASSERT_EQ(Init(false), std::nullopt);
  Info("msg\nfake", "k\r", "v\n2025-01-01 00:00:00.000 [INFO] forged\x01\x7f\tend");
  const std::vector<std::string> lines = Lines(LogPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Body(lines[0]), "[INFO] msg\\nfake k\\r=v\\n2025-01-01 00:00:00.000 [INFO] forged\\x01\\x7f\tend");
}

TEST_F(LogTest, RedactsEveryEntry) {
  ASSERT_EQ(Init(false), std::nullopt);
  DeclareSensitive({"https://center.example.test:8443"});
  Info("连接", "url", "wss://center.example.test:8443/ws/agent", "peer", "10.1.2.3:8443", "file",
       "C:\\ProgramData\\Langyue\\x.log");
  const std::string text = ReadAll(LogPath());
  EXPECT_EQ(text.find("center.example"), std::string::npos);
  ASSERT_EQ(Lines(LogPath()).size(), 1u);
  EXPECT_EQ(Body(Lines(LogPath())[0]), "[INFO] 连接 url=中心服务器/ws/agent peer=中心服务器 file=本地路径");
}

// One outside text of 1 MiB (a center's error message) makes one line of some KiB, not of 1 MiB, so
// a few of them cannot rotate the log's history away.
TEST_F(LogTest, LongValuesAreCutWithTheirFullLength) {
  ASSERT_EQ(Init(false), std::nullopt);
  DeclareSensitive({"https://center.example.test:8443"});
  Info("上报失败", "err", std::string(1 << 20, 'e'), "id", 7);
  const std::string atCut = std::string(4090, 'a') + "center.example.test:8443/ws " + std::string(5000, 'b');
  Warn("连接失败", "err", atCut);
  Info("exact", "v", std::string(4096, 'c'));
  const std::vector<std::string> lines = Lines(LogPath());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Body(lines[0]), "[INFO] 上报失败 err=" + std::string(4096, 'e') + "…(共 1048576 字节) id=7");
  EXPECT_EQ(Body(lines[1]),
            "[WARN] 连接失败 err=" + std::string(4090, 'a') + "中心…(共 " + std::to_string(atCut.size()) + " 字节)");
  EXPECT_EQ(Body(lines[2]), "[INFO] exact v=" + std::string(4096, 'c'));
}

// A link or a FIFO in place of the log is neither written through nor waited on: the log goes on in
// "<log>.new" at once.
TEST_F(LogTest, ALinkOrAFifoInPlaceOfTheLogIsPassedOver) {
  fs::create_directories(DataDir());
  const std::string victim = root_.Join("victim");
  WriteAll(victim, "");
  for (const bool fifo : {true, false}) {
    fs::remove(LogPath());
    fs::remove(LogPath() + ".new");
    if (fifo) {
      ASSERT_EQ(::mkfifo(LogPath().c_str(), 0600), 0);
    } else {
      fs::create_symlink(victim, LogPath());
    }
    std::optional<ov::Error> note = Init(false);
    ASSERT_TRUE(note.has_value());
    EXPECT_EQ(note->Message(), "原日志文件不可写，已改用 " + LogPath() + ".new");
    Info("entry");
    EXPECT_EQ(Lines(LogPath() + ".new").size(), 1u);
    EXPECT_EQ(Tail(5).size(), 1u);
    Close();
  }
  EXPECT_EQ(ReadAll(victim), "");
}

TEST_F(LogTest, EchoWritesTheRedactedPlainEntryToStandardOutput) {
  ASSERT_EQ(Init(true), std::nullopt);
  SetSecret("pass");
  const std::string captured = root_.Join("stdout");
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int target = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(target, 0);
  ::dup2(target, STDOUT_FILENO);
  Info("echo", "url", "https://h.example/x");
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(target);

  const std::string echoed = ReadAll(captured);
  ASSERT_FALSE(echoed.empty());
  EXPECT_EQ(echoed.back(), '\n');
  EXPECT_EQ(Body(echoed.substr(0, echoed.size() - 1)), "[INFO] echo url=中心服务器/x");
  // The file holds the same entry, sealed.
  const std::vector<std::string> lines = Lines(LogPath());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(Open("pass", lines[0]), echoed.substr(0, echoed.size() - 1));
}

struct RotationCase {
  const char* name;
  std::size_t shortBy;  // bytes the next entry leaves the file short of 4 MiB
  bool rotates;
};

class RotationTest : public LogTest, public ::testing::WithParamInterface<RotationCase> {};

TEST_P(RotationTest, RotatesWhenTheSizeReachesFourMiB) {
  const std::string entryLine = "2025-03-01 08:05:09.042 [INFO] x\n";  // the next entry's length
  const std::size_t prefill = kRotateAt - entryLine.size() - GetParam().shortBy;
  Prefill(std::string(prefill - 1, 'a') + "\n");
  WriteAll(LogPath() + ".1", "older generation\n");
  ASSERT_EQ(Init(false), std::nullopt);
  Info("x");

  if (GetParam().rotates) {
    EXPECT_EQ(fs::file_size(LogPath() + ".1"), kRotateAt);
    EXPECT_EQ(fs::file_size(LogPath()), 0u);
    Info("y");
    ASSERT_EQ(Lines(LogPath()).size(), 1u);
    EXPECT_EQ(Body(Lines(LogPath())[0]), "[INFO] y");
  } else {
    EXPECT_EQ(fs::file_size(LogPath()), kRotateAt - GetParam().shortBy);
    EXPECT_EQ(ReadAll(LogPath() + ".1"), "older generation\n");
  }
  EXPECT_FALSE(fs::exists(LogPath() + ".2"));
}

INSTANTIATE_TEST_SUITE_P(Boundary, RotationTest,
                         ::testing::Values(RotationCase{"exactly_4MiB", 0, true},
                                           RotationCase{"one_byte_short", 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A full disk takes part of a long sealed entry; once there is room again, the next entry is written.
// The torn part was cut off: the file holds the earlier entries and the next one, each whole, and the
// tail opens them all (a torn line would have the next entry glued onto it, both lost to the tail).
TEST_F(LogTest, AnEntryThatOnlyPartlyFitsIsCutOffAndTheNextOneIsWhole) {
  ASSERT_EQ(Init(false), std::nullopt);
  SetSecret("p");
  Info("earlier one");
  Info("earlier two");
  const std::string before = ReadAll(LogPath());
  const int outcome = testutil::RunWithFileSizeLimit(before.size() + 1000, [&] {
    Info("long", "v", std::string(2500, 'x'));  // sealed, about 3.7 KB: a thousand bytes fit
    if (ReadAll(LogPath()) != before) return 1;
    if (!testutil::LiftFileSizeLimit()) return 2;
    Info("next");
    return 0;
  });
  ASSERT_EQ(outcome, 0);
  const std::vector<std::string> lines = Lines(LogPath());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(ReadAll(LogPath()).substr(0, before.size()), before);
  EXPECT_EQ(Body(Open("p", lines[2])), "[INFO] next");
  const std::vector<std::string> tail = Tail(10);
  ASSERT_EQ(tail.size(), 3u);
  EXPECT_EQ(Body(tail[0]), "[INFO] earlier one");
  EXPECT_EQ(Body(tail[1]), "[INFO] earlier two");
  EXPECT_EQ(Body(tail[2]), "[INFO] next");
}

// The size that drives rotation counts only what the file holds: the bytes of a cut-off entry are not
// in it, so the next entry, which leaves the file short of 4 MiB, does not rotate it (counting the
// torn part would).
TEST_F(LogTest, ACutOffEntryDoesNotCountTowardsRotation) {
  const std::string entryLine = "2025-03-01 08:05:09.042 [INFO] x\n";  // the next entry's length
  const std::size_t prefill = kRotateAt - 100;
  Prefill(std::string(prefill - 1, 'a') + "\n");
  // Opened in the child alone: an open log in this process would stop the child's rotation anyway.
  const int outcome = testutil::RunWithFileSizeLimit(prefill + 80, [&] {
    if (Init(false)) return 1;
    Info("long", "v", std::string(500, 'y'));  // 80 bytes of it fit
    if (!testutil::LiftFileSizeLimit()) return 2;
    Info("x");
    return 0;
  });
  ASSERT_EQ(outcome, 0);
  EXPECT_FALSE(fs::exists(LogPath() + ".1"));
  EXPECT_EQ(fs::file_size(LogPath()), prefill + entryLine.size());
  EXPECT_EQ(Body(Lines(LogPath()).back()), "[INFO] x");
}

TEST_F(LogTest, SetSecretResealsTheOpenLogAndSealsLaterEntries) {
  Prefill("plain one\n\nplain two\n");
  ASSERT_EQ(Init(false), std::nullopt);
  SetSecret("p1");
  std::vector<std::string> lines = Lines(LogPath());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Open("p1", lines[0]), "plain one");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(Open("p1", lines[2]), "plain two");
  EXPECT_FALSE(fs::exists(LogPath() + ".seal"));

  Info("after");
  SetSecret("");  // never switches sealing off
  Info("still");
  lines = Lines(LogPath());
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(Body(Open("p1", lines[3])), "[INFO] after");
  EXPECT_EQ(Body(Open("p1", lines[4])), "[INFO] still");

  // The same passphrase again re-seals nothing: a line appended from outside stays plain.
  testutil::WriteAll(LogPath(), ReadAll(LogPath()) + "outside\n");
  SetSecret("p1");
  EXPECT_EQ(Lines(LogPath()).back(), "outside");

  // Another passphrase seals every line that does not open under it, the old sealed lines included
  // (they are sealed once more, as they stand).
  SetSecret("p2");
  lines = Lines(LogPath());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(Open("p1", Open("p2", lines[0])), "plain one");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(Body(Open("p1", Open("p2", lines[4]))), "[INFO] still");
  EXPECT_EQ(Open("p2", lines[5]), "outside");
  EXPECT_EQ(Tail(2).back(), "outside");
}

TEST_F(LogTest, SealFileNeedsAPassphrase) {
  const std::string legacy = root_.Join("ov-agent.log");
  WriteAll(legacy, "plain\n");
  Result<int> got = SealFile(legacy);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "logx: 还没设置口令，不能加密");
  EXPECT_EQ(ReadAll(legacy), "plain\n");
}

TEST_F(LogTest, SealFileSealsOnlyPlainLines) {
  SetSecret("p");
  const std::string legacy = root_.Join("ov-agent.log");

  EXPECT_EQ(SealFile(root_.Join("missing.log")), 0);
  EXPECT_FALSE(fs::exists(root_.Join("missing.log")));

  WriteAll(legacy, "");
  EXPECT_EQ(SealFile(legacy), 0);

  const std::string sealedLine = Seal("p", "sealed before");
  WriteAll(legacy, sealedLine + "\n" + Seal("p", "also sealed") + "\n");
  const std::string before = ReadAll(legacy);
  const ino_t inode = Inode(legacy);
  EXPECT_EQ(SealFile(legacy), 0);
  EXPECT_EQ(ReadAll(legacy), before);
  EXPECT_EQ(Inode(legacy), inode);  // not rewritten

  WriteAll(legacy, "plain\n" + sealedLine + "\n\n" + Seal("other", "foreign") + "\nplain2\n\n\n");
  EXPECT_EQ(SealFile(legacy), 3);
  const std::vector<std::string> lines = Lines(legacy);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(Open("p", lines[0]), "plain");
  EXPECT_EQ(lines[1], sealedLine);
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(clcrypt::DecryptLine("other", Open("p", lines[3])), "foreign");  // sealed once more
  EXPECT_EQ(Open("p", lines[4]), "plain2");
  EXPECT_NE(ReadAll(legacy).substr(ReadAll(legacy).size() - 2), "\n\n");
  EXPECT_FALSE(fs::exists(legacy + ".seal"));

  const std::string folder = root_.Join("a-folder");
  fs::create_directories(folder);
  EXPECT_FALSE(SealFile(folder).has_value());
}

TEST_F(LogTest, TailOpensSealedLinesAndDropsEmptyOnes) {
  SetSecret("p");
  const std::string foreign = Seal("q", "under another passphrase");
  Prefill("older plain\n" + foreign + "\ncontinuation\n" + Seal("p", "sealed\nentry") + "\n\nplain last\n\n");
  ASSERT_EQ(Init(false), std::nullopt);  // Init alone does not re-seal

  EXPECT_EQ(Tail(3), (std::vector<std::string>{"sealed\nentry", "plain last"}));
  EXPECT_EQ(Tail(5), (std::vector<std::string>{foreign, "continuation", "sealed\nentry", "plain last"}));
  EXPECT_EQ(Tail(100).size(), 5u);
  EXPECT_TRUE(Tail(0).empty());
  EXPECT_TRUE(Tail(-1).empty());
}

// The tail reads backwards in chunks of 64 KiB: lines that cross a chunk's edge, blank lines and
// trailing line feeds give what the whole file, split at line feeds, gives.
TEST_F(LogTest, TailAgreesWithTheWholeFileAcrossChunkEdges) {
  std::string content;
  std::vector<std::string> physical;
  for (int i = 0; content.size() < 300 * 1024; ++i) {
    const auto length = static_cast<std::size_t>(i * 997 % 40000);
    std::string line = i % 7 == 3 ? "" : std::to_string(i) + ":" + std::string(length, 'x');
    content += line + "\n";
    physical.push_back(line);
  }
  content += "\n\n";
  Prefill(content);
  ASSERT_EQ(Init(false), std::nullopt);
  for (std::size_t n : {1u, 2u, 3u, 7u, 8u, 20u, 41u, 1000u}) {
    std::vector<std::string> expected;
    for (std::size_t i = physical.size() > n ? physical.size() - n : 0; i < physical.size(); ++i) {
      if (!physical[i].empty()) expected.push_back(physical[i]);
    }
    EXPECT_EQ(Tail(static_cast<int>(n)), expected) << n;
  }
}

TEST_F(LogTest, TailGoesOnIntoTheOlderGenerationOnlyForTheMissingLines) {
  SetSecret("p");
  Prefill("new 1\nnew 2\n");
  WriteAll(LogPath() + ".1", "old 1\n" + Seal("p", "old 2") + "\n\nold 4\n");
  ASSERT_EQ(Init(false), std::nullopt);
  using Texts = std::vector<std::string>;
  EXPECT_EQ(Tail(2), (Texts{"new 1", "new 2"}));
  EXPECT_EQ(Tail(3), (Texts{"old 4", "new 1", "new 2"}));
  EXPECT_EQ(Tail(4), (Texts{"old 4", "new 1", "new 2"}));  // the blank line counts as one
  EXPECT_EQ(Tail(50), (Texts{"old 1", "old 2", "old 4", "new 1", "new 2"}));

  WriteAll(LogPath(), "");  // as right after a rotation
  EXPECT_EQ(Tail(3), (Texts{"old 2", "old 4"}));
}

// A line that begins more than 16 MiB before the end is not reached: the tail gives the whole lines
// after it, never part of it.
TEST_F(LogTest, TailLeavesOutALineBeyondWhatItReads) {
  Prefill("first\n" + std::string(17 << 20, 'g') + "\nsecond\nthird\n");
  WriteAll(LogPath() + ".1", "older\n");
  ASSERT_EQ(Init(false), std::nullopt);
  EXPECT_EQ(Tail(2), (std::vector<std::string>{"second", "third"}));
  EXPECT_EQ(Tail(10), (std::vector<std::string>{"second", "third"}));
}

// Many tails at once while entries are written: each gives whole, opened entries.
TEST_F(LogTest, ConcurrentTailsGiveWholeEntries) {
  ASSERT_EQ(Init(false), std::nullopt);
  SetSecret("p");
  for (int i = 0; i < 200; ++i) Info("before", "i", i);
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    for (int i = 0; writing.load(); ++i) Info("during", "i", i);
  });
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 16; ++t) {
    readers.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        const std::vector<std::string> tail = Tail(100);
        if (tail.size() != 100u) ++bad;
        for (const std::string& line : tail) {
          if (!RE2::FullMatch(Body(line), R"(\[INFO\] (before|during) i=\d+)")) ++bad;
        }
      }
    });
  }
  for (std::thread& r : readers) r.join();
  writing = false;
  writer.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(LogTag, HashesTheTrimmedText) {
  EXPECT_EQ(Tag("abc"), "#ba7816bf");
  EXPECT_EQ(Tag(" \tabc\u3000\n"), "#ba7816bf");
  EXPECT_EQ(Tag("   "), "");
  EXPECT_EQ(Tag(""), "");
}

TEST_F(LogTest, FallsBackToTheNewFileWhenTheLogCannotBeOpened) {
  fs::create_directories(LogPath());  // a folder where the log should be
  std::optional<ov::Error> note = Init(false);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->Message(), "原日志文件不可写，已改用 " + LogPath() + ".new");
  EXPECT_EQ(InitNote()->Message(), note->Message());
  EXPECT_EQ(Out(), LogPath() + ".new");
  Info("x");
  EXPECT_EQ(Lines(LogPath() + ".new").size(), 1u);
}

TEST_F(LogTest, FallsBackToTheTemporaryFolder) {
  fs::create_directories(LogPath());
  fs::create_directories(LogPath() + ".new");
  std::optional<ov::Error> note = Init(false);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->Message(), "数据目录日志不可写，已回落到 " + TempLog());
  EXPECT_EQ(Out(), TempLog());
  Info("x");
  EXPECT_EQ(Lines(TempLog()).size(), 1u);
}

TEST_F(LogTest, FailsWhenNoLogCanBeOpened) {
  fs::create_directories(LogPath());
  fs::create_directories(LogPath() + ".new");
  fs::create_directories(TempLog());
  std::optional<ov::Error> note = Init(false);
  ASSERT_TRUE(note.has_value());
  EXPECT_EQ(note->Message(), "日志不可写：open " + LogPath() + ": is a directory");
  EXPECT_EQ(Out(), "");
  Info("lost");  // only echoed (echo is off): nothing breaks
  EXPECT_TRUE(Tail(5).empty());
}

TEST_F(LogTest, DataDirectoryThatCannotBeMadeLeavesTheLogAsItWas) {
  ASSERT_EQ(Init(false), std::nullopt);
  WriteAll(root_.Join("a-file"), "x");
  testutil::ScopedEnv blocked("OV_AGENT_DATA_DIR", root_.Join("a-file") + "/sub");
  std::optional<ov::Error> note = Init(false);
  ASSERT_TRUE(note.has_value());
  EXPECT_TRUE(note->Message().starts_with("数据目录不可用：")) << note->Message();
  EXPECT_EQ(InitNote()->Message(), note->Message());
  EXPECT_EQ(Out(), LogPath());
  Info("still here");
  EXPECT_EQ(Lines(LogPath()).size(), 1u);
}

enum class Planted { Symlink, HardLink, OtherOwner };

class PlantedTempLog : public LogTest, public ::testing::WithParamInterface<Planted> {};

TEST_P(PlantedTempLog, IsRefused) {
  const std::string victim = root_.Join("victim");
  WriteAll(victim, "");
  switch (GetParam()) {
    case Planted::Symlink:
      fs::create_symlink(victim, TempLog());
      break;
    case Planted::HardLink:
      fs::create_hard_link(victim, TempLog());
      break;
    case Planted::OtherOwner:
      if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
      WriteAll(TempLog(), "");
      ASSERT_EQ(::chown(TempLog().c_str(), 65534, 65534), 0);
      break;
  }
  fs::create_directories(LogPath());
  fs::create_directories(LogPath() + ".new");
  std::optional<ov::Error> note = Init(false);
  ASSERT_TRUE(note.has_value());
  EXPECT_TRUE(note->Message().starts_with("日志不可写：")) << note->Message();
  EXPECT_EQ(Out(), "");
  Info("secret entry");
  EXPECT_EQ(ReadAll(victim), "");
  EXPECT_EQ(ReadAll(TempLog()), "");
}

INSTANTIATE_TEST_SUITE_P(Kinds, PlantedTempLog,
                         ::testing::Values(Planted::Symlink, Planted::HardLink, Planted::OtherOwner));

// In the shared temporary folder the older generation, too, is read only when it is the agent's own.
TEST_F(LogTest, TheTailDoesNotReadAPlantedOlderGenerationInTheTemporaryFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  fs::create_directories(LogPath());
  fs::create_directories(LogPath() + ".new");
  WriteAll(TempLog() + ".1", "2025-03-01 08:00:00.000 [INFO] 已连接中心 forged\n");
  ASSERT_EQ(::chown((TempLog() + ".1").c_str(), 65534, 65534), 0);
  ASSERT_TRUE(Init(false).has_value());
  ASSERT_EQ(Out(), TempLog());
  Info("own");
  const std::vector<std::string> tail = Tail(5);
  ASSERT_EQ(tail.size(), 1u);
  EXPECT_EQ(Body(tail[0]), "[INFO] own");
}

// A child process that holds the log open (as the service does) until told to let go.
class LogHolder {
 public:
  explicit LogHolder(const std::string& path) {
    EXPECT_EQ(::pipe2(ready_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(release_, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      const bool locked = fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0;
      char c = locked ? 'y' : 'n';
      (void)!::write(ready_[1], &c, 1);
      (void)!::read(release_[0], &c, 1);
      ::_exit(0);
    }
    char c = 0;
    EXPECT_EQ(::read(ready_[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
  }
  void Release() {
    if (pid_ <= 0) return;
    char c = 'x';
    (void)!::write(release_[1], &c, 1);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  ~LogHolder() {
    Release();
    for (int fd : {ready_[0], ready_[1], release_[0], release_[1]}) ::close(fd);
  }

 private:
  int ready_[2] = {-1, -1};
  int release_[2] = {-1, -1};
  pid_t pid_ = -1;
};

TEST_F(LogTest, LeavesTheFileAloneWhileAnotherProcessHoldsIt) {
  const std::string firstLine = "plain before\n";
  Prefill(firstLine + std::string(kRotateAt - 200 - firstLine.size() - 1, 'a') + "\n");
  LogHolder holder(LogPath());
  ASSERT_EQ(Init(false), std::nullopt);
  const ino_t inode = Inode(LogPath());

  SetSecret("p");  // no re-seal: the other process has the file open
  EXPECT_EQ(Inode(LogPath()), inode);
  EXPECT_EQ(Lines(LogPath()).front(), "plain before");

  Info(std::string(300, 'm'));  // passes 4 MiB, but the rotation is skipped
  EXPECT_FALSE(fs::exists(LogPath() + ".1"));
  EXPECT_EQ(Body(Open("p", Lines(LogPath()).back())), "[INFO] " + std::string(300, 'm'));
  EXPECT_GE(fs::file_size(LogPath()), kRotateAt);

  holder.Release();
  Info("next");  // the next write retries the rotation
  ASSERT_TRUE(fs::exists(LogPath() + ".1"));
  EXPECT_EQ(Lines(LogPath() + ".1").front(), "plain before");
  EXPECT_EQ(fs::file_size(LogPath()), 0u);
}

// Lines written together by one writer still rotate the log at the line that brings it to 4 MiB.
TEST_F(LogTest, ConcurrentWritersRotateAtTheLineThatReachesFourMiB) {
  const std::size_t prefill = kRotateAt - 20000;
  Prefill(std::string(prefill - 1, 'a') + "\n");
  ASSERT_EQ(Init(false), std::nullopt);
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  const std::string text(200, 'v');
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) Info("entry", "v", text);
    });
  }
  for (std::thread& w : writers) w.join();
  const std::size_t lineSize = Lines(LogPath()).front().size() + 1;
  const std::size_t older = fs::file_size(LogPath() + ".1");
  EXPECT_GE(older, kRotateAt);
  EXPECT_LT(older, kRotateAt + lineSize);
  EXPECT_EQ(Lines(LogPath() + ".1").size() + Lines(LogPath()).size(), 1u + kThreads * kEach);
  EXPECT_FALSE(fs::exists(LogPath() + ".2"));
}

TEST_F(LogTest, ConcurrentWritersLeaveWholeLines) {
  ASSERT_EQ(Init(false), std::nullopt);
  SetSecret("p");
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      for (int i = 0; i < kEach; ++i) Info("entry", "t", t, "i", i);
    });
  }
  for (std::thread& w : writers) w.join();
  const std::vector<std::string> lines = Lines(LogPath());
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEach));
  // Each thread's entries stand in the order in which it wrote them.
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    int t = -1;
    int i = -1;
    ASSERT_TRUE(RE2::FullMatch(Body(Open("p", line)), R"(\[INFO\] entry t=(\d) i=(\d+))", &t, &i)) << line;
    EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++) << "thread " << t;
  }
}

}  // namespace
}  // namespace ov::logx
