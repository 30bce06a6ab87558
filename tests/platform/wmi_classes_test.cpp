// The management classes synthesised from /proc and /sys, the WHERE filter and the fixture modes.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "platform/sysinfo.h"
#include "platform/wmi.h"
#include "testutil/testutil.h"
#include "testutil/wait.h"

namespace ov::platform::wmi {
namespace {

using testutil::ScopedEnv;
using testutil::TempDir;

// OV_PLATFORM_DIR points at dir_/platform, whose wmi folder holds fixture files named after
// classes, and sysinfo reads dir_/root. The synthesised classes therefore see only what a test
// places with Put or Link.
class WmiMachine : public ::testing::Test {
 protected:
  WmiMachine() : env_("OV_PLATFORM_DIR", dir_.Join("platform")) {
    std::filesystem::create_directories(dir_.Join("platform/wmi"));
    sysinfo::SetRootForTesting(dir_.Join("root"));
  }
  ~WmiMachine() override { sysinfo::SetRootForTesting(""); }
  void Put(const std::string& path, const std::string& text) {
    const std::string full = dir_.Join("root") + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    testutil::WriteAll(full, text);
  }
  // Makes a directory symlink, so that a drm card's device entry resolves to a PCI folder inside
  // the fake root.
  void Link(const std::string& path, const std::string& target) {
    const std::string full = dir_.Join("root") + path;
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    std::filesystem::create_directory_symlink(target, full);
  }
  void Fixture(const std::string& name, const std::string& text) {
    testutil::WriteAll(dir_.Join("platform/wmi/" + name), text);
  }
  // A failed query is recorded as a test failure and yields an empty list, so the caller's own
  // checks still run.
  std::vector<Row> Rows(std::string_view wql, std::string_view ns = kDefaultNamespace) {
    Result<std::vector<Row>> rows = Query(ns, wql);
    EXPECT_TRUE(rows.has_value()) << wql << ": " << rows.error().Message();
    return rows ? *rows : std::vector<Row>{};
  }

  // dir_ comes before env_ so that env_'s initialiser can already call dir_.Join.
  TempDir dir_;
  ScopedEnv env_;
};

TEST_F(WmiMachine, ThermalZonesInTenthsOfAKelvin) {
  Put("/sys/class/thermal/thermal_zone0/temp", "45000\n");
  Put("/sys/class/thermal/thermal_zone1/temp", "-1000\n");
  Put("/sys/class/thermal/thermal_zone2/temp", "n/a\n");
  Put("/sys/class/thermal/cooling_device0/temp", "1\n");
  // Readings no sensor gives, at the ends of the number range, are no zone (and no overflow).
  Put("/sys/class/thermal/thermal_zone3/temp", "9223372036854775807\n");
  Put("/sys/class/thermal/thermal_zone4/temp", "-9223372036854775808\n");
  // Millidegrees Celsius become tenths of a kelvin, rounded: 45000 is 318.15 K, so 3181.5, so
  // 3182; -1000 is 272.15 K, so 2722. The n/a zone, the extreme values and cooling_device0 give no
  // row.
  const std::vector<Row> rows = Rows("SELECT CurrentTemperature FROM MSAcpi_ThermalZoneTemperature", kWmiNamespace);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].at("CurrentTemperature").as_int64(), 3182);
  EXPECT_EQ(rows[1].at("CurrentTemperature").as_int64(), 2722);
}

TEST_F(WmiMachine, DisplayDevicesMonitorProcessorMemoryAndDisks) {
  // Of the two PCI devices, only the one whose class is 0x030000 is expected as a video
  // controller.
  const std::string pci = "/sys/bus/pci/devices/0000:01:00.0";
  Put(pci + "/class", "0x030000\n");
  Put(pci + "/vendor", "0x10de\n");
  Put(pci + "/device", "0x2504\n");
  Put(pci + "/subsystem_vendor", "0x1458\n");
  Put(pci + "/subsystem_device", "0x4074\n");
  Put(pci + "/revision", "0xa1\n");
  Put("/sys/bus/pci/devices/0000:00:1f.0/class", "0x060100\n");  // not a display device
  Put("/sys/class/drm/card0-HDMI-A-1/status", "connected\n");
  Put("/sys/class/drm/card0-HDMI-A-1/modes", "2560x1440\n1920x1080\n");
  Link("/sys/class/drm/card0/device", dir_.Join("root") + pci);
  // 128 bytes, with one 18-byte descriptor at offset 72 carrying the name text, ended by a newline
  // and a space.
  std::string edid(128, '\0');
  const std::string desc = std::string("\0\0\0\xFC\0DELL P2419H\n ", 18);
  edid.replace(72, 18, desc);
  Put("/sys/class/drm/card0-HDMI-A-1/edid", edid);
  Put("/proc/cpuinfo", "flags\t\t: fpu vme sse2 vmx ept\n");
  Put("/sys/block/sda/size", "976773168\n");
  Put("/sys/block/sda/device/model", "Samsung SSD 870  \n");
  Put("/sys/block/loop0/size", "100\n");

  const std::vector<Row> video = Rows("SELECT Name, PNPDeviceID FROM Win32_VideoController");
  ASSERT_EQ(video.size(), 1u);
  // Built as VEN_ vendor, DEV_ device, SUBSYS_ subsystem device then subsystem vendor, and REV_
  // revision, all in upper-case hex, then the PCI address.
  EXPECT_EQ(video[0].at("PNPDeviceID").as_string(), "PCI\\VEN_10DE&DEV_2504&SUBSYS_40741458&REV_A1\\0000:01:00.0");
  EXPECT_EQ(video[0].at("AdapterCompatibility").as_string(), "NVIDIA");
  // The width comes from the first line of the connected connector's modes file; card0/device
  // links the card to the PCI folder.
  EXPECT_EQ(video[0].at("CurrentHorizontalResolution").as_int64(), 2560);
  const std::vector<Row> pnp = Rows("SELECT Name, DeviceID FROM Win32_PnPEntity WHERE PNPClass = 'Display'");
  ASSERT_EQ(pnp.size(), 1u);
  EXPECT_EQ(pnp[0].at("ConfigManagerErrorCode").as_int64(), 28);  // no driver bound
  EXPECT_TRUE(Rows("SELECT Name FROM Win32_PnPEntity WHERE PNPClass = 'Net'").empty());

  const std::vector<Row> monitors = Rows("SELECT UserFriendlyName FROM WmiMonitorID", kWmiNamespace);
  ASSERT_EQ(monitors.size(), 1u);
  std::string name;
  // The name comes back as character codes ended by a zero; the newline and padding are not part
  // of it.
  for (const json::Value& c : monitors[0].at("UserFriendlyName").as_array()) {
    if (c.as_int64() == 0) break;
    name += static_cast<char>(c.as_int64());
  }
  EXPECT_EQ(name, "DELL P2419H");

  EXPECT_EQ(Rows("SELECT VirtualizationFirmwareEnabled FROM Win32_Processor")[0].at("VirtualizationFirmwareEnabled"),
            true);
  // loop0 has no device behind it: not a physical disk.
  const std::vector<Row> physical = Rows("SELECT Model, Size FROM Win32_DiskDrive");
  ASSERT_EQ(physical.size(), 1u);
  EXPECT_EQ(physical[0].at("Model").as_string(), "Samsung SSD 870");
  // Size is counted in 512-byte sectors, and the model loses its trailing spaces.
  EXPECT_EQ(physical[0].at("Size").as_uint64(), 976773168ull * 512);
}

TEST_F(WmiMachine, MemoryModulesFromSmbiosEntries) {
  // Type 17, length 0x28: size 16384 MiB, speed 3200, maker string 1.
  std::string raw(0x28, '\0');
  // Offsets 0x0C-0x0D hold 0x4000 little-endian = 16384 MiB = 16 << 30 bytes; 0x15-0x16 hold
  // 0x0C80 = 3200; 0x17 names string 1, the first string after the formatted area, which ends with
  // two NULs.
  raw[0] = 17;
  raw[1] = 0x28;
  raw[0x0C] = 0x00;
  raw[0x0D] = 0x40;
  raw[0x15] = static_cast<char>(0x80);
  raw[0x16] = 0x0C;
  raw[0x17] = 1;
  raw += std::string("Kingston\0\0", 10);
  Put("/sys/firmware/dmi/entries/17-0/raw", raw);
  std::string empty = raw;
  empty[0x0C] = 0;
  empty[0x0D] = 0;
  Put("/sys/firmware/dmi/entries/17-1/raw", empty);  // an empty slot
  Put("/sys/firmware/dmi/entries/17-2/raw", "short");
  // The empty slot (size 0) and the too-short entry give no rows.
  const std::vector<Row> rows = Rows("SELECT Manufacturer, Capacity, Speed FROM Win32_PhysicalMemory");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].at("Manufacturer").as_string(), "Kingston");
  EXPECT_EQ(rows[0].at("Capacity").as_uint64(), 16ull << 30);
  EXPECT_EQ(rows[0].at("Speed").as_uint64(), 3200u);
}

TEST_F(WmiMachine, BoardAndFirmwareFromDmi) {
  Put("/sys/class/dmi/id/board_name", "B560M AORUS ELITE\n");
  Put("/sys/class/dmi/id/board_vendor", "Gigabyte Technology Co., Ltd.\n");
  Put("/sys/class/dmi/id/bios_version", "F7\n");
  Put("/sys/class/dmi/id/bios_date", "03/01/2022\n");
  const std::vector<Row> board = Rows("SELECT Product, Manufacturer FROM Win32_BaseBoard");
  ASSERT_EQ(board.size(), 1u);
  EXPECT_EQ(board[0].at("Product").as_string(), "B560M AORUS ELITE");
  const std::vector<Row> bios = Rows("SELECT SMBIOSBIOSVersion, ReleaseDate FROM Win32_BIOS");
  ASSERT_EQ(bios.size(), 1u);
  // The month/day/year date is reordered into the CIM datetime form, with zero time and a +000
  // offset.
  EXPECT_EQ(bios[0].at("ReleaseDate").as_string(), "20220301000000.000000+000");
}

TEST_F(WmiMachine, AdapterRowsOfThisMachineAndTheWhereFilter) {
  // The only route names an interface that does not exist; resolv.conf's comment line is skipped,
  // and both nameservers, IPv4 and IPv6, are listed.
  Put("/proc/net/route",
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "nosuch0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
  Put("/etc/resolv.conf", "# comment\nnameserver 114.114.114.114\nnameserver fe80::1\n");
  const std::vector<Row> configs = Rows(
      "SELECT Index,Description,MACAddress,IPAddress FROM Win32_NetworkAdapterConfiguration WHERE IPEnabled = TRUE");
  // The rows come from this machine's real adapters, so the loop checks only what holds for each
  // one: loopback is left out, the DNS list comes from the fake resolv.conf, and an Index lookup
  // finds the same adapter.
  for (const Row& r : configs) {
    EXPECT_NE(r.at("Description").as_string(), "lo");
    EXPECT_EQ(r.at("DNSServerSearchOrder").as_array().size(), 2u);
    const std::vector<Row> one = Rows("SELECT Index,NetConnectionID,Speed FROM Win32_NetworkAdapter WHERE Index = " +
                                      std::to_string(r.at("Index").as_uint64()));
    ASSERT_EQ(one.size(), 1u) << r.at("Description").as_string();
    EXPECT_EQ(one[0].at("NetConnectionID"), r.at("Description"));
  }
  // An index matching no adapter gives an empty result, not an error.
  EXPECT_TRUE(Rows("SELECT Index FROM Win32_NetworkAdapter WHERE Index = 4000000000").empty());
  // A WHERE without a value, an unterminated string, OR, and a trailing AND are all rejected.
  for (std::string_view bad : {"SELECT a FROM Win32_NetworkAdapter WHERE Index", "SELECT a FROM X WHERE a = 'open",
                               "SELECT a FROM X WHERE a = 1 OR b = 2", "SELECT a FROM X WHERE a = 1 AND"}) {
    EXPECT_FALSE(Query(kDefaultNamespace, bad).has_value()) << bad;
  }
}

TEST_F(WmiMachine, FixtureModesDelayErrorAndHang) {
  // A delay only slows the answer; the fixture rows are still returned.
  Fixture("Win32_BIOS.json", R"({"delay_ms": 30, "rows": [{"SMBIOSBIOSVersion": "late"}]})");
  EXPECT_EQ(Rows("SELECT SMBIOSBIOSVersion FROM Win32_BIOS")[0].at("SMBIOSBIOSVersion").as_string(), "late");
  Fixture("Win32_BIOS.json", R"({"delay_ms": 1, "error": "0x80041033 shutting down"})");
  // The fixture's error text becomes the query's error message unchanged.
  EXPECT_EQ(Query(kDefaultNamespace, "SELECT a FROM Win32_BIOS").error().Message(), "0x80041033 shutting down");
  // Fixture rows are filtered too; a row without the property passes.
  Fixture("Win32_NetworkAdapter.json", R"([{"Index": 1, "Name": "a"}, {"Index": 2, "Name": "b"}, {"Name": "c"}])");
  // Index 2 and the row without an Index both pass the filter, which gives two rows.
  EXPECT_EQ(Rows("SELECT Name FROM Win32_NetworkAdapter WHERE Index = 2").size(), 2u);

  Fixture("Win32_DiskDrive.json", R"({"hang": true})");
  std::atomic<bool> answered{false};
  // The query blocks while the fixture says hang, so it runs on its own thread; rewriting the
  // fixture releases it.
  std::thread caller([&] {
    (void)Query(kDefaultNamespace, "SELECT Model FROM Win32_DiskDrive");
    answered = true;
  });
  EXPECT_FALSE(testutil::WaitUntil([&] { return answered.load(); }, std::chrono::milliseconds(200)));
  Fixture("Win32_DiskDrive.json", R"([{"Model": "released"}])");
  EXPECT_TRUE(testutil::WaitUntil([&] { return answered.load(); }));
  // Joined before the locals it captures go out of scope.
  caller.join();
}

}  // namespace
}  // namespace ov::platform::wmi
