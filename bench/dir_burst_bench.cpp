// A burst of 50,000 new entries in a folder watched by the detector, two ways:
//   paced   the folder loop keeps up: its steps (take the queued changes, flush due batches) run after
//           every 4,000 entries, as a tick would at that pace;
//   burst   all entries first, then the steps: the kernel's queue overflows and what it dropped is lost.
// The baseline is the time the burst itself takes (creating the files). Printed per way: the burst's
// time, the detector's share, the names that reached events, the overflow notices, and the peak
// resident memory in MiB over the process's size before the burst.
//
// Usage: bench_dir_burst [--entries N]   (other arguments are ignored)
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "detector/detector.h"
#include "logx/logx.h"
#include "procstatus.h"

namespace {

using Clock = std::chrono::steady_clock;

using ov::bench::resetPeak;
using ov::bench::statusKiB;

// The overflow notices in the log so far.
std::size_t overflows() {
  std::size_t n = 0;
  for (const std::string& line : ov::logx::Tail(100000))
    n += line.find("目录监听通道异常") != std::string::npos ? 1 : 0;
  return n;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void run(const char* way, int entries, int paceEvery) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("ov-burst-" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root / "platform");
  std::filesystem::create_directories(root / "d" / "w");
  ::setenv("OV_PLATFORM_DIR", (root / "platform").c_str(), 1);
  std::ofstream(root / "platform" / "drives.json") << R"({"D": ")" << (root / "d").string() << R"("})";

  ov::FakeClock clock;
  ov::detector::System sys;
  sys.clock = &clock;
  ov::detector::Watcher w(sys);
  std::size_t names = 0;
  w.OnEvent = [&](const std::vector<ov::detector::Event>& events) -> ov::Result<void> {
    for (const auto& e : events) {
      for (const auto& c : e.data.as_object().at("changes").as_array())
        names += c.as_object().at("files").as_array().size();
    }
    return {};
  };
  ov::detector::PolicyCfg cfg;
  cfg.rev = "1";
  ov::detector::Rule r;
  r.id = 1;
  r.name = "burst";
  r.type = "dir";
  r.targets = {"D:\\w"};
  r.quietMin = 1;
  cfg.rules = {r};
  (void)w.SetRules(cfg);

  const std::size_t overflowsBefore = overflows();
  const long before = statusKiB("VmRSS");
  (void)resetPeak();  // where the kernel refuses, the peak is the process's whole peak
  Clock::duration detector{};
  const auto steps = [&] {
    const auto t = Clock::now();
    w.DrainEvents();
    clock.Advance(std::chrono::seconds(3));
    w.FlushDirs();
    clock.Advance(std::chrono::minutes(1));  // each batch its own quiet period
    detector += Clock::now() - t;
  };
  const auto start = Clock::now();
  const std::string dir = (root / "d" / "w").string() + "/e";
  for (int i = 0; i < entries; ++i) {
    const int fd = ::open((dir + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    if (paceEvery > 0 && (i + 1) % paceEvery == 0) steps();
  }
  const auto burst = Clock::now() - start - detector;  // the file creations alone: the baseline
  for (int k = 0; k < 8; ++k) steps();                 // what is left, a queue's worth per tick
  const long peak = statusKiB("VmHWM");
  std::printf(
      "%-6s entries %d  burst alone %.1f ms  detector %.1f ms  names reported %zu  overflow notices %zu  "
      "peak +%.1f MiB\n",
      way, entries, ms(burst), ms(detector), names, overflows() - overflowsBefore,
      static_cast<double>(peak - before) / 1024.0);
  std::filesystem::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  const std::filesystem::path data =
      std::filesystem::temp_directory_path() / ("ov-burst-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(data);
  ::setenv("OV_AGENT_DATA_DIR", data.c_str(), 1);
  (void)ov::logx::Init(false);  // the overflow notices are counted from the log
  int entries = 50000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--entries") == 0) entries = std::atoi(argv[i + 1]);
  }
  run("paced", entries, 4000);
  run("burst", entries, 0);
  ov::logx::Close();
  std::filesystem::remove_all(data);
  return 0;
}
