// The classes of the WMI stand-in that Linux can answer, synthesised from /proc, /sys and getifaddrs.
#include "platform/linux/wmi_classes.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <net/if.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "base/files.h"
#include "base/gotext.h"
#include "platform/netif.h"
#include "platform/sysinfo.h"

namespace ov::platform::wmi {
namespace {

using Rows = std::vector<json::Object>;

// Every absolute system path in this file goes through sysinfo::SysPath, so all reads follow the
// same redirection.
Result<std::string> readSys(std::string_view absolute) { return files::ReadFile(sysinfo::SysPath(absolute)); }

// Unreadable files read as the empty string. Callers treat that as no value: parseU64 fails on it,
// and comparisons with "up" or "connected" are false.
std::string readTrim(std::string_view absolute) {
  Result<std::string> t = readSys(absolute);
  return t ? gotext::TrimSpace(*t) : std::string();
}

// The entries of a folder (sorted, without . and ..); empty when it cannot be read.
std::vector<std::string> listDir(std::string_view absolute) {
  std::vector<std::string> out;
  const std::string path = sysinfo::SysPath(absolute);
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(path.c_str()), closedir);
  if (!d) return out;
  while (dirent* e = readdir(d.get())) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") out.push_back(name);
  }
  // Sorting makes the row order of every class built from a folder listing independent of readdir
  // order.
  std::sort(out.begin(), out.end());
  return out;
}

// Parses a whole trimmed text as an unsigned number; leftover characters, a sign or an empty text
// give nullopt. In base 16 a leading 0x or 0X is dropped, so "0x030000" gives 0x30000.
std::optional<std::uint64_t> parseU64(std::string_view s, int base = 10) {
  s = gotext::TrimSpaceView(s);
  if (base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) s.remove_prefix(2);
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

std::string dotted(std::uint32_t hostOrder) {
  return fmt::format("{}.{}.{}.{}", hostOrder >> 24, (hostOrder >> 16) & 0xff, (hostOrder >> 8) & 0xff,
                     hostOrder & 0xff);
}

// Formats each byte as two upper-case hex digits joined by colons; an empty hardware address gives
// "".
std::string macText(std::string_view raw) {
  std::string out;
  for (unsigned char b : raw) {
    if (!out.empty()) out += ':';
    out += fmt::format("{:02X}", b);
  }
  return out;
}

json::Array texts(const std::vector<std::string>& v) {
  json::Array a;
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

// ---- DMI --------------------------------------------------------------------------------------------

// One row of the DMI files named per property; no row when none of them can be read.
Rows dmiRow(const std::vector<std::pair<std::string_view, std::string_view>>& props,
            const std::function<json::Value(std::string_view prop, const std::string& text)>& convert = nullptr) {
  json::Object row;
  for (const auto& [prop, file] : props) {
    Result<std::string> text = files::ReadFile(DmiFile(file));
    // A missing file just leaves that property out, so a row may hold only some of the requested
    // properties.
    if (!text) continue;
    const std::string t = gotext::TrimSpace(*text);
    // convert receives the property name with the trimmed text, which lets cimDate change
    // ReleaseDate alone.
    row[prop] = convert ? convert(prop, t) : json::Value(t);
  }
  // No row at all rather than a row with no properties, so the class then has no instances.
  if (row.empty()) return {};
  return {row};
}

// "MM/DD/YYYY" as a CIM date "YYYYMMDD000000.000000+000"; other texts unchanged.
json::Value cimDate(std::string_view prop, const std::string& text) {
  // Only texts of exactly ten characters with slashes at positions 2 and 5 are rearranged. The
  // year comes from characters 6–9, the month from 0–1 and the day from 3–4, followed by a zero
  // time and offset.
  if (prop != "ReleaseDate" || text.size() != 10 || text[2] != '/' || text[5] != '/') return json::Value(text);
  return json::Value(text.substr(6, 4) + text.substr(0, 2) + text.substr(3, 2) + "000000.000000+000");
}

// ---- Network ----------------------------------------------------------------------------------------

// Default gateways per interface from /proc/net/route (destination 0, gateway flag).
std::map<std::string, std::vector<std::string>> gateways() {
  std::map<std::string, std::vector<std::string>> out;
  Result<std::string> text = readSys("/proc/net/route");
  if (!text) return out;
  std::string_view rest = *text;
  // The first line of the table holds column titles.
  bool header = true;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> f;
    // Splits on runs of spaces and tabs, so no field is ever empty.
    for (std::size_t i = 0; i < line.size();) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      std::size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      if (j > i) f.push_back(line.substr(i, j - i));
      i = j;
    }
    // Needs interface, destination, gateway and flags, which are fields 0 to 3.
    if (f.size() < 4) continue;
    const std::optional<std::uint64_t> dest = parseU64(f[1], 16), gw = parseU64(f[2], 16), flags = parseU64(f[3], 16);
    // Keeps only routes whose destination is 0, whose flags have bit 0x2 set and whose gateway is
    // nonzero. An interface may collect several gateways, in table order.
    if (!dest || !gw || !flags || *dest != 0 || (*flags & 0x2) == 0 || *gw == 0) continue;
    // The route table prints the address in network byte order as a native 32-bit number.
    const std::uint32_t net = static_cast<std::uint32_t>(*gw);
    // ntohl yields host order with the first octet in the top byte, which is what dotted expects.
    out[std::string(f[0])].push_back(dotted(ntohl(net)));
  }
  return out;
}

// Collects the addresses of resolv.conf "nameserver" lines in file order. Lines are trimmed first,
// so indented entries count, while lines starting with # do not.
std::vector<std::string> nameservers() {
  std::vector<std::string> out;
  Result<std::string> text = readSys("/etc/resolv.conf");
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string line = gotext::TrimSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("nameserver")) continue;
    // substr(10) drops the ten-character keyword.
    const std::string addr = gotext::TrimSpace(std::string_view(line).substr(10));
    if (!addr.empty()) out.push_back(addr);
  }
  return out;
}

// DHCP counts as enabled when either a dhclient lease file named after the interface or a lease
// file named after its index exists. The lease contents are never read.
bool hasLease(const std::string& ifName, unsigned index) {
  return files::Exists(sysinfo::SysPath("/var/lib/dhcp/dhclient." + ifName + ".leases")) ||
         files::Exists(sysinfo::SysPath(fmt::format("/run/systemd/netif/leases/{}", index)));
}

// One row per non-loopback interface with at least one IPv4 address. Gateways and name servers are
// read once per call, and the same DNS list goes into every row.
Result<Rows> adapterConfigurations() {
  Result<std::vector<netif::Interface>> list = netif::List();
  if (!list) return Fail(list.error());
  const auto gws = gateways();
  const std::vector<std::string> dns = nameservers();
  Rows rows;
  for (const netif::Interface& i : *list) {
    if (i.loopback || i.ipv4.empty()) continue;
    // if_nametoindex returns 0 for an unknown name, so Index may be 0.
    const unsigned index = ::if_nametoindex(i.name.c_str());
    std::vector<std::string> ips, masks;
    for (const netif::Address& a : i.ipv4) {
      // ips and masks are filled in step, so IPSubnet[k] is the mask of IPAddress[k].
      ips.push_back(dotted(a.ip));
      masks.push_back(dotted(a.mask));
    }
    const auto gw = gws.find(i.name);
    json::Object row;
    row["Index"] = index;
    row["Description"] = i.name;
    row["MACAddress"] = macText(i.hardwareAddr);
    row["IPAddress"] = texts(ips);
    row["IPSubnet"] = texts(masks);
    row["DefaultIPGateway"] = texts(gw == gws.end() ? std::vector<std::string>{} : gw->second);
    row["DNSServerSearchOrder"] = texts(dns);
    row["DHCPEnabled"] = hasLease(i.name, index);
    // Constant, since interfaces without IPv4 were skipped above.
    row["IPEnabled"] = true;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Unlike adapterConfigurations, interfaces without IPv4 addresses are listed too; only loopback is
// left out.
Result<Rows> adapters() {
  Result<std::vector<netif::Interface>> list = netif::List();
  if (!list) return Fail(list.error());
  Rows rows;
  for (const netif::Interface& i : *list) {
    if (i.loopback) continue;
    const std::string dir = "/sys/class/net/" + i.name;
    std::uint64_t speed = 0;
    // The speed file is taken as Mbit/s, so 1000 becomes 1000000000. A text that does not parse as
    // unsigned, such as "-1", leaves Speed at 0.
    if (const std::optional<std::uint64_t> mbps = parseU64(readTrim(dir + "/speed"))) speed = *mbps * 1000000;
    json::Object row;
    row["Index"] = ::if_nametoindex(i.name.c_str());
    row["Name"] = i.name;
    row["NetConnectionID"] = i.name;
    row["Speed"] = speed;
    // Only the exact text "up" counts as enabled; any other state, or an unreadable file, gives
    // false.
    row["NetEnabled"] = readTrim(dir + "/operstate") == "up";
    // An interface counts as physical exactly when its sysfs folder has a device entry.
    row["PhysicalAdapter"] = files::Exists(sysinfo::SysPath(dir + "/device"));
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Thermal ----------------------------------------------------------------------------------------

constexpr std::int64_t kMaxMilliCelsius = 1'000'000'000'000;  // a million degrees and far beyond

// One row per thermal_zone folder whose temp parses as a whole number. Zones that cannot be read
// are skipped, not reported as errors.
Rows thermalZones() {
  Rows rows;
  for (const std::string& zone : listDir("/sys/class/thermal")) {
    if (!zone.starts_with("thermal_zone")) continue;
    const std::string text = readTrim("/sys/class/thermal/" + zone + "/temp");
    std::int64_t milli = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), milli);
    // Unlike parseU64, this parse accepts a leading minus sign, so readings below zero Celsius are
    // kept.
    if (r.ec != std::errc() || text.empty()) continue;
    // A reading this far from any temperature would overflow the conversion: no zone reads so.
    if (milli > kMaxMilliCelsius || milli < -kMaxMilliCelsius) continue;
    // millidegrees Celsius → tenths of a kelvin, rounded to the nearest
    const std::int64_t tenths = (milli + 273150 + (milli >= -273150 ? 50 : -50)) / 100;
    // Adding ±50 before dividing rounds half away from zero. Worked: 45000 gives
    // (45000+273150+50)/100 = 3182, i.e. 318.2 K. -300000 gives (-300000+273150-50)/100 = -269,
    // below absolute zero, so the zone is dropped.
    if (tenths < 0) continue;
    json::Object row;
    row["CurrentTemperature"] = tenths;
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Display devices ----------------------------------------------------------------------------------

struct PciDisplay {
  std::string slot;
  // Read from sysfs hex files; any that cannot be read stays 0.
  std::uint32_t vendor = 0, device = 0, subsys = 0, rev = 0;
  // Basename of the driver symlink; empty when no driver is bound.
  std::string driver;
};

std::vector<PciDisplay> pciDisplays() {
  std::vector<PciDisplay> out;
  for (const std::string& slot : listDir("/sys/bus/pci/devices")) {
    const std::string dir = "/sys/bus/pci/devices/" + slot;
    const std::optional<std::uint64_t> cls = parseU64(readTrim(dir + "/class"), 16);
    // Keeps only devices whose class value has 0x03 in bits 16 to 23. A class file that cannot be
    // read or parsed drops the device.
    if (!cls || (*cls >> 16) != 0x03) continue;
    PciDisplay d;
    d.slot = slot;
    d.vendor = static_cast<std::uint32_t>(parseU64(readTrim(dir + "/vendor"), 16).value_or(0));
    d.device = static_cast<std::uint32_t>(parseU64(readTrim(dir + "/device"), 16).value_or(0));
    const std::uint64_t sv = parseU64(readTrim(dir + "/subsystem_vendor"), 16).value_or(0);
    const std::uint64_t sd = parseU64(readTrim(dir + "/subsystem_device"), 16).value_or(0);
    // Packs subsystem device into the upper 16 bits and subsystem vendor into the lower, e.g. sv
    // 0xAA and sd 0xBB give 0x00BB00AA.
    d.subsys = static_cast<std::uint32_t>((sd << 16) | sv);
    d.rev = static_cast<std::uint32_t>(parseU64(readTrim(dir + "/revision"), 16).value_or(0));
    char link[512] = {};
    const std::string drv = sysinfo::SysPath(dir + "/driver");
    // One byte is held back, and readlink does not terminate the text, so n alone delimits the
    // target.
    const ssize_t n = ::readlink(drv.c_str(), link, sizeof link - 1);
    if (n > 0) d.driver = files::Base(std::string_view(link, static_cast<std::size_t>(n)));
    out.push_back(std::move(d));
  }
  return out;
}

// Listed vendor IDs map to fixed names. Any other ID is shown as four hex digits, e.g. 0xABCD
// gives "PCI vendor ABCD".
std::string vendorName(std::uint32_t vendor) {
  switch (vendor) {
    case 0x10de:
      return "NVIDIA";
    case 0x1002:
      return "Advanced Micro Devices, Inc.";
    case 0x8086:
      return "Intel Corporation";
    case 0x1af4:
      return "Red Hat, Inc.";
    case 0x1234:
      return "QEMU";
    case 0x15ad:
      return "VMware";
    default:
      return fmt::format("PCI vendor {:04X}", vendor);
  }
}

std::string displayName(const PciDisplay& d) {
  return fmt::format("{} display {:04X}", vendorName(d.vendor), d.device);
}

// For example, vendor 0x8086, device 0x1234, subsys 0, rev 2 and slot "0000:00:02.0" give
// PCI\VEN_8086&DEV_1234&SUBSYS_00000000&REV_02\0000:00:02.0. The slot is upper-cased, so hex
// letters in it come out in capitals.
std::string pnpID(const PciDisplay& d) {
  return fmt::format("PCI\\VEN_{:04X}&DEV_{:04X}&SUBSYS_{:08X}&REV_{:02X}\\{}", d.vendor, d.device, d.subsys, d.rev,
                     gotext::ToUpperASCII(d.slot));
}

// The first mode of a connected connector of the card at the slot: width and height.
std::optional<std::pair<int, int>> currentMode(const std::string& slot) {
  for (const std::string& entry : listDir("/sys/class/drm")) {
    // Only connector entries (cardN-NAME) are considered; plain cardN folders have no dash.
    if (!entry.starts_with("card") || entry.find('-') == std::string::npos) continue;
    const std::string dir = "/sys/class/drm/" + entry;
    if (readTrim(dir + "/status") != "connected") continue;
    char link[512] = {};
    const std::string dev = sysinfo::SysPath(dir + "/device");
    const ssize_t n = ::readlink(dev.c_str(), link, sizeof link - 1);
    // Tries the connector's own device link first, then its card's device link. The basename of
    // one of them must equal the PCI slot.
    if (n <= 0 || files::Base(std::string_view(link, static_cast<std::size_t>(n))) != slot) {
      // the connector's card: /sys/class/drm/cardN-X/device is the card, whose device is the PCI slot
      const std::string card = entry.substr(0, entry.find('-'));
      const std::string cardDev = sysinfo::SysPath("/sys/class/drm/" + card + "/device");
      const ssize_t m = ::readlink(cardDev.c_str(), link, sizeof link - 1);
      if (m <= 0 || files::Base(std::string_view(link, static_cast<std::size_t>(m))) != slot) continue;
    }
    const std::string modes = readTrim(dir + "/modes");
    // Only the first listed mode is used, since the modes file lists one per line.
    const std::string first = modes.substr(0, modes.find('\n'));
    const std::size_t x = first.find('x');
    if (x == std::string::npos) continue;
    const std::optional<std::uint64_t> w = parseU64(first.substr(0, x));
    std::string hs = first.substr(x + 1);
    // Cuts anything after the height digits, so "1920x1080i" gives height 1080.
    hs = hs.substr(0, hs.find_first_not_of("0123456789"));
    const std::optional<std::uint64_t> h = parseU64(hs);
    // Sizes must be 1 to 99999 so they fit int. A mode that fails moves on to the next connector
    // rather than ending the search.
    if (w && h && *w > 0 && *h > 0 && *w < 100000 && *h < 100000)
      return std::pair{static_cast<int>(*w), static_cast<int>(*h)};
  }
  return std::nullopt;
}

// One row per PCI display device, in slot order. The resolution is 0 when no connected connector
// with a usable mode belongs to it.
Rows videoControllers() {
  Rows rows;
  for (const PciDisplay& d : pciDisplays()) {
    json::Object row;
    row["Name"] = displayName(d);
    row["PNPDeviceID"] = pnpID(d);
    row["AdapterCompatibility"] = vendorName(d.vendor);
    // Read from the driver module's version file; empty when there is no driver or no such file.
    row["DriverVersion"] = d.driver.empty() ? std::string() : readTrim("/sys/module/" + d.driver + "/version");
    const std::optional<std::pair<int, int>> mode = currentMode(d.slot);
    row["CurrentHorizontalResolution"] = mode ? mode->first : 0;
    row["CurrentVerticalResolution"] = mode ? mode->second : 0;
    row["CurrentRefreshRate"] = 0;  // the mode list carries no rate
    rows.push_back(std::move(row));
  }
  return rows;
}

// Reports only display devices as PnP entities, with the same Name and ID text as the video
// controller rows.
Rows pnpDisplays() {
  Rows rows;
  for (const PciDisplay& d : pciDisplays()) {
    json::Object row;
    row["Name"] = displayName(d);
    row["DeviceID"] = pnpID(d);
    row["Service"] = d.driver;
    // A device without a bound driver is reported with code 28.
    row["ConfigManagerErrorCode"] = d.driver.empty() ? 28 : 0;  // 28: no driver installed
    row["PNPClass"] = "Display";
    rows.push_back(std::move(row));
  }
  return rows;
}

// The monitor name descriptor (tag 0xFC) of an EDID block, as character codes.
std::optional<json::Array> edidName(std::string_view edid) {
  // A block under 128 bytes gives no name. Otherwise the four 18-byte descriptors examined start
  // at 54, 72, 90 and 108.
  if (edid.size() < 128) return std::nullopt;
  for (std::size_t off = 54; off + 18 <= 126; off += 18) {
    const auto* p = reinterpret_cast<const unsigned char*>(edid.data() + off);
    if (p[0] != 0 || p[1] != 0 || p[2] != 0 || p[3] != 0xFC) continue;
    json::Array codes;
    // Yields the 13 text bytes after the header as integers, with each 0x0A byte turned into 0.
    // The bytes after it are kept as they are.
    for (std::size_t i = 5; i < 18; ++i) codes.emplace_back(static_cast<int>(p[i] == 0x0A ? 0 : p[i]));
    return codes;
  }
  return std::nullopt;
}

// One row per connector whose edid file is readable and holds a name descriptor. An edid shorter
// than 128 bytes is skipped through edidName.
Rows monitors() {
  Rows rows;
  for (const std::string& entry : listDir("/sys/class/drm")) {
    if (!entry.starts_with("card") || entry.find('-') == std::string::npos) continue;
    Result<std::string> edid = readSys("/sys/class/drm/" + entry + "/edid");
    if (!edid) continue;
    std::optional<json::Array> name = edidName(*edid);
    if (!name) continue;
    json::Object row;
    row["UserFriendlyName"] = std::move(*name);
    row["InstanceName"] = entry;
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- Processor, memory, disks -----------------------------------------------------------------------

Rows processors() {
  Result<std::string> info = readSys("/proc/cpuinfo");
  if (!info) return {};
  bool vt = false;
  std::string_view rest = *info;
  bool any = false;
  // Only the first flags line is examined, and at most one row is returned however many CPUs are
  // listed.
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.starts_with("flags")) continue;
    any = true;
    // Padding with spaces makes the search match whole flag words, so " vmx " cannot match inside
    // a longer flag name.
    const std::string flags = " " + std::string(line.substr(line.find(':') + 1)) + " ";
    vt = flags.find(" vmx ") != std::string::npos || flags.find(" svm ") != std::string::npos;
    break;
  }
  // No flags line gives no row rather than a row saying false.
  if (!any) return {};
  json::Object row;
  row["VirtualizationFirmwareEnabled"] = vt;
  return {row};
}

// The n-th (1-based) text of an SMBIOS structure's string set; empty when absent.
std::string smbiosString(std::string_view raw, std::size_t formattedLen, unsigned n) {
  // The string set begins right after the formatted area; n equal to 0 means the structure names
  // no string.
  if (n == 0 || formattedLen >= raw.size()) return {};
  std::size_t pos = formattedLen;
  for (unsigned i = 1; pos < raw.size(); ++i) {
    const std::size_t end = raw.find('\0', pos);
    // An empty string ends the set, so asking past the last string gives "". Example: after the
    // formatted area "A\0B\0\0", n 2 gives "B" and n 3 gives "".
    if (end == std::string_view::npos || end == pos) return {};
    if (i == n) return std::string(raw.substr(pos, end - pos));
    pos = end + 1;
  }
  return {};
}

// One row per entry folder whose name starts with "17-" and whose raw data passes the length and
// size checks below.
Rows physicalMemory() {
  Rows rows;
  for (const std::string& entry : listDir("/sys/firmware/dmi/entries")) {
    if (!entry.starts_with("17-")) continue;
    Result<std::string> raw = readSys("/sys/firmware/dmi/entries/" + entry + "/raw");
    if (!raw || raw->size() < 0x18) continue;
    const auto* b = reinterpret_cast<const unsigned char*>(raw->data());
    const std::size_t len = b[1];
    // b[1] is the formatted-area length. It must cover the fields read up to offset 0x17 and fit
    // within the raw data.
    if (len < 0x18 || len > raw->size()) continue;
    const unsigned sizeField = b[0x0C] | (b[0x0D] << 8);
    if (sizeField == 0 || sizeField == 0xFFFF) continue;  // empty slot or unknown
    std::uint64_t bytes = 0;
    // Worked sizes: 0x2000 gives 8192 MiB = 8589934592 bytes. 0x8400 has the high bit set, so it
    // is 0x400 KiB = 1048576 bytes. 0x7FFF switches to the 32-bit MiB count at 0x1C, read only
    // when the area reaches 0x20.
    if (sizeField == 0x7FFF && len >= 0x20) {
      const std::uint64_t mb = b[0x1C] | (b[0x1D] << 8) | (b[0x1E] << 16) | (std::uint64_t{b[0x1F]} << 24);
      bytes = mb << 20;
    } else if ((sizeField & 0x8000) != 0) {
      bytes = std::uint64_t{sizeField & 0x7FFFu} << 10;  // in KiB
    } else {
      bytes = std::uint64_t{sizeField} << 20;  // in MiB
    }
    json::Object row;
    // The byte at 0x17 is a string number, resolved against the string set after the formatted
    // area.
    row["Manufacturer"] = smbiosString(*raw, len, b[0x17]);
    row["Capacity"] = bytes;
    row["Speed"] = static_cast<unsigned>(b[0x15] | (b[0x16] << 8));
    rows.push_back(std::move(row));
  }
  return rows;
}

// One row per block device with a device link. Size treats the size file as 512-byte units, e.g.
// 1000215216 gives 512110190592 bytes.
Rows diskDrives() {
  Rows rows;
  for (const std::string& name : listDir("/sys/block")) {
    const std::string dir = "/sys/block/" + name;
    if (!files::Exists(sysinfo::SysPath(dir + "/device"))) continue;  // loop, RAM and mapper devices
    // An unreadable size gives Size 0 rather than dropping the disk.
    const std::optional<std::uint64_t> sectors = parseU64(readTrim(dir + "/size"));
    json::Object row;
    row["Model"] = readTrim(dir + "/device/model");
    row["Size"] = sectors.value_or(0) * 512;
    row["DeviceID"] = "/dev/" + name;
    rows.push_back(std::move(row));
  }
  return rows;
}

// ---- WHERE ------------------------------------------------------------------------------------------

bool valueEquals(const json::Value& row, const json::Value& want) {
  // The expected value's type decides the comparison. Booleans need a boolean, strings compare
  // ignoring ASCII case, and numbers compare as doubles, so 3 equals 3.0. A string "3" never
  // equals the number 3.
  if (want.is_bool()) return row.is_bool() && row.get_bool() == want.get_bool();
  if (want.is_string()) return row.is_string() && gotext::EqualFoldASCII(row.get_string(), want.get_string());
  if (want.is_number() && row.is_number()) return row.to_number<double>() == want.to_number<double>();
  return false;
}

}  // namespace

// Accepts Prop = value joined by AND, where value is a quoted string, TRUE, FALSE or an unsigned
// decimal. For example, "Index = 3 AND Name = 'eth0'" gives two conditions, and empty text gives
// none. OR, operators other than = and negative numbers are rejected.
Result<std::vector<Condition>> ParseWhere(std::string_view where) {
  std::vector<Condition> out;
  std::string_view rest = gotext::TrimSpaceView(where);
  const auto bad = [&] { return Fail("wmi: cannot evaluate WHERE " + gotext::Quote(where), ErrKind::Invalid); };
  while (!rest.empty()) {
    const std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) return bad();
    Condition c;
    c.property = gotext::TrimSpace(rest.substr(0, eq));
    // The property is everything before the first '=', so it must be a single word without quotes.
    if (c.property.empty() || c.property.find_first_of(" \t'") != std::string::npos) return bad();
    rest = gotext::TrimSpaceView(rest.substr(eq + 1));
    std::string_view literal;
    if (!rest.empty() && rest.front() == '\'') {
      // The string ends at the next quote with no escape, so a value cannot itself hold a quote.
      const std::size_t close = rest.find('\'', 1);
      if (close == std::string_view::npos) return bad();
      c.value = json::Value(std::string(rest.substr(1, close - 1)));
      rest = gotext::TrimSpaceView(rest.substr(close + 1));
    } else {
      // An unquoted value ends at the next blank, so "Index=3AND" is a single literal and fails.
      std::size_t end = rest.find_first_of(" \t");
      literal = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : gotext::TrimSpaceView(rest.substr(end));
      if (gotext::EqualFoldASCII(literal, "TRUE")) {
        c.value = true;
      } else if (gotext::EqualFoldASCII(literal, "FALSE")) {
        c.value = false;
      } else if (const std::optional<std::uint64_t> n = parseU64(literal)) {
        c.value = *n;
      } else {
        return bad();
      }
    }
    out.push_back(std::move(c));
    if (rest.empty()) break;
    // After a condition the only continuation allowed is AND followed by a blank; a trailing AND
    // with nothing after it is rejected below.
    if (rest.size() < 4 || !gotext::EqualFoldASCII(rest.substr(0, 3), "AND") || (rest[3] != ' ' && rest[3] != '\t')) {
      return bad();
    }
    rest = gotext::TrimSpaceView(rest.substr(3));
    if (rest.empty()) return bad();
  }
  return out;
}

// A row is dropped when a condition names one of its properties (ignoring case) and the value
// there differs. A row lacking that property is kept. Every condition must hold, as AND requires.
std::vector<json::Object> Filter(std::vector<json::Object> rows, const std::vector<Condition>& where) {
  if (where.empty()) return rows;
  std::erase_if(rows, [&](const json::Object& row) {
    for (const Condition& c : where) {
      for (const auto& kv : row) {
        if (gotext::EqualFoldASCII(kv.key(), c.property) && !valueEquals(kv.value(), c.value)) return true;
      }
    }
    return false;
  });
  return rows;
}

// Class names are matched ignoring ASCII case. An unknown class gives zero rows, not an error, so
// Query answers it like an empty class.
Result<std::vector<json::Object>> SynthesizedRows(std::string_view cls) {
  const auto is = [cls](std::string_view name) { return gotext::EqualFoldASCII(cls, name); };
  if (is("Win32_ComputerSystemProduct")) return dmiRow({{"UUID", "product_uuid"}});
  if (is("Win32_BaseBoard")) {
    return dmiRow({{"SerialNumber", "board_serial"}, {"Product", "board_name"}, {"Manufacturer", "board_vendor"}});
  }
  // cimDate rewrites only the ReleaseDate property; SMBIOSBIOSVersion passes through as trimmed
  // text.
  if (is("Win32_BIOS")) return dmiRow({{"SMBIOSBIOSVersion", "bios_version"}, {"ReleaseDate", "bios_date"}}, cimDate);
  if (is("Win32_NetworkAdapterConfiguration")) return adapterConfigurations();
  if (is("Win32_NetworkAdapter")) return adapters();
  if (is("MSAcpi_ThermalZoneTemperature")) return thermalZones();
  if (is("Win32_VideoController")) return videoControllers();
  if (is("Win32_PnPEntity")) return pnpDisplays();
  if (is("WmiMonitorID")) return monitors();
  if (is("Win32_Processor")) return processors();
  if (is("Win32_PhysicalMemory")) return physicalMemory();
  if (is("Win32_DiskDrive")) return diskDrives();
  return Rows{};
}

}  // namespace ov::platform::wmi
