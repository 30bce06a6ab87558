/*
 * Tests the sealed-file format end to end: Seal turns bytes into "LYSJ1:" followed by the
 * lower-case hex of a data-protection blob, and Open reverses it while handing unprefixed content
 * back untouched. WriteFile, ReadFile, NeedsMigration and MigrateFile apply the same format to
 * files on disk. Each test gets a fresh TempDir with OV_PLATFORM_DIR pointing at a folder inside
 * it, and pointing that variable elsewhere makes the tests act as another machine. Faults injected
 * into the protection layer are cleared after every test.
 */
#include "sealed/sealed.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/buildinfo.h"
#include "base/encoding.h"
#include "base/ossl.h"
#include "platform/dataprotect.h"
#include "testutil/testutil.h"

namespace ov::sealed {
namespace {

using testutil::ModeOf;

namespace dp = ov::platform::dataprotect;
using testutil::ReadAll;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

// The start of the error Open returns when a blob does not unprotect; the tests append the system
// text after it.
constexpr std::string_view kOtherMachine = "CryptUnprotectData 失败（换了机器或文件损坏）：";

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// Also true for an empty string; Seal must emit lower case, although Open accepts upper-case hex.
bool IsLowerHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

class SealedTest : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT, so an injected fault never leaks into the next test.
  void TearDown() override { dp::SetFaultForTesting(dp::Fault::None, dp::Fault::None); }

  TempDir dir_;
  // Declared after dir_, so it is built once the directory exists and destroyed before it is
  // removed.
  ScopedEnv env_{"OV_PLATFORM_DIR", dir_.Join("platform")};
};

TEST_F(SealedTest, SealOpensToTheSameBytes) {
  // The explicit length 10 keeps the embedded NUL and the 0xff byte; the last input checks a
  // 100000-byte payload.
  for (std::string plain : {std::string(), std::string("x"), std::string("{\"agent_uid\":\"a\"}\n"),
                            std::string("\0\xff\x01 binary", 10), std::string(100000, 'q')}) {
    Result<std::string> text = Seal(plain);
    ASSERT_TRUE(text) << text.error().Message();
    ASSERT_TRUE(text->starts_with("LYSJ1:"));
    // substr(6) skips the six characters of "LYSJ1:".
    EXPECT_TRUE(IsLowerHex(std::string_view(*text).substr(6)));
    EXPECT_TRUE(IsSealed(*text));
    EXPECT_EQ(Open(*text).value(), plain);
  }
}

TEST_F(SealedTest, SealingIsRandomised) {
  const std::string a = Seal("same").value();
  const std::string b = Seal("same").value();
  // Equal inputs give different texts, so each seal carries its own randomness, yet both still
  // open.
  EXPECT_NE(a, b);
  EXPECT_EQ(Open(a).value(), "same");
  EXPECT_EQ(Open(b).value(), "same");
}

TEST_F(SealedTest, BlobIsMachineProtectionWithTheLabelDigestAsEntropy) {
  // A blob made directly with the format's entropy and flags opens; one with other entropy does not.
  const std::string entropy = ossl::Sha256Bytes(build::SealedEntropyLabel());
  const std::string blob = dp::Protect("direct", entropy, dp::kUIForbidden | dp::kLocalMachine).value();
  EXPECT_EQ(Open("LYSJ1:" + encoding::HexEncode(blob)).value(), "direct");

  // Other entropy makes Open fail with the same message as a blob from another machine.
  const std::string otherLabel = dp::Protect("direct", ossl::Sha256Bytes("another label"), 5).value();
  Result<std::string> r = Open("LYSJ1:" + encoding::HexEncode(otherLabel));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), std::string(kOtherMachine) + "The data is invalid.");
}

TEST_F(SealedTest, OpenCases) {
  const std::string sealed = Seal("{\"a\":1}").value();
  std::string upper = sealed;
  // Only the hex after the prefix is upper-cased, because a lower-case prefix marks plain content.
  for (std::size_t i = 6; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  struct Case {
    const char* name;
    std::string content;
    bool ok;
    std::string want;  // the plain bytes or the error text
  } cases[] = {
      {"plain json kept untrimmed", "  {\"a\":1}\n", true, "  {\"a\":1}\n"},
      {"empty", "", true, ""},
      {"white space only", " \n\t", true, " \n\t"},
      {"shorter than the prefix", "LYSJ", true, "LYSJ"},
      {"prefix in other case is plain", "lysj1:00", true, "lysj1:00"},
      {"trailing line break", sealed + "\n", true, "{\"a\":1}"},
      {"white space around", " \r\n" + sealed + " \r\n", true, "{\"a\":1}"},
      {"upper-case hex", upper, true, "{\"a\":1}"},
      {"prefix alone", "LYSJ1:", false, "密文为空"},
      {"prefix and blanks", "LYSJ1:  \n", false, "密文为空"},
      {"odd hex", "LYSJ1:abc", false, "密文格式损坏"},
      {"not hex", "LYSJ1:zz", false, "密文格式损坏"},
      {"blob that does not open", "LYSJ1:00ff00ff", false, std::string(kOtherMachine) + "The data is invalid."},
      {"damaged blob", sealed.substr(0, sealed.size() - 2), false, std::string(kOtherMachine) + "The data is invalid."},
  };
  // Content without the exact prefix after leading white space comes back unchanged and untrimmed.
  // Sealed content is trimmed, and an empty or malformed hex body fails before any unprotect is
  // tried.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = Open(c.content);
    // On a mismatch, prints the value or the error so the wrong branch is visible.
    ASSERT_EQ(r.has_value(), c.ok) << (r ? *r : r.error().Message());
    EXPECT_EQ(r ? *r : r.error().Message(), c.want);
  }
}

TEST_F(SealedTest, IsSealedCases) {
  EXPECT_TRUE(IsSealed("LYSJ1:"));
  // Leading white space may precede the prefix, but any other character makes the content plain.
  EXPECT_TRUE(IsSealed("\n LYSJ1:00"));
  EXPECT_FALSE(IsSealed("LYSJ1"));
  EXPECT_FALSE(IsSealed("x LYSJ1:00"));
  EXPECT_FALSE(IsSealed("{}"));
  EXPECT_FALSE(IsSealed(""));
}

TEST_F(SealedTest, AnotherMachineCannotOpen) {
  const std::string path = dir_.Join("identity.json");
  ASSERT_TRUE(WriteFile(path, "secret"));
  TempDir other;
  // A second, empty platform folder acts as another machine for the file sealed under the first.
  ScopedEnv otherMachine("OV_PLATFORM_DIR", other.Path());
  Result<std::string> r = ReadFile(path);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with(kOtherMachine)) << r.error().Message();
  // SysCode carries the platform's code for invalid data.
  EXPECT_EQ(r.error().SysCode(), dp::kErrInvalidData);
}

TEST_F(SealedTest, SealFailureWritesNothing) {
  const std::string path = dir_.Join("lock.json");
  ASSERT_TRUE(WriteFile(path, "before"));
  const std::string former = ReadAll(path);

  // Seal now fails with a system code, so WriteFile must fail before touching the old file or
  // creating a new one or its .tmp.
  dp::SetFaultForTesting(dp::Fault::FailWithCode);
  Result<std::string> sealed = Seal("x");
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().Message(), "CryptProtectData 失败：The RPC server is unavailable.");
  Result<void> w = WriteFile(path, "after");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Message(), "CryptProtectData 失败：The RPC server is unavailable.");
  EXPECT_EQ(ReadAll(path), former);
  EXPECT_FALSE(WriteFile(dir_.Join("new.json"), "x"));
  EXPECT_FALSE(Exists(dir_.Join("new.json")));
  EXPECT_FALSE(Exists(dir_.Join("new.json.tmp")));

  // Once the fault is cleared, the earlier file still opens to its old content.
  dp::SetFaultForTesting(dp::Fault::None);
  EXPECT_EQ(ReadFile(path).value(), "before");
}

TEST_F(SealedTest, WriteFileSealsWithMode0600AndLeavesNoTemporary) {
  const std::string path = dir_.Join("a/b/identity.json");
  // The parent folders a/b do not exist yet; WriteFile creates them.
  ASSERT_TRUE(WriteFile(path, "{\"x\":1}"));
  const std::string text = ReadAll(path);
  EXPECT_TRUE(text.starts_with("LYSJ1:"));
  // The sealed text is written without a trailing line break.
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_FALSE(Exists(path + ".tmp"));
  EXPECT_EQ(ReadFile(path).value(), "{\"x\":1}");

  // Replacing a file that had another mode gives 0600 too.
  const std::string loose = dir_.Join("loose.json");
  WriteAll(loose, "old");
  // Setting 0644 first shows that WriteFile sets 0600 instead of keeping the old mode.
  ASSERT_EQ(::chmod(loose.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFile(loose, "new"));
  EXPECT_EQ(ModeOf(loose), 0600u);
  EXPECT_EQ(ReadFile(loose).value(), "new");
}

TEST_F(SealedTest, ReadFilePassesPlainAndReturnsTheReadError) {
  const std::string plain = dir_.Join("plain.json");
  WriteAll(plain, " {\"a\":1}\n");
  // Plain content comes back exactly, leading space and line break included.
  EXPECT_EQ(ReadFile(plain).value(), " {\"a\":1}\n");

  Result<std::string> missing = ReadFile(dir_.Join("missing.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), ErrKind::NotFound);
  // A missing file keeps ErrKind::NotFound, and its message has the form "open <path>: <reason>".
  EXPECT_EQ(missing.error().Message(), "open " + dir_.Join("missing.json") + ": no such file or directory");
}

// A FIFO or a link in place of a sealed file is refused at once, by the read and by the migration.
TEST_F(SealedTest, SpecialFilesAreRefusedAtOnce) {
  const std::string fifo = dir_.Join("lock.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_.Join("identity.json");
  // Following this link would read without end, so the expected message shows the link itself is
  // refused.
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  EXPECT_EQ(ReadFile(fifo).error().Message(), "open " + fifo + ": not a regular file");
  EXPECT_EQ(ReadFile(link).error().Message(), "open " + link + ": is a symbolic link");
  EXPECT_FALSE(NeedsMigration(fifo));
  EXPECT_FALSE(MigrateFile(link).has_value());
}

TEST_F(SealedTest, NeedsMigrationCases) {
  WriteAll(dir_.Join("empty"), "");
  WriteAll(dir_.Join("plain"), "{\"a\":1}");
  ASSERT_TRUE(WriteFile(dir_.Join("sealed"), "{\"a\":1}"));
  ASSERT_EQ(::mkdir(dir_.Join("folder").c_str(), 0755), 0);
  // Only a non-empty plain regular file needs migration; missing, empty, sealed and directory
  // entries do not.
  EXPECT_FALSE(NeedsMigration(dir_.Join("missing")));
  EXPECT_FALSE(NeedsMigration(dir_.Join("empty")));
  EXPECT_FALSE(NeedsMigration(dir_.Join("sealed")));
  EXPECT_FALSE(NeedsMigration(dir_.Join("folder")));
  EXPECT_TRUE(NeedsMigration(dir_.Join("plain")));
}

TEST_F(SealedTest, MigrateFile) {
  // Missing: no error, nothing made.
  EXPECT_TRUE(MigrateFile(dir_.Join("missing")));
  EXPECT_FALSE(Exists(dir_.Join("missing")));

  // Empty and sealed files stay byte for byte.
  WriteAll(dir_.Join("empty"), "");
  EXPECT_TRUE(MigrateFile(dir_.Join("empty")));
  EXPECT_EQ(ReadAll(dir_.Join("empty")), "");
  ASSERT_TRUE(WriteFile(dir_.Join("sealed"), "v"));
  const std::string sealedText = ReadAll(dir_.Join("sealed"));
  EXPECT_TRUE(MigrateFile(dir_.Join("sealed")));
  EXPECT_EQ(ReadAll(dir_.Join("sealed")), sealedText);

  // Plain: sealed in place with mode 0600.
  const std::string plain = dir_.Join("plain");
  WriteAll(plain, "{\"a\":1}\n");
  ASSERT_EQ(::chmod(plain.c_str(), 0644), 0);
  ASSERT_TRUE(MigrateFile(plain));
  EXPECT_TRUE(IsSealed(ReadAll(plain)));
  EXPECT_EQ(ModeOf(plain), 0600u);
  EXPECT_FALSE(Exists(plain + ".tmp"));
  EXPECT_EQ(ReadFile(plain).value(), "{\"a\":1}\n");
  EXPECT_FALSE(NeedsMigration(plain));

  // A read error other than a missing file is returned.
  ASSERT_EQ(::mkdir(dir_.Join("folder").c_str(), 0755), 0);
  // NeedsMigration gave false for this folder, yet MigrateFile reports an error for it.
  EXPECT_FALSE(MigrateFile(dir_.Join("folder")));

  // A failed sealing leaves the plain file as it was.
  const std::string other = dir_.Join("other");
  WriteAll(other, "plain");
  // Even with no system code, the message keeps the CryptProtectData prefix, and the plain file is
  // left as it was.
  dp::SetFaultForTesting(dp::Fault::FailWithoutCode);
  Result<void> r = MigrateFile(other);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("CryptProtectData 失败："));
  EXPECT_EQ(ReadAll(other), "plain");
}

}  // namespace
}  // namespace ov::sealed
