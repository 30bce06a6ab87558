// The server's hardware for the report: graphics cards with their PCI identities, network adapter
// model, main board, firmware, virtualisation switch, monitor, memory and disks, read by management
// queries. Queries can take seconds, so two process-wide caches hold the results, filled by background
// tasks: the full scan and the video-card query alone. A caller never waits for a query.
//
// Texts are trimmed; every length limit counts characters (code points), not bytes; placeholder
// values that board makers leave in their firmware count as absent (IsJunk).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/threadcheck.h"
#include "hwdetail/rows.h"

namespace ov::hwdetail {

// One PCI display device of the report's gpu_pnp list.
struct PnpDev {
  std::string pnp, ven, dev, service;
  std::int64_t err = 0;
  std::string name;

  json::Object ToJSON() const;  // pnp, ven, dev, service, err, name, none left out
  bool operator==(const PnpDev&) const = default;
};

struct Detail {
  std::string GpuModel, GpuVendor, GpuDriver, GpuExtra;
  std::string Resolution;
  int RefreshRate = 0;
  std::vector<PnpDev> GpuPnp;
  std::string NicModel;
  std::string Mainboard, MainboardBrand;
  std::string BiosVersion, BiosDate;
  std::optional<int> VtEnabled;
  std::string MonitorModel;
  std::string MemBrand, MemDetail;
  std::string DiskDetail;
};

struct DisplayInfo {
  std::string GpuModel, GpuVendor, GpuExtra, Resolution;
  int RefreshRate = 0;
};

// The result of the video-card choice over the rows of the video-card query.
struct Video {
  std::string model, vendor, driver, extra, resolution;
  int refreshRate = 0;
};

bool IsJunk(std::string_view text);
// Whether a video card's name is a virtual, remote or mirror display adapter.
bool IsVirtualDisplay(std::string_view name);
// "NVIDIA", "AMD", "Intel" or "" from the PNP id, then the adapter compatibility, then the name.
std::string VendorOf(std::string_view pnpID, std::string_view compatibility, std::string_view name);
Video PickVideo(const std::vector<Row>& rows);
// The list of PCI display devices of Win32_PnPEntity rows.
std::vector<PnpDev> PnpDevices(const std::vector<Row>& rows);
// The memory maker ("混插" for several) and layout of Win32_PhysicalMemory rows.
std::pair<std::string, std::string> Memory(const std::vector<Row>& rows);
// The first two disks of Win32_DiskDrive rows.
std::string Disks(const std::vector<Row>& rows);
// A monitor name of WmiMonitorID's UserFriendlyName codes.
std::string MonitorName(const json::Value& codes);
// A firmware release date (CIM date "yyyymmdd..." or "yyyy-mm-dd...") as "yyyy-mm-dd"; "" for the zero
// time or another text.
std::string ReleaseDate(const json::Value& value);

// The full scan: every query in turn; a query that fails or throws leaves only its own fields empty.
Detail Scan(const QueryFn& query);
// The video-card query alone; empty when it fails.
DisplayInfo QueryDisplay(const QueryFn& query);

// The two caches. Each has its own lock, held only to read or replace a value and its mark; no query
// runs under a lock; at most one scan and one display query run at a time. Any thread may call; the
// scan and the query run on tasks of the starter and hold the caches. The clock must outlive the
// caches and their tasks (the process's are never destroyed).
class Caches : public std::enable_shared_from_this<Caches> {
 public:
  // start runs a task in the background (default: a detached thread).
  using Starter = std::function<void(std::function<void()>)>;
  Caches(Clock& clock, QueryFn query, Starter start = {});

  // The current detail when it is at most maxAge old; otherwise starts one scan (unless one runs) and
  // returns what the cache holds (none before the first scan ends).
  std::optional<Detail> Cached(std::chrono::seconds maxAge);
  // The current display information; starts a query when it was never filled or is older than maxAge.
  DisplayInfo Display(std::chrono::seconds maxAge);

 private:
  void scanTask();
  void displayTask();

  Clock& clock_;
  QueryFn query_;
  Starter start_;
  Mutex detailMu_;
  std::optional<Detail> detail_ OV_GUARDED_BY(detailMu_);
  Clock::SteadyTime detailAt_ OV_GUARDED_BY(detailMu_) = {};
  bool scanning_ OV_GUARDED_BY(detailMu_) = false;
  Mutex displayMu_;
  DisplayInfo display_ OV_GUARDED_BY(displayMu_);
  std::optional<Clock::SteadyTime> displayAt_ OV_GUARDED_BY(displayMu_);
  bool querying_ OV_GUARDED_BY(displayMu_) = false;
};

// The process's caches over the management queries of the platform (never destroyed).
Caches& Process();
std::optional<Detail> Cached(std::chrono::seconds maxAge);
DisplayInfo Display(std::chrono::seconds maxAge);

}  // namespace ov::hwdetail
