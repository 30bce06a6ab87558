// This machine's system tools for the package and the reset. The home platform runs netstat, a
// PowerShell listing of Win32_Process and taskkill; here the same answers, in the same text form,
// come from the TCP tables (platform/tcptable.h) and the process snapshot with its termination
// (platform/procsnap.h), so that the callers parse what they would parse there.
//
// A Windows program file here is one that begins with the "MZ" signature followed by a shell script
// (the form of the test packages); it is run by /bin/sh. Any other file is run as it is.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/gotext.h"
#include "base/ossl.h"
#include "base/process.h"
#include "platform/procsnap.h"
#include "platform/tcptable.h"
#include "remotepkg/remotepkg.h"

namespace ov::remotepkg {

namespace {

constexpr std::chrono::milliseconds kKillWait{5000};
constexpr std::size_t kInstallerOutput = 64 * 1024;

std::string addr(const std::array<std::uint8_t, 4>& a, std::uint16_t port) {
  return fmt::format("{}.{}.{}.{}:{}", a[0], a[1], a[2], a[3], port);
}

// An IPv6 endpoint in brackets; a dual-stack socket's IPv4-mapped address in its IPv4 form.
std::string addr(const std::array<std::uint8_t, 16>& a, std::uint16_t port) {
  constexpr std::array<std::uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped.begin(), kMapped.end(), a.begin()))
    return addr(std::array<std::uint8_t, 4>{a[12], a[13], a[14], a[15]}, port);
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, a.data(), text, sizeof text);
  return fmt::format("[{}]:{}", text, port);
}

std::string_view stateWord(platform::tcptable::State s) {
  using S = platform::tcptable::State;
  switch (s) {
    case S::Listen:
      return "LISTENING";
    case S::SynSent:
      return "SYN_SENT";
    case S::SynRcvd:
      return "SYN_RECEIVED";
    case S::Established:
      return "ESTABLISHED";
    case S::FinWait1:
      return "FIN_WAIT_1";
    case S::FinWait2:
      return "FIN_WAIT_2";
    case S::CloseWait:
      return "CLOSE_WAIT";
    case S::Closing:
      return "CLOSING";
    case S::LastAck:
      return "LAST_ACK";
    case S::TimeWait:
      return "TIME_WAIT";
    default:
      return "CLOSED";
  }
}

// A TCP table of the connections of the owners; a torn read is read again once.
template <class Read>
auto tableOf(Read read, const std::vector<std::uint32_t>& owners) {
  auto rows = read(&owners);
  if (!rows) rows = read(&owners);
  return rows;
}

template <class Row>
void appendRows(std::string& out, const std::vector<Row>& rows) {
  for (const Row& r : rows) {
    out += fmt::format("  TCP    {:<22} {:<22} {:<15} {}\r\n", addr(r.localAddr, r.localPort),
                       addr(r.remoteAddr, r.remotePort), stateWord(r.state), r.owningPid);
  }
}

// netstat -ano's table of the TCP rows, IPv4 then IPv6 (where dual-stack sockets are), the
// connections of pid with their owner.
Result<std::string> netstat(std::uint32_t pid) {
  const std::vector<std::uint32_t> owners{pid};
  const auto v4 = tableOf(platform::tcptable::Read, owners);
  if (!v4) return std::unexpected(v4.error());
  const auto v6 = tableOf(platform::tcptable::Read6, owners);
  if (!v6) return std::unexpected(v6.error());
  std::string out =
      "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n";
  appendRows(out, *v4);
  appendRows(out, *v6);
  return out;
}

// The image name of a process as the system lists it.
std::string imageName(const platform::procsnap::Entry& e) { return e.exe.empty() ? e.comm : files::Base(e.exe); }

std::string commandLine(const platform::procsnap::Entry& e) {
  std::string out;
  for (const std::string& a : e.args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::vector<platform::procsnap::Entry> processesNamed(std::string_view name) {
  std::vector<platform::procsnap::Entry> out;
  Result<std::vector<platform::procsnap::Entry>> all = platform::procsnap::Snapshot();
  if (!all) return out;
  for (platform::procsnap::Entry& e : *all) {
    if (e.pid != ::getpid() && gotext::EqualFoldASCII(imageName(e), name)) out.push_back(std::move(e));
  }
  return out;
}

// The listing's output: the ids of the instances with a command line that does not hold "--serve".
Result<std::string> listInstances(std::chrono::milliseconds /*timeout: the snapshot does not block*/) {
  Result<std::vector<platform::procsnap::Entry>> all = platform::procsnap::Snapshot();
  if (!all) return std::unexpected(all.error());
  std::string ids;
  for (const platform::procsnap::Entry& e : *all) {
    if (!gotext::EqualFoldASCII(imageName(e), kImageName)) continue;
    const std::string cmd = commandLine(e);
    if (cmd.empty() || cmd.find("--serve") != std::string::npos) continue;
    if (!ids.empty()) ids += ',';
    ids += std::to_string(e.pid);
  }
  return ids.empty() ? std::string("NONE") : ids;
}

ToolRun notFound(std::string_view what) {
  return ToolRun{Error("exit status 128"), fmt::format("ERROR: The process \"{}\" not found.\r\n", what)};
}

// taskkill /IM <name> /T /F or /PID <pid> /T /F. The tree option ends the named processes only.
ToolRun taskkill(const std::vector<std::string>& args) {
  if (args.size() < 2) return ToolRun{Error("exit status 1"), "ERROR: Invalid syntax.\r\n"};
  std::vector<platform::procsnap::Entry> targets;
  if (args[0] == "/IM") {
    targets = processesNamed(args[1]);
  } else if (args[0] == "/PID") {
    Result<std::vector<platform::procsnap::Entry>> all = platform::procsnap::Snapshot();
    if (all) {
      for (platform::procsnap::Entry& e : *all) {
        if (std::to_string(e.pid) == args[1]) targets.push_back(std::move(e));
      }
    }
  } else {
    return ToolRun{Error("exit status 1"), "ERROR: Invalid syntax.\r\n"};
  }
  if (targets.empty()) return notFound(args[1]);
  ToolRun out;
  for (const platform::procsnap::Entry& e : targets) {
    if (Result<void> r = platform::procsnap::Terminate(e, kKillWait); !r) {
      out.err = Error("exit status 1");
      out.output += fmt::format("ERROR: The process with PID {} could not be terminated.\r\nReason: {}\r\n", e.pid,
                                r.error().Message());
      continue;
    }
    out.output += fmt::format("SUCCESS: The process with PID {} has been terminated.\r\n", e.pid);
  }
  return out;
}

bool startsWithMZ(const std::string& path) {
  Result<files::RegularFile> f = files::OpenRegular(path);
  if (!f) return false;
  char head[2] = {};
  return ::pread(f->fd.Get(), head, 2, 0) == 2 && head[0] == 'M' && head[1] == 'Z';
}

Result<InstallerRun> runInstaller(const std::string& program, const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout) {
  proc::RunOptions opts;
  if (startsWithMZ(program))
    opts.argv = {"/bin/sh", program};
  else
    opts.argv = {program};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.timeout = timeout;
  opts.keepOutput = kInstallerOutput;
  Result<proc::RunResult> r = proc::Run(opts);
  if (!r) return std::unexpected(r.error());
  return InstallerRun{r->status, std::move(r->output), r->timedOut};
}

// The folder exists, is a folder (not a link), belongs to us and only we may write it.
Result<void> secureFolder(const std::string& dir) {
  if (Result<void> made = files::MkdirAll(dir, 0755); !made) return made;
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(SysError("open", dir, errno));
  const files::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(SysError("stat", dir, errno));
  if (st.st_uid != ::geteuid() && ::fchown(fd, ::geteuid(), ::getegid()) != 0) {
    return Fail(SysError("chown", dir, errno));
  }
  if ((st.st_mode & 022) != 0 && ::fchmod(fd, 0755) != 0) return Fail(SysError("chmod", dir, errno));
  return {};
}

}  // namespace

Tools RealTools() {
  Tools t;
  t.netstat = netstat;
  t.listInstances = listInstances;
  t.taskkill = taskkill;
  t.runInstaller = runInstaller;
  t.secureFolder = secureFolder;
  t.hashFile = [](const std::string& path) { return ossl::Sha256FileHex(path); };
  return t;
}

}  // namespace ov::remotepkg
