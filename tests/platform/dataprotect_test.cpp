/*
 * Tests the Protect/Unprotect pair, whose blobs depend on a machine key stored as machine.key in
 * the OV_PLATFORM_DIR folder. The key is created on first use as 32 bytes with mode 0600, in a
 * folder with mode 0700. Failures carry a message, a SysCode and a Kind. Each rejected blob gives
 * the same invalid-data error. SetFaultForTesting injects failures into Protect and into Unprotect
 * separately, and the fixture's TearDown clears them.
 */
#include "platform/dataprotect.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::platform::dataprotect {
namespace {

using testutil::ModeOf;
using testutil::Names;
using testutil::ReadAll;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

constexpr unsigned kMachineFlags = kUIForbidden | kLocalMachine;

// This is the single error that every kind of rejected blob must give: a wrong key, wrong entropy,
// altered bytes or a short blob.
void ExpectInvalidData(const Result<std::string>& r) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "The data is invalid.");
  EXPECT_EQ(r.error().SysCode(), kErrInvalidData);
  EXPECT_EQ(r.error().Kind(), ErrKind::Invalid);
}

class DataProtectTest : public ::testing::Test {
 protected:
  // This runs even when an assertion ends a test early, so a fault injected by FaultSeams cannot
  // leak into later tests.
  void TearDown() override { SetFaultForTesting(Fault::None, Fault::None); }
  std::string PlatformPath() const { return dir_.Join("platform"); }

  TempDir dir_;
  // Members initialise in declaration order, so dir_ exists first. The platform subfolder itself
  // is not created here, and Protect makes it on first use.
  ScopedEnv env_{"OV_PLATFORM_DIR", dir_.Join("platform")};
};

TEST_F(DataProtectTest, RoundTripsWithTheSameEntropy) {
  // The cases include empty input and 5000 NUL bytes, so the data is treated as bytes and not as C
  // strings.
  for (std::string data : {std::string(), std::string("x"), std::string("{\"a\":1}\n"), std::string(5000, '\0')}) {
    for (std::string entropy : {std::string(), std::string("label")}) {
      Result<std::string> blob = Protect(data, entropy, kMachineFlags);
      ASSERT_TRUE(blob) << blob.error().Message();
      EXPECT_EQ(Unprotect(*blob, entropy, kMachineFlags).value(), data);
    }
  }
}

TEST_F(DataProtectTest, BlobsAreRandomised) {
  Result<std::string> a = Protect("same", "e", kMachineFlags);
  Result<std::string> b = Protect("same", "e", kMachineFlags);
  ASSERT_TRUE(a && b);
  // Equal input and entropy still give different blobs.
  EXPECT_NE(*a, *b);
}

TEST_F(DataProtectTest, UnprotectFlagsDoNotMatterButTheRecordedOnesDo) {
  // A blob made with the machine flag opens with no flags given (as the secret files are opened).
  Result<std::string> blob = Protect("secret", "", kLocalMachine);
  ASSERT_TRUE(blob);
  EXPECT_EQ(Unprotect(*blob, "", 0).value(), "secret");
  EXPECT_EQ(Unprotect(*blob, "", kMachineFlags).value(), "secret");
  // Altering the recorded flags in the blob makes it fail.
  std::string altered = *blob;
  // Byte 5 is overwritten with different flags, and the blob must then be rejected even though the
  // caller passes no flags.
  altered[5] = static_cast<char>(kMachineFlags);
  ExpectInvalidData(Unprotect(altered, "", 0));
}

TEST_F(DataProtectTest, OtherEntropyOtherMachineAndDamageFail) {
  const std::string blob = Protect("secret", "entropy", kMachineFlags).value();
  ExpectInvalidData(Unprotect(blob, "other", kMachineFlags));
  ExpectInvalidData(Unprotect(blob, "", kMachineFlags));
  // Each byte is altered in turn by flipping bit 0x40, and every one of these changes must be
  // detected.
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string bad = blob;
    bad[i] = static_cast<char>(bad[i] ^ 0x40);
    SCOPED_TRACE(i);
    ExpectInvalidData(Unprotect(bad, "entropy", kMachineFlags));
  }
  ExpectInvalidData(Unprotect(blob.substr(0, blob.size() - 1), "entropy", kMachineFlags));
  ExpectInvalidData(Unprotect(blob.substr(0, 20), "entropy", kMachineFlags));
  ExpectInvalidData(Unprotect("", "entropy", kMachineFlags));

  TempDir other;
  // A different platform folder makes its own key, so a blob made under the first key fails there.
  ScopedEnv otherMachine("OV_PLATFORM_DIR", other.Path());
  ExpectInvalidData(Unprotect(blob, "entropy", kMachineFlags));
}

TEST_F(DataProtectTest, MachineKeyIsMadeOnFirstUseAndKept) {
  // The parents a/b do not exist yet, so Protect must create the whole chain.
  const std::string nested = dir_.Join("a/b/platform");
  ScopedEnv env("OV_PLATFORM_DIR", nested);
  const std::string blob = Protect("x", "", kMachineFlags).value();
  const std::string keyPath = nested + "/machine.key";
  const std::string key = ReadAll(keyPath);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(ModeOf(keyPath), 0600u);
  EXPECT_EQ(ModeOf(nested), 0700u);
  EXPECT_EQ(Names(nested), std::vector<std::string>{"machine.key"});  // no temporary left behind

  EXPECT_EQ(Unprotect(blob, "", kMachineFlags).value(), "x");
  ASSERT_TRUE(Protect("y", "", kMachineFlags));
  // Later calls reuse the stored key and do not replace it.
  EXPECT_EQ(ReadAll(keyPath), key);
}

// Six forked children race to create the key. Each child's blob must then open in the parent,
// which proves that they all used one key, and only that key file may remain.
TEST_F(DataProtectTest, ProcessesRacingAtFirstUseAgreeOnOneKey) {
  constexpr int kChildren = 6;
  std::vector<pid_t> pids;
  for (int i = 0; i < kChildren; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Result<std::string> blob = Protect("child " + std::to_string(i), "", kMachineFlags);
      // _exit skips atexit handlers and stdio flushing in the child. A failure reaches the parent
      // only as exit status 1.
      if (!blob) ::_exit(1);
      WriteAll(dir_.Join("blob" + std::to_string(i)), *blob);
      ::_exit(0);
    }
    pids.push_back(pid);
  }
  for (pid_t pid : pids) {
    // An empty result means that the child did not end within the wait.
    const std::optional<int> status = testutil::ReapChild(pid);
    ASSERT_TRUE(status.has_value()) << "child " << pid << " did not end";
    ASSERT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  }
  for (int i = 0; i < kChildren; ++i) {
    EXPECT_EQ(Unprotect(ReadAll(dir_.Join("blob" + std::to_string(i))), "", kMachineFlags).value(),
              "child " + std::to_string(i));
  }
  EXPECT_EQ(Names(PlatformPath()), std::vector<std::string>{"machine.key"});
}

TEST_F(DataProtectTest, KeyTroubleFailsWithACode) {
  // The platform folder is a file: the key cannot be made.
  WriteAll(dir_.Join("file"), "x");
  {
    ScopedEnv env("OV_PLATFORM_DIR", dir_.Join("file"));
    Result<std::string> r = Protect("x", "", kMachineFlags);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().SysCode(), 0);
  }
  // The key's name is taken by a folder.
  ASSERT_EQ(::mkdir(PlatformPath().c_str(), 0700), 0);
  // A folder holding the key's name makes Protect fail with code 2 and the matching message.
  ASSERT_EQ(::mkdir((PlatformPath() + "/machine.key").c_str(), 0700), 0);
  Result<std::string> r = Protect("x", "", kMachineFlags);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().SysCode(), 2);
  EXPECT_EQ(r.error().Message(), "The system cannot find the file specified.");
}

TEST_F(DataProtectTest, DamagedKeyIsNeverReplaced) {
  ASSERT_EQ(::mkdir(PlatformPath().c_str(), 0700), 0);
  const std::string keyPath = PlatformPath() + "/machine.key";
  // A key of the wrong length makes Protect fail, and the file must stay exactly as it was.
  WriteAll(keyPath, "short");
  Result<std::string> r = Protect("x", "", kMachineFlags);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().SysCode(), 0);
  EXPECT_EQ(ReadAll(keyPath), "short");
}

TEST_F(DataProtectTest, FaultSeams) {
  const std::string blob = Protect("x", "", kMachineFlags).value();
  struct Case {
    Fault fault;
    bool ok;
    int code;
  } cases[] = {
      {Fault::FailWithCode, false, 1722},
      {Fault::FailWithoutCode, false, 0},
      {Fault::ReturnEmpty, true, 0},
  };
  for (const Case& c : cases) {
    // The first argument affects only Protect, and the second affects only Unprotect.
    SetFaultForTesting(c.fault, Fault::None);
    Result<std::string> p = Protect("x", "", kMachineFlags);
    ASSERT_EQ(p.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*p, "");
    } else {
      EXPECT_EQ(p.error().SysCode(), c.code);
    }
    EXPECT_EQ(Unprotect(blob, "", kMachineFlags).value(), "x");  // only Protect is affected

    SetFaultForTesting(Fault::None, c.fault);
    Result<std::string> u = Unprotect(blob, "", kMachineFlags);
    ASSERT_EQ(u.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*u, "");
    } else {
      EXPECT_EQ(u.error().SysCode(), c.code);
    }
    // While only Unprotect is faulted, Protect still works.
    EXPECT_TRUE(Protect("x", "", kMachineFlags));
  }
  SetFaultForTesting(Fault::None, Fault::None);
  EXPECT_EQ(Unprotect(blob, "", kMachineFlags).value(), "x");
}

}  // namespace
}  // namespace ov::platform::dataprotect
