// The machine's own figures for the server report: host facts, processor, memory, the system-wide CPU
// time totals, network and disk byte totals, the space of a drive and the local address toward a host.
//
// Stand-in: /proc (uptime, cpuinfo, meminfo, stat, net/dev, diskstats), /etc/os-release, /sys/block,
// gethostname, statvfs and a connected UDP socket that never sends. Every file is read below the root
// that SetRootForTesting names (empty: "/"), so tests can lay out a machine of their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ov::platform::sysinfo {

struct HostFacts {
  std::string hostname;
  std::string platform;         // os-release ID ("debian"), empty when unknown
  std::string platformVersion;  // os-release VERSION_ID ("12"), empty when unknown
  std::uint64_t uptimeSec = 0;
};
// Fails when the uptime cannot be read; missing os-release fields stay empty.
Result<HostFacts> Host();

// The computer name (gethostname).
Result<std::string> ComputerName();

// The model name of the first processor /proc/cpuinfo lists; fails when there is none.
Result<std::string> FirstCPUModel();

// Logical processors online when the process started (read once).
int LogicalCPUs();

struct Memory {
  std::uint64_t totalBytes = 0;
  double loadPercent = 0;  // (total - available) / total * 100
};
Result<Memory> MemoryStatus();

// System-wide CPU time since boot in clock ticks (first line of /proc/stat).
struct CPUTimes {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};
Result<CPUTimes> CPUTimesTotal();

// Bytes over all network interfaces since boot (/proc/net/dev).
struct NetTotals {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};
Result<NetTotals> NetworkTotals();

// Bytes read and written on the physical disks since boot: whole devices of /sys/block that have a
// device behind them (partitions, loop, RAM and mapper devices are not counted, so no byte counts twice).
struct DiskTotals {
  std::uint64_t read = 0;
  std::uint64_t written = 0;
};
Result<DiskTotals> DiskIOTotals();

// Total and free bytes of the file system holding a host path (statvfs).
struct Space {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
};
Result<Space> DiskSpace(std::string_view hostPath);

// The local IPv4 address of a UDP socket connected to host:port (the host resolved by the system,
// IPv4 only); no datagram is sent.
Result<std::string> OutboundLocalIPv4(std::string_view host, std::string_view port);

// Test seam: the folder that stands for "/" when the stand-ins read /proc, /sys and /etc ("" restores it).
void SetRootForTesting(std::string root);
// The host path of an absolute system path below the current root.
std::string SysPath(std::string_view absolute);

}  // namespace ov::platform::sysinfo
