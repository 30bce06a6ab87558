#include "base/threadname.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace ov {
namespace {

TEST(ThreadName, IsCutToFifteenBytesAtACharacterBoundary) {
  struct Case {
    std::string name, want;
  };
  const Case cases[] = {
      {"", ""},
      {"gw.http", "gw.http"},
      {"remotewatch.Run", "remotewatch.Run"},   // exactly 15
      {"diskless.Refresh", "diskless.Refres"},  // 16
      {"检测器检测器", "检测器检测"},           // 18 bytes: five whole characters
      {"a检测器检测器", "a检测器检"},           // the cut would split the fifth
  };
  for (const Case& c : cases) EXPECT_EQ(ThreadNameOf(c.name), c.want) << c.name;
}

// The name as the system shows it to top, ps and gdb.
std::string commOf(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(ThreadName, TheSystemShowsTheNameOfTheThread) {
  std::string seen, reported;
  std::thread([&] {
    SetThreadName("diskless.Refresh");
    seen = commOf(::gettid());
    reported = CurrentThreadName();
  }).join();
  EXPECT_EQ(seen, "diskless.Refres");
  EXPECT_EQ(reported, "diskless.Refres");
}

}  // namespace
}  // namespace ov
