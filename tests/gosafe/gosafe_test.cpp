/*
 * Checks that Go runs a named task and logs a thrown exception of any type as one ERROR entry with
 * the task name, the exception text and a stack. It also checks that the process carries on and
 * that the task's thread is named. RunTask makes each test wait until the task's function object
 * is destroyed, so the log is read only after the task has finished.
 */
#include "gosafe/gosafe.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/threadname.h"
#include "logx/logx.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::gosafe {
namespace {

// Set when the last copy of the task's function object is gone, which gosafe guarantees happens only
// after a failure was logged.
class Done {
 public:
  void Set() {
    std::lock_guard lock(mu_);
    done_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, testutil::kWaitLimit, [&] { return done_; })) << "the task never ended";
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

class SetOnDestroy {
 public:
  explicit SetOnDestroy(Done* done) : done_(done) {}
  SetOnDestroy(const SetOnDestroy&) = delete;
  SetOnDestroy& operator=(const SetOnDestroy&) = delete;
  ~SetOnDestroy() { done_->Set(); }

 private:
  Done* done_;
};

// Starts body as task name and waits until the task has ended.
void RunTask(const std::string& name, std::function<void()> body) {
  Done done;
  // The token is shared with the task's lambda, and dropping the test's own copy next leaves the
  // task's copies as the last owners. Set therefore runs when Go's function object is destroyed,
  // and done.Wait blocks until then.
  auto token = std::make_shared<SetOnDestroy>(&done);
  Go(name, [token, body = std::move(body)] { body(); });
  token.reset();
  done.Wait();
}

class GoTest : public ::testing::Test {
 protected:
  GoTest() : dataEnv_("OV_AGENT_DATA_DIR", dir_.Join("data")), platformEnv_("OV_PLATFORM_DIR", dir_.Path()) {
    logx::detail::ResetForTests();
    // An empty optional from Init means the logger opened; the destructor closes and resets it
    // again for the next test.
    EXPECT_EQ(logx::Init(false), std::nullopt);
  }
  ~GoTest() override {
    logx::Close();
    logx::detail::ResetForTests();
  }
  std::vector<std::string> Entries() const { return logx::Tail(100); }

  testutil::TempDir dir_;
  testutil::ScopedEnv dataEnv_;
  testutil::ScopedEnv platformEnv_;
};

TEST_F(GoTest, FailureIsLoggedWithNameAndStackAndTheProcessGoesOn) {
  RunTask("x", [] { throw std::runtime_error("boom"); });
  const std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  const std::string& e = entries[0];
  EXPECT_NE(e.find(" [ERROR] 子任务异常退出（panic 已捕获） "), std::string::npos) << e;
  EXPECT_NE(e.find(" where=x"), std::string::npos) << e;
  EXPECT_NE(e.find(" panic=boom"), std::string::npos) << e;
  EXPECT_NE(e.find(" stack="), std::string::npos) << e;
  // " stack=" is 7 characters long, so an entry longer than its position plus 7 has at least one
  // character of stack text.
  EXPECT_GT(e.size(), e.find(" stack=") + 7) << "empty stack";
}

TEST_F(GoTest, FailureOfAnyTypeIsCaught) {
  RunTask("odd", [] { throw 42; });
  const std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find(" where=odd"), std::string::npos);
  // An int is thrown here, and the entry carries the generic text instead of a message.
  EXPECT_NE(entries[0].find(" panic=unknown exception"), std::string::npos);
}

TEST_F(GoTest, NormalReturnLogsNothing) {
  bool ran = false;
  RunTask("quiet", [&ran] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(Entries().empty());
}

// The thread of a task shows its name, or its short form, to top -H and gdb.
TEST_F(GoTest, TheTaskThreadCarriesItsShortName) {
  // Every expected name is at most 15 characters, the Linux thread-name limit. An unlisted task
  // name is cut to its first 15 characters, as the last case shows.
  const std::pair<std::string, std::string> cases[] = {
      {"detector.Run", "detector.Run"},
      {"link.watchPassword", "link.watchPwd"},
      {"clientpkg.reconcileTaskFiles", "pkg.reconcile"},
      {"an.unknown.long.task", "an.unknown.long"},
  };
  for (const auto& [task, want] : cases) {
    std::string seen;
    RunTask(task, [&seen] { seen = CurrentThreadName(); });
    EXPECT_EQ(seen, want) << task;
  }
}

}  // namespace
}  // namespace ov::gosafe
