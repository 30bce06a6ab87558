// A writer killed at any moment never leaves a damaged sealed file: the reader always opens one of the
// whole contents that were written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>

#include "sealed/sealed.h"
#include "testutil/testutil.h"

namespace ov::sealed {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// Runs in the forked child: tells the parent it is about to write, then writes alternately until killed.
[[noreturn]] void WriteForever(int readyFd, const std::string& path, const std::string& a, const std::string& b) {
  const char ready = 'r';
  if (::write(readyFd, &ready, 1) != 1) ::_exit(2);
  ::close(readyFd);
  for (unsigned long i = 0;; ++i) {
    if (!WriteFile(path, i % 2 == 0 ? b : a)) ::_exit(3);
  }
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
  std::uniform_int_distribution<int> pause(0, 3000);  // microseconds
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
    char ready = 0;
    ASSERT_EQ(::read(fds[0], &ready, 1), 1);
    ::close(fds[0]);
    ::usleep(static_cast<useconds_t>(pause(rng)));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    guard.pid = -1;
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer stopped by itself: " << status;

    Result<std::string> content = ReadFile(path);
    ASSERT_TRUE(content) << content.error().Message();
    ASSERT_TRUE(*content == a || *content == b) << "damaged content of " << content->size() << " bytes";
  }
  // A later write still works and cleans up after itself.
  ASSERT_TRUE(WriteFile(path, "final"));
  EXPECT_EQ(ReadFile(path).value(), "final");
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace ov::sealed
