/*
 * Exercises the encrypted client log. Each test builds a ClientLog over a temporary folder and a
 * FakeClock, appends task, command or wallpaper records, and reads the file back through a Sealer
 * built from the same passphrase. The checks cover appends, the size cap, Prune's thirty-day
 * rewrite, refusing links, FIFOs and folders at the log or its temporary, and PurgeLegacy's
 * removal of the old store. Each is checked against the file's bytes, its mode and the log
 * entries.
 */
#include "clientgw/cllog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/buildinfo.h"
#include "base/files.h"
#include "base/timefmt.h"
#include "testutil/filelimit.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"

namespace ov::clientgw {
namespace {

using testutil::TempDir;

// Splits the file at each newline and decrypts every piece into JSON with the given sealer; each
// record is expected to end with a newline and to decrypt under that sealer.
std::vector<json::Value> lines(const std::string& path, const clcrypt::Sealer& sealer) {
  std::vector<json::Value> out;
  const std::string text = testutil::ReadAll(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    out.push_back(sealer.DecryptJSON(text.substr(start, end - start)).value());
    start = end + 1;
  }
  return out;
}

TEST(ClientLog, RecordsWithSortedKeysAndCutTexts) {
  TempDir dir;
  FakeClock clock;
  // With an empty second argument the passphrase ends in ":8444", as the next line spells out:
  // label, token, separator, then that port.
  const std::string pass = clientLogPassphrase("tok", "");
  EXPECT_EQ(pass, std::string(build::ClientLogLabel()) + "tok" + std::string(build::ClientLogSeparator()) + ":8444");
  EXPECT_EQ(build::ClientLogLabel().size(), 6u);
  ClientLog log(dir.Path(), pass, clock);
  // The 3000-byte output is cut to 2000 in the record, the command's 400-byte reason to 300 and
  // the wallpaper's 70-character sha to 64, as the expected lines below show.
  Rslt r{"aa", "pc", "ip", 9, 2, "ok", -1, std::string(3000, 'o')};
  ASSERT_TRUE(log.Append(taskRecord(r, clock.Now())));
  CmdRslt c{"aa", "pc", "ip", 5, "reboot", "done", std::string(400, 'r'), json::Value(1)};
  ASSERT_TRUE(log.Append(cmdRecord(c, clock.Now())));
  WallpaperRslt w{"aa", "pc", "10.0.0.1", 3, 4, std::string(70, 's'), "ok", "<why>"};
  ASSERT_TRUE(log.Append(wallpaperRecord(w, clock.Now())));
  // The log file is created readable and writable by its owner alone.
  EXPECT_EQ(testutil::ModeOf(log.path()) & 0777, 0600u);

  // The clock never moves, so all three records carry this same local RFC 3339 time.
  const std::string ts = timefmt::FormatRFC3339(timefmt::FromSystemLocal(clock.Now()));
  const auto got = lines(log.path(), clcrypt::Sealer(pass));
  ASSERT_EQ(got.size(), 3u);
  // Keys come out sorted, fields outside a record's kind (the task's ip, the command's data) are
  // absent, and '<' is written escaped.
  EXPECT_EQ(json::Write(got[0]), R"({"code":-1,"hn":"pc","mac":"aa","out":")" + std::string(2000, 'o') +
                                     R"(","rev":2,"status":"ok","task":9,"ts":")" + ts + "\"}");
  EXPECT_EQ(json::Write(got[1]), R"({"action":"reboot","cmd":5,"hn":"pc","mac":"aa","reason":")" +
                                     std::string(300, 'r') + R"(","state":"done","ts":")" + ts + "\"}");
  EXPECT_EQ(json::Write(got[2]), R"({"hn":"pc","id":3,"ip":"10.0.0.1","kind":"wallpaper","mac":"aa",)"
                                 R"("reason":"\u003cwhy\u003e","rev":4,"sha":")" +
                                     std::string(64, 's') + R"(","state":"ok","ts":")" + ts + "\"}");
}

TEST(ClientLog, DeletedPastTheCapThenStartsAfresh) {
  TempDir dir;
  FakeClock clock;
  // A cap of 1000 bytes; the file is filled to exactly that before the first append.
  ClientLog log(dir.Path(), "p", clock, 1000);
  testutil::WriteAll(log.path(), std::string(1000, 'x'));
  // An append that finds the file at the cap deletes it and writes nothing, so the file is gone;
  // the next append starts a new file with one line.
  ASSERT_TRUE(log.Append(taskRecord(Rslt{}, clock.Now())));
  EXPECT_FALSE(files::Exists(log.path()));
  ASSERT_TRUE(log.Append(taskRecord(Rslt{}, clock.Now())));
  EXPECT_EQ(lines(log.path(), clcrypt::Sealer("p")).size(), 1u);
}

TEST(ClientLog, PruneKeepsThirtyDaysUnderTheSamePassphrase) {
  TempDir dir;
  FakeClock clock;
  const auto day = std::chrono::hours(24);
  const clcrypt::Sealer mine("p"), other("q");
  const auto line = [&](const clcrypt::Sealer& s, Clock::WallTime when) {
    json::Object o;
    o["ts"] = timefmt::FormatRFC3339(timefmt::FromSystemLocal(when));
    return s.EncryptJSON(o).value();
  };
  const std::string yesterday = line(mine, clock.Now() - day);
  // Six lines under cllog.enc: one 31 days old, a blank line, yesterday's record padded with
  // spaces, one sealed under another passphrase, text that is no record, and a record without
  // "ts".
  testutil::WriteAll(dir.Join("cllog.enc"), line(mine, clock.Now() - 31 * day) + "\n\n  " + yesterday + "  \n" +
                                                line(other, clock.Now()) + "\nnot a line\n" +
                                                mine.EncryptJSON(json::Object{{"x", 1}}).value() + "\n");
  ClientLog log(dir.Path(), "p", clock);
  ASSERT_TRUE(log.Prune());
  // Only yesterday's record survives, trimmed of its spaces and ended with a newline, and the
  // rewritten file keeps mode 0600.
  EXPECT_EQ(testutil::ReadAll(log.path()), yesterday + "\n");
  EXPECT_EQ(testutil::ModeOf(log.path()) & 0777, 0600u);

  // Nothing kept: the file goes; a missing file is no error.
  testutil::WriteAll(log.path(), line(other, clock.Now()) + "\n");
  ASSERT_TRUE(log.Prune());
  EXPECT_FALSE(files::Exists(log.path()));
  EXPECT_TRUE(log.Prune());
}

// A link, a FIFO or a folder in place of the log fails the append at once: nothing is written through
// the link, nobody waits on the FIFO (with the log's lock held), and pruning passes over it. Once it is
// gone, the log is written again.
TEST(ClientLog, WhatIsNotARegularFileIsNeitherWrittenNorWaitedOn) {
  // plant puts the non-regular entry at the log's path; victim is the link's target, whose
  // contents must stay "kept"; error is the tail of the expected open message.
  struct Case {
    const char* name;
    std::function<void(const std::string& at, const std::string& victim)> plant;
    const char* error;
  };
  const Case cases[] = {
      {"link", [](const std::string& at, const std::string& victim) { std::filesystem::create_symlink(victim, at); },
       "is a symbolic link"},
      {"FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       "not a regular file"},
      {"folder", [](const std::string& at, const std::string&) { std::filesystem::create_directory(at); },
       "is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    FakeClock clock;
    ClientLog log(dir.Path(), "p", clock);
    const std::string victim = dir.Join("victim");
    testutil::WriteAll(victim, "kept");
    c.plant(log.path(), victim);
    Result<void> appended = log.Append(taskRecord(Rslt{}, clock.Now()));
    ASSERT_FALSE(appended);
    EXPECT_EQ(appended.error().Message(), "open " + log.path() + ": " + c.error);
    // Pruning passes over the entry without failing and without touching the link's target.
    EXPECT_TRUE(log.Prune());
    EXPECT_EQ(testutil::ReadAll(victim), "kept");
    std::filesystem::remove(log.path());
    ASSERT_TRUE(log.Append(taskRecord(Rslt{}, clock.Now())));
    EXPECT_EQ(lines(log.path(), clcrypt::Sealer("p")).size(), 1u);
  }
}

// An append that runs out of room leaves the file as it was, so the records written once there is
// room again are whole lines, and the next start keeps every one.
TEST(ClientLog, AnAppendThatRunsOutOfRoomLeavesTheFileAsItWas) {
  TempDir dir;
  FakeClock clock;
  ClientLog log(dir.Path(), "p", clock);
  auto record = [&](std::int64_t task) {
    return taskRecord(Rslt{"aa", "pc", "ip", task, 1, "ok", 0, "out"}, clock.Now());
  };
  for (std::int64_t task = 1; task <= 3; ++task) ASSERT_TRUE(log.Append(record(task)));
  const std::string before = testutil::ReadAll(log.path());
  // The size limit is the current length plus 0 or 10 bytes, so the fourth record either cannot
  // start or is cut part way; both must leave the file byte for byte as before.
  for (const rlim_t room : {rlim_t{0}, rlim_t{10}}) {  // nothing fits, or the start of the line
    SCOPED_TRACE(room);
    const auto failsToAppend = [&] { return log.Append(record(4)) ? 0 : 1; };
    // The lambda returns 1 when the append fails, so 1 here means the append under the limit
    // reported failure.
    EXPECT_EQ(testutil::RunWithFileSizeLimit(before.size() + room, failsToAppend), 1);
    EXPECT_EQ(testutil::ReadAll(log.path()), before);
  }
  ASSERT_TRUE(log.Append(record(5)));
  // Prune rereads every line, so a partial line left behind would be dropped or fail to decrypt;
  // four whole records ending with task 5 show none was left.
  ASSERT_TRUE(log.Prune());
  const auto got = lines(log.path(), clcrypt::Sealer("p"));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got.back().as_object().at("task").as_int64(), 5);
}

// A FIFO planted where pruning writes its temporary fails the pruning at once; the log stays.
TEST(ClientLog, PruningRefusesASpecialFileAtItsTemporary) {
  TempDir dir;
  FakeClock clock;
  ClientLog log(dir.Path(), "p", clock);
  ASSERT_TRUE(log.Append(taskRecord(Rslt{}, clock.Now())));
  const std::string before = testutil::ReadAll(log.path());
  // Pruning writes its rewrite beside the log under the ".tmp" name; a FIFO there must fail at
  // open rather than block.
  ASSERT_EQ(::mkfifo((log.path() + ".tmp").c_str(), 0600), 0);
  Result<void> pruned = log.Prune();
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().Message(), "open " + log.path() + ".tmp: not a regular file");
  EXPECT_EQ(testutil::ReadAll(log.path()), before);
}

TEST(ClientLog, PurgeLegacyRemovesTheOldStore) {
  // The logger is reset and started against the temporary data folder so that LogEntries sees the
  // purge's message.
  logx::detail::ResetForTests();
  TempDir dir;
  testutil::ScopedEnv data("OV_AGENT_DATA_DIR", dir.Path());
  ASSERT_FALSE(logx::Init(false).has_value());
  FakeClock clock;
  testutil::WriteAll(dir.Join("clstore.enc"), "x");
  testutil::WriteAll(dir.Join("clstore.enc.tmp"), "y");
  // PurgeLegacy removes both the old store and its temporary, and logs exactly one entry.
  ClientLog(dir.Path(), "p", clock).PurgeLegacy();
  EXPECT_FALSE(files::Exists(dir.Join("clstore.enc")));
  EXPECT_FALSE(files::Exists(dir.Join("clstore.enc.tmp")));
  EXPECT_EQ(testutil::LogEntries("旧去重库已清除").size(), 1u);
  logx::detail::ResetForTests();
}

}  // namespace
}  // namespace ov::clientgw
