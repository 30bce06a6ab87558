#include "platform/sysinfo.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/pdh.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::platform::sysinfo {
namespace {

using testutil::TempDir;

// A machine laid out under a folder of its own; the stand-ins read it in place of "/".
class FakeRoot : public ::testing::Test {
 protected:
  FakeRoot() { SetRootForTesting(root_.Path()); }
  // Resetting to an empty root in the destructor keeps this test's folder from steering the
  // readers in later tests.
  ~FakeRoot() override { SetRootForTesting(""); }
  void Put(const std::string& path, const std::string& text) {
    // Missing parent folders are created first, so one call can place a file such as /proc/net/dev
    // in a bare root.
    std::filesystem::create_directories(std::filesystem::path(root_.Path() + path).parent_path());
    testutil::WriteAll(root_.Path() + path, text);
  }
  void Dir(const std::string& path) { std::filesystem::create_directories(root_.Path() + path); }

  TempDir root_;
};

TEST_F(FakeRoot, HostFactsFromUptimeAndOsRelease) {
  Put("/proc/uptime", "3725.83 12000.10\n");
  Put("/etc/os-release", "NAME=\"Debian GNU/Linux\"\nID=debian\nVERSION_ID=\"12\"\n");
  Result<HostFacts> h = Host();
  ASSERT_TRUE(h.has_value()) << h.error().Message();
  // 3725.83 becomes 3725: the fraction is dropped, not rounded.
  EXPECT_EQ(h->uptimeSec, 3725u);
  EXPECT_EQ(h->platform, "debian");
  EXPECT_EQ(h->platformVersion, "12");
  EXPECT_FALSE(h->hostname.empty());

  // Without os-release, Host still succeeds with an empty platform; only an uptime that does not
  // parse makes it fail.
  std::filesystem::remove(root_.Path() + "/etc/os-release");
  ASSERT_TRUE(Host().has_value());
  EXPECT_EQ(Host()->platform, "");
  Put("/proc/uptime", "garbage");
  EXPECT_FALSE(Host().has_value());
}

TEST_F(FakeRoot, MissingOrUnreadableFilesFail) {
  Dir("/proc/meminfo");  // a folder where the file is expected
  // Each reader below fails, not only the memory one, because the other files are simply absent
  // from the fresh root.
  EXPECT_FALSE(Host().has_value());
  EXPECT_FALSE(MemoryStatus().has_value());
  EXPECT_FALSE(CPUTimesTotal().has_value());
  EXPECT_FALSE(NetworkTotals().has_value());
  EXPECT_FALSE(DiskIOTotals().has_value());
  EXPECT_FALSE(FirstCPUModel().has_value());
}

TEST_F(FakeRoot, MemoryCpuModelAndCpuTimes) {
  Put("/proc/meminfo", "MemTotal:       16000000 kB\nMemFree:  1000 kB\nMemAvailable:    4000000 kB\n");
  Result<Memory> m = MemoryStatus();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->totalBytes, 16000000ull * 1024);
  // 75 is the share not available: (16000000 - 4000000) / 16000000 = 0.75; MemFree plays no part.
  EXPECT_DOUBLE_EQ(m->loadPercent, 75.0);
  Put("/proc/meminfo", "MemTotal:       16000000 kB\n");  // an old kernel without MemAvailable
  EXPECT_FALSE(MemoryStatus().has_value());

  Put("/proc/cpuinfo",
      "processor\t: 0\nmodel name\t: Intel(R) Xeon(R) E-2236 CPU @ 3.40GHz\n\nprocessor\t: 1\nmodel name\t: other\n");
  // Only the first model name counts, and the value keeps the space that follows the colon.
  EXPECT_EQ(*FirstCPUModel(), " Intel(R) Xeon(R) E-2236 CPU @ 3.40GHz");

  Put("/proc/stat", "cpu  100 5 50 800 40 2 3 0 7 0\ncpu0 1 1 1 1\n");
  // The aggregate line reads user 100, nice 5, system 50, idle 800, iowait 40, irq 2, softirq 3,
  // steal 0, guest 7, guest_nice 0, so busy = 100+5+50+2+3+0 = 160 and total = 160+800+40 = 1000;
  // the per-core cpu0 line is not added.
  Result<CPUTimes> t = CPUTimesTotal();
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->busy, 160u);    // user nice system irq softirq steal; guest is inside user already
  EXPECT_EQ(t->total, 1000u);  // idle and iowait count only here
}

TEST_F(FakeRoot, NetworkAndDiskTotals) {
  Put("/proc/net/dev",
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
      "compressed\n"
      "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
      "  eth0: 18446744073709551000 5 0 0 0 0 0 0 300 3 0 0 0 0 0 0\n");
  Result<NetTotals> n = NetworkTotals();
  ASSERT_TRUE(n.has_value());
  // Loopback is counted too: 1000 sent on lo plus 300 on eth0.
  EXPECT_EQ(n->sent, 1300u);
  EXPECT_EQ(n->received, 1000u + 18446744073709551000ull);  // wraps as the counters do

  Put("/proc/diskstats",
      "   8       0 sda 100 0 2000 0 50 0 4000 0 0 0 0\n"
      "   8       1 sda1 90 0 1800 0 45 0 3900 0 0 0 0\n"
      "   7       0 loop0 10 0 999 0 0 0 0 0 0 0 0\n"
      " 253       0 dm-0 5 0 777 0 1 0 555 0 0 0 0\n"
      " 259       0 nvme0n1 1 0 8 0 1 0 16 0 0 0 0\n");
  // Only names with a device folder under /sys/block count: sda and nvme0n1 have one, loop0 and
  // dm-0 do not, and sda1 has no /sys/block entry at all.
  Dir("/sys/block/sda/device");
  Dir("/sys/block/nvme0n1/device");
  Dir("/sys/block/loop0");
  Dir("/sys/block/dm-0");
  // The third and seventh counters after each name are sectors read and written, turned into bytes
  // at 512 per sector.
  Result<DiskTotals> d = DiskIOTotals();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->read, (2000u + 8u) * 512);  // whole physical disks only: no partition counted twice
  EXPECT_EQ(d->written, (4000u + 16u) * 512);
}

TEST(SysInfo, ThisMachine) {
  EXPECT_TRUE(Host().has_value());
  EXPECT_GE(LogicalCPUs(), 1);
  ASSERT_TRUE(MemoryStatus().has_value());
  EXPECT_GT(MemoryStatus()->totalBytes, 0u);
  ASSERT_TRUE(DiskSpace("/").has_value());
  EXPECT_GE(DiskSpace("/")->total, DiskSpace("/")->free);
  // A path that does not exist makes DiskSpace fail rather than report zero space.
  EXPECT_FALSE(DiskSpace("/no/such/folder").has_value());
  EXPECT_GT(NetworkTotals()->received, 0u);
  // Loopback only: the socket is connected, nothing is sent.
  Result<std::string> local = OutboundLocalIPv4("127.0.0.1", "9");
  ASSERT_TRUE(local.has_value()) << local.error().Message();
  EXPECT_EQ(*local, "127.0.0.1");
  EXPECT_FALSE(OutboundLocalIPv4("::1", "9").has_value());  // IPv4 only
}

TEST(PdhStandIn, ProcessorTotalBetweenTwoCollectionsAndNoGpuCounters) {
  const pdh::Api& api = pdh::System();
  pdh::Handle q = 0, c = 0, g = 0;
  ASSERT_EQ(api.openQuery(&q), pdh::kOK);
  // The wildcard GPU counter is refused with kNoObject, yet the processor counter is still
  // accepted on the same query.
  EXPECT_EQ(api.addEnglishCounter(q, u"\\GPU Engine(*)\\Utilization Percentage", &g), pdh::kNoObject);
  ASSERT_EQ(api.addEnglishCounter(q, u"\\Processor(_Total)\\% Processor Time", &c), pdh::kOK);
  pdh::FmtValue v;
  ASSERT_EQ(api.collectQueryData(q), pdh::kOK);
  ASSERT_EQ(api.getFormattedCounterValue(c, pdh::kFmtDouble | pdh::kFmtNoCap100, &v), pdh::kOK);
  EXPECT_EQ(v.status, pdh::kInvalidData);  // one collection is no interval yet
  // The value appears once the kernel's tick counters have moved between two collections.
  const bool valued = testutil::WaitUntil([&] {
    return api.collectQueryData(q) == pdh::kOK &&
           api.getFormattedCounterValue(c, pdh::kFmtDouble | pdh::kFmtNoCap100, &v) == pdh::kOK && v.status == 0;
  });
  ASSERT_TRUE(valued);
  EXPECT_GE(v.num, 0);
  EXPECT_LE(v.num, 100);
  EXPECT_EQ(api.closeQuery(q), pdh::kOK);
  // Once closed, the handle is dead, and collecting on it gives kInvalidHandle.
  EXPECT_EQ(api.collectQueryData(q), pdh::kInvalidHandle);
}

}  // namespace
}  // namespace ov::platform::sysinfo
