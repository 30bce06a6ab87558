// A stand-in of the remote-desktop program and its installer, for the tests of the package upkeep
// and the reset. The test package is a file beginning with "MZ" whose shell script runs this program
// with the package's own options after the installer's arguments.
//
//   --install-service ...  the installer: copies this program to <program folder>/viruri.exe,
//                          registers the service viruri with the service manager stand-in (replacing
//                          an older registration, stopped first) and starts it. --mode=fail prints a
//                          text and exits 1; --mode=hang never ends; --mode=nostart exits 0 at once.
//   --service ...          the service: reports running, writes status.json every second (never
//                          with --mode=quiet, only at its start with --mode=once) and, with --pwd=X,
//                          the connection password once; ends at the stop control (ignored with
//                          --mode=stuck).
//   anything else          an instance that waits until it is ended.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/files.h"
#include "base/json.h"
#include "platform/drives.h"
#include "platform/process.h"
#include "platform/services.h"
#include "viruri/viruri.h"

namespace {

namespace svc = ov::platform::services;
namespace files = ov::files;
using ov::Result;

constexpr std::string_view kService = "viruri";

struct Options {
  bool install = false;
  bool service = false;
  std::string mode = "ok";
  std::string version = "1.0.0";
  std::string pwd;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--install-service") o.install = true;
    if (a == "--service") o.service = true;
    if (a.starts_with("--mode=")) o.mode = a.substr(7);
    if (a.starts_with("--version=")) o.version = a.substr(10);
    if (a.starts_with("--pwd=")) o.pwd = a.substr(6);
  }
  return o;
}

std::string programDir() { return ov::platform::drives::HostPath(ov::viruri::Dir()); }

[[noreturn]] void waitForever() {
  for (;;) ::pause();
}

int fail(const std::string& what) {
  std::fprintf(stderr, "fake installer: %s\n", what.c_str());
  return 3;
}

bool waitState(svc::State want) {
  for (int i = 0; i < 400; ++i) {
    Result<std::optional<svc::State>> s = svc::Query(kService);
    if (s && *s && **s == want) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

int install(const Options& o) {
  if (o.mode == "fail") {
    std::printf("installer failed: disk is read-only\n");
    std::fflush(stdout);
    return 1;
  }
  if (o.mode == "hang") waitForever();
  if (o.mode == "nostart") {
    std::printf("nothing to do\n");
    return 0;
  }
  Result<std::string> self = ov::platform::process::SelfExe();
  if (!self) return fail(self.error().Message());
  const std::string dir = programDir();
  const std::string exe = dir + "/viruri.exe";
  Result<std::string> image = files::ReadFile(*self);
  if (!image) return fail(image.error().Message());
  if (Result<void> w = files::ReplaceAtomic(exe, *image, 0755); !w) return fail(w.error().Message());

  if (Result<void> open = svc::Open(kService); open) {
    if (Result<std::optional<svc::State>> s = svc::Query(kService); s && *s && **s != svc::State::Stopped) {
      (void)svc::Control(kService, svc::Cmd::Stop);  // the wait below tells whether it stopped
      if (!waitState(svc::State::Stopped)) return fail("the old service did not stop");
    }
    if (Result<void> d = svc::Delete(kService); !d) return fail(d.error().Message());
  }
  svc::Config c;
  c.displayName = "remote desktop";
  c.commandLine = "\"" + exe + "\" --service --mode=" + o.mode + " --version=" + o.version +
                  (o.pwd.empty() ? std::string() : " --pwd=" + o.pwd);
  c.startType = svc::StartType::Auto;
  if (Result<void> r = svc::Create(kService, c); !r) return fail(r.error().Message());
  if (Result<void> r = svc::Start(kService); !r) return fail(r.error().Message());
  std::printf("installed %s\n", o.version.c_str());
  return 0;
}

void writeStatus(const Options& o, std::int64_t startedAt) {
  ov::json::Object s;
  s["id"] = "123456789";
  s["version"] = o.version;
  s["pid"] = static_cast<std::int64_t>(::getpid());
  s["started_at"] = startedAt;
  s["updated_at"] = static_cast<std::int64_t>(std::time(nullptr));
  s["relay_ok"] = true;
  s["listen_port"] = 21118;
  s["conns"] = 0;
  (void)files::ReplaceAtomic(programDir() + "/status.json", ov::json::Write(s), 0644);  // next second retries
}

int service(const Options& o) {
  std::mutex mu;
  std::condition_variable cv;
  bool stop = false;
  Result<void> r = svc::RunDispatcher(
      kService,
      [&](svc::Cmd cmd) {
        if (cmd != svc::Cmd::Stop && cmd != svc::Cmd::Shutdown) return;
        if (o.mode == "stuck") return;  // hangs in stop: only a kill ends it
        std::lock_guard lock(mu);
        stop = true;
        cv.notify_all();
      },
      [&](svc::StatusReporter& rep) {
        (void)rep.SetStatus({svc::State::Running, true, true, 0});  // a stand-in without a manager ends below
        if (!o.pwd.empty()) {
          (void)files::ReplaceAtomic(programDir() + "/config/vexo-pwd.txt", "LYPLAIN:" + o.pwd, 0644);  // tests see
        }
        const std::int64_t started = std::time(nullptr);
        std::unique_lock lock(mu);
        for (bool first = true; !stop; first = false) {
          if (o.mode != "quiet" && (first || o.mode != "once")) writeStatus(o, started);
          cv.wait_for(lock, std::chrono::seconds(1), [&] { return stop; });
        }
        (void)rep.SetStatus({svc::State::Stopped, false, false, 0});  // the process ends right after
      });
  return r ? 0 : fail(r.error().Message());
}

}  // namespace

int main(int argc, char** argv) {
  svc::RunSupervisorIfMarked();
  const Options o = parse(argc, argv);
  if (o.install) return install(o);
  if (o.service) return service(o);
  waitForever();
}
