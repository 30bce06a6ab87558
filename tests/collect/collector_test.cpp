#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "base/json.h"
#include "collect/collect.h"
#include "collect/queued_tasks.h"
#include "pdh/fake_counters.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::collect {
namespace {

using platform::sysinfo::DiskTotals;
using platform::sysinfo::NetTotals;
using testutil::FakeCounters;

using Tasks = QueuedTasks;

// A machine whose every figure is fixed by the test.
struct Machine {
  FakeClock clock;
  FakeCounters counters;
  pdh::Api api;
  Tasks tasks;
  Result<NetTotals> net = NetTotals{1000000000, 2000000000};
  Result<DiskTotals> disk = DiskTotals{5000000000, 7000000000};
  Result<platform::sysinfo::HostFacts> host = platform::sysinfo::HostFacts{"GAME-SRV-01", "debian", "12", 3600};
  int hostReads = 0;
  std::shared_ptr<const nvml::Library> nv = nvml::Library::Load({OV_FAKE_NVML_NEW});
  std::optional<hwdetail::Detail> detail;
  hwdetail::DisplayInfo display;
  std::string lastPeer;
  FakeCounters dead;  // a counter library that fails every call
  pdh::Api deadApi;

  Machine() {
    counters.single = 37.4;
    counters.instances = {{u"pid_4_luid_0x0_0x1_phys_0_eng_0_engtype_3D", 0, 61.6}};
    api = counters.Api();
    detail = hwdetail::Detail{.GpuModel = "NVIDIA GeForce RTX 3060",
                              .GpuVendor = "NVIDIA",
                              .GpuDriver = "31.0.15.3623",
                              .GpuExtra = "Intel UHD 630",
                              .Resolution = "1920x1080",
                              .RefreshRate = 144,
                              .GpuPnp = {{"PCI\\VEN_10DE&DEV_2504\\4&1", "10DE", "2504", "nvlddmkm", 0, "RTX 3060"}},
                              .NicModel = "Realtek PCIe 2.5GbE",
                              .Mainboard = "B560M AORUS",
                              .MainboardBrand = "Gigabyte",
                              .BiosVersion = "F7",
                              .BiosDate = "2022-03-01",
                              .VtEnabled = 1,
                              .MonitorModel = "DELL P2419H",
                              .MemBrand = "Kingston",
                              .MemDetail = "16G×2·3200MHz",
                              .DiskDetail = "WD Blue 465G"};
  }

  Backends Full() {
    Backends b;
    b.clock = clock;
    b.host = [this] {
      ++hostReads;
      return host;
    };
    b.computerName = []() -> Result<std::string> { return std::string("FROM-SYSTEM"); };
    b.cpuModel = []() -> Result<std::string> { return std::string("  Intel(R) Xeon(R) E-2236 CPU @ 3.40GHz "); };
    b.logicalCPUs = [] { return 12; };
    b.memory = []() -> Result<platform::sysinfo::Memory> { return platform::sysinfo::Memory{34359738368, 41.5}; };
    b.systemDrive = [] { return std::string("C:\\"); };
    b.driveSpace = [](const std::string& d) -> Result<platform::sysinfo::Space> {
      EXPECT_EQ(d, "C:\\");
      return platform::sysinfo::Space{std::uint64_t{500} << 30, std::uint64_t{200} << 30};
    };
    b.netTotals = [this] { return net; };
    b.diskTotals = [this] { return disk; };
    b.cpuTimesPercent = [] { return std::optional<double>(23.4); };
    b.query = [](std::string_view, std::string_view) -> Result<std::vector<hwdetail::Row>> {
      hwdetail::Row r;
      r["CurrentTemperature"] = 3232;
      return std::vector<hwdetail::Row>{r};
    };
    b.interfaces = []() -> Result<std::vector<platform::netif::Interface>> {
      return std::vector<platform::netif::Interface>{
          {.name = "lo", .loopback = true, .up = true, .ipv4 = {{0x7f000001, 0}}},
          {.name = "eth0", .up = true, .ipv4 = {{0xc0a80114, 0xffffff00}}}};
    };
    b.lookupNet = [this](const std::string& ip, const std::string& peer) {
      EXPECT_EQ(ip, "192.168.1.20");  // the first address of the first up interface that is not a loopback
      lastPeer = peer;
      return NetInfo{"192.168.1.20", "255.255.255.0", "192.168.1.1",     "0A:1B:2C:3D:4E:5F",
                     "以太网",       "2.5Gbps",       "114.114.114.114", true};
    };
    b.hardware = [this](std::chrono::seconds age) {
      EXPECT_EQ(age, std::chrono::hours(6));
      return detail;
    };
    b.display = [this](std::chrono::seconds age) {
      EXPECT_EQ(age, std::chrono::minutes(5));
      return display;
    };
    b.counters = &api;
    b.gpuDevices = [this] { return nv->Devices(); };
    b.start = tasks.Fn();
    b.diskless = [](std::chrono::seconds age) -> std::optional<json::Value> {
      EXPECT_EQ(age, std::chrono::hours(6));
      return json::Parse(R"({"vendor":"顺网云","version":"9.0"})").value();
    };
    b.remoteDesktop = []() -> std::optional<json::Object> {
      return json::Parse(R"({"id":"123456789","version":"1.2","pid":4321,"pwd":"K3y-9f2q","online":true})")
          ->get_object();
    };
    return b;
  }

  // Every source fails.
  Backends Failing() {
    Backends b;
    b.clock = clock;
    b.host = []() -> Result<platform::sysinfo::HostFacts> { return Fail("/proc/uptime"); };
    b.computerName = []() -> Result<std::string> { return Fail("gethostname"); };
    b.cpuModel = []() -> Result<std::string> { return Fail("/proc/cpuinfo"); };
    b.memory = []() -> Result<platform::sysinfo::Memory> { return Fail("/proc/meminfo"); };
    b.systemDrive = [] { return std::string("C:\\"); };
    b.driveSpace = [](const std::string&) -> Result<platform::sysinfo::Space> { return Fail("statvfs"); };
    b.netTotals = []() -> Result<NetTotals> { return Fail("/proc/net/dev"); };
    b.diskTotals = []() -> Result<DiskTotals> { return Fail("/proc/diskstats"); };
    b.cpuTimesPercent = [] { return std::optional<double>(); };
    b.query = [](std::string_view, std::string_view) -> Result<std::vector<hwdetail::Row>> {
      return Fail("0x80041003");
    };
    b.interfaces = []() -> Result<std::vector<platform::netif::Interface>> { return Fail("getifaddrs"); };
    b.lookupNet = [](const std::string&, const std::string&) { return NetInfo{}; };
    b.hardware = [](std::chrono::seconds) { return std::optional<hwdetail::Detail>(); };
    b.display = [](std::chrono::seconds) { return hwdetail::DisplayInfo{}; };
    dead.failAll = 0xC0000BB8;
    deadApi = dead.Api();
    b.counters = &deadApi;
    b.gpuDevices = []() -> Result<std::vector<nvml::Device>> { return Fail("未找到 nvml.dll（无 NVIDIA 驱动）"); };
    b.start = tasks.Fn();
    return b;
  }
};

TEST(Collector, GoldenFullReport) {
  Machine m;
  std::shared_ptr<Collector> c = New(m.Full());
  m.tasks.RunAll(m.clock);  // both warm-ups: 1.3 s on the fake clock
  c->SetPeer("  center.example.com ");
  (void)c->Sample("2.0");
  m.clock.Advance(std::chrono::seconds(5));
  m.net = NetTotals{1000000000 + 6250000, 2000000000 + 12500000};
  m.disk = DiskTotals{5000000000 + 10000000, 7000000000 + 2512345};
  const Report r = c->Sample("2.0");
  EXPECT_EQ(
      json::Write(r.ToJSON()),
      R"({"ts":1767225606,"boot_at":1767222006,"uptime_sec":3600,"hostname":"GAME-SRV-01","os":"Debian 12",)"
      R"("cpu_model":"Intel(R) Xeon(R) E-2236 CPU @ 3.40GHz","cpu_cores":12,"cpu_usage":37,"cpu_gops":23,)"
      R"("mem_total_gb":32,"mem_usage":42,"disk_total_gb":500,"disk_usage":60,"disk_read_mbs":2,"disk_write_mbs":0.5,)"
      R"("net_up_mbps":10,"net_down_mbps":20,"temp_cpu":50,"temp_board":null,"gpu_usage":62,"temp_gpu":61,)"
      R"("gpu_vendor":"NVIDIA","ip":"192.168.1.20","gpu_model":"NVIDIA GeForce RTX 3060","gpu_driver":"31.0.15.3623",)"
      R"("gpu_extra":"Intel UHD 630","gpu_pnp":[{"pnp":"PCI\\VEN_10DE\u0026DEV_2504\\4\u00261","ven":"10DE","dev":"2504",)"
      R"("service":"nvlddmkm","err":0,"name":"RTX 3060"}],"nic_model":"Realtek PCIe 2.5GbE","mainboard":"B560M AORUS",)"
      R"("mainboard_brand":"Gigabyte","bios_version":"F7","bios_date":"2022-03-01","vt_enabled":1,)"
      R"("monitor_model":"DELL P2419H","mem_brand":"Kingston","mem_detail":"16G×2·3200MHz","disk_detail":"WD Blue 465G",)"
      R"("resolution":"1920x1080","refresh_rate":144,"netmask":"255.255.255.0","gateway":"192.168.1.1",)"
      R"("mac":"0A:1B:2C:3D:4E:5F","nic_name":"以太网","nic_speed":"2.5Gbps","dns":"114.114.114.114","dhcp":true,)"
      R"("agent_version":"2.0","diskless":{"vendor":"顺网云","version":"9.0"},)"
      R"("viruri":{"id":"123456789","version":"1.2","pid":4321,"pwd":"K3y-9f2q","online":true}})");
  EXPECT_EQ(m.lastPeer, "center.example.com");
  EXPECT_EQ(json::Write(CollectNowOutput(r)), R"({"cpu_usage":37,"mem_usage":42,"disk_usage":60,"ip":"192.168.1.20"})");
  EXPECT_EQ(json::Write(StatsMap(r)), R"({"cpu_usage":37,"mem_usage":42,"nic_speed":"2.5Gbps","uptime_sec":3600})");
}

TEST(Collector, GoldenEmptyReport) {
  Machine m;
  std::shared_ptr<Collector> c = New(m.Failing());
  m.tasks.RunAll(m.clock);
  const Report r = c->Sample("2.0");
  EXPECT_EQ(
      json::Write(r.ToJSON()),
      R"({"ts":1767225600,"boot_at":0,"uptime_sec":0,"hostname":"unknown","os":"windows","cpu_model":"",)"
      R"("cpu_cores":0,"cpu_usage":0,"cpu_gops":null,"mem_total_gb":0,"mem_usage":0,"net_up_mbps":0,)"
      R"("net_down_mbps":0,"temp_cpu":null,"temp_board":null,"ip":"","netmask":"","gateway":"","mac":"",)"
      R"("nic_name":"","nic_speed":"","dns":"","dhcp":false,"agent_version":"2.0","viruri":{"id":"","version":"",)"
      R"("pid":0,"started_at":0,"updated_at":0,"relay_ok":false,"listen_port":0,"conns":null,"reg_ok":null,)"
      R"("reg_reason":"","pkg_version":"","pwd":"","online":false,"file_at":0,"age_sec":0}})");
  // Both samplers tried twice and gave up; later samples start nothing more.
  m.clock.Advance(std::chrono::minutes(11));
  (void)c->Sample("2.0");
  m.tasks.RunAll(m.clock);
  m.clock.Advance(std::chrono::hours(1));
  (void)c->Sample("2.0");
  EXPECT_EQ(m.tasks.Size(), 0u);
}

TEST(Collector, RatesNeedABaselineAndMoreThanAFifthOfASecond) {
  Machine m;
  Backends b = m.Full();
  b.counters = nullptr;
  std::shared_ptr<Collector> c = New(b);
  Report r = c->Sample("2.0");
  EXPECT_EQ(r.netUpMbps, 0);
  EXPECT_EQ(r.diskReadMBs, 0);

  m.clock.Advance(std::chrono::milliseconds(200));
  m.net = NetTotals{1000000000 + 1000000, 2000000000 + 1000000};
  r = c->Sample("2.0");
  EXPECT_EQ(r.netUpMbps, 0);  // 0.2 s is too short; the baseline still moves

  m.clock.Advance(std::chrono::seconds(1));
  m.net = NetTotals{1000000000 + 1000000 + 125000, 2000000000 + 500};  // received went backwards
  r = c->Sample("2.0");
  EXPECT_EQ(r.netUpMbps, 1);
  EXPECT_EQ(r.netDownMbps, 0);

  // A failed read lays no baseline: the next good read gives no rate instead of all traffic since boot.
  m.clock.Advance(std::chrono::seconds(1));
  m.net = Fail("/proc/net/dev");
  r = c->Sample("2.0");
  EXPECT_EQ(r.netUpMbps, 0);
  m.clock.Advance(std::chrono::seconds(1));
  m.net = NetTotals{1000000000 + 9000000, 2000000000 + 9000000};
  r = c->Sample("2.0");
  EXPECT_EQ(r.netUpMbps, 0);
  EXPECT_EQ(r.netDownMbps, 0);
  EXPECT_GT(r.diskReadMBs + r.diskWriteMBs, -1);  // disks unaffected (no traffic here: 0)
  m.clock.Advance(std::chrono::seconds(2));
  m.net = NetTotals{1000000000 + 9000000 + 500000, 2000000000 + 9000000 + 250};
  r = c->Sample("2.0");
  EXPECT_EQ(r.netUpMbps, 2);
  EXPECT_EQ(r.netDownMbps, 0);  // 0.001 Mbit/s rounds to 0

  // Warmup clears the baseline (its two CPU readings are 120 ms apart on the fake clock).
  std::thread warm([&] { c->Warmup(); });
  ASSERT_TRUE(testutil::WaitUntil([&] { return m.clock.Sleepers() == 1; }));
  m.clock.Advance(std::chrono::milliseconds(120));
  warm.join();
  m.clock.Advance(std::chrono::seconds(2));
  m.net = NetTotals{1000000000 + 99000000, 2000000000 + 99000000};
  r = c->Sample("2.0");
  EXPECT_EQ(r.netUpMbps, 0);
}

TEST(Collector, StaticFactsAreReadAgainAfterSixHours) {
  Machine m;
  m.host = Fail("/proc/uptime");
  Backends b = m.Full();
  b.counters = nullptr;
  std::shared_ptr<Collector> c = New(b);
  Report r = c->Sample("2.0");
  EXPECT_EQ(r.hostname, "FROM-SYSTEM");
  EXPECT_EQ(r.os, "windows");
  EXPECT_EQ(r.uptimeSec, 0);
  m.host = platform::sysinfo::HostFacts{"NEW-NAME", "", std::string(80, 'v'), 10};
  m.clock.Advance(std::chrono::hours(6));
  r = c->Sample("2.0");
  EXPECT_EQ(r.hostname, "FROM-SYSTEM");  // the fallbacks stay for 6 hours
  EXPECT_EQ(r.uptimeSec, 10);
  m.clock.Advance(std::chrono::seconds(1));
  r = c->Sample("2.0");
  EXPECT_EQ(r.hostname, "NEW-NAME");
  EXPECT_EQ(r.os, std::string(80, 'v'));  // an empty platform name: the version alone, uncut
}

TEST(Collector, OsTextAndSystemDrive) {
  struct Case {
    std::string platform, version, want;
  };
  const Case cases[] = {
      {"debian", "12", "Debian 12"},
      {" ubuntu ", "", "Ubuntu"},
      {"Microsoft Windows Server 2019", "10.0.17763 Build 17763",
       "Microsoft Windows Server 2019 10.0.17763 Build 17763"},
      {"中文系统", std::string(70, 'x'), std::string("中文系统 " + std::string(70, 'x')).substr(0, 64)},
      {"wïndows " + std::string(54, 'y'), "1", ("Wïndows " + std::string(54, 'y') + " 1").substr(0, 64)},
  };
  for (const Case& k : cases) {
    Machine m;
    m.host = platform::sysinfo::HostFacts{"h", k.platform, k.version, 1};
    Backends b = m.Full();
    b.counters = nullptr;
    const Report r = New(b)->Sample("2.0");
    EXPECT_EQ(r.os, k.want) << k.platform;
    EXPECT_TRUE(json::Parse(json::Write(r.ToJSON())).has_value()) << k.platform;  // a cut inside a character
  }
  {
    const testutil::ScopedEnv env("SystemDrive", "  ");
    EXPECT_EQ(SystemDrive(), "C:\\");
  }
  const testutil::ScopedEnv env("SystemDrive", " D: ");
  EXPECT_EQ(SystemDrive(), "D:\\");
}

TEST(Collector, DisplayFirstThenTheHardwareDetail) {
  Machine m;
  m.display = hwdetail::DisplayInfo{"Intel Arc A380", "Intel", "", "2560x1440", 75};
  Backends b = m.Full();
  b.counters = nullptr;
  Report r = New(b)->Sample("2.0");
  EXPECT_EQ(r.gpuModel, "Intel Arc A380");
  EXPECT_EQ(r.gpuExtra, "");  // a single card: present and empty
  EXPECT_EQ(r.resolution, "2560x1440");
  EXPECT_EQ(r.refreshRate, 75);
  EXPECT_EQ(r.gpuDriver, "31.0.15.3623");
  // No display yet and no detail: none of these members.
  m.display = {};
  m.detail.reset();
  b = m.Full();
  b.counters = nullptr;
  r = New(b)->Sample("2.0");
  EXPECT_EQ(r.gpuModel, "");
  EXPECT_FALSE(r.gpuExtra.has_value());
  EXPECT_FALSE(r.vtEnabled.has_value());
  const json::Object o = r.ToJSON();
  for (const char* key :
       {"gpu_model", "gpu_extra", "gpu_pnp", "resolution", "refresh_rate", "vt_enabled", "mainboard"}) {
    EXPECT_FALSE(o.contains(key)) << key;
  }
}

TEST(Rounding, HalfUpTables) {
  const std::pair<double, double> r2[] = {{0, 0},       {1.005, 1}, {1.235, 1.24},
                                          {2.499, 2.5}, {0.004, 0}, {123.456, 123.46}};
  for (const auto& [in, want] : r2) EXPECT_DOUBLE_EQ(Round2(in), want) << in;
  const std::pair<double, int> pct[] = {{-3, 0}, {0.49, 0}, {0.5, 1}, {41.5, 42}, {99.5, 100}, {250, 100}};
  for (const auto& [in, want] : pct) EXPECT_EQ(PercentRound(in), want) << in;
}

}  // namespace
}  // namespace ov::collect
