// The server report's sampler: Collector::Sample with warm fixtures (our own overhead) and with this
// machine's real sources, next to reading the same /proc and /sys files raw in the same run; and the
// encoding of a full report (time and size) next to writing the same JSON object alone.
#include <benchmark/benchmark.h>
#include <sys/statvfs.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "collect/collect.h"
#include "pdh/fake_counters.h"

namespace {

using namespace ov;

// Builds one FakeCounters on first call through a static initialiser and never deletes it, so it
// lives for the whole process. Every later call returns that same object, and the pdh::Api made in
// warmFixtures keeps pointing into it.
testutil::FakeCounters& fakeCounters() {
  static auto* fake = [] {
    auto* f = new testutil::FakeCounters;
    f->single = 37.4;
    f->instances = {{u"pid_4_luid_0x0_0x1_phys_0_eng_0_engtype_3D", 0, 61.6},
                    {u"pid_5_luid_0x0_0x1_phys_0_eng_1_engtype_Copy", 0, 3}};
    return f;
  }();
  return *fake;
}

collect::Backends warmFixtures() {
  // Built once from the shared fakeCounters() and reused by every Backends this function returns,
  // so both warm-fixture benchmarks and fullReport read the same counters.
  static const pdh::Api* api = new pdh::Api(fakeCounters().Api());
  collect::Backends b;
  // Each backend set here is a lambda returning a fixed value, so a Sample over these fixtures
  // reads no machine state.
  b.host = []() -> Result<platform::sysinfo::HostFacts> {
    return platform::sysinfo::HostFacts{"GAME-SRV-01", "debian", "12", 3600};
  };
  b.computerName = []() -> Result<std::string> { return std::string("GAME-SRV-01"); };
  b.cpuModel = []() -> Result<std::string> { return std::string("Intel(R) Xeon(R) E-2236 CPU @ 3.40GHz"); };
  b.logicalCPUs = [] { return 12; };
  b.memory = []() -> Result<platform::sysinfo::Memory> { return platform::sysinfo::Memory{34359738368, 41.5}; };
  b.systemDrive = [] { return std::string("C:\\"); };
  b.driveSpace = [](const std::string&) -> Result<platform::sysinfo::Space> {
    // The two sizes are 500 and 200 GiB, written as shifts by 30 (500 << 30 = 536,870,912,000
    // bytes).
    return platform::sysinfo::Space{std::uint64_t{500} << 30, std::uint64_t{200} << 30};
  };
  b.netTotals = []() -> Result<platform::sysinfo::NetTotals> { return platform::sysinfo::NetTotals{1000, 2000}; };
  b.diskTotals = []() -> Result<platform::sysinfo::DiskTotals> { return platform::sysinfo::DiskTotals{3000, 4000}; };
  b.cpuTimesPercent = [] { return std::optional<double>(23.4); };
  b.query = [](std::string_view, std::string_view) -> Result<std::vector<hwdetail::Row>> {
    hwdetail::Row r;
    r["CurrentTemperature"] = 3232;
    return std::vector<hwdetail::Row>{r};
  };
  b.interfaces = []() -> Result<std::vector<platform::netif::Interface>> {
    return std::vector<platform::netif::Interface>{{.name = "eth0", .up = true, .ipv4 = {{0xc0a80114, 0xffffff00}}}};
  };
  b.lookupNet = [](const std::string&, const std::string&) {
    return collect::NetInfo{"192.168.1.20", "255.255.255.0", "192.168.1.1",     "0A:1B:2C:3D:4E:5F",
                            "以太网",       "2.5Gbps",       "114.114.114.114", true};
  };
  b.hardware = [](std::chrono::seconds) {
    return std::optional<hwdetail::Detail>(hwdetail::Detail{.GpuModel = "NVIDIA GeForce RTX 3060",
                                                            .GpuVendor = "NVIDIA",
                                                            .Mainboard = "B560M",
                                                            .MemDetail = "16G×2·3200MHz"});
  };
  b.display = [](std::chrono::seconds) {
    return hwdetail::DisplayInfo{"NVIDIA GeForce RTX 3060", "NVIDIA", "", "1920x1080", 144};
  };
  b.counters = api;
  // This source returns a failure on every call, so each sample sees GPU devices as unavailable.
  b.gpuDevices = []() -> Result<std::vector<nvml::Device>> { return Fail("未找到 nvml.dll（无 NVIDIA 驱动）"); };
  b.remoteDesktop = [] { return std::optional<json::Object>(collect::EmptyRemoteDesktop()); };
  return b;
}

void BM_SampleWarmFixtures(benchmark::State& state) {
  std::shared_ptr<collect::Collector> c = collect::New(warmFixtures());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // both counter warm-ups (650 ms each)
  (void)c->Sample("2.0");
  // DoNotOptimize keeps each returned report observable, so the call cannot be dropped as unused.
  for (auto _ : state) benchmark::DoNotOptimize(c->Sample("2.0"));
}
BENCHMARK(BM_SampleWarmFixtures)->Unit(benchmark::kMicrosecond);

void BM_SampleRealBackends(benchmark::State& state) {
  // With no arguments the collector reads this machine's real sources; the two untimed samples
  // around the 2 s sleep keep start-up work out of the timed loop.
  std::shared_ptr<collect::Collector> c = collect::New();
  (void)c->Sample("2.0");  // the synchronous first network identity; starts the hardware and display tasks
  std::this_thread::sleep_for(std::chrono::seconds(2));
  (void)c->Sample("2.0");
  for (auto _ : state) benchmark::DoNotOptimize(c->Sample("2.0"));
}
BENCHMARK(BM_SampleRealBackends)->Unit(benchmark::kMicrosecond);

// Reads the whole file in binary mode. A file that cannot be opened inserts nothing into the
// stream, so the result is an empty string rather than an error.
std::string slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The floor of the real sample: the files and calls the figures come from, read once each, raw.
void BM_BaselineRawReads(benchmark::State& state) {
  for (auto _ : state) {
    for (const char* p : {"/proc/uptime", "/proc/meminfo", "/proc/stat", "/proc/net/dev", "/proc/diskstats",
                          "/etc/os-release", "/proc/net/route"}) {
      benchmark::DoNotOptimize(slurp(p));
    }
    // Zero-initialised before each call; only statvfs's return value is kept from the optimiser.
    struct statvfs st {};
    benchmark::DoNotOptimize(::statvfs("/", &st));
  }
}
BENCHMARK(BM_BaselineRawReads)->Unit(benchmark::kMicrosecond);

// Takes one fixture sample, then fills extra fields by hand: a GPU PnP entry, a 64-character
// fingerprint and a diskless object parsed from a literal. Both encoding benchmarks then write the
// same, fuller record.
collect::Report fullReport() {
  std::shared_ptr<collect::Collector> c = collect::New(warmFixtures());
  collect::Report r = c->Sample("2.0");
  r.gpuPnp = {{"PCI\\VEN_10DE&DEV_2504&SUBSYS_00001458&REV_A1\\4&1", "10DE", "2504", "nvlddmkm", 0, "RTX 3060"}};
  r.fingerprint = std::string(64, 'f');
  r.diskless = *json::Parse(R"({"vendor":"顺网云","version":"9.0","confidence":90,"evidence":["svc:a","proc:b"]})");
  return r;
}

void BM_EncodeFullReport(benchmark::State& state) {
  const collect::Report r = fullReport();
  std::size_t bytes = 0;
  for (auto _ : state) {
    // ToJSON runs inside the timed loop, so this figure covers building the object as well as
    // writing it.
    std::string text = json::Write(r.ToJSON());
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  // Every iteration encodes the same report, so the size from the last iteration stands for each
  // one.
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_EncodeFullReport)->Unit(benchmark::kMicrosecond);

// The writer alone on the same object: what the record's own composition adds.
void BM_BaselineWriteObject(benchmark::State& state) {
  // ToJSON runs once, outside the loop, so only Write is timed; subtracting this from
  // BM_EncodeFullReport gives the cost of composition.
  const json::Object o = fullReport().ToJSON();
  for (auto _ : state) benchmark::DoNotOptimize(json::Write(o));
}
BENCHMARK(BM_BaselineWriteObject)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
