#include "platform/procsnap.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iterator>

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

TEST(ProcSnapTest, SnapshotShowsArgumentsAndTerminateEndsOnlyTheSameProgram) {
  proc::SpawnOptions o;
  o.argv = {"/bin/sleep", "300"};
  Result<pid_t> pid = proc::Spawn(o);
  ASSERT_TRUE(pid.has_value());
  std::optional<Entry> e;
  ASSERT_TRUE(testutil::WaitUntil([&] { return (e = find(*pid)) && e->exe.ends_with("sleep"); }));
  EXPECT_EQ(e->args, (std::vector<std::string>{"/bin/sleep", "300"}));
  EXPECT_EQ(e->comm, "sleep");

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
  Entry other = *e;
  other.args = {"vexoser", "lockscreen"};
  EXPECT_FALSE(Terminate(other, 100ms).has_value());
  EXPECT_TRUE(proc::Alive(*pid));

  ASSERT_TRUE(Terminate(*e, 2000ms).has_value());
  Result<int> st = proc::Wait(*pid);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(WIFSIGNALED(*st));
  // Once it is gone, ending it again is no error.
  EXPECT_TRUE(Terminate(*e, 100ms).has_value());
}

}  // namespace
}  // namespace ov::platform::procsnap
