// The remote-desktop program's files: status, password candidates, deployment record, rendezvous
// list and the fixed-ID upgrade, over a temporary program folder.
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/gotext.h"
#include "base/json.h"
#include "logx/logx.h"
#include "lysecret/lysecret.h"
#include "testutil/logtail.h"
#include "testutil/testutil.h"
#include "viruri/viruri.h"

namespace ov::viruri {
namespace {

using testutil::MachineFolders;
using testutil::ReadAll;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

// Every status file's modification time is set to this value, which gives the age checks a fixed
// reference.
constexpr std::int64_t kT0 = 1767225600;  // 2026-01-01T00:00:00Z

// Each test gets three temporary folders, handed to MachineFolders, plus a fresh log for checks of
// log content; dir() is lydesk under root_.
class ProgramFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // lydesk/config is created up front because the password and rendezvous files are placed
    // there.
    files::MkdirAll(dir() + "/config", 0755).value();
    logx::detail::ResetForTests();
    ASSERT_FALSE(logx::Init(false).has_value());
  }
  void TearDown() override { logx::detail::ResetForTests(); }

  std::string dir() const { return root_.Path() + "/lydesk"; }
  // Both access and modification times are set, so a status read sees the file as written at
  // mtime.
  void writeStatus(const std::string& text, std::int64_t mtime = kT0) {
    WriteAll(dir() + "/status.json", text);
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir() + "/status.json").c_str(), times, 0), 0);
  }
  // Returns a fake clock fixed at the given Unix second.
  FakeClock clockAt(std::int64_t unix) {
    return FakeClock(std::chrono::system_clock::time_point(std::chrono::seconds(unix)));
  }

  TempDir root_;
  TempDir platform_;
  TempDir data_;
  // It is declared after the three folders, so it is created after them and destroyed before them.
  MachineFolders folders_{root_.Path(), platform_.Path(), data_.Path()};
};

TEST_F(ProgramFiles, FoldersOfTheProgram) {
  EXPECT_EQ(Dir(), dir());
  EXPECT_EQ(PkgDir(), dir() + "/pkg");
  EXPECT_EQ(DeployPath(), dir() + "/installed.json");
  EXPECT_EQ(RendezvousPath(), dir() + "/config/vexo-rendezvous.cfg");
}

TEST_F(ProgramFiles, StatusReadsWithEveryKeyAndTheValuesSetOnReading) {
  WriteAll(dir() + "/config/vexo-pwd.txt", "LYPLAIN:  K3y-9f2q \n");
  // Keys set on reading are replaced. pwd comes from the password file with its marker and spaces
  // stripped, file_at from the file's mtime (kT0), and age_sec is clock minus mtime, which is 7.
  // The unknown key extra is dropped.
  writeStatus(R"({"id":"123456789","version":"1.4.2","pid":4321,"started_at":1767225000,"updated_at":1767225590,)"
              R"("relay_ok":true,"listen_port":21118,"conns":2,"reg_ok":false,"reg_reason":"x","pkg_version":"1.4",)"
              R"("pwd":"stale","online":false,"file_at":1,"age_sec":99,"extra":[1]})");
  FakeClock clock = clockAt(kT0 + 7);
  Result<std::optional<Status>> s = Read(clock);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(*s);
  EXPECT_EQ(json::Write((*s)->ToJSON()),
            R"({"id":"123456789","version":"1.4.2","pid":4321,"started_at":1767225000,"updated_at":1767225590,)"
            R"("relay_ok":true,"listen_port":21118,"conns":2,"reg_ok":false,"reg_reason":"x","pkg_version":"1.4",)"
            R"("pwd":"K3y-9f2q","online":true,"file_at":1767225600,"age_sec":7})");
}

TEST_F(ProgramFiles, StatusWithoutConnsAndRegOkGivesNullForBoth) {
  writeStatus(R"({"id":"1"})");
  FakeClock clock = clockAt(kT0);
  Result<std::optional<Status>> s = Read(clock);
  ASSERT_TRUE(s && *s);
  const json::Object o = (*s)->ToJSON();
  // Missing conns and reg_ok serialise as null, not zero or false, and a missing password file
  // gives an empty pwd.
  EXPECT_TRUE(o.at("conns").is_null());
  EXPECT_TRUE(o.at("reg_ok").is_null());
  EXPECT_EQ(o.at("pwd").as_string(), "");
}

TEST_F(ProgramFiles, StatusThatIsNoneOrFails) {
  struct Case {
    const char* name;
    const char* text;  // nullptr: no file
    bool fails;
  };
  // No file, or a status without a non-empty id, reads as no status with no error. Broken JSON, an
  // empty file, a pid that is not an integer, or a non-object fails.
  const Case cases[] = {
      {"no file", nullptr, false},
      {"empty id", R"({"id":"","pid":5})", false},
      {"no id", R"({"version":"1"})", false},
      {"half written", R"({"id":"12345","vers)", true},
      {"empty file", "", true},
      {"pid as text", R"({"id":"1","pid":"42"})", true},
      {"fractional pid", R"({"id":"1","pid":4.5})", true},
      {"not an object", R"(["id"])", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)files::Remove(dir() + "/status.json");  // absent already for the first case
    if (c.text != nullptr) writeStatus(c.text);
    Result<std::optional<Status>> s = Read();
    // On success, no status is expected in any of these cases.
    EXPECT_EQ(!s, c.fails);
    if (s) {
      EXPECT_FALSE(*s);
    }
  }
}

TEST_F(ProgramFiles, OnlineWithinTheWindowAndForAFutureTime) {
  struct Case {
    std::int64_t now;
    bool online;
    std::int64_t age;
  };
  // A file counts as online up to 120 seconds old, and also when the clock is behind the file
  // time, where the age is negative: +120 is online, +121 is offline.
  const Case cases[] = {{kT0 + 120, true, 120}, {kT0 + 121, false, 121}, {kT0 - 5, true, -5}, {kT0, true, 0}};
  writeStatus(R"({"id":"1"})");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now - kT0);
    FakeClock clock = clockAt(c.now);
    Result<std::optional<Status>> s = Read(clock);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->online, c.online);
    EXPECT_EQ((*s)->ageSec, c.age);
    EXPECT_EQ((*s)->fileAt, kT0);
  }
}

TEST_F(ProgramFiles, PasswordCandidatesInOrderWithTheLocalServiceProfile) {
  // Both variables name the SYSTEM profile's roaming folder, with different spacing and case. The
  // list holds that profile once, trimmed and in APPDATA's case, followed by the LocalService
  // profile's two paths, each profile giving config/vexo-pwd.txt before vexo-pwd.txt.
  ScopedEnv app("APPDATA", " C:\\WINDOWS\\System32\\config\\systemprofile\\AppData\\Roaming ");
  ScopedEnv local("LOCALAPPDATA", "c:\\windows\\system32\\config\\SYSTEMPROFILE\\AppData\\Roaming");
  EXPECT_EQ(PasswordCandidates(),
            (std::vector<std::string>{
                dir() + "/config/vexo-pwd.txt",
                "C:\\WINDOWS\\System32\\config\\systemprofile\\AppData\\Roaming\\viruri\\config\\vexo-pwd.txt",
                "C:\\WINDOWS\\System32\\config\\systemprofile\\AppData\\Roaming\\viruri\\vexo-pwd.txt",
                "C:\\WINDOWS\\ServiceProfiles\\LocalService\\AppData\\Roaming\\viruri\\config\\vexo-pwd.txt",
                "C:\\WINDOWS\\ServiceProfiles\\LocalService\\AppData\\Roaming\\viruri\\vexo-pwd.txt",
            }));
}

TEST_F(ProgramFiles, PasswordFromTheFirstCandidateThatReadsAndIsNotBlank) {
  TempDir app;
  ScopedEnv env("APPDATA", app.Path());
  files::MkdirAll(app.Path() + "/viruri/config", 0755).value();
  // The program folder's file is blank, the next candidate a folder (unreadable): both skipped.
  WriteAll(dir() + "/config/vexo-pwd.txt", "  \n");
  files::MkdirAll(app.Path() + "/viruri/config/vexo-pwd.txt", 0755).value();
  WriteAll(app.Path() + "/viruri/vexo-pwd.txt", "LYPLAIN:pw-77");
  // The third candidate, APPDATA's viruri/vexo-pwd.txt, supplies the password with its plain
  // marker removed.
  EXPECT_EQ(ConnectionPassword(), "pw-77");

  // A protected password of the program folder comes first.
  lysecret::WriteSecretFileStrict(dir() + "/config/vexo-pwd.txt", "sealed-pw").value();
  EXPECT_EQ(ConnectionPassword(), "sealed-pw");
  // One that does not open is skipped.
  WriteAll(dir() + "/config/vexo-pwd.txt", "LYSEC1:00ff");
  EXPECT_EQ(ConnectionPassword(), "pw-77");
}

TEST_F(ProgramFiles, DeploymentRecordRoundTripAndItsAbsence) {
  // A missing record file is success with no value.
  Result<std::optional<DeployInfo>> none = ReadDeploy();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // The folder is made when missing.
  files::RemoveAll(dir()).value();
  // Writing the record creates the removed program folder again.
  ASSERT_TRUE(WriteDeploy("1.4.2", "ABCD", "/p/vexo-remote-1.4.2.exe", 1767225600, true));
  EXPECT_EQ(
      ReadAll(dir() + "/installed.json"),
      R"({"version":"1.4.2","sha256":"ABCD","path":"/p/vexo-remote-1.4.2.exe","at":1767225600,"heartbeat":true})");
  EXPECT_EQ(testutil::ModeOf(dir() + "/installed.json"), 0644u);
  Result<std::optional<DeployInfo>> got = ReadDeploy();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->sha256, "ABCD");
  EXPECT_TRUE((*got)->heartbeat);

  // An empty version reads as no record, and a non-numeric at fails the read.
  WriteAll(dir() + "/installed.json", R"({"version":"","sha256":"x"})");
  got = ReadDeploy();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  WriteAll(dir() + "/installed.json", R"({"version":"1","at":"soon"})");
  EXPECT_FALSE(ReadDeploy());
}

TEST_F(ProgramFiles, RendezvousListNormalisedStoredProtectedAndReadBack) {
  // Entries are trimmed, blank and # comment entries (even after leading spaces) are dropped, and
  // duplicates are removed, keeping the first one's order.
  EXPECT_EQ(NormalizeRendezvousServers({"  a ", "#comment", "", "a", "b", " # x", "\tb"}),
            (std::vector<std::string>{"a", "b"}));

  Result<std::vector<std::string>> none = ReadRendezvousCfg();
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // A list that normalises to nothing writes no file at all.
  ASSERT_TRUE(WriteRendezvousCfg({"#x", "  "}));  // nothing to store: nothing written
  EXPECT_FALSE(files::Exists(RendezvousPath()));

  // The stored file is the normalised list joined by newlines and sealed, so the host names never
  // appear in plain text.
  ASSERT_TRUE(WriteRendezvousCfg({" r1.example:21116", "r2.example:21116", "r1.example:21116"}));
  const std::string stored = ReadAll(RendezvousPath());
  EXPECT_TRUE(stored.starts_with("LYSEC1:"));
  EXPECT_EQ(stored.find("example"), std::string::npos);
  EXPECT_EQ(lysecret::ReadSecretFile(RendezvousPath()).value(), "r1.example:21116\nr2.example:21116");
  EXPECT_EQ(ReadRendezvousCfg().value(), (std::vector<std::string>{"r1.example:21116", "r2.example:21116"}));

  // A plain file counts as unreadable.
  WriteAll(RendezvousPath(), "r1.example:21116\n");
  // Reading requires the sealed form, so plain text is an error rather than an empty list.
  EXPECT_FALSE(ReadRendezvousCfg());
}

TEST_F(ProgramFiles, FixedIDUpgradedOnlyFromPlainDigits) {
  struct Case {
    const char* name;
    std::string content;
    bool upgraded;
  };
  // Only trimmed all-digit content is upgraded: twenty digits are, twenty-three are not, and
  // letters, inner spaces, blanks and the plain marker are left untouched.
  const Case cases[] = {
      {"digits and a line break", "123456\n", true},
      {"twenty digits", std::string(20, '7'), true},
      {"twenty-three digits", std::string(23, '7'), false},
      {"letters", "12ab56", false},
      {"blank", " \n", false},
      {"plain marker", "LYPLAIN:123456", false},
      {"inner blank", "123 456", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir() + "/vexo-fixed-id.txt";
    WriteAll(path, c.content);
    // A new healer is made for each case, so no case is held back by an earlier upgrade.
    FixedIDHealer healer(Clock::Real(), path);
    healer.Heal();
    const std::string now = ReadAll(path);
    if (!c.upgraded) {
      EXPECT_EQ(now, c.content);
      continue;
    }
    EXPECT_TRUE(now.starts_with("LYSEC1:"));
    // The sealed content is the trimmed digits.
    EXPECT_EQ(lysecret::ReadSecretFile(path).value(), gotext::TrimSpace(c.content));
  }
  // The ID never reaches the log, and exactly two upgrade entries are logged, one for each
  // upgraded case.
  EXPECT_EQ(testutil::LogText().find("123456"), std::string::npos);
  EXPECT_EQ(testutil::LogEntries("fixed-id 明文已升级为 DPAPI 密文").size(), 2u);
}

TEST_F(ProgramFiles, FixedIDOfAReadOnlyFileIsUpgradedAtMostOncePerInterval) {
  const std::string path = dir() + "/vexo-fixed-id.txt";
  WriteAll(path, "424242");
  // Even a read-only file is upgraded on the first Heal.
  files::Chmod(path, 0444).value();
  FakeClock clock;
  FixedIDHealer healer(clock, path);
  healer.Heal();
  EXPECT_EQ(lysecret::ReadSecretFile(path).value(), "424242");
  EXPECT_TRUE(ReadAll(path).starts_with("LYSEC1:"));

  // A new plain ID written within six hours of the upgrade is left alone; one second later, at six
  // hours, it is sealed.
  WriteAll(path, "515151");
  clock.Advance(std::chrono::hours(6) - std::chrono::seconds(1));
  healer.Heal();
  EXPECT_EQ(ReadAll(path), "515151");
  clock.Advance(std::chrono::seconds(1));
  healer.Heal();
  EXPECT_TRUE(ReadAll(path).starts_with("LYSEC1:"));
}

}  // namespace
}  // namespace ov::viruri
