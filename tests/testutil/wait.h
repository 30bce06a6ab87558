// Waiting in tests for what another thread, another process or the kernel makes happen: a child's exit,
// a process gone after a kill, a file written elsewhere, a fake clock's sleeper parked. Every wait has a
// limit; the limit is a bound for a hung test, never a measured time, so it is generous.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace ov::testutil {

inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// A point in steady time after which a wait gives up.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds limit = kWaitLimit) : end_(std::chrono::steady_clock::now() + limit) {}
  bool Passed() const { return std::chrono::steady_clock::now() >= end_; }

 private:
  std::chrono::steady_clock::time_point end_;
};

// Calls pred until it returns true or the limit has passed; the result of the last call. Between calls
// it yields at first, then sleeps a little longer each time (at most 10 ms), so a quick event is seen
// at once and a slow one costs little CPU beside the code under test.
template <class Pred>
[[nodiscard]] bool WaitUntil(Pred&& pred, std::chrono::milliseconds limit = kWaitLimit) {
  const Deadline deadline(limit);
  std::chrono::microseconds pause(0);
  for (;;) {
    if (pred()) return true;
    if (deadline.Passed()) return pred();
    if (pause.count() == 0) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(pause);
    }
    pause = std::min<std::chrono::microseconds>(std::chrono::milliseconds(10),
                                                pause.count() == 0 ? std::chrono::microseconds(50) : pause * 2);
  }
}

// True when the process is gone or a zombie waiting for its parent: what a kill leaves once the kernel
// has carried it out.
inline bool ProcessEnded(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (stat.empty() || close == std::string::npos) return true;
  return close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// Waits for the child to end and reaps it; its wait status, or nullopt when it was not this process's
// child or did not end within the limit (it is then killed and reaped, so that it outlives no test).
inline std::optional<int> ReapChild(pid_t pid, std::chrono::milliseconds limit = kWaitLimit) {
  int status = 0;
  pid_t got = 0;
  const bool ended = WaitUntil(
      [&] {
        do {
          got = ::waitpid(pid, &status, WNOHANG);
        } while (got < 0 && errno == EINTR);
        return got != 0;
      },
      limit);
  if (ended) return got == pid ? std::optional<int>(status) : std::nullopt;
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
  return std::nullopt;
}

}  // namespace ov::testutil
