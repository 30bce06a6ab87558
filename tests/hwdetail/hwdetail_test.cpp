#include "hwdetail/hwdetail.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <stdexcept>

#include "base/gotext.h"
#include "base/json.h"

namespace ov::hwdetail {
namespace {

std::vector<Row> Rows(std::string_view text) {
  Result<json::Value> v = json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  std::vector<Row> rows;
  if (!v || !v->is_array()) return rows;
  for (const json::Value& r : v->get_array()) rows.push_back(r.get_object());
  return rows;
}

TEST(HwJunk, PlaceholderTextsAreJunk) {
  for (std::string_view t :
       {"", "   ", "To Be Filled By O.E.M.", "to be filled", "System Product Name", "Default string", "N/A",
        "0123456789", "Not Specified", " unknown ", "Chassis Manufacture"}) {
    EXPECT_TRUE(IsJunk(t)) << t;
  }
  for (std::string_view t : {"PRIME B560M-A", "ASUSTeK COMPUTER INC.", "Samsung", "NA"}) EXPECT_FALSE(IsJunk(t)) << t;
}

TEST(HwVideo, ChoiceOfThePrimaryAndTheSecondCard) {
  struct Case {
    const char* what;
    const char* rows;
    Video want;
  };
  const Case cases[] = {
      {"discrete and integrated both driving monitors: the discrete card is primary",
       R"([{"Name":"Intel(R) UHD Graphics 630","PNPDeviceID":"PCI\\VEN_8086&DEV_3E92","DriverVersion":"27.20","CurrentHorizontalResolution":1920,"CurrentVerticalResolution":1080,"CurrentRefreshRate":60},
           {"Name":"NVIDIA GeForce RTX 3060","PNPDeviceID":"PCI\\VEN_10DE&DEV_2504","DriverVersion":"31.0.15.3623","CurrentHorizontalResolution":1920,"CurrentVerticalResolution":1080,"CurrentRefreshRate":144}])",
       {"NVIDIA GeForce RTX 3060", "NVIDIA", "31.0.15.3623", "Intel(R) UHD Graphics 630", "1920x1080", 144}},
      {"a discrete card without output loses to an integrated one with a monitor",
       R"([{"Name":"AMD Radeon RX 6600","AdapterCompatibility":"Advanced Micro Devices, Inc.","DriverVersion":"1"},
           {"Name":"Intel(R) UHD Graphics","AdapterCompatibility":"Intel Corporation","CurrentHorizontalResolution":2560,"CurrentVerticalResolution":1440,"CurrentRefreshRate":0}])",
       {"Intel(R) UHD Graphics", "Intel", "", "AMD Radeon RX 6600", "2560x1440", 0}},
      {"only remote or mirror drivers: no candidate",
       R"([{"Name":"Microsoft Basic Display Adapter","CurrentHorizontalResolution":1024,"CurrentVerticalResolution":768},
           {"Name":"Oray IddDriver Device"},{"Name":"Parsec Virtual Display Adapter"},{"Name":"  "}])",
       {}},
      {"more pixels, then the earlier row; a rate above 500 is 0; one card: no second",
       R"([{"Name":"Card A","CurrentHorizontalResolution":1280,"CurrentVerticalResolution":720},
           {"Name":"Card B","CurrentHorizontalResolution":3840,"CurrentVerticalResolution":2160,"CurrentRefreshRate":501}])",
       {"Card B", "", "", "Card A", "3840x2160", 0}},
      {"single card with members of the wrong types",
       R"([{"Name":"Radeon Pro","PNPDeviceID":5,"DriverVersion":["x"],"CurrentHorizontalResolution":"wide","CurrentVerticalResolution":1080}])",
       {"Radeon Pro", "AMD", "", "", "", 0}},
  };
  for (const Case& c : cases) {
    const Video got = PickVideo(Rows(c.rows));
    EXPECT_EQ(got.model, c.want.model) << c.what;
    EXPECT_EQ(got.vendor, c.want.vendor) << c.what;
    EXPECT_EQ(got.driver, c.want.driver) << c.what;
    EXPECT_EQ(got.extra, c.want.extra) << c.what;
    EXPECT_EQ(got.resolution, c.want.resolution) << c.what;
    EXPECT_EQ(got.refreshRate, c.want.refreshRate) << c.what;
  }
}

TEST(HwVideo, VendorFromIdThenCompatibilityThenName) {
  EXPECT_EQ(VendorOf("pci\\ven_1002&dev_73ff", "NVIDIA", ""), "AMD");
  EXPECT_EQ(VendorOf("", "ATI Technologies Inc.", ""), "AMD");
  EXPECT_EQ(VendorOf("", "", "Intel(R) Iris(R) Xe"), "Intel");
  EXPECT_EQ(VendorOf("ROOT\\DISPLAY", "Matrox", "G200"), "");
}

TEST(HwTexts, LimitsCountCharactersAndLongInvalidTextsStayWritable) {
  const std::string longName(10 * 1024, 'x');
  const std::string chinese =
      std::string(20, 'a') +
      "显卡显卡显卡显卡显卡显卡显卡显卡显卡显卡显卡显卡显卡显卡显卡显卡显卡显卡显卡显卡显卡显卡显卡";
  json::Array rows;
  json::Object a;
  a["Name"] = longName;
  a["CurrentHorizontalResolution"] = 1;
  a["CurrentVerticalResolution"] = 1;
  rows.emplace_back(a);
  json::Object b;
  b["Name"] = chinese + "\xE6\x98";  // ends inside a character
  rows.emplace_back(b);
  const Video v = PickVideo(Rows(json::Write(rows)));
  EXPECT_EQ(v.model, std::string(64, 'x'));
  EXPECT_EQ(gotext::RuneCount(v.extra), 48u);
  EXPECT_TRUE(v.extra.starts_with(std::string(20, 'a') + "显卡"));
  // The writer turns any broken byte into U+FFFD: the report's JSON stays valid.
  json::Object o;
  o["x"] = gotext::CutBytes(chinese, 21);
  EXPECT_TRUE(json::Parse(json::Write(o)).has_value());
}

TEST(HwPnp, OnlyPciDevicesWithVendorAndDevice) {
  const std::vector<PnpDev> got = PnpDevices(Rows(R"([
    {"Name":"NVIDIA GeForce GTX 1660","DeviceID":" PCI\\VEN_10de&DEV_2184&SUBSYS_00001458&REV_A1\\4&1 ","Service":"nvlddmkm","ConfigManagerErrorCode":0},
    {"Name":"Basic","DeviceID":"ROOT\\BasicDisplay\\0000","Service":"BasicDisplay"},
    {"Name":"short","DeviceID":"PCI\\VEN_10DE&DEV_21"},
    {"Name":"broken","DeviceID":"PCI\\VEN_8086&DEV_3E92","ConfigManagerErrorCode":43}])"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (PnpDev{"PCI\\VEN_10de&DEV_2184&SUBSYS_00001458&REV_A1\\4&1", "10DE", "2184", "nvlddmkm", 0,
                            "NVIDIA GeForce GTX 1660"}));
  EXPECT_EQ(got[1].err, 43);
  EXPECT_EQ(json::Write(got[1].ToJSON()),
            R"({"pnp":"PCI\\VEN_8086\u0026DEV_3E92","ven":"8086","dev":"3E92","service":"","err":43,"name":"broken"})");
}

TEST(HwMemory, GroupsBySizeLargestFirstAndNamesTheMaker) {
  struct Case {
    const char* rows;
    std::string brand, detail;
  };
  const Case cases[] = {
      {R"([{"Manufacturer":"Kingston","Capacity":"17179869184","Speed":3200},{"Manufacturer":"Kingston","Capacity":17179869184,"Speed":3200},
           {"Manufacturer":"Samsung ","Capacity":8589934592,"Speed":2666}])",
       "混插", "16G×2·3200MHz 8G×1·2666MHz"},
      {R"([{"Manufacturer":" Kingston ","Capacity":8589934592,"Speed":0},{"Manufacturer":"Unknown","Capacity":1073741823}])",
       "Kingston", "8G×1"},
      {R"([{"Manufacturer":"Micron","Capacity":536870912}])", "Micron", ""},
      {R"([{"Capacity":-5,"Speed":"fast"},{"Manufacturer":7}])", "", ""},
  };
  for (const Case& c : cases) {
    const auto [brand, detail] = Memory(Rows(c.rows));
    EXPECT_EQ(brand, c.brand) << c.rows;
    EXPECT_EQ(detail, c.detail) << c.rows;
  }
}

TEST(HwDisks, FirstTwoModelsWithSizes) {
  EXPECT_EQ(Disks(Rows(R"([{"Model":"Samsung SSD 980 PRO 1TB","Size":1000202273280},{"Model":"To Be Filled"},
                           {"Model":"USB Key","Size":536870912},{"Model":"Third","Size":2000398934016}])")),
            "Samsung SSD 980 PRO 1TB 931G + USB Key");
  EXPECT_EQ(Disks({}), "");
}

TEST(HwMonitor, NameFromCharacterCodes) {
  EXPECT_EQ(MonitorName(*json::Parse(R"([68,69,76,76,32,80,50,52,49,57,72,0,0,0])")), "DELL P2419H");
  EXPECT_EQ(MonitorName(*json::Parse(R"([9,32,65,127,66,32,0,67])")), "AB");
  EXPECT_EQ(MonitorName(*json::Parse(R"("text")")), "");
}

TEST(HwBios, ReleaseDateForms) {
  EXPECT_EQ(ReleaseDate(json::Value("20230512000000.000000+000")), "2023-05-12");
  EXPECT_EQ(ReleaseDate(json::Value("2021-11-03T00:00:00Z")), "2021-11-03");
  EXPECT_EQ(ReleaseDate(json::Value("00010101000000.000000+000")), "");
  EXPECT_EQ(ReleaseDate(json::Value("05/12/2023")), "");
  EXPECT_EQ(ReleaseDate(json::Value(20230512)), "");
}

// A query function over fixed rows per class; a class may fail or throw.
struct Script {
  std::map<std::string, std::string> rows;  // class → JSON array
  std::map<std::string, std::string> failures;
  std::string throws;
  std::vector<std::string> asked;

  QueryFn Fn() {
    return [this](std::string_view ns, std::string_view wql) -> Result<std::vector<Row>> {
      asked.push_back(std::string(ns) + "|" + std::string(wql));
      for (const auto& [cls, text] : failures) {
        if (wql.find(cls) != std::string_view::npos) return Fail(text);
      }
      if (!throws.empty() && wql.find(throws) != std::string_view::npos) throw std::runtime_error("boom");
      for (const auto& [cls, text] : rows) {
        if (wql.find("FROM " + cls) != std::string_view::npos) return Rows(text);
      }
      return std::vector<Row>{};
    };
  }
};

TEST(HwScan, EveryQueryInTurnAndAFailureLeavesOnlyItsFields) {
  Script s;
  s.rows["Win32_VideoController"] =
      R"([{"Name":"NVIDIA GeForce RTX 4070","PNPDeviceID":"PCI\\VEN_10DE&DEV_2786","DriverVersion":"32.0","CurrentHorizontalResolution":2560,"CurrentVerticalResolution":1440,"CurrentRefreshRate":165}])";
  s.rows["Win32_NetworkAdapter"] =
      R"([{"Name":"Intel(R) I211","NetEnabled":false},{"Name":"Realtek PCIe 2.5GbE","NetEnabled":true}])";
  s.rows["Win32_BaseBoard"] = R"([{"Product":"TO BE FILLED BY O.E.M.","Manufacturer":"ASRock"}])";
  s.rows["Win32_BIOS"] = R"([{"SMBIOSBIOSVersion":"P2.10","ReleaseDate":"20220301000000.000000+000"}])";
  s.rows["Win32_Processor"] = R"([{"VirtualizationFirmwareEnabled":true}])";
  s.rows["WmiMonitorID"] = R"([{"UserFriendlyName":[0]},{"UserFriendlyName":[65,79,67,0]}])";
  s.rows["Win32_DiskDrive"] = R"([{"Model":"WD Blue","Size":500107862016}])";
  s.failures["Win32_PhysicalMemory"] = "0x80041010";
  s.throws = "Win32_PnPEntity";
  const Detail d = Scan(s.Fn());
  EXPECT_EQ(d.GpuModel, "NVIDIA GeForce RTX 4070");
  EXPECT_EQ(d.Resolution, "2560x1440");
  EXPECT_EQ(d.RefreshRate, 165);
  EXPECT_TRUE(d.GpuPnp.empty());
  EXPECT_EQ(d.NicModel, "Realtek PCIe 2.5GbE");
  EXPECT_EQ(d.Mainboard, "");
  EXPECT_EQ(d.MainboardBrand, "ASRock");
  EXPECT_EQ(d.BiosVersion, "P2.10");
  EXPECT_EQ(d.BiosDate, "2022-03-01");
  EXPECT_EQ(d.VtEnabled, 1);
  EXPECT_EQ(d.MonitorModel, "AOC");
  EXPECT_EQ(d.MemBrand, "");
  EXPECT_EQ(d.DiskDetail, "WD Blue 465G");
  ASSERT_EQ(s.asked.size(), 9u);
  EXPECT_EQ(s.asked[6], "root\\wmi|SELECT UserFriendlyName FROM WmiMonitorID");

  Script empty;
  empty.failures["Win32_Processor"] = "x";
  EXPECT_FALSE(Scan(empty.Fn()).VtEnabled.has_value());
}

// Tasks are queued and run when the test says so.
struct Tasks {
  std::deque<std::function<void()>> queue;
  Caches::Starter Fn() {
    return [this](std::function<void()> f) { queue.push_back(std::move(f)); };
  }
  void RunAll() {
    while (!queue.empty()) {
      auto f = std::move(queue.front());
      queue.pop_front();
      f();
    }
  }
};

TEST(HwCaches, CallersNeverWaitAndOneRefreshRunsAtATime) {
  FakeClock clock;
  Script s;
  s.rows["Win32_BaseBoard"] = R"([{"Product":"B660M","Manufacturer":"MSI"}])";
  s.rows["Win32_VideoController"] =
      R"([{"Name":"Intel Arc A380","CurrentHorizontalResolution":1920,"CurrentVerticalResolution":1080}])";
  Tasks tasks;
  auto caches = std::make_shared<Caches>(clock, s.Fn(), tasks.Fn());

  EXPECT_FALSE(caches->Cached(std::chrono::hours(6)).has_value());
  EXPECT_FALSE(caches->Cached(std::chrono::hours(6)).has_value());
  EXPECT_EQ(caches->Display(std::chrono::minutes(5)).GpuModel, "");
  EXPECT_EQ(caches->Display(std::chrono::minutes(5)).GpuModel, "");
  EXPECT_EQ(tasks.queue.size(), 2u);  // one scan, one display query
  tasks.RunAll();
  ASSERT_TRUE(caches->Cached(std::chrono::hours(6)).has_value());
  EXPECT_EQ(caches->Cached(std::chrono::hours(6))->Mainboard, "B660M");
  EXPECT_EQ(caches->Display(std::chrono::minutes(5)).Resolution, "1920x1080");
  EXPECT_TRUE(tasks.queue.empty());

  // Older than the caller's limit: the old value at once, and one new task.
  clock.Advance(std::chrono::minutes(6));
  s.rows["Win32_VideoController"] = "[]";
  EXPECT_EQ(caches->Display(std::chrono::minutes(5)).GpuModel, "Intel Arc A380");
  EXPECT_EQ(caches->Cached(std::chrono::minutes(5))->Mainboard, "B660M");
  EXPECT_EQ(tasks.queue.size(), 2u);
  tasks.RunAll();
  EXPECT_EQ(caches->Display(std::chrono::minutes(5)).GpuModel, "");  // an empty answer is kept like any other
}

TEST(HwCaches, ATaskThatThrowsClearsItsMarkAndKeepsTheValue) {
  FakeClock clock;
  bool explode = false;
  Tasks tasks;
  auto caches = std::make_shared<Caches>(
      clock,
      [&](std::string_view, std::string_view wql) -> Result<std::vector<Row>> {
        if (explode) throw std::bad_alloc();
        if (wql.find("Win32_BaseBoard") != std::string_view::npos) return Rows(R"([{"Product":"Z790"}])");
        return std::vector<Row>{};
      },
      tasks.Fn());
  (void)caches->Cached(std::chrono::hours(6));
  tasks.RunAll();
  clock.Advance(std::chrono::hours(7));
  explode = true;
  (void)caches->Cached(std::chrono::hours(6));
  tasks.RunAll();  // each query's throw is caught inside the scan: a detail with empty fields
  explode = false;
  ASSERT_TRUE(caches->Cached(std::chrono::hours(6)).has_value());
  EXPECT_EQ(caches->Cached(std::chrono::hours(6))->Mainboard, "");
}

}  // namespace
}  // namespace ov::hwdetail
