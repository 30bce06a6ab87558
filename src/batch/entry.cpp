// The entry of ov-cmd (Main: its switches, the environment as the variables) and the running
// system's facilities (the service manager's stand-in, /proc, the real clock).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "base/clock.h"
#include "base/files.h"
#include "base/gotext.h"
#include "batch/batch.h"
#include "batch/internal.h"
#include "platform/services.h"

// The process environment that Main copies into options.env; POSIX leaves its declaration to the
// program.
extern char** environ;

namespace ov::batch {

namespace {

namespace services = platform::services;

// The service manager's stand-in, /proc and the real clock.
class SystemFacilities final : public Facilities {
 public:
  Result<void> StartService(std::string_view name) override {
    // Connects to the service manager before each start; a failed connection is returned as is,
    // and Start is not reached.
    if (Result<void> ok = services::Connect(); !ok) return ok;
    return services::Start(name);
  }

  Result<void> StopService(std::string_view name) override {
    if (Result<void> ok = services::Connect(); !ok) return ok;
    // Only a failure of the control call counts; the status it returns on success is discarded.
    Result<services::Status> sent = services::Control(name, services::Cmd::Stop);
    if (!sent) return Fail(sent.error());
    return {};
  }

  // A failed runtime query fails the whole call, while a failed configuration read only leaves
  // displayName at its default.
  Result<ServiceInfo> QueryService(std::string_view name) override {
    Result<services::RuntimeStatus> rt = services::QueryStatus(name);
    if (!rt) return Fail(rt.error());
    ServiceInfo info;
    info.state = rt->status.state;
    info.acceptStop = rt->status.acceptStop;
    info.acceptShutdown = rt->status.acceptShutdown;
    info.exitCode = rt->status.exitCode;
    if (Result<services::Config> config = services::ReadConfig(name)) info.displayName = config->displayName;
    return info;
  }

  // Each /proc entry whose name is all digits is a process: "1234" is kept, "self" is skipped.
  // Because the iterator takes ec, an unreadable /proc gives an empty list instead of throwing.
  std::vector<ProcessInfo> Processes() override {
    std::vector<ProcessInfo> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const std::string pidText = entry.path().filename().string();
      if (pidText.empty() || pidText.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string dir = entry.path().string();
      Result<std::string> comm = files::ReadFile(dir + "/comm");
      if (!comm) continue;  // gone meanwhile
      ProcessInfo p;
      // atol cannot meet a non-digit here, since pidText was checked to hold digits only.
      p.pid = static_cast<pid_t>(std::atol(pidText.c_str()));
      p.comm = *comm;
      while (!p.comm.empty() && (p.comm.back() == '\n' || p.comm.back() == '\r')) p.comm.pop_back();
      // When the exe link cannot be read (for example, when permission is denied), ec is set and
      // exeName stays empty.
      std::string exe = std::filesystem::read_symlink(dir + "/exe", ec).string();
      if (!ec) {
        // The kernel adds " (deleted)" to the link of a replaced binary, so "/usr/bin/foo
        // (deleted)" gives "foo".
        constexpr std::string_view kDeleted = " (deleted)";
        if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
        p.exeName = std::filesystem::path(exe).filename().string();
      }
      // ec is shared with the /proc iterator, so it is reset after a failed link read.
      ec.clear();
      if (Result<std::string> status = files::ReadFile(dir + "/status")) {
        // The leading newline makes the match start a line. The +7 skips "\nVmRSS:", and atoll
        // skips the blanks and stops at " kB": "\nVmRSS:    5120 kB" gives 5120. Without such a
        // line, memoryKB keeps its default.
        const std::size_t at = status->find("\nVmRSS:");
        if (at != std::string::npos) p.memoryKB = std::atoll(status->c_str() + at + 7);
      }
      out.push_back(std::move(p));
    }
    return out;
  }

  // An uncancellable wait never fails.
  void Sleep(std::chrono::milliseconds d) override { (void)Clock::Real().SleepFor(d, {}); }

  std::chrono::system_clock::time_point Now() override { return Clock::Real().Now(); }
};

bool isBatchFile(const std::string& path) {
  // The extension is compared in lower case, so "RUN.BAT" counts. The file must also be a regular
  // file relative to the current directory; if that directory cannot be read, the path resolves
  // against an empty one.
  const std::string ext =
      gotext::ToLowerASCII(std::filesystem::path(detail::ResolvePath("", path)).extension().string());
  if (ext != ".bat" && ext != ".cmd") return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(detail::ResolvePath(std::filesystem::current_path(ec).string(), path), ec);
}

}  // namespace

Facilities& RealFacilities() {
  // Built on the first call and never deleted, so it stays usable during static destruction.
  static auto* facilities = new SystemFacilities();  // never destroyed
  return *facilities;
}

// Switches that are ignored are skipped until /c or /k, and any other word stops the scan. For
// ["/q","/c","run.bat","x"], i ends at 2 and rest is ["run.bat","x"].
int Main(const std::vector<std::string>& args) {
  std::size_t i = 0;
  bool command = false;
  for (; i < args.size(); ++i) {
    const std::string a = gotext::ToLowerASCII(args[i]);
    if (a == "/c" || a == "/k") {
      command = true;
      // Steps past /c or /k so that rest begins with the command; /k is handled exactly as /c.
      ++i;
      break;
    }
    if (a == "/d" || a == "/q" || a == "/s" || a == "/a" || a == "/u" || a.starts_with("/e:") || a.starts_with("/f:") ||
        a.starts_with("/v:")) {
      continue;
    }
    break;
  }
  if (!command) {
    detail::Write(detail::Sink{detail::Sink::Kind::Fd, 2, nullptr},
                  "ov-cmd runs a batch file or a command line: ov-cmd /c <file.bat> [parameters...]\r\n");
    return 1;
  }
  Options options;
  options.console.inFd = 0;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    // Entries without '=' or starting with '=' are skipped. The value keeps everything after the
    // first '=', so "A=b=c" gives ("A","b=c").
    if (eq == std::string_view::npos || eq == 0) continue;
    options.env.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
  }
  options.timeScale = services::TimeScale();

  const std::vector<std::string> rest(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  // "/c" with nothing after it runs nothing and returns 0.
  if (rest.empty()) return 0;
  if (isBatchFile(rest[0])) {
    std::vector<std::string> params;
    // Each parameter is quoted as a parent's command line would carry it, so a parameter "a b"
    // reaches %1 as "\"a b\"".
    for (std::size_t k = 1; k < rest.size(); ++k) params.push_back(detail::QuoteParam(rest[k]));
    return RunBatchFile(RealFacilities(), options, rest[0], params);
  }
  // One argument is the command line itself ("cmd /c \"echo a & echo b\""); several are joined as a
  // parent's command line would carry them.
  if (rest.size() == 1) return RunCommandLine(RealFacilities(), options, rest[0]);
  // Each word goes through QuoteParam and the words are joined by single blanks: ["echo","a b"]
  // gives echo "a b".
  std::string line;
  for (const std::string& a : rest) {
    if (!line.empty()) line += ' ';
    line += detail::QuoteParam(a);
  }
  return RunCommandLine(RealFacilities(), options, line);
}

}  // namespace ov::batch
