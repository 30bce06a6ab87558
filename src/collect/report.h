// The server report: the payload of report.server, and the two smaller maps made from it (the task
// collect_now's output and the lock screen's statistics).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "hwdetail/hwdetail.h"

namespace ov::collect {

struct Report {
  std::int64_t ts = 0;
  std::int64_t bootAt = 0;
  std::int64_t uptimeSec = 0;
  std::string hostname;
  std::string os;
  std::string cpuModel;
  std::int64_t cpuCores = 0;
  int cpuUsage = 0;
  std::optional<int> cpuGops;  // null when absent
  std::int64_t memTotalGB = 0;
  int memUsage = 0;
  std::int64_t diskTotalGB = 0;  // omitted when 0
  int diskUsage = 0;             // omitted when 0
  double diskReadMBs = 0;        // omitted when 0
  double diskWriteMBs = 0;       // omitted when 0
  double netUpMbps = 0;
  double netDownMbps = 0;
  std::optional<int> tempCpu;   // null when absent; temp_board is always null
  std::optional<int> gpuUsage;  // omitted when absent
  std::optional<int> tempGpu;   // omitted when absent
  std::string gpuVendor;        // omitted when empty, like the texts below
  std::string ip;               // always present
  std::string gpuModel;
  std::string gpuDriver;
  std::optional<std::string> gpuExtra;  // omitted when absent, present even when empty
  std::vector<hwdetail::PnpDev> gpuPnp;
  std::string nicModel;
  std::string mainboard, mainboardBrand, biosVersion, biosDate;
  std::optional<int> vtEnabled;
  std::string monitorModel, memBrand, memDetail, diskDetail, resolution;
  int refreshRate = 0;                                        // omitted when 0
  std::string netmask, gateway, mac, nicName, nicSpeed, dns;  // always present
  bool dhcp = false;
  std::string agentVersion;
  std::string fingerprint;                 // omitted when empty
  std::optional<json::Value> diskless;     // omitted when none
  json::Object viruri;                     // always present
  std::string clientPkgVer;                // omitted when empty
  std::optional<json::Object> clientLand;  // omitted when none

  // The JSON object, members in the report's order.
  json::Object ToJSON() const;
};

// The remote-desktop object when the program's status is absent: every member empty, zero, false or null.
json::Object EmptyRemoteDesktop();

// Half up to 2 decimals: times 100, plus 0.5, truncated, divided by 100.
double Round2(double v);
// Plus 0.5, truncated toward zero, clamped to 0..100.
int PercentRound(double v);

// collect_now's output: cpu_usage, mem_usage, disk_usage (integers) and ip.
json::Object CollectNowOutput(const Report& r);
// The lock screen's statistics: cpu_usage, mem_usage, nic_speed, uptime_sec.
json::Object StatsMap(const Report& r);

}  // namespace ov::collect
