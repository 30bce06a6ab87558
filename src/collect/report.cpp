/*
 * Turns a Report into the report.server JSON and into the two smaller maps, and provides the
 * rounding helpers and the empty remote-desktop object. ToJSON inserts members in a fixed order
 * through two local helpers: texts go in only when non-empty, and optional integers go in as their
 * value, as null, or not at all, depending on the member. CollectNowOutput and StatsMap copy four
 * members each straight from the report, with no further rounding.
 */
#include "collect/report.h"

#include <cmath>

namespace ov::collect {

// Example: 0.456 scales to 45.6, plus 0.5 gives 46.1, truncated to 46, so 0.46; -1.236 gives
// -123.1, truncated toward zero to -123, so -1.23.
double Round2(double v) {
  const double scaled = v * 100 + 0.5;
  // The bound keeps the conversion to int64 defined; NaN fails both comparisons and also yields 0.
  if (!(scaled > -9e15 && scaled < 9e15)) return 0;  // out of range: no meaningful rate
  return static_cast<double>(static_cast<std::int64_t>(scaled)) / 100;
}

// Examples: 49.5 gives 50; 100.6 truncates to 101 and clamps to 100; -0.3 truncates to 0; NaN
// fails the test below and gives 0.
int PercentRound(double v) {
  const double t = std::trunc(v + 0.5);
  if (!(t > 0)) return 0;
  if (t > 100) return 100;
  return static_cast<int>(t);
}

// Only conns and reg_ok are null; every other member holds an empty text, a zero or false.
json::Object EmptyRemoteDesktop() {
  json::Object o;
  o["id"] = "";
  o["version"] = "";
  o["pid"] = 0;
  o["started_at"] = 0;
  o["updated_at"] = 0;
  o["relay_ok"] = false;
  o["listen_port"] = 0;
  o["conns"] = nullptr;
  o["reg_ok"] = nullptr;
  o["reg_reason"] = "";
  o["pkg_version"] = "";
  o["pwd"] = "";
  o["online"] = false;
  o["file_at"] = 0;
  o["age_sec"] = 0;
  return o;
}

json::Object Report::ToJSON() const {
  json::Object o;
  const auto text = [&o](std::string_view key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  // With nullWhenAbsent a missing value is written as null (cpu_gops, temp_cpu); without it the
  // member is left out (gpu_usage, temp_gpu, vt_enabled).
  const auto optInt = [&o](std::string_view key, const std::optional<int>& v, bool nullWhenAbsent) {
    if (v) {
      o[key] = *v;
    } else if (nullWhenAbsent) {
      o[key] = nullptr;
    }
  };
  o["ts"] = ts;
  o["boot_at"] = bootAt;
  o["uptime_sec"] = uptimeSec;
  o["hostname"] = hostname;
  o["os"] = os;
  o["cpu_model"] = cpuModel;
  o["cpu_cores"] = cpuCores;
  o["cpu_usage"] = cpuUsage;
  optInt("cpu_gops", cpuGops, true);
  o["mem_total_gb"] = memTotalGB;
  o["mem_usage"] = memUsage;
  // Zero means omitted, so a measured zero for these four members is left out as well.
  if (diskTotalGB != 0) o["disk_total_gb"] = diskTotalGB;
  if (diskUsage != 0) o["disk_usage"] = diskUsage;
  if (diskReadMBs != 0) o["disk_read_mbs"] = diskReadMBs;
  if (diskWriteMBs != 0) o["disk_write_mbs"] = diskWriteMBs;
  o["net_up_mbps"] = netUpMbps;
  o["net_down_mbps"] = netDownMbps;
  optInt("temp_cpu", tempCpu, true);
  o["temp_board"] = nullptr;
  optInt("gpu_usage", gpuUsage, false);
  optInt("temp_gpu", tempGpu, false);
  text("gpu_vendor", gpuVendor);
  o["ip"] = ip;
  text("gpu_model", gpuModel);
  text("gpu_driver", gpuDriver);
  if (gpuExtra) o["gpu_extra"] = *gpuExtra;
  // gpu_pnp appears only when at least one device is listed, each as its own object.
  if (!gpuPnp.empty()) {
    json::Array list;
    for (const hwdetail::PnpDev& d : gpuPnp) list.emplace_back(d.ToJSON());
    o["gpu_pnp"] = std::move(list);
  }
  text("nic_model", nicModel);
  text("mainboard", mainboard);
  text("mainboard_brand", mainboardBrand);
  text("bios_version", biosVersion);
  text("bios_date", biosDate);
  optInt("vt_enabled", vtEnabled, false);
  text("monitor_model", monitorModel);
  text("mem_brand", memBrand);
  text("mem_detail", memDetail);
  text("disk_detail", diskDetail);
  text("resolution", resolution);
  if (refreshRate != 0) o["refresh_rate"] = refreshRate;
  o["netmask"] = netmask;
  o["gateway"] = gateway;
  o["mac"] = mac;
  o["nic_name"] = nicName;
  o["nic_speed"] = nicSpeed;
  o["dns"] = dns;
  o["dhcp"] = dhcp;
  o["agent_version"] = agentVersion;
  text("fingerprint", fingerprint);
  if (diskless) o["diskless"] = *diskless;
  o["viruri"] = viruri;
  text("client_pkg_ver", clientPkgVer);
  if (clientLand) o["client_land"] = *clientLand;
  return o;
}

// The usages are already integers in the report, so they are copied unchanged; StatsMap below
// works the same way.
json::Object CollectNowOutput(const Report& r) {
  json::Object o;
  o["cpu_usage"] = r.cpuUsage;
  o["mem_usage"] = r.memUsage;
  o["disk_usage"] = r.diskUsage;
  o["ip"] = r.ip;
  return o;
}

json::Object StatsMap(const Report& r) {
  json::Object o;
  o["cpu_usage"] = r.cpuUsage;
  o["mem_usage"] = r.memUsage;
  o["nic_speed"] = r.nicSpeed;
  o["uptime_sec"] = r.uptimeSec;
  return o;
}

}  // namespace ov::collect
