// The memory and CPU figures of a process (this one by default) for the benchmarks that report them.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

namespace ov::bench {

// The /proc folder of a process: this one's for 0.
inline std::string procDir(pid_t pid) { return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid); }

// A figure of a process's status in KiB ("VmRSS", "VmHWM"), or a count ("Threads"); -1 when it is
// not there.
inline long statusKiB(const std::string& key, pid_t pid = 0) {
  std::ifstream status(procDir(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return -1;
}

// The CPU time (user and system) of the whole process so far.
inline std::chrono::microseconds ProcessCpu() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& tv) { return std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec); };
  return std::chrono::duration_cast<std::chrono::microseconds>(us(ru.ru_utime) + us(ru.ru_stime));
}

// Resets the peak resident size of a process to its current one; false where the kernel does not
// allow it.
inline bool resetPeak(pid_t pid = 0) {
  std::ofstream refs(procDir(pid) + "/clear_refs");
  refs << "5";
  refs.flush();
  return static_cast<bool>(refs);
}

}  // namespace ov::bench
