/*
 * Tests the secret codec and its file helpers. EncodeSecretStrict seals a value through the
 * platform data-protection layer and writes it as "LYSEC1:" followed by lower-case hex.
 * DecodeSecret opens that form, strips a "LYPLAIN:" prefix, and returns any other text unchanged.
 * ReadSecretFile and ReadSecretFileStrict trim a file's text and decode it; the strict reader
 * refuses anything that is not sealed. WriteSecretFileStrict seals a value and replaces the file
 * through a temporary. Each test gets a fresh temporary directory with OV_PLATFORM_DIR pointing
 * inside it, and faults armed with dp::SetFaultForTesting are cleared in TearDown.
 */
#include "lysecret/lysecret.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "platform/dataprotect.h"
#include "testutil/testutil.h"

namespace ov::lysecret {
namespace {

using testutil::ModeOf;
using testutil::Names;

namespace dp = ov::platform::dataprotect;
using testutil::ReadAll;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

// Turns either outcome into one string, "value: " plus the value or the error text, so a single
// EXPECT_EQ can check a success and a failure alike.
std::string Message(const Result<std::string>& r) { return r ? "value: " + *r : r.error().Message(); }

class LysecretTest : public ::testing::Test {
 protected:
  // Clears the faults of both the sealing and the unsealing call; a fault left armed would make
  // every later encode or decode in the run fail.
  void TearDown() override { dp::SetFaultForTesting(dp::Fault::None, dp::Fault::None); }

  TempDir dir_;
  // Must stay declared after dir_: members are built in declaration order, and this one reads
  // dir_.Join while it is built.
  ScopedEnv env_{"OV_PLATFORM_DIR", dir_.Join("platform")};
};

TEST_F(LysecretTest, EncodeDecodeRoundTrip) {
  // The values cover one byte, spaces and punctuation, multibyte UTF-8, embedded control
  // whitespace and a 4096-byte value.
  for (std::string value : {std::string("x"), std::string("Pa55 word!"), std::string("临时密码"),
                            std::string("a\nb\tc "), std::string(4096, 'k')}) {
    Result<std::string> encoded = EncodeSecretStrict(value);
    ASSERT_TRUE(encoded) << encoded.error().Message();
    ASSERT_TRUE(encoded->starts_with("LYSEC1:"));
    // The search starts at 7, just past the seven characters of "LYSEC1:", so only the payload
    // must be lower-case hex.
    EXPECT_EQ(encoded->find_first_not_of("0123456789abcdef", 7), std::string::npos) << "lower-case hex";
    EXPECT_EQ(DecodeSecret(*encoded).value(), value);
  }
  // Sealing the same value twice gives different text, so equal ciphertexts can't be used to spot
  // equal secrets.
  EXPECT_NE(EncodeSecretStrict("same").value(), EncodeSecretStrict("same").value());
}

TEST_F(LysecretTest, BlobIsMachineScopeWithoutEntropy) {
  // A blob made with the machine flag and no entropy reads; one made with entropy does not.
  EXPECT_EQ(DecodeSecret("LYSEC1:" + encoding::HexEncode(dp::Protect("v", "", dp::kLocalMachine).value())).value(),
            "v");
  // The decoder supplies no entropy, so a blob sealed with entropy "e" is rejected with the
  // platform's invalid-data code.
  Result<std::string> r = DecodeSecret("LYSEC1:" + encoding::HexEncode(dp::Protect("v", "e", 4).value()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().SysCode(), dp::kErrInvalidData);
}

// An empty value is refused before the protection call with code 0; with FailWithCode the system's
// own text and code pass through unchanged.
TEST_F(LysecretTest, EncodeFailures) {
  struct Case {
    dp::Fault fault;
    std::string value;
    std::string want;
    int code;
  } cases[] = {
      {dp::Fault::None, "", "empty blob", 0},
      {dp::Fault::FailWithCode, "v", "The RPC server is unavailable.", 1722},  // the system error itself
      {dp::Fault::FailWithoutCode, "v", "CryptProtectData failed", 0},
      {dp::Fault::ReturnEmpty, "v", "CryptProtectData returned empty data", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // The single argument arms only the sealing call.
    dp::SetFaultForTesting(c.fault);
    Result<std::string> r = EncodeSecretStrict(c.value);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(r.error().SysCode(), c.code);
  }
}

// Only the exact "LYSEC1:" prefix is opened, and "LYPLAIN:" is stripped once with the rest kept
// verbatim. Everything else is returned as it stands, even empty text, a prefix without its colon,
// a lower-case prefix or a leading space. Failures cover an empty payload, odd-length hex, non-hex
// bytes (a trailing newline among them, since nothing is trimmed here), and well-formed hex the
// platform can't open.
TEST_F(LysecretTest, DecodeCases) {
  const std::string encoded = EncodeSecretStrict("secret").value();
  struct Case {
    std::string text;
    bool ok;
    std::string want;  // the value or the error text
  } cases[] = {
      {"LYPLAIN:", true, ""},
      {"LYPLAIN:value", true, "value"},
      {"LYPLAIN: spaced ", true, " spaced "},
      {"LYPLAIN:LYSEC1:00", true, "LYSEC1:00"},
      {"bare value", true, "bare value"},
      {"", true, ""},
      {"LYSEC1", true, "LYSEC1"},
      {"LYPLAIN", true, "LYPLAIN"},
      {"lysec1:00", true, "lysec1:00"},
      {" " + encoded, true, " " + encoded},  // not trimmed: not the sealed form
      {encoded, true, "secret"},
      {"LYSEC1:", false, "empty blob"},
      {"LYSEC1:abc", false, "malformed LYSEC1 payload: encoding/hex: odd length hex string"},
      {"LYSEC1:zz", false, "malformed LYSEC1 payload: encoding/hex: invalid byte: U+007A 'z'"},
      {encoded + "\n", false, "malformed LYSEC1 payload: encoding/hex: invalid byte: U+000A"},
      {"LYSEC1:00ff00ff", false, "The data is invalid."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> r = DecodeSecret(c.text);
    ASSERT_EQ(r.has_value(), c.ok) << Message(r);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      // Only the start is compared, so an error may carry more text after it.
      EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    }
  }
}

TEST_F(LysecretTest, DecodeFailuresOfTheProtectionCall) {
  const std::string encoded = EncodeSecretStrict("secret").value();
  struct Case {
    dp::Fault fault;
    std::string want;
  } cases[] = {
      {dp::Fault::FailWithCode, "The RPC server is unavailable."},
      {dp::Fault::FailWithoutCode, "CryptUnprotectData failed (wrong machine or corrupted blob?)"},
      {dp::Fault::ReturnEmpty, "CryptUnprotectData returned empty data"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    dp::SetFaultForTesting(dp::Fault::None, c.fault);
    Result<std::string> r = DecodeSecret(encoded);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(LysecretTest, AnotherMachineFailsWithTheSystemError) {
  const std::string encoded = EncodeSecretStrict("secret").value();
  TempDir other;
  // An empty platform directory stands for another machine: the blob sealed under dir_ no longer
  // opens, and the system error keeps its code.
  ScopedEnv otherMachine("OV_PLATFORM_DIR", other.Path());
  Result<std::string> r = DecodeSecret(encoded);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "The data is invalid.");
  EXPECT_EQ(r.error().SysCode(), dp::kErrInvalidData);
}

// The loose reader trims whitespace, including CR LF and leading newlines, and then decodes. The
// strict reader gives one refusal text for every unsealed form, even an empty file. Both trim
// before decoding, so " sealed\n" opens.
TEST_F(LysecretTest, ReadSecretFileForms) {
  const std::string encoded = EncodeSecretStrict("sealed value").value();
  struct Case {
    std::string content;
    std::string loose;   // what ReadSecretFile gives
    std::string strict;  // what ReadSecretFileStrict gives (value or error text)
    bool strictOk;
  } cases[] = {
      {"  bare value \r\n", "bare value", "sensitive config is not DPAPI-encrypted", false},
      {"\nLYPLAIN:plain value\n", "plain value", "sensitive config is not DPAPI-encrypted", false},
      {"", "", "sensitive config is not DPAPI-encrypted", false},
      {"LYSEC1", "LYSEC1", "sensitive config is not DPAPI-encrypted", false},
      {" " + encoded + "\n", "sealed value", "sealed value", true},
  };
  const std::string path = dir_.Join("vexo-pwd.txt");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    WriteAll(path, c.content);
    EXPECT_EQ(ReadSecretFile(path).value(), c.loose);
    Result<std::string> strict = ReadSecretFileStrict(path);
    ASSERT_EQ(strict.has_value(), c.strictOk);
    EXPECT_EQ(strict ? *strict : strict.error().Message(), c.strict);
  }
  // A bare "LYSEC1:" counts as the sealed form, so even the loose reader fails with "empty blob"
  // and does not return the text as plain.
  WriteAll(path, "LYSEC1:");
  EXPECT_EQ(Message(ReadSecretFileStrict(path)), "empty blob");
  EXPECT_EQ(Message(ReadSecretFile(path)), "empty blob");
}

TEST_F(LysecretTest, ReadErrorsAreReturnedUnchanged) {
  const std::string missing = dir_.Join("missing.txt");
  // Both readers share a signature, so their addresses fit one list and each must keep the open
  // error's kind and text.
  for (auto read : {&ReadSecretFile, &ReadSecretFileStrict}) {
    Result<std::string> r = read(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), ErrKind::NotFound);
    EXPECT_EQ(r.error().Message(), "open " + missing + ": no such file or directory");
  }
}

// The password file is polled: a FIFO or a link to a device in its place must not stall the poll.
TEST_F(LysecretTest, SpecialFilesAreRefusedAtOnce) {
  const std::string fifo = dir_.Join("vexo-pwd.txt");
  // A FIFO would block an open for reading until a writer appears; the readers must refuse it
  // without waiting.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir_.Join("rendezvous.txt");
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  for (auto read : {&ReadSecretFile, &ReadSecretFileStrict}) {
    EXPECT_EQ(Message(read(fifo)), "open " + fifo + ": not a regular file");
    // The link is refused for being a link, before its target /dev/zero is ever read.
    EXPECT_EQ(Message(read(link)), "open " + link + ": is a symbolic link");
  }
}

TEST_F(LysecretTest, WriteSecretFileStrict) {
  // The parents a/b don't exist yet; the write must create them.
  const std::string path = dir_.Join("a/b/vexo-pwd.txt");
  ASSERT_TRUE(WriteSecretFileStrict(path, "pw1"));
  const std::string text = ReadAll(path);
  EXPECT_TRUE(text.starts_with("LYSEC1:"));
  // The file holds exactly the sealed text, with no newline added.
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(ModeOf(path), 0644u);
  // Only the target remains in the folder, so the temporary was renamed away.
  EXPECT_EQ(Names(dir_.Join("a/b")), std::vector<std::string>{"vexo-pwd.txt"});
  EXPECT_EQ(ReadSecretFileStrict(path).value(), "pw1");

  // Replacing a file of another mode leaves 0644.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  ASSERT_TRUE(WriteSecretFileStrict(path, "pw2"));
  EXPECT_EQ(ModeOf(path), 0644u);
  EXPECT_EQ(ReadSecretFile(path).value(), "pw2");
}

TEST_F(LysecretTest, WriteFailuresLeaveTheFileAlone) {
  const std::string path = dir_.Join("vexo-pwd.txt");
  ASSERT_TRUE(WriteSecretFileStrict(path, "kept"));
  const std::string former = ReadAll(path);

  // An empty value fails at sealing, before anything is written.
  Result<void> empty = WriteSecretFileStrict(path, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty blob");

  dp::SetFaultForTesting(dp::Fault::FailWithoutCode);
  Result<void> failed = WriteSecretFileStrict(path, "new");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "CryptProtectData failed");
  // Disarmed by hand so the next checks run without the fault; TearDown would clear it only after
  // the test.
  dp::SetFaultForTesting(dp::Fault::None);

  EXPECT_EQ(ReadAll(path), former);
  EXPECT_EQ(Names(dir_.Path()).size(), 2u);  // the file and the platform folder, no temporary
}

TEST_F(LysecretTest, FailedRenameRemovesTheTemporary) {
  // A non-empty folder where the file should be: both renames fail.
  const std::string path = dir_.Join("vexo-pwd.txt");
  // A non-empty directory at the target makes renaming onto it fail.
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  WriteAll(path + "/inside", "x");
  Result<void> r = WriteSecretFileStrict(path, "value");
  ASSERT_FALSE(r);
  // The error names the target path.
  EXPECT_NE(r.error().Message().find("vexo-pwd.txt"), std::string::npos) << r.error().Message();
  // The temporary is the target path plus ".tmp" and must be gone after the failure.
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace ov::lysecret
