/*
 * Gathers host facts by parsing text files under /proc, /sys and /etc, with a few direct system
 * calls for the host name, free space and the outbound address. Every file read goes through
 * readSys, which passes the absolute path through SysPath, so a root set by SetRootForTesting
 * redirects all of them to a tree of fixture files. eachLine and fields split the text, and toU64
 * turns fields into numbers. DiskSpace, ComputerName and OutboundLocalIPv4 ignore that root.
 */
#include "platform/sysinfo.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "base/files.h"
#include "base/gotext.h"

namespace ov::platform::sysinfo {
namespace {

// Guards rootDir, which SetRootForTesting writes and SysPath reads; both objects are built on
// first use and never destroyed.
std::mutex& rootMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
std::string& rootDir() {
  static auto* dir = new std::string;
  return *dir;
}

Result<std::string> readSys(std::string_view absolute) { return files::ReadFile(SysPath(absolute)); }

// Parses a decimal prefix: "42" and "42kB" both give 42, since from_chars stops at the first
// non-digit. An empty, non-numeric or overflowing field gives 0.
std::uint64_t toU64(std::string_view s) {
  std::uint64_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() ? v : 0;
}

// The white-space separated fields of a line.
std::vector<std::string_view> fields(std::string_view line) {
  // Runs of spaces and tabs count as one separator, and leading or trailing blanks give no empty
  // field, so " a\t b " yields "a" and "b".
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

template <class F>
void eachLine(std::string_view text, F&& f) {
  // Each line goes to f without its newline or a trailing carriage return, until f returns false.
  // A last line without a newline is still passed, while a final newline adds no empty line.
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!f(line)) return;
    if (nl == std::string_view::npos) return;
    text.remove_prefix(nl + 1);
  }
}

std::string unquote(std::string_view v) {
  v = gotext::TrimSpaceView(v);
  // Strips one pair of matching quotes, so "\"ubuntu\"" gives ubuntu, while a value opened with
  // one quote kind and closed with the other is kept as is.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  return std::string(v);
}

int logicalAtStart() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}
// Evaluated once at static initialization, so LogicalCPUs reports the processors online at program
// start, never fewer than 1.
const int kLogicalAtStart = logicalAtStart();

}  // namespace

void SetRootForTesting(std::string root) {
  const std::lock_guard lock(rootMu());
  rootDir() = std::move(root);
}

std::string SysPath(std::string_view absolute) {
  const std::lock_guard lock(rootMu());
  // With no root the path is used unchanged; otherwise root "/tmp/fx" and "/proc/uptime" give
  // "/tmp/fx/proc/uptime".
  if (rootDir().empty()) return std::string(absolute);
  return rootDir() + std::string(absolute);
}

Result<std::string> ComputerName() {
  char buf[256] = {};
  // One byte is held back so the zeroed buffer keeps a terminating NUL even if the name fills it.
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(SysError("gethostname", errno));
  if (buf[0] == 0) return Fail("gethostname: empty name");
  return std::string(buf);
}

Result<HostFacts> Host() {
  HostFacts h;
  Result<std::string> up = readSys("/proc/uptime");
  if (!up) return Fail(up.error());
  const std::vector<std::string_view> f = fields(*up);
  if (f.empty()) return Fail("/proc/uptime: empty");
  // The first field holds seconds and a fraction, as in "12345.67". The part before the dot,
  // "12345", must be all digits, so a malformed value fails instead of reading as 0.
  std::string_view secs = f[0].substr(0, f[0].find('.'));
  if (secs.empty() || secs.find_first_not_of("0123456789") != std::string_view::npos)
    return Fail("/proc/uptime: bad value");
  h.uptimeSec = toU64(secs);
  // The host name and os-release fields are optional: a failed read leaves them empty and Host
  // still succeeds. A later ID or VERSION_ID line overrides an earlier one.
  if (Result<std::string> name = ComputerName()) h.hostname = *name;
  if (Result<std::string> rel = readSys("/etc/os-release")) {
    eachLine(*rel, [&](std::string_view line) {
      const std::size_t eq = line.find('=');
      if (eq == std::string_view::npos) return true;
      const std::string_view key = line.substr(0, eq);
      if (key == "ID") h.platform = unquote(line.substr(eq + 1));
      if (key == "VERSION_ID") h.platformVersion = unquote(line.substr(eq + 1));
      return true;
    });
  }
  return h;
}

Result<std::string> FirstCPUModel() {
  Result<std::string> info = readSys("/proc/cpuinfo");
  if (!info) return Fail(info.error());
  std::string model;
  eachLine(*info, [&](std::string_view line) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    // Only the first "model name" line is used, since the callback then stops the scan. Its value
    // is kept as written after the colon, leading blank included.
    if (gotext::TrimSpaceView(line.substr(0, colon)) != "model name") return true;
    model = std::string(line.substr(colon + 1));
    return false;
  });
  if (model.empty()) return Fail("/proc/cpuinfo: no model name");
  return model;
}

int LogicalCPUs() { return kLogicalAtStart; }

Result<Memory> MemoryStatus() {
  Result<std::string> text = readSys("/proc/meminfo");
  if (!text) return Fail(text.error());
  std::uint64_t totalKB = 0, availKB = 0;
  bool haveAvail = false;
  eachLine(*text, [&](std::string_view line) {
    const std::vector<std::string_view> f = fields(line);
    if (f.size() < 2) return true;
    if (f[0] == "MemTotal:") totalKB = toU64(f[1]);
    if (f[0] == "MemAvailable:") {
      availKB = toU64(f[1]);
      haveAvail = true;
    }
    return true;
  });
  // Both values are in kB. MemTotal 8000000 and MemAvailable 2000000 leave 6000000 used, so
  // loadPercent is 75.0 and totalBytes 8192000000. An available figure above the total clamps used
  // to 0.
  if (totalKB == 0 || !haveAvail) return Fail("/proc/meminfo: no MemTotal or MemAvailable");
  Memory m;
  m.totalBytes = totalKB * 1024;
  const std::uint64_t used = availKB > totalKB ? 0 : totalKB - availKB;
  m.loadPercent = static_cast<double>(used) * 100.0 / static_cast<double>(totalKB);
  return m;
}

Result<CPUTimes> CPUTimesTotal() {
  Result<std::string> text = readSys("/proc/stat");
  if (!text) return Fail(text.error());
  const std::string_view first = std::string_view(*text).substr(0, text->find('\n'));
  const std::vector<std::string_view> f = fields(first);
  if (f.size() < 5 || f[0] != "cpu") return Fail("/proc/stat: no cpu line");
  CPUTimes t;
  // user nice system idle iowait irq softirq steal (guest time is already inside user and nice)
  for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
    const std::uint64_t v = toU64(f[i]);
    t.total += v;
    // Fields 4 and 5, idle and iowait, count toward total but not busy: "cpu 10 0 5 80 5" gives
    // total 100 and busy 15. Fields past the eighth are ignored.
    if (i != 4 && i != 5) t.busy += v;
  }
  return t;
}

Result<NetTotals> NetworkTotals() {
  Result<std::string> text = readSys("/proc/net/dev");
  if (!text) return Fail(text.error());
  NetTotals n;
  bool any = false;
  eachLine(*text, [&](std::string_view line) {
    // Lines without a colon are skipped. After the colon, field 0 is received bytes and field 8 is
    // sent bytes, summed over every interface listed.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return true;
    const std::vector<std::string_view> f = fields(line.substr(colon + 1));
    if (f.size() < 9) return true;
    n.received += toU64(f[0]);
    n.sent += toU64(f[8]);
    any = true;
    return true;
  });
  if (!any) return Fail("/proc/net/dev: no interface");
  return n;
}

Result<DiskTotals> DiskIOTotals() {
  Result<std::string> text = readSys("/proc/diskstats");
  if (!text) return Fail(text.error());
  DiskTotals d;
  eachLine(*text, [&](std::string_view line) {
    const std::vector<std::string_view> f = fields(line);
    if (f.size() < 10) return true;
    // Field 2 is the device name, and fields 5 and 9 are sectors read and written, counted as 512
    // bytes whatever the device's sector size. With no matching disk the totals stay zero.
    const std::string name(f[2]);
    if (name.find('/') != std::string::npos || name == "." || name == "..") return true;
    // A whole physical disk: listed in /sys/block with a device behind it.
    if (!files::Exists(SysPath("/sys/block/" + name + "/device"))) return true;
    d.read += toU64(f[5]) * 512;
    d.written += toU64(f[9]) * 512;
    return true;
  });
  return d;
}

Result<Space> DiskSpace(std::string_view hostPath) {
  struct statvfs st {};
  const std::string path(hostPath);
  if (::statvfs(path.c_str(), &st) != 0) return Fail(SysError("statvfs " + path, errno));
  Space s;
  // f_bfree counts all free blocks, including those reserved for the superuser.
  s.total = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
  s.free = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
  return s;
}

Result<std::string> OutboundLocalIPv4(std::string_view host, std::string_view port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string h(host), p(port);
  if (const int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &res); rc != 0 || res == nullptr) {
    return Fail(std::string("getaddrinfo: ") + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(res, ::freeaddrinfo);
  // Connecting a UDP socket sends nothing but makes the kernel pick a route and local address,
  // which getsockname reports. Only the first getaddrinfo result is tried.
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("socket", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, res->ai_addr, res->ai_addrlen) != 0) return Fail(SysError("connect", errno));
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return Fail(SysError("getsockname", errno));
  char buf[INET_ADDRSTRLEN] = {};
  if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf) == nullptr) return Fail(SysError("inet_ntop", errno));
  return std::string(buf);
}

}  // namespace ov::platform::sysinfo
