// The system programs the batch scripts call: net start/stop, sc query, tasklist, find, ping, move and
// del, with the messages and errorlevels of the real ones.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <system_error>

#include "base/files.h"
#include "base/gotext.h"
#include "batch/internal.h"
#include "platform/services.h"

namespace ov::batch::detail {

namespace {

namespace services = platform::services;
using services::State;
using std::chrono::milliseconds;

// How net waits for a service to change its state: a look every quarter second, 30 s in all.
constexpr milliseconds kPollInterval{250};
// The loop performs 120 sleeps of 250 ms between 121 queries, which gives the 30 s limit.
constexpr int kPolls = 120;

std::string helpMsg(int n) { return fmt::format("More help is available by typing NET HELPMSG {}.\r\n\r\n", n); }

std::string systemError(const Error& e) {
  return fmt::format("System error {} has occurred.\r\n\r\n{}\r\n\r\n", e.SysCode(), e.Message());
}

// An option needs at least two characters, so a lone "/" or "-" is taken as an operand.
bool isOption(const Arg& a) { return a.raw.size() >= 2 && (a.raw[0] == '/' || a.raw[0] == '-'); }

// ---- net -------------------------------------------------------------------------------------------

std::optional<int> netSyntax(Io& io) {
  Write(io.err, "The syntax of this command is:\r\n\r\nNET\r\n    [ START service | STOP service ]\r\n\r\n");
  return 1;
}

// A service that is not installed gets net's own text; any other failure prints the system error
// code and its text. Both cases give errorlevel 2.
std::optional<int> netQueryFailed(const Error& e, Io& io) {
  if (e.SysCode() == services::kErrServiceDoesNotExist) {
    Write(io.err, "The service name is invalid.\r\n\r\n" + helpMsg(2185));
  } else {
    Write(io.err, systemError(e));
  }
  return 2;
}

std::optional<int> netStop(Context& ctx, const std::string& name, Io& io) {
  Facilities& f = ctx.facilities;
  Result<ServiceInfo> info = f.QueryService(name);
  // The query comes first, so a service that is missing or already stopped is reported without
  // sending a stop.
  if (!info) return netQueryFailed(info.error(), io);
  const std::string shown = info->displayName.empty() ? name : info->displayName;
  const std::string notStarted = fmt::format("The {} service is not started.\r\n\r\n", shown) + helpMsg(3521);
  if (info->state == State::Stopped) {
    Write(io.err, notStarted);
    return 2;
  }
  if (Result<void> stop = f.StopService(name); !stop) {
    switch (stop.error().SysCode()) {
      case services::kErrServiceNotActive:
        Write(io.err, notStarted);
        break;
      case services::kErrServiceCannotAcceptCtrl:
        Write(io.err, "The requested pause, continue, or stop is not valid for this service.\r\n\r\n" + helpMsg(2191));
        break;
      default:
        return netQueryFailed(stop.error(), io);
    }
    return 2;
  }
  Write(io.out, fmt::format("The {} service is stopping", shown));
  // Each pass queries before it checks the limit. With a limit of 120 there are 121 queries and
  // 120 sleeps.
  for (int i = 0;; ++i) {
    Result<ServiceInfo> now = f.QueryService(name);
    // A service removed meanwhile has stopped as well.
    if (!now || now->state == State::Stopped) {
      Write(io.out, fmt::format(".\r\nThe {} service was stopped successfully.\r\n\r\n", shown));
      return 0;
    }
    if (i == kPolls) break;
    f.Sleep(kPollInterval);
    // A dot follows every fourth sleep (i = 3, 7, 11, …), which is one dot per second of waiting.
    if (i % 4 == 3) Write(io.out, ".");
  }
  Write(io.out, kCrLf);
  Write(io.err, fmt::format("The {} service could not be stopped.\r\n\r\n", shown));
  return 2;
}

std::optional<int> netStart(Context& ctx, const std::string& name, Io& io) {
  Facilities& f = ctx.facilities;
  const std::string already = "The requested service has already been started.\r\n\r\n" + helpMsg(2182);
  Result<ServiceInfo> info = f.QueryService(name);
  if (!info) return netQueryFailed(info.error(), io);
  const std::string shown = info->displayName.empty() ? name : info->displayName;
  // Any state other than Stopped, including StopPending, counts as already started.
  if (info->state != State::Stopped) {
    Write(io.err, already);
    return 2;
  }
  if (Result<void> start = f.StartService(name); !start) {
    if (start.error().SysCode() == services::kErrServiceAlreadyRunning) {
      Write(io.err, already);
      return 2;
    }
    return netQueryFailed(start.error(), io);
  }
  Write(io.out, fmt::format("The {} service is starting", shown));
  for (int i = 0;; ++i) {
    Result<ServiceInfo> now = f.QueryService(name);
    if (!now) {
      Write(io.out, kCrLf);
      return netQueryFailed(now.error(), io);
    }
    // The loop ends only on Running, on Stopped, or on a failed query. Pending states keep it
    // polling until the limit.
    if (now->state == State::Running) {
      Write(io.out, fmt::format(".\r\nThe {} service was started successfully.\r\n\r\n", shown));
      return 0;
    }
    if (now->state == State::Stopped) {
      Write(io.out, kCrLf);
      std::string text = fmt::format("The {} service could not be started.\r\n\r\n", shown);
      // A nonzero exit code from the stopped service is shown as a system error number; zero gives
      // the "did not report an error" text.
      if (now->exitCode != 0) {
        text += fmt::format("A system error has occurred.\r\n\r\nSystem error {} has occurred.\r\n\r\n", now->exitCode);
      } else {
        text += "The service did not report an error.\r\n\r\n" + helpMsg(3534);
      }
      Write(io.err, text);
      return 2;
    }
    if (i == kPolls) break;
    f.Sleep(kPollInterval);
    if (i % 4 == 3) Write(io.out, ".");
  }
  Write(io.out, kCrLf);
  Write(io.err, "The service is not responding to the control function.\r\n\r\n" + helpMsg(2186));
  return 2;
}

// ---- sc --------------------------------------------------------------------------------------------

std::string_view stateName(State s) {
  switch (s) {
    case State::Stopped:
      return "STOPPED";
    case State::StartPending:
      return "START_PENDING";
    case State::StopPending:
      return "STOP_PENDING";
    case State::Running:
      return "RUNNING";
    case State::ContinuePending:
      return "CONTINUE_PENDING";
    case State::PausePending:
      return "PAUSE_PENDING";
    case State::Paused:
      return "PAUSED";
  }
  // This fallback covers a value outside the enumerators listed above.
  return "STOPPED";
}

int stateNumber(State s) { return static_cast<int>(s) + 1; }  // SERVICE_STOPPED is 1, in enum order

// ---- tasklist --------------------------------------------------------------------------------------

// A filter of tasklist /fi.
struct TaskFilter {
  bool byPid = false;
  bool negate = false;
  std::string value;  // lower case
};

// The pattern arrives already in lower case from TaskFilter. Only a trailing "*" acts as a
// wildcard: "ov-*" matches "OV-Agent" by prefix. An empty name never matches.
bool nameMatches(std::string_view name, std::string_view pattern) {
  if (name.empty()) return false;
  const std::string n = gotext::ToLowerASCII(name);
  if (!pattern.empty() && pattern.back() == '*') return n.starts_with(pattern.substr(0, pattern.size() - 1));
  return n == pattern;
}

// The name a filter matched the process by; empty when it does not match.
std::string matchedName(const ProcessInfo& p, std::string_view pattern) {
  if (nameMatches(p.exeName, pattern)) return p.exeName;
  // The kernel keeps the first 15 bytes of a name.
  const std::string_view shortPattern = pattern.size() > 15 && pattern.back() != '*' ? pattern.substr(0, 15) : pattern;
  if (nameMatches(p.comm, shortPattern)) return p.comm;
  return {};
}

// Negative values print as 0. For 1234567 the commas go in at index 4 and then index 1, which
// gives "1,234,567".
std::string withThousands(std::int64_t n) {
  std::string digits = std::to_string(std::max<std::int64_t>(n, 0));
  for (int i = static_cast<int>(digits.size()) - 3; i > 0; i -= 3) digits.insert(static_cast<std::size_t>(i), ",");
  return digits;
}

// ---- find ------------------------------------------------------------------------------------------

std::vector<std::string> textLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    pos = end + 1;
  }
  return lines;
}

// ---- ping ------------------------------------------------------------------------------------------

bool isLoopback(std::string_view host) {
  if (gotext::EqualFoldASCII(host, "localhost") || host == "::1") return true;
  // Besides localhost and ::1, any text that starts with "127." and holds only digits and dots is
  // accepted as loopback.
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// ---- move and del ----------------------------------------------------------------------------------

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// ENOENT and ENOTDIR mean a missing path, and EXDEV means another file system. Every other errno
// is reported as "Access is denied."
std::string moveFailure(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return "The system cannot find the path specified.\r\n";
    case EXDEV:
      return "The system cannot move the file to a different disk drive.\r\n";
    default:
      return "Access is denied.\r\n";
  }
}

// A file moved to another file system: copied beside the target, renamed over it, the source removed.
int copyAcross(const std::string& from, const std::string& to) {
  // The temporary copy lives beside the target, on the target's file system, so the rename that
  // follows stays on one file system. The source is unlinked last, and if that fails both copies
  // remain.
  const std::string tmp = to + ".ov-move.tmp";
  std::error_code ec;
  std::filesystem::copy_file(from, tmp, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) {
    std::filesystem::remove(tmp, ec);
    // Any copy failure is reported as EACCES. The caller maps the returned code with moveFailure.
    return EACCES;
  }
  if (::rename(tmp.c_str(), to.c_str()) != 0) {
    const int err = errno;
    std::filesystem::remove(tmp, ec);
    return err;
  }
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

bool driveForm(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

}  // namespace

std::optional<int> Net(Context& ctx, const std::vector<Arg>& args, Io& io) {
  // The subcommand is the first argument and the service name is the second; further arguments are
  // ignored.
  if (args.size() < 2) return netSyntax(io);
  const std::string sub = gotext::ToLowerASCII(args[0].text);
  if (sub == "stop") return netStop(ctx, args[1].text, io);
  if (sub == "start") return netStart(ctx, args[1].text, io);
  return netSyntax(io);
}

std::optional<int> Sc(Context& ctx, const std::vector<Arg>& args, Io& io) {
  if (args.size() < 2 || !gotext::EqualFoldASCII(args[0].text, "query")) {
    Write(io.err, "The syntax of the command is incorrect.\r\n");
    return 1;
  }
  const std::string& name = args[1].text;
  Result<ServiceInfo> info = ctx.facilities.QueryService(name);
  if (!info) {
    // The Windows error code is written to standard output and becomes the errorlevel, for example
    // 1060 for a missing service. A zero code is replaced by 1 so that a failure never gives
    // errorlevel 0.
    const int code = info.error().SysCode() != 0 ? info.error().SysCode() : 1;
    Write(io.out, fmt::format("[SC] EnumQueryServicesStatus:OpenService FAILED {}:\r\n\r\n{}\r\n\r\n", code,
                              info.error().Message()));
    return code;
  }
  const bool stopped = info->state == State::Stopped;
  std::string block = fmt::format("\r\nSERVICE_NAME: {} \r\n", name);
  block += "        TYPE               : 10  WIN32_OWN_PROCESS  \r\n";
  block += fmt::format("        STATE              : {}  {} \r\n", stateNumber(info->state), stateName(info->state));
  // A stopped service shows NOT_STOPPABLE and IGNORES_SHUTDOWN whatever its accept flags say.
  block += fmt::format("                                ({}, NOT_PAUSABLE, {})\r\n",
                       !stopped && info->acceptStop ? "STOPPABLE" : "NOT_STOPPABLE",
                       !stopped && info->acceptShutdown ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
  block += fmt::format("        WIN32_EXIT_CODE    : {}  (0x{:x})\r\n", info->exitCode, info->exitCode);
  block += "        SERVICE_EXIT_CODE  : 0  (0x0)\r\n";
  block += "        CHECKPOINT         : 0x0\r\n";
  block += "        WAIT_HINT          : 0x0\r\n";
  Write(io.out, block);
  return 0;
}

std::optional<int> Tasklist(Context& ctx, const std::vector<Arg>& args, Io& io) {
  bool header = true;
  std::vector<TaskFilter> filters;
  // Only /nh and /fi with a following argument are recognised; anything else, including a trailing
  // /fi, is an invalid argument.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string opt = gotext::ToLowerASCII(args[i].text);
    if (opt == "/nh") {
      header = false;
      continue;
    }
    if (opt == "/fi" && i + 1 < args.size()) {
      // "<field> <op> <value>"; the value runs to the end and may hold blanks.
      const std::vector<Arg> words = SplitArgs(args[++i].text);
      const std::string field = words.size() >= 3 ? gotext::ToLowerASCII(words[0].text) : "";
      const std::string op = words.size() >= 3 ? gotext::ToLowerASCII(words[1].text) : "";
      if ((field != "imagename" && field != "pid") || (op != "eq" && op != "ne")) {
        Write(io.err, "ERROR: The search filter cannot be recognized.\r\n");
        return 1;
      }
      const std::string& text = args[i].text;
      // The operator is searched for only after the end of the field, so a field text that also
      // contains the operator's letters cannot be mistaken for it.
      const std::size_t opAt = text.find(words[1].raw, text.find(words[0].raw) + words[0].raw.size());
      filters.push_back(TaskFilter{field == "pid", op == "ne",
                                   gotext::ToLowerASCII(TrimBlanks(text.substr(opAt + words[1].raw.size())))});
      continue;
    }
    Write(io.err,
          fmt::format("ERROR: Invalid argument/option - '{}'.\r\nType \"TASKLIST /?\" for usage.\r\n", args[i].text));
    return 1;
  }
  std::vector<ProcessInfo> procs = ctx.facilities.Processes();
  std::sort(procs.begin(), procs.end(), [](const ProcessInfo& a, const ProcessInfo& b) { return a.pid < b.pid; });
  std::string rows;
  for (const ProcessInfo& p : procs) {
    std::string shown = p.exeName.empty() ? p.comm : p.exeName;
    bool keep = true;
    // Filters combine with AND, and a negated filter keeps a process only when it does not match.
    // A positive name match replaces the shown name with the one that matched, either the exe name
    // or comm.
    for (const TaskFilter& f : filters) {
      bool hit = false;
      if (f.byPid) {
        hit = std::to_string(p.pid) == f.value;
      } else if (std::string name = matchedName(p, f.value); !name.empty()) {
        hit = true;
        if (!f.negate) shown = std::move(name);
      }
      keep = keep && hit != f.negate;
    }
    if (!keep) continue;
    // Names are cut to 25 characters to fit the Image Name column.
    if (shown.size() > 25) shown.resize(25);
    rows += fmt::format("{:<25} {:>8} {:<16} {:>11} {:>12}\r\n", shown, p.pid, "Services", 0,
                        withThousands(p.memoryKB) + " K");
  }
  // When nothing matches, the header is left out as well, and errorlevel stays 0.
  if (rows.empty()) {
    Write(io.out, "INFO: No tasks are running which match the specified criteria.\r\n");
    return 0;
  }
  if (header) {
    Write(io.out,
          "\r\nImage Name                     PID Session Name        Session#    Mem Usage\r\n"
          "========================= ======== ================ =========== ============\r\n");
  }
  Write(io.out, rows);
  return 0;
}

std::optional<int> Find(Context& ctx, const std::vector<Arg>& args, Io& io) {
  bool ignoreCase = false, invert = false, count = false, numbers = false;
  std::optional<std::string> needle;
  std::vector<std::string> paths;
  for (const Arg& a : args) {
    // Switches count only while they start with "/" and come before the text. After the text every
    // argument is a file name.
    if (!needle && isOption(a) && a.raw[0] == '/') {
      const std::string opt = gotext::ToLowerASCII(a.raw);
      if (opt == "/i")
        ignoreCase = true;
      else if (opt == "/v")
        invert = true;
      else if (opt == "/c")
        count = true;
      else if (opt == "/n")
        numbers = true;
      else {
        Write(io.err, "FIND: Invalid switch\r\n");
        return 2;
      }
      continue;
    }
    if (!needle) {
      // The text must be quoted in the raw argument. An unquoted word ends the scan, and with no
      // text found the command fails with errorlevel 2.
      if (!a.raw.starts_with('"')) break;
      needle = a.text;
      continue;
    }
    paths.push_back(a.text);
  }
  if (!needle) {
    Write(io.err, "FIND: Parameter format not correct\r\n");
    return 2;
  }
  const std::string key = ignoreCase ? gotext::ToLowerASCII(*needle) : *needle;
  bool printed = false;
  // The matching lines of one text, or their count.
  auto search = [&](std::string_view text) {
    std::string out;
    int hits = 0;
    int number = 0;
    for (const std::string& line : textLines(text)) {
      ++number;
      // With /i the line and the needle are both lowered, so the comparison ignores case on both
      // sides.
      const bool found = (ignoreCase ? gotext::ToLowerASCII(line) : line).find(key) != std::string::npos;
      // A line is kept when its match result differs from /v: a match without /v, or no match with
      // /v.
      if (found == invert) continue;
      ++hits;
      if (!count) out += (numbers ? fmt::format("[{}]", number) : "") + line + std::string(kCrLf);
    }
    // printed covers every text searched, so one matching file out of several still gives
    // errorlevel 0. With /c a nonzero count also sets it.
    printed = printed || hits > 0;
    return count ? std::to_string(hits) : out;
  };
  if (paths.empty()) {
    const std::string result = search(ReadAll(io.in));
    Write(io.out, count ? result + std::string(kCrLf) : result);
    return printed ? 0 : 1;
  }
  for (const std::string& p : paths) {
    Result<std::string> text = files::ReadFile(ResolvePath(ctx.cwd, p));
    if (!text) {
      // A missing file prints a message and the command moves on to the next file; it does not
      // affect the errorlevel by itself.
      Write(io.err, "File not found - " + gotext::ToUpperASCII(p) + std::string(kCrLf));
      continue;
    }
    const std::string result = search(*text);
    Write(io.out, "\r\n---------- " + gotext::ToUpperASCII(p) +
                      (count ? ": " + result + std::string(kCrLf) : std::string(kCrLf) + result));
  }
  return printed ? 0 : 1;
}

std::optional<int> Ping(Context& ctx, const std::vector<Arg>& args, Io& io) {
  std::uint64_t n = 4;
  std::string host;
  // The last argument that is not an option becomes the host. Options -w, -l and -i consume their
  // value without using it, and -4, -6 and -a are ignored.
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (!isOption(args[i])) {
      host = args[i].text;
      continue;
    }
    const std::string opt = gotext::ToLowerASCII(args[i].text.substr(1));
    if (opt == "n" || opt == "w" || opt == "l" || opt == "i") {
      if (i + 1 >= args.size()) {
        Write(io.err, fmt::format("Value must be supplied for option -{}.\r\n", opt));
        return 1;
      }
      const std::string& v = args[++i].text;
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), value);
      // Only -n is range-checked. A value such as "5x" fails the end check, and 0 fails the lower
      // bound.
      if (opt == "n" && (ec != std::errc() || end != v.data() + v.size() || value < 1 || value > 4294967295ULL)) {
        Write(io.err, "Bad value for option -n, valid range is from 1 to 4294967295.\r\n");
        return 1;
      }
      if (opt == "n") n = value;
      continue;
    }
    if (opt == "4" || opt == "6" || opt == "a") continue;
    Write(io.err, fmt::format("Bad option {}.\r\n", args[i].text));
    return 1;
  }
  if (host.empty()) {
    Write(io.err, "IP address must be specified.\r\n");
    return 1;
  }
  if (!isLoopback(host)) {
    Write(io.out, fmt::format("Ping request could not find host {}. Please check the name and try again.\r\n", host));
    return 1;
  }
  // The scale is clamped at 0 and applied to one second, then rounded: a scale of 0.01 waits 10
  // ms. The wait comes before every reply but the first, so -n 3 sleeps twice.
  const milliseconds gap(static_cast<std::int64_t>(std::llround(1000.0 * std::max(ctx.timeScale, 0.0))));
  Write(io.out, fmt::format("\r\nPinging {} with 32 bytes of data:\r\n", host));
  for (std::uint64_t i = 0; i < n; ++i) {
    if (i > 0) ctx.facilities.Sleep(gap);
    Write(io.out, fmt::format("Reply from {}: bytes=32 time<1ms TTL=128\r\n", host));
  }
  Write(io.out,
        fmt::format("\r\nPing statistics for {}:\r\n    Packets: Sent = {}, Received = {}, Lost = 0 (0% loss),\r\n"
                    "Approximate round trip times in milli-seconds:\r\n"
                    "    Minimum = 0ms, Maximum = 0ms, Average = 0ms\r\n",
                    host, n, n));
  return 0;
}

std::optional<int> Move(Context& ctx, const std::vector<Arg>& args, Io& io) {
  std::vector<std::string> operands;
  for (const Arg& a : args) {
    if (gotext::EqualFoldASCII(a.raw, "/y") || gotext::EqualFoldASCII(a.raw, "/-y")) continue;
    operands.push_back(a.text);
  }
  if (operands.size() != 2) {
    Write(io.err, "The syntax of the command is incorrect.\r\n");
    return 1;
  }
  const std::string from = ResolvePath(ctx.cwd, operands[0]);
  std::string to = ResolvePath(ctx.cwd, operands[1]);
  struct stat st {};
  // lstat checks the source without following a symbolic link, so a link is moved as a link.
  if (::lstat(from.c_str(), &st) != 0) {
    Write(io.err, "The system cannot find the file specified.\r\n");
    return 1;
  }
  const bool isDir = S_ISDIR(st.st_mode);
  // When the target is an existing folder other than the source itself, the source goes inside it
  // under its own base name: "move a.txt out" renames to out/a.txt.
  if (files::IsDir(to) &&
      std::filesystem::path(to).lexically_normal() != std::filesystem::path(from).lexically_normal()) {
    to += "/" + baseName(from);
  }
  int err = ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  // Only plain files are copied across file systems. A folder hit by EXDEV reports the "different
  // disk drive" message.
  if (err == EXDEV && !isDir) err = copyAcross(from, to);
  if (err != 0) {
    Write(io.err, moveFailure(err));
    return 1;
  }
  Write(io.out, isDir ? "        1 dir(s) moved.\r\n" : "        1 file(s) moved.\r\n");
  return 0;
}

std::optional<int> Del(Context& ctx, const std::vector<Arg>& args, Io& io) {
  bool quiet = false;
  std::vector<std::string> targets;
  for (const Arg& a : args) {
    // Of the switches only /q changes anything; the others are skipped.
    if (isOption(a) && a.raw[0] == '/') {
      if (gotext::EqualFoldASCII(a.raw, "/q")) quiet = true;
      continue;  // /f /s /p /a: files are deleted alike, without prompts
    }
    targets.push_back(a.text);
  }
  if (targets.empty()) {
    Write(io.err, "The syntax of the command is incorrect.\r\n");
    return 1;
  }
  for (const std::string& t : targets) {
    const std::string host = ResolvePath(ctx.cwd, t);
    // Messages use FullPath, which keeps the form the script used, while the file system works on
    // the resolved path.
    const std::string shown = FullPath(ctx.cwd, t);
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) {
      Write(io.err, "Could Not Find " + shown + std::string(kCrLf));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!quiet) {
        // The real del asks before it empties a folder; a script has nobody to answer.
        Write(io.out, shown + (driveForm(shown) ? "\\*" : "/*") + ", Are you sure (Y/N)? \r\n");
        continue;
      }
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(host, ec)) {
        // With /q only entries that are not folders are unlinked, one level deep. A symbolic link
        // to a folder is unlinked as a link.
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) continue;
        if (::unlink(entry.path().c_str()) != 0) {
          Write(io.err, entry.path().string() + "\r\nAccess is denied.\r\n");
        }
      }
      continue;
    }
    if (::unlink(host.c_str()) != 0) Write(io.err, shown + "\r\nAccess is denied.\r\n");
  }
  // std::nullopt is returned on every path, whatever failed along the way.
  return std::nullopt;
}

std::optional<int> Rd(Context& ctx, const std::vector<Arg>& args, Io& io) {
  bool tree = false;
  std::vector<std::string> targets;
  for (const Arg& a : args) {
    if (isOption(a) && a.raw[0] == '/') {
      if (gotext::EqualFoldASCII(a.raw, "/s")) tree = true;
      continue;  // /q: no prompt, and a script never gets one
    }
    targets.push_back(a.text);
  }
  if (targets.empty()) {
    Write(io.err, "The syntax of the command is incorrect.\r\n");
    return 1;
  }
  // Each failure overwrites level, so the last failing target decides it: 2 missing, 267 not a
  // folder, 5 access denied, 145 not empty. If every target succeeds, std::nullopt is returned.
  std::optional<int> level;
  for (const std::string& t : targets) {
    const std::string host = ResolvePath(ctx.cwd, t);
    struct stat st {};
    if (::lstat(host.c_str(), &st) != 0) {
      Write(io.err, "The system cannot find the file specified.\r\n");
      level = 2;
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      Write(io.err, "The directory name is invalid.\r\n");
      level = 267;
      continue;
    }
    if (tree) {
      if (!files::RemoveAll(host)) {
        Write(io.err, "Access is denied.\r\n");
        level = 5;
      }
      continue;
    }
    if (::rmdir(host.c_str()) != 0) {
      // rmdir can report a non-empty folder as either ENOTEMPTY or EEXIST, so both are treated as
      // "not empty".
      const bool full = errno == ENOTEMPTY || errno == EEXIST;
      Write(io.err, full ? "The directory is not empty.\r\n" : "Access is denied.\r\n");
      level = full ? 145 : 5;
    }
  }
  return level;
}

std::string DateText(std::chrono::system_clock::time_point t) {
  static constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // Local time in month/day/year order with the weekday first. The "% 7" keeps the index inside
  // kDays.
  return fmt::format("{} {:02}/{:02}/{:04}", kDays[static_cast<std::size_t>(tm.tm_wday % 7)], tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_year + 1900);
}

std::string TimeText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const system_clock::time_point whole = floor<seconds>(t);
  const std::time_t secs = system_clock::to_time_t(whole);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  // Flooring to whole seconds keeps the remainder non-negative. Centiseconds are truncated, so
  // 14:03:09 plus 456 ms gives "14:03:09.45", and the hour is padded with a blank.
  const auto centis = duration_cast<milliseconds>(t - whole).count() / 10;
  return fmt::format("{:>2}:{:02}:{:02}.{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec, centis);
}

}  // namespace ov::batch::detail
