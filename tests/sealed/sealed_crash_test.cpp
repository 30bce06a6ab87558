// A writer killed at any moment never leaves a damaged sealed file: the reader always opens one of the
// whole contents that were written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "base/files.h"
#include "sealed/sealed.h"
#include "testutil/testutil.h"

namespace ov::sealed {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// Runs in the forked child: writes alternately until killed, telling the parent after every write.
[[noreturn]] void WriteForever(int doneFd, const std::string& path, const std::string& a, const std::string& b) {
  ::fcntl(doneFd, F_SETFL, O_NONBLOCK);  // a full pipe must not stop the writer
  const char done = 'w';
  for (unsigned long i = 0;; ++i) {
    if (!WriteFile(path, i % 2 == 0 ? b : a)) ::_exit(3);
    (void)!::write(doneFd, &done, 1);
  }
}

bool IsWhole(const Result<std::string>& content, const std::string& a, const std::string& b) {
  return content && (*content == a || *content == b);
}

// Kills and reaps the child if a check fails before the test has done so.
struct ChildGuard {
  pid_t pid = -1;
  ~ChildGuard() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST(SealedCrash, KilledWriterNeverLeavesADamagedFile) {
  TempDir dir;
  ScopedEnv env("OV_PLATFORM_DIR", dir.Join("platform"));
  const std::string path = dir.Join("data/identity.json");
  // Different sizes, so that a torn write could not pass for the other content.
  const std::string a = "{\"agent_uid\":\"" + std::string(3000, 'a') + "\"}";
  const std::string b = "{\"agent_uid\":\"" + std::string(9000, 'b') + "\",\"more\":true}";
  ASSERT_TRUE(WriteFile(path, a));

  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> readsBeforeKill(0, 40);
  constexpr int kRounds = 50;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      WriteForever(fds[1], path, a, b);
    }
    ChildGuard guard{pid};
    ::close(fds[1]);
    const files::Fd doneReader(fds[0]);  // stays open until the writer is gone
    char done = 0;
    ASSERT_EQ(::read(doneReader.Get(), &done, 1), 1);  // one whole write is done; the next is under way
    // Read while the writer works, a random number of times, then kill it at that moment.
    for (int reads = readsBeforeKill(rng); reads > 0; --reads) {
      ASSERT_TRUE(IsWhole(ReadFile(path), a, b)) << "a reader saw damaged content";
    }
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    guard.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped by itself: " << status;

    Result<std::string> content = ReadFile(path);
    ASSERT_TRUE(content) << content.error().Message();
    ASSERT_TRUE(IsWhole(content, a, b)) << "damaged content of " << content->size() << " bytes";
  }
  // A later write still works and cleans up after itself.
  ASSERT_TRUE(WriteFile(path, "final"));
  EXPECT_EQ(ReadFile(path).value(), "final");
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace ov::sealed
