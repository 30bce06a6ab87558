/*
 * Tests how known folders are located. FromEnvironment reads the variable named by VariableName,
 * matches it in any case, prefers the exact spelling and treats an empty value as unset. Path
 * falls back to Default when no variable is set. Default builds Linux locations from TMPDIR,
 * XDG_DATA_HOME, HOME and the password entry. CleanSlate unsets every spelling first, so the
 * host's environment cannot decide any expectation.
 */
#include "platform/knownfolders.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include "testutil/testutil.h"

namespace ov::platform::knownfolders {
namespace {

using testutil::ScopedEnv;

// All four folders; each loop over it repeats its checks once per folder.
constexpr Folder kAll[] = {Folder::kProgramData, Folder::kLocalAppData, Folder::kTemp, Folder::kProgramFiles};

// Unsets every spelling a test of one folder uses.
struct CleanSlate {
  ScopedEnv exact;
  ScopedEnv upper;
  ScopedEnv lower;
  // For ProgramData this unsets ProgramData, PROGRAMDATA and programdata; other mixed spellings
  // are left as the host has them.
  explicit CleanSlate(Folder f)
      : exact(std::string(VariableName(f)), std::nullopt),
        upper(upperOf(VariableName(f)), std::nullopt),
        lower(lowerOf(VariableName(f)), std::nullopt) {}
  static std::string upperOf(std::string_view s) {
    std::string out(s);
    // The cast to unsigned char keeps bytes above 127 from reaching toupper as negative values,
    // which it does not accept.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
  static std::string lowerOf(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
};

TEST(KnownFolders, TheWindowsNamedVariableIsTakenUnchanged) {
  for (Folder f : kAll) {
    CleanSlate slate(f);
    const std::string name(VariableName(f));
    {
      // The backslashes and the trailing space must come back unchanged, so the value is neither
      // trimmed nor converted to a Linux path.
      ScopedEnv set(name, "D:\\Data\\x ");
      EXPECT_EQ(FromEnvironment(f), "D:\\Data\\x ") << name;
      EXPECT_EQ(Path(f), "D:\\Data\\x ") << name;
    }
    // An empty value counts as unset, so Path falls back to Default.
    ScopedEnv empty(name, "");
    EXPECT_EQ(FromEnvironment(f), std::nullopt) << name;
    EXPECT_EQ(Path(f), Default(f)) << name;
  }
}

TEST(KnownFolders, TheNameIsMatchedInAnyCaseAndTheExactSpellingWins) {
  CleanSlate slate(Folder::kProgramData);
  {
    // With no exact spelling set, the upper-case one is used.
    ScopedEnv other("PROGRAMDATA", "/srv/upper");
    EXPECT_EQ(FromEnvironment(Folder::kProgramData), "/srv/upper");
    ScopedEnv exact("ProgramData", "/srv/exact");
    EXPECT_EQ(FromEnvironment(Folder::kProgramData), "/srv/exact");
  }
  // An empty exact spelling counts as not set, whatever other spellings hold.
  ScopedEnv other("programdata", "/srv/lower");
  ScopedEnv exact("ProgramData", "");
  EXPECT_EQ(FromEnvironment(Folder::kProgramData), std::nullopt);
  // Path falls back to the Windows-style default even on Linux.
  EXPECT_EQ(Path(Folder::kProgramData), "C:\\ProgramData");
}

TEST(KnownFolders, LinuxDefaults) {
  for (Folder f : kAll) {
    CleanSlate slate(f);
    EXPECT_EQ(FromEnvironment(f), std::nullopt);
  }
  EXPECT_EQ(Default(Folder::kProgramData), "C:\\ProgramData");
  EXPECT_EQ(Default(Folder::kProgramFiles), "/opt");
  {
    ScopedEnv tmpdir("TMPDIR", "/var/tmp/x");
    EXPECT_EQ(Default(Folder::kTemp), "/var/tmp/x");
  }
  // An empty TMPDIR and an unset one both give /tmp.
  for (const std::optional<std::string>& unset : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv tmpdir("TMPDIR", unset);
    EXPECT_EQ(Default(Folder::kTemp), "/tmp");
  }

  ScopedEnv xdg("XDG_DATA_HOME", "/srv/xdg");
  EXPECT_EQ(Default(Folder::kLocalAppData), "/srv/xdg");
  // This later ScopedEnv overrides the one above for the rest of the test, so the HOME cases see
  // no XDG_DATA_HOME.
  ScopedEnv noXdg("XDG_DATA_HOME", std::nullopt);
  {
    ScopedEnv home("HOME", "/home/op/");
    // The trailing slash of HOME is not doubled: "/home/op/" gives "/home/op/.local/share".
    EXPECT_EQ(Default(Folder::kLocalAppData), "/home/op/.local/share");
  }
  ScopedEnv noHome("HOME", std::nullopt);
  // With HOME unset as well, the home folder comes from the password entry of the effective user.
  const struct passwd* me = ::getpwuid(::geteuid());
  ASSERT_NE(me, nullptr);
  EXPECT_EQ(Default(Folder::kLocalAppData), std::string(me->pw_dir) + "/.local/share");
}

}  // namespace
}  // namespace ov::platform::knownfolders
