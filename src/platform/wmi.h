// Management queries: Query(namespace, WQL) → rows of named values.
//
// Stand-in: the classes below are answered from what Linux knows (every file read below the root of
// platform/sysinfo.h):
//   Win32_ComputerSystemProduct (UUID), Win32_BaseBoard (SerialNumber, Product, Manufacturer) and
//   Win32_BIOS (SMBIOSBIOSVersion, ReleaseDate as a CIM date) from /sys/class/dmi/id;
//   Win32_NetworkAdapterConfiguration (IP-enabled interfaces: Index, Description, MACAddress,
//   IPAddress, IPSubnet, DefaultIPGateway from /proc/net/route, DNSServerSearchOrder from
//   /etc/resolv.conf, DHCPEnabled from a lease file, IPEnabled) and Win32_NetworkAdapter (Index, Name,
//   NetConnectionID, Speed in bit/s from /sys/class/net/<if>/speed, NetEnabled, PhysicalAdapter)
//   from getifaddrs and /sys/class/net;
//   MSAcpi_ThermalZoneTemperature (CurrentTemperature in tenths of a kelvin) from /sys/class/thermal;
//   Win32_VideoController and Win32_PnPEntity (display-class PCI devices) from /sys/bus/pci/devices
//   and /sys/class/drm; WmiMonitorID (UserFriendlyName as character codes) from the EDID files of
//   /sys/class/drm; Win32_Processor (VirtualizationFirmwareEnabled) from /proc/cpuinfo;
//   Win32_PhysicalMemory from the SMBIOS memory entries (/sys/firmware/dmi/entries/17-*) where
//   readable; Win32_DiskDrive (Model, Size) from /sys/block.
// Other classes have no rows. A WHERE clause of "<Property> = <literal>" terms joined by AND is applied
// to the rows (a row without the property passes).
//
// A fixture file $OV_PLATFORM_DIR/wmi/<Class>.json (the class name matched without regard to case)
// overrides a class: a JSON array of row objects, or an object with "delay_ms" (the query answers
// after that many milliseconds with the array of "rows"), "hang": true (the query blocks while the
// file still says so) or "error" (the query fails with that text, after the delay).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ov::platform::wmi {

using Row = json::Object;

inline constexpr std::string_view kDefaultNamespace = "root\\cimv2";
inline constexpr std::string_view kWmiNamespace = "root\\wmi";

Result<std::vector<Row>> Query(std::string_view ns, std::string_view wql);

// The parts of a query that the stand-in understands: "SELECT <props|*> FROM <class> [WHERE ...]".
struct ParsedQuery {
  std::vector<std::string> properties;  // as written; empty for "*"
  std::string className;                // as written
  std::string where;                    // the text after WHERE, trimmed
};
// Keywords are matched without regard to case. Fails (kind Invalid) on text of another shape.
Result<ParsedQuery> ParseQuery(std::string_view wql);

// Test seam: the folder read in place of /sys/class/dmi/id (empty restores it).
void SetDmiDirForTesting(std::string dir);

}  // namespace ov::platform::wmi
