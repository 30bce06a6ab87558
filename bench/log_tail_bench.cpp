// Memory of many log tails at once, as the task log.tail asks for them: N threads (default 400) each
// take the last 200 lines of a sealed log of about 3.8 MiB. Two ways of reading are measured, each in a
// fresh child process of its own so that one does not inherit the other's heap:
//   whole  the baseline: the whole file read per tail, split, and the last lines opened;
//   tail   logx::Tail, which reads backwards in bounded chunks.
// Printed per way: resident memory before the tails, the peak while they run and what stays after
// every thread ended and dropped its lines, in MiB, and the wall time of all tails.
//
// Usage: bench_log_tail [--tails N] [--lines N] [--log-kib N]
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "clcrypt/clcrypt.h"
#include "logx/logx.h"
#include "procstatus.h"

namespace {

constexpr std::string_view kPassphrase = "bench-passphrase";

struct Settings {
  int tails = 400;
  int lines = 200;
  int logKiB = 3891;  // 3.8 MiB
};

using ov::bench::resetPeak;
using ov::bench::statusKiB;

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

// The former reading of the tail: the whole file, split at line feeds, the last lines opened.
std::vector<std::string> wholeFileTail(const std::string& path, int n, const ov::clcrypt::Sealer& sealer) {
  ov::Result<std::string> text = ov::files::ReadFile(path);
  if (!text) return {};
  std::string_view rest = *text;
  while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
  std::vector<std::string_view> lines;
  for (std::size_t pos = 0;;) {
    const std::size_t lf = rest.find('\n', pos);
    lines.push_back(rest.substr(pos, lf == std::string_view::npos ? std::string_view::npos : lf - pos));
    if (lf == std::string_view::npos) break;
    pos = lf + 1;
  }
  const std::size_t first = lines.size() > static_cast<std::size_t>(n) ? lines.size() - static_cast<std::size_t>(n) : 0;
  std::vector<std::string> tail;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    if (ov::Result<std::string> opened = sealer.DecryptLine(lines[i])) {
      tail.push_back(std::move(*opened));
    } else {
      tail.emplace_back(lines[i]);
    }
  }
  return tail;
}

// One way of reading, measured in this process. Prints "before peak after ms lines".
int child(const std::string& way, const Settings& settings) {
  if (ov::logx::Init(false)) return 2;
  ov::logx::SetSecret(kPassphrase);
  const std::string path = ov::logx::Out();
  const ov::clcrypt::Sealer sealer(kPassphrase);
  const long before = statusKiB("VmRSS");
  const bool peakReset = resetPeak();

  std::latch start(settings.tails + 1);
  std::vector<std::size_t> got(static_cast<std::size_t>(settings.tails));
  std::vector<std::thread> threads;
  threads.reserve(got.size());
  for (int t = 0; t < settings.tails; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      const std::vector<std::string> tail =
          way == "whole" ? wholeFileTail(path, settings.lines, sealer) : ov::logx::Tail(settings.lines);
      got[static_cast<std::size_t>(t)] = tail.size();
    });
  }
  const auto began = std::chrono::steady_clock::now();
  start.arrive_and_wait();
  for (std::thread& th : threads) th.join();
  const auto took = std::chrono::steady_clock::now() - began;
  const long peak = statusKiB("VmHWM");
  const long after = statusKiB("VmRSS");
  for (std::size_t n : got) {
    if (n != static_cast<std::size_t>(settings.lines)) return 3;
  }
  std::printf("%ld %ld %ld %.1f %d\n", before, peakReset ? peak : -1, after,
              std::chrono::duration<double, std::milli>(took).count(), settings.lines);
  return 0;
}

// Fills the data directory's log with sealed entries up to the size asked for.
void makeLog(const Settings& settings) {
  if (ov::logx::Init(false)) std::exit(2);
  ov::logx::SetSecret(kPassphrase);
  const std::string path = ov::logx::Out();
  const auto target = static_cast<std::uintmax_t>(settings.logKiB) * 1024;
  for (std::int64_t n = 0; std::filesystem::file_size(path) < target; ++n) {
    ov::logx::Info("上报完成", "seq", n, "cpu", 37, "mem", 61, "disk", "D:", "net", "up", "peer", "center");
  }
  ov::logx::Close();
}

int runChild(const char* self, const std::string& way, const Settings& settings, std::string& out) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], STDOUT_FILENO);
    ::close(fds[0]);
    ::close(fds[1]);
    const std::string tails = std::to_string(settings.tails);
    const std::string lines = std::to_string(settings.lines);
    ::execl(self, self, "--child", way.c_str(), "--tails", tails.c_str(), "--lines", lines.c_str(), nullptr);
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  std::string childWay;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--child") childWay = argv[i + 1];
    if (flag == "--tails") settings.tails = std::atoi(argv[i + 1]);
    if (flag == "--lines") settings.lines = std::atoi(argv[i + 1]);
    if (flag == "--log-kib") settings.logKiB = std::atoi(argv[i + 1]);
  }
  if (!childWay.empty()) return child(childWay, settings);

  char dirTemplate[] = "/tmp/ovtailbench-XXXXXX";
  if (::mkdtemp(dirTemplate) == nullptr) return 1;
  ::setenv("OV_AGENT_DATA_DIR", dirTemplate, 1);
  makeLog(settings);
  const auto size = std::filesystem::file_size(std::string(dirTemplate) + "/vexoser.log");
  std::printf("log: %.2f MiB of sealed lines; %d concurrent tails of %d lines\n",
              static_cast<double>(size) / (1024.0 * 1024.0), settings.tails, settings.lines);
  std::printf("%-8s %12s %12s %12s %10s\n", "way", "before MiB", "peak MiB", "after MiB", "all ms");
  int failed = 0;
  for (const std::string way : {"whole", "tail"}) {
    std::string out;
    const int rc = runChild(argv[0], way, settings, out);
    long before = 0;
    long peak = 0;
    long after = 0;
    double ms = 0;
    int lines = 0;
    if (rc != 0 || std::sscanf(out.c_str(), "%ld %ld %ld %lf %d", &before, &peak, &after, &ms, &lines) != 5) {
      std::printf("%-8s failed (exit %d)\n", way.c_str(), rc);
      ++failed;
      continue;
    }
    // A peak of -1.0 means the kernel did not let the peak be reset: it is then not shown.
    std::printf("%-8s %12.1f %12.1f %12.1f %10.1f\n", way.c_str(), mib(before), peak < 0 ? -1.0 : mib(peak), mib(after),
                ms);
  }
  std::error_code ec;
  std::filesystem::remove_all(dirTemplate, ec);
  return failed == 0 ? 0 : 1;
}
