// The management-query stand-in: the query text (first part) parsed and run, with the second part as
// the fixture file of the class it names when not empty (a fixture's waits, "hang" and "delay_ms", are taken out,
// since they block on purpose), and the other parts as the /sys and /proc files of the classes Linux
// answers (a thermal zone's temperature, a monitor's EDID and modes, an SMBIOS memory entry, the route
// table, resolv.conf, cpuinfo, the firmware's date, a PCI display device, a disk's size and model).
// Then the hardware detail's full scan and the report's temperature reading run over the same answers.
#include "platform/wmi.h"

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <string>

#include "base/json.h"
#include "collect/samplers.h"
#include "fuzz.h"
#include "hwdetail/hwdetail.h"
#include "platform/sysinfo.h"

namespace json = ov::json;
namespace wmi = ov::platform::wmi;

namespace {

constexpr const char* kPci = "/sys/bus/pci/devices/0000:00:02.0";
constexpr const char* kConnector = "/sys/class/drm/card0-HDMI-A-1";

// The file each part from the third on is written to.
constexpr const char* kFiles[] = {
    "/sys/class/thermal/thermal_zone0/temp",
    "/sys/class/drm/card0-HDMI-A-1/edid",
    "/sys/class/drm/card0-HDMI-A-1/modes",
    "/sys/firmware/dmi/entries/17-0/raw",
    "/proc/net/route",
    "/etc/resolv.conf",
    "/proc/cpuinfo",
    "/sys/class/dmi/id/bios_date",
    "/sys/bus/pci/devices/0000:00:02.0/class",
    "/sys/bus/pci/devices/0000:00:02.0/vendor",
    "/sys/block/sda/size",
    "/sys/block/sda/device/model",
};
constexpr std::size_t kParts = 2 + std::size(kFiles);

const std::string& Root() {
  static const std::string root = [] {
    const std::string r = ov::fuzz::Sandbox() + "/machine";
    std::error_code ec;
    for (const char* f : kFiles) std::filesystem::create_directories(std::filesystem::path(r + f).parent_path(), ec);
    std::filesystem::create_directories(r + kPci, ec);
    std::filesystem::create_directory_symlink("../../../devices/pci0000:00/0000:00:02.0", r + kConnector + "/device",
                                              ec);
    ov::fuzz::WriteFile(r + kConnector + "/status", "connected\n");
    ov::fuzz::WriteFile(r + kPci + "/device", "0x1234\n");
    std::filesystem::create_directories(ov::fuzz::Sandbox() + "/platform/wmi", ec);
    ov::platform::sysinfo::SetRootForTesting(r);
    return r;
  }();
  return root;
}

bool PlainName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (const char c : name) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_')) return false;
  }
  return true;
}

// The fixture without its waits.
std::string Unblocked(std::string_view text) {
  ov::Result<json::Value> v = json::Parse(text);
  if (!v) return std::string(text);
  if (json::Object* o = v->if_object()) {
    o->erase("hang");
    o->erase("delay_ms");
  }
  return json::Write(*v);
}

void Fixture(std::string_view wql, std::string_view text) {
  const std::string folder = ov::fuzz::Sandbox() + "/platform/wmi";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) std::filesystem::remove(entry.path(), ec);
  ov::Result<wmi::ParsedQuery> q = wmi::ParseQuery(wql);
  if (text.empty() || !q || !PlainName(q->className)) return;  // no fixture: the class's own rows
  ov::fuzz::WriteFile(folder + "/" + q->className + ".json", Unblocked(text));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = ov::fuzz::Split(ov::fuzz::Bytes(data, size), kParts);
  const std::string& root = Root();
  for (std::size_t i = 0; i < std::size(kFiles); ++i) ov::fuzz::WriteFile(root + kFiles[i], parts[2 + i]);
  Fixture(parts[0], parts[1]);

  if (ov::Result<std::vector<wmi::Row>> rows = wmi::Query(wmi::kDefaultNamespace, parts[0])) {
    for (const wmi::Row& row : *rows) (void)json::Write(row);
  }
  (void)ov::hwdetail::Scan(wmi::Query);
  (void)ov::hwdetail::QueryDisplay(wmi::Query);
  if (const std::optional<int> t = ov::collect::Temperatures(wmi::Query)) {
    ov::fuzz::Check(*t >= 0 && *t <= 120, "a temperature in degrees that a machine can have");
  }
  return 0;
}
