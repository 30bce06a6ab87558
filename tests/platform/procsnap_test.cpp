#include "platform/procsnap.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/process.h"
#include "testutil/wait.h"

namespace ov::platform::procsnap {
namespace {

using namespace std::chrono_literals;

std::optional<Entry> find(pid_t pid) {
  Result<std::vector<Entry>> all = Snapshot();
  if (!all) return std::nullopt;
  for (Entry& e : *all) {
    if (e.pid == pid) return e;
  }
  return std::nullopt;
}

// A /bin/sleep child of this machine and its entry, once the snapshot shows it as sleep; the pid is 0
// when it could not be started or seen.
std::pair<pid_t, Entry> sleeper(const std::string& seconds) {
  proc::SpawnOptions o;
  o.argv = {"/bin/sleep", seconds};
  Result<pid_t> pid = proc::Spawn(o);
  if (!pid) return {0, {}};
  std::optional<Entry> e;
  if (!testutil::WaitUntil([&] { return (e = find(*pid)) && e->exe.ends_with("sleep"); })) return {0, {}};
  return {*pid, *e};
}

// Whether the child has ended and waits to be collected.
bool zombie(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const std::size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

TEST(ProcSnapTest, SnapshotShowsArgumentsAndTerminateEndsOnlyTheSameProgram) {
  const std::pair<pid_t, Entry> started = sleeper("300");
  const pid_t pid = started.first;
  const Entry& e = started.second;
  ASSERT_NE(pid, 0);
  EXPECT_EQ(e.args, (std::vector<std::string>{"/bin/sleep", "300"}));
  EXPECT_EQ(e.comm, "sleep");

  // A process of another stand-in machine (another platform folder) is not in the snapshot.
  proc::SpawnOptions elsewhere;
  elsewhere.argv = {"/bin/sleep", "301"};
  elsewhere.setEnv = {{"OV_PLATFORM_DIR", "/nonexistent/other-machine"}};
  Result<pid_t> foreign = proc::Spawn(elsewhere);
  ASSERT_TRUE(foreign.has_value());
  ASSERT_TRUE(testutil::WaitUntil([&] {
    std::ifstream cmd("/proc/" + std::to_string(*foreign) + "/cmdline");
    std::string text((std::istreambuf_iterator<char>(cmd)), {});
    return text.find("301") != std::string::npos;
  }));
  EXPECT_FALSE(find(*foreign).has_value());
  ::kill(*foreign, SIGKILL);
  (void)proc::Wait(*foreign);  // reaped; its status does not matter

  // An entry whose arguments no longer match (the pid went to another program) is refused.
  Entry other = e;
  other.args = {"vexoser", "lockscreen"};
  EXPECT_FALSE(Terminate(other, 100ms).has_value());
  EXPECT_TRUE(proc::Alive(pid));

  ASSERT_TRUE(Terminate(e, 2000ms).has_value());
  Result<int> st = proc::Wait(pid);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st));
}

// Only a termination done by the call counts: a process that had already ended, whether its parent
// has collected it yet or not, is no success.
TEST(ProcSnapTest, AProcessThatAlreadyEndedIsNotTerminated) {
  for (const bool collected : {false, true}) {
    SCOPED_TRACE(collected ? "collected" : "not collected yet");
    const std::pair<pid_t, Entry> started = sleeper("302");
    const pid_t pid = started.first;
    const Entry& e = started.second;
    ASSERT_NE(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    if (collected) {
      ASSERT_TRUE(proc::Wait(pid).has_value());
    } else {
      ASSERT_TRUE(testutil::WaitUntil([&] { return zombie(pid); }));
    }
    Result<void> r = Terminate(e, 100ms);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "进程已结束");
    EXPECT_TRUE(r.error().IsKind(ErrKind::NotFound));
    if (!collected) (void)proc::Wait(pid);  // reaped now; its status does not matter
  }
}

}  // namespace
}  // namespace ov::platform::procsnap
