/*
 * Tests the mapping between Windows-form paths and host paths through drives.json in the
 * OV_PLATFORM_DIR folder. C: defaults to "/". Entries are keyed by one letter and hold either a
 * root string or an object with a root and a type, and invalid entries are dropped. A letter with
 * no entry maps below /proc/ov-unmapped-drive, so file operations there fail as not found and
 * create nothing. WindowsPath inverts HostPath. LetterOf, SystemDrive and VolumeSpace are also
 * tested.
 */
#include "platform/drives.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "testutil/testutil.h"

namespace ov::platform::drives {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

// A platform folder with a drive table: D: is a folder of the test, C: stays the default.
class DrivesTest : public ::testing::Test {
 protected:
  // The D: folder must exist before any test makes files below it.
  void SetUp() override {
    ASSERT_EQ(::mkdir(drive_.c_str(), 0755), 0);
    WriteAll(tmp_.Join("drives.json"),
             R"({"C": {"root": "/", "type": "fixed"}, "D": {"root": ")" + drive_ + R"(", "type": "fixed"}})");
  }

  TempDir tmp_;
  // This relies on tmp_ being declared, and so constructed, first.
  std::string drive_ = tmp_.Join("d");
  ScopedEnv env_{"OV_PLATFORM_DIR", tmp_.Path()};
};

struct HostPathCase {
  const char* given;
  const char* expected;  // "@" stands for the D: folder
};

TEST_F(DrivesTest, HostPathMapsDriveLetters) {
  // Letters match in either case, and both slash kinds become "/". Relative paths, drive-less
  // paths and a digit before the colon come back unchanged.
  const HostPathCase cases[] = {
      {"C:\\Windows\\System32\\x.dll", "/Windows/System32/x.dll"},
      {"c:\\ProgramData", "/ProgramData"},
      {"C:/mixed\\seps/x", "/mixed/seps/x"},
      {"C:\\", "/"},
      {"C:", "/"},
      {"D:\\data\\f.txt", "@/data/f.txt"},
      {"d:\\data", "@/data"},
      {"D:\\", "@"},
      {"D:", "@"},
      {"Z:\\x\\y", "/proc/ov-unmapped-drive/Z/x/y"},  // not in the table: a missing drive
      {"z:", "/proc/ov-unmapped-drive/Z"},
      {"/usr/lib/x", "/usr/lib/x"},
      {"rel\\x", "rel\\x"},
      {"1:\\x", "1:\\x"},
      {"", ""},
  };
  for (const auto& c : cases) {
    std::string expected = c.expected;
    // "@" is replaced by the D: folder, which is known only at run time.
    if (expected.starts_with("@")) expected = drive_ + expected.substr(1);
    EXPECT_EQ(HostPath(c.given), expected) << c.given;
  }
}

TEST_F(DrivesTest, FileOperationsOnTheMappedPathReachTheDriveFolder) {
  ASSERT_TRUE(files::MkdirAll(HostPath("D:\\ProgramData\\app"), 0755));
  ASSERT_TRUE(files::ReplaceAtomic(HostPath("D:\\ProgramData\\app\\state.json"), "{}", 0600));
  EXPECT_EQ(testutil::ReadAll(drive_ + "/ProgramData/app/state.json"), "{}");
}

TEST(Drives, WithoutATableOnlyCIsKnown) {
  const TempDir tmp;
  const ScopedEnv env("OV_PLATFORM_DIR", tmp.Path());
  EXPECT_EQ(HostPath("C:\\Program Files\\x"), "/Program Files/x");
  EXPECT_EQ(HostPath("D:\\x"), "/proc/ov-unmapped-drive/D/x");
  EXPECT_TRUE(IsMapped('c'));
  EXPECT_FALSE(IsMapped('D'));
  // A broken table is ignored.
  WriteAll(tmp.Join("drives.json"), "{not json");
  // A table that fails to parse leaves only the default C: entry.
  EXPECT_EQ(HostPath("C:\\x"), "/x");
  ASSERT_EQ(Table().size(), 1u);
  EXPECT_EQ(Table()[0].letter, 'C');
  EXPECT_EQ(Table()[0].root, "/");
  EXPECT_EQ(Table()[0].type, "fixed");
}

TEST(Drives, TheTableMayMoveDriveC) {
  const TempDir tmp;
  const ScopedEnv env("OV_PLATFORM_DIR", tmp.Path());
  // An entry for C: replaces the default root of "/".
  WriteAll(tmp.Join("drives.json"), R"({"C": {"root": ")" + tmp.Join("c/") + R"(", "type": "fixed"}})");
  EXPECT_EQ(HostPath("C:\\ProgramData\\x"), tmp.Join("c/ProgramData/x"));
}

TEST(Drives, TableKeysValuesAndOrder) {
  const TempDir tmp;
  const ScopedEnv env("OV_PLATFORM_DIR", tmp.Path());
  // The table holds these entries: "e:" is accepted with its colon, and the second D entry is
  // ignored. F has no root, G has an empty root, H is a number, and "IJ", "", "K;" and "1" are not
  // single letters, so all of these are dropped.
  WriteAll(tmp.Join("drives.json"), R"({
    "e:": "/mnt/e",
    "D": {"root": "/srv/d", "type": "removable"},
    "d": "/second/d",
    "F": {"type": "fixed"},
    "G": {"root": ""},
    "H": 7,
    "IJ": "/x", "": "/y", "K;": "/z", "1": "/w"
  })");
  // Entries come out in letter order, with C: first, and a plain string entry gets the type
  // "fixed".
  const std::vector<Drive> table = Table();
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].letter, 'C');
  EXPECT_EQ(table[0].root, "/");
  EXPECT_EQ(table[1].letter, 'D');
  EXPECT_EQ(table[1].root, "/srv/d");  // the first entry of a letter wins
  EXPECT_EQ(table[1].type, "removable");
  EXPECT_EQ(table[2].letter, 'E');
  EXPECT_EQ(table[2].root, "/mnt/e");
  EXPECT_EQ(table[2].type, "fixed");
  for (char letter : {'F', 'G', 'H', 'I', 'K', 'Z'}) EXPECT_FALSE(IsMapped(letter)) << letter;
  EXPECT_TRUE(IsMapped('e'));
  // Only letters are drives, so ':' is not mapped.
  EXPECT_FALSE(IsMapped(':'));
  EXPECT_EQ(HostPath("F:\\x"), "/proc/ov-unmapped-drive/F/x");
}

TEST(Drives, LetterOf) {
  EXPECT_EQ(LetterOf("d:\\x"), 'D');
  EXPECT_EQ(LetterOf("Q:"), 'Q');
  // A result requires a letter followed by a colon at the start of the path. Otherwise the result
  // is 0.
  EXPECT_EQ(LetterOf("Q"), 0);
  EXPECT_EQ(LetterOf("/q:/x"), 0);
  EXPECT_EQ(LetterOf("\\\\host\\share"), 0);
  EXPECT_EQ(LetterOf("1:\\x"), 0);
}

// The system drive is named whatever the environment holds: C: when SystemDrive is unset or blank.
TEST(Drives, SystemDriveFallsBackToC) {
  // The value is trimmed of blanks and keeps its case, so "e:" stays lowercase. An unset or blank
  // value gives "C:".
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {std::nullopt, "C:"}, {"", "C:"}, {" \t ", "C:"}, {" D: ", "D:"}, {"e:", "e:"},
  };
  for (const auto& [value, want] : cases) {
    const ScopedEnv env("SystemDrive", value);
    EXPECT_EQ(SystemDrive(), want) << value.value_or("(unset)");
  }
}

}  // namespace
}  // namespace ov::platform::drives

namespace ov::platform::drives {
namespace {

TEST_F(DrivesTest, WindowsPathIsTheInverseOfHostPath) {
  EXPECT_EQ(WindowsPath(drive_ + "/games/a.exe"), "D:\\games\\a.exe");
  EXPECT_EQ(WindowsPath(drive_), "D:\\");
  // drive_ + "x/y" shares drive_'s prefix but lies outside it, so it falls back to C:.
  EXPECT_TRUE(WindowsPath(drive_ + "x/y").starts_with("C:\\"));  // a sibling folder is no part of D:
  EXPECT_EQ(WindowsPath("/usr/bin/sleep"), "C:\\usr\\bin\\sleep");
  EXPECT_EQ(WindowsPath("relative/x"), "relative/x");
  EXPECT_EQ(HostPath(WindowsPath(drive_ + "/g/h")), drive_ + "/g/h");
  // An unmapped letter survives the round trip through its /proc/ov-unmapped-drive path.
  EXPECT_EQ(WindowsPath(HostPath("Q:\\zovurer\\tasks")), "Q:\\zovurer\\tasks");
  // The letter comes back in upper case, with a root backslash added.
  EXPECT_EQ(WindowsPath(HostPath("q:")), "Q:\\");
  // A component of two letters is no drive, so the path is treated as an ordinary path on C:.
  EXPECT_EQ(WindowsPath("/proc/ov-unmapped-drive/QQ/x"), "C:\\proc\\ov-unmapped-drive\\QQ\\x");
}

// The working directory for the length of a test.
class ScopedWorkDir {
 public:
  // The old folder is saved before the change so that the destructor can restore it.
  explicit ScopedWorkDir(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkDir() {
    std::error_code ignored;  // the old folder is the test runner's own and stays
    std::filesystem::current_path(old_, ignored);
  }
  ScopedWorkDir(const ScopedWorkDir&) = delete;
  ScopedWorkDir& operator=(const ScopedWorkDir&) = delete;

 private:
  std::filesystem::path old_;
};

// A path on a drive the table does not know fails as on a missing drive, whatever is done with it,
// and nothing is made in the working directory (nor anywhere else) for it: not the folder, not a
// folder named by the Windows-form path, not a temporary.
TEST(Drives, APathOnADriveThatIsNotMappedIsNotFound) {
  const TempDir tmp, work;
  const ScopedEnv env("OV_PLATFORM_DIR", tmp.Path());
  const ScopedWorkDir inWork(work.Path());
  // No table exists here, so D: is unmapped.
  const std::string folder = HostPath("D:\\zovurer\\tasks");
  const std::string file = HostPath("D:\\zovurer\\tasks\\a.txt");
  const std::string missing = "no such file or directory";
  const auto expectNotFound = [&](const char* what, const Result<void>& r) {
    ASSERT_FALSE(r) << what;
    EXPECT_TRUE(r.error().IsKind(ErrKind::NotFound)) << what;
    EXPECT_TRUE(r.error().Message().ends_with(": " + missing)) << what << ": " << r.error().Message();
  };
  expectNotFound("MkdirAll", files::MkdirAll(folder, 0755));
  // The failure occurs at the first missing component, /proc/ov-unmapped-drive itself.
  EXPECT_EQ(files::MkdirAll(folder, 0755).error().Message(), "mkdir /proc/ov-unmapped-drive: " + missing);
  expectNotFound("WriteFile", files::WriteFile(file, "x", 0644));
  expectNotFound("AppendFile", files::AppendFile(file, "x", 0644));
  expectNotFound("ReplaceAtomic", files::ReplaceAtomic(file, "x", 0644));
  const Result<files::RegularFile> created = files::OpenRegular(file, O_WRONLY | O_CREAT, 0644);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Message(), "open " + file + ": " + missing);
  EXPECT_TRUE(files::ReadFile(file).error().IsKind(ErrKind::NotFound));
  EXPECT_FALSE(files::Exists(folder));
  // Removing a folder that does not exist counts as success.
  EXPECT_TRUE(files::RemoveAll(folder));
  // Nothing may appear in the working folder, not even a folder named by the Windows-form path.
  EXPECT_TRUE(testutil::Names(work.Path()).empty());
  EXPECT_FALSE(files::Exists("/proc/ov-unmapped-drive"));
}

TEST(Drives, VolumeSpaceFromTheTableOrTheFileSystem) {
  TempDir tmp;
  ScopedEnv env("OV_PLATFORM_DIR", tmp.Path());
  WriteAll(tmp.Join("drives.json"),
           R"({"E": {"root": ")" + tmp.Path() + R"(", "total_bytes": 1099511627776, "free_bytes": 12884901888}})");
  Result<Space> e = VolumeSpace('e');
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->totalBytes >> 30, 1024u);
  EXPECT_EQ(e->freeBytes >> 30, 12u);
  Result<Space> c = VolumeSpace('C');  // statvfs of "/"
  ASSERT_TRUE(c.has_value());
  EXPECT_GT(c->totalBytes, 0u);
  EXPECT_LE(c->freeBytes, c->totalBytes);
  // A letter that is not mapped gives SysCode 3.
  EXPECT_EQ(VolumeSpace('Q').error().SysCode(), 3);
}

}  // namespace
}  // namespace ov::platform::drives
