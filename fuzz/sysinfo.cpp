// The readers of the machine's own figures: each part of the input is one file of a machine laid out
// in the sandbox (/proc/uptime, /etc/os-release, /proc/cpuinfo, /proc/meminfo, /proc/stat,
// /proc/net/dev, /proc/diskstats), read by the stand-in's functions; the last part is a later
// /proc/stat, and the report's processor share is taken between the two. The disks sda and nvme0n1
// have a device behind them, so that their lines are counted.
#include "platform/sysinfo.h"

#include <cstdint>
#include <filesystem>
#include <string>

#include "collect/samplers.h"
#include "fuzz.h"

namespace sysinfo = ov::platform::sysinfo;

namespace {

constexpr const char* kFiles[] = {"proc/uptime", "etc/os-release", "proc/cpuinfo",  "proc/meminfo",
                                  "proc/stat",   "proc/net/dev",   "proc/diskstats"};
constexpr std::size_t kParts = std::size(kFiles) + 1;

const std::string& Root() {
  static const std::string root = [] {
    const std::string r = ov::fuzz::Sandbox() + "/machine";
    std::error_code ec;
    for (const char* d : {"/proc/net", "/etc", "/sys/block/sda/device", "/sys/block/nvme0n1/device"}) {
      std::filesystem::create_directories(r + d, ec);
    }
    sysinfo::SetRootForTesting(r);
    return r;
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = ov::fuzz::Split(ov::fuzz::Bytes(data, size), kParts);
  for (std::size_t i = 0; i < std::size(kFiles); ++i) ov::fuzz::WriteFile(Root() + "/" + kFiles[i], parts[i]);
  (void)sysinfo::Host();
  (void)sysinfo::FirstCPUModel();
  if (ov::Result<sysinfo::Memory> m = sysinfo::MemoryStatus()) {
    ov::fuzz::Check(m->loadPercent >= 0 && m->loadPercent <= 100, "the memory load is a share");
  }
  ov::collect::CpuTimesMeter meter(sysinfo::CPUTimesTotal);
  (void)meter.Percent();
  ov::fuzz::WriteFile(Root() + "/proc/stat", parts[kParts - 1]);
  if (const std::optional<double> busy = meter.Percent()) {
    ov::fuzz::Check(*busy >= 0 && *busy <= 100, "the processor's busy share is a share");
  }
  (void)sysinfo::NetworkTotals();
  (void)sysinfo::DiskIOTotals();
  return 0;
}
