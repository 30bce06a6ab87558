/*
 * Runs the lock-screen command. Main parses the flags, takes the per-session single-instance lock,
 * loads the configuration and hands control to Process::loop. The loop waits for a "lock:" command
 * or enough idle time, shows the window through Deps::runWindow, reports the unlock and then keeps
 * a short grace period before waiting again. The configuration is shared between the loop and the
 * window's refresh callback through a Current object, and the channel through a shared_ptr, so the
 * callbacks stay valid after the window returns. SessionLock turns $DISPLAY into a per-session
 * folder and holds an exclusive flock on a file there through the descriptor it owns.
 */
#include "lockscreen/lockscreen.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <ostream>
#include <thread>

#include "base/error.h"
#include "base/flag.h"
#include "base/gotext.h"
#include "base/process.h"
#include "base/threadname.h"
#include "base/timefmt.h"
#include "fmt/format.h"
#include "paths/paths.h"
#include "platform/drives.h"
#include "platform/process.h"

namespace ov::lockscreen {

namespace {

using namespace std::chrono_literals;

// Main retries the session lock at this interval until kMutexWait has passed since the first try,
// which is about 40 attempts before it gives up with exit code 0.
constexpr auto kMutexRetry = 500ms;
constexpr auto kMutexWait = 20s;
constexpr auto kPoll = 1s;
// The number of one-second polls in grace(), so a relock command sent during the grace period is
// seen within about one kPoll.
constexpr int kGraceSeconds = 10;
constexpr auto kHeartbeat = 3s;
constexpr const char* kLockName = "Langyue-ov-agent-lockui.lock";

// The process's current configuration: read by the window's refresh poller, replaced by the loop;
// either thread may call.
class Current {
 public:
  explicit Current(lock::Config c) : c_(std::move(c)) {}
  // Returns a copy, so callers read the fields without holding mu_ while the other thread replaces
  // the configuration.
  lock::Config get() const {
    const std::lock_guard lock(mu_);
    return c_;
  }
  void set(lock::Config c) {
    const std::lock_guard lock(mu_);
    c_ = std::move(c);
  }

 private:
  mutable Mutex mu_;
  lock::Config c_ OV_GUARDED_BY(mu_);
};

// A positive integer, or a positive number truncated; else 0.
int intOf(const json::Object& o, std::string_view key) {
  // For example, 45 gives 45, while -3, 0 and 3000000000 (above INT32_MAX) give 0, and 12.9 gives
  // 12. A string, a bool or a missing key also gives 0.
  const json::Value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64() > 0 && v->as_int64() <= INT32_MAX ? static_cast<int>(v->as_int64()) : 0;
  if (v->is_uint64()) return v->as_uint64() <= INT32_MAX ? static_cast<int>(v->as_uint64()) : 0;
  if (v->is_double() && v->as_double() > 0)
    return static_cast<int>(json::TruncToInt(v->as_double(), 0, INT32_MAX).value_or(0));
  return 0;
}

// An integer or a number truncated, of any sign; else 0.
std::int64_t int64Of(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->as_int64();
  // A uint64 above INT64_MAX gives 0 instead of wrapping to a negative number.
  if (v->is_uint64()) return v->as_uint64() <= INT64_MAX ? static_cast<std::int64_t>(v->as_uint64()) : 0;
  if (v->is_double()) return json::TruncToInt(v->as_double(), INT64_MIN, INT64_MAX).value_or(0);
  return 0;
}

// Starts a detached thread that rewrites lock-ui.heartbeat with the pid and the clock's time every
// kHeartbeat. It stops only when the clock's SleepFor returns false, so the Clock reference must
// outlive the thread, as Deps requires.
void startHeartbeat(Clock& clock) {
  const std::string path = files::Join(platform::drives::HostPath(paths::DataDir()), "lock-ui.heartbeat");
  try {
    // The path is captured by value because this function returns right away, while the clock is
    // captured by reference.
    std::thread([path, &clock] {
      SetThreadName("lock.heartbeat");
      for (;;) {
        const std::string text = fmt::format("pid={} at={}", ::getpid(), timefmt::UnixSeconds(clock.Now()));
        (void)files::WriteFile(path, text, 0600);  // write errors are ignored; nothing reads the file
        if (!clock.SleepFor(kHeartbeat, {})) return;
      }
    }).detach();  // ends with the process
  } catch (const std::system_error&) {
    // No heartbeat: nothing in the system depends on it.
  }
}

// Starts a detached copy of this executable with the argument "lockscreen" in a new session and
// with null stdio, and returns once it is spawned. The copy gets the session lock through Main's
// 20 s retry after this process exits.
Result<void> restartThisProgram() {
  Result<std::string> exe = platform::process::SelfExe();
  if (!exe) return Fail(exe.error());
  proc::SpawnOptions o;
  o.argv = {*exe, "lockscreen"};
  o.newSession = true;
  o.nullStdio = true;
  Result<pid_t> pid = proc::SpawnDetached(o);
  if (!pid) return Fail(pid.error());
  return {};
}

class Process {
 public:
  Process(Deps& d, bool once, bool selfTest, lock::Config cfg, std::shared_ptr<Channel> ch)
      : d_(d),
        once_(once),
        selfTest_(selfTest),
        current_(std::make_shared<Current>(std::move(cfg))),
        ch_(std::move(ch)) {}

  // Steps 6.1 to 6.7; the exit code.
  int loop() {
    // When true, the next round skips waitForLock and locks at once, which is how grace() asks for
    // a relock.
    bool relock = false;
    for (;;) {
      if (!relock && !once_ && !selfTest_) {
        if (std::optional<int> code = waitForLock()) return *code;
      }
      relock = false;
      // "manual" covers --once and a lock command. manual_ is reset here so that a later idle lock
      // reports "idle".
      const std::string via = once_ || manual_ ? "manual" : "idle";
      manual_ = false;
      d_.log("锁屏开始 via=" + via);
      Result<std::string> reason = d_.runWindow(windowOptions(via));
      // A failed window ends the process with 1 after trying to start a replacement, whether or
      // not that restart worked.
      if (!reason) {
        d_.log("锁屏界面异常，将重启本进程：" + reason.error().Message());
        if (Result<void> r = d_.restartSelf ? d_.restartSelf() : restartThisProgram(); !r) {
          d_.log("自愈重启失败：" + r.error().Message());
        }
        return 1;
      }
      d_.log("已解锁 via=" + *reason);
      // Only the unlock is reported here. The "locked" state is sent by the onShown callback once
      // the window is up.
      ch_->State(false, *reason, "");
      if (once_ || selfTest_) return 0;
      // A lock command during the grace period makes the next iteration show the window again
      // without waiting for idle time.
      relock = grace();
    }
  }

 private:
  // Waits for a lock command or the idle time; an exit code when the lock screen was turned off.
  std::optional<int> waitForLock() {
    for (;;) {
      const std::string cmd = ch_->Command();
      // Only commands with the "lock:" prefix count here, while grace() accepts any command that
      // begins with "lock".
      if (cmd.starts_with("lock:")) {
        manual_ = true;
        return std::nullopt;
      }
      const lock::Config cfg = current_->get();
      // The idle limit is idleMinutes × 60, so 5 minutes means 300 s. An idleMinutes of 0 locks at
      // the first check.
      if (d_.idleSeconds() >= cfg.idleMinutes * 60) return std::nullopt;
      if (!d_.clock->SleepFor(kPoll, {})) return 0;
      // A failed reload keeps the previous configuration. The enabled check below then uses
      // whichever configuration is current.
      if (Result<lock::Config> fresh = d_.loadConfig()) current_->set(*fresh);
      // Turning the lock screen off while waiting ends the process with 0. The --once and
      // --self-test modes never reach this wait.
      if (!current_->get().enabled) {
        d_.log("锁屏已关闭，界面进程退出");
        return 0;
      }
    }
  }

  // Ten seconds after an unlock; true when a lock command asks for a relock.
  bool grace() {
    for (int i = 0; i < kGraceSeconds; ++i) {
      if (ch_->Command().starts_with("lock")) {
        manual_ = true;
        return true;
      }
      if (!d_.clock->SleepFor(kPoll, {})) return false;
    }
    return false;
  }

  lockui::Options windowOptions(const std::string& via) {
    const lock::Config cfg = current_->get();
    lockui::Options o;
    o.lockText = cfg.lockText;
    o.companyName = cfg.companyName;
    o.supportPhone = cfg.supportPhone;
    o.password = cfg.unlockPassword;
    o.selfTest = selfTest_;
    // The callbacks may run on the window's pollers after the window ended: they hold what they use.
    o.onShown = [log = d_.log, ch = ch_, via] {
      log("锁屏界面已覆盖桌面 via=" + via);
      ch->State(true, via, "");
    };
    o.checkRemote = [ch = ch_] { return ch->Command() == "unlock"; };
    // Every poll reloads the configuration; a failed load serves the last good one, and only the
    // four texts the window uses are filled.
    o.refresh = [load = d_.loadConfig, cur = current_] {
      if (Result<lock::Config> fresh = load()) cur->set(*fresh);
      const lock::Config c = cur->get();
      lockui::Options r;
      r.lockText = c.lockText;
      r.companyName = c.companyName;
      r.supportPhone = c.supportPhone;
      r.password = c.unlockPassword;
      return r;
    };
    o.stats = [ch = ch_] { return StatsOf(ch->Stats()); };
    return o;
  }

  // This refers to the Deps object that Main holds by value, which lives until Main returns from
  // p.loop().
  Deps& d_;
  bool once_, selfTest_;
  bool manual_ = false;  // the next lock was asked for by a command
  std::shared_ptr<Current> current_;
  std::shared_ptr<Channel> ch_;
};

}  // namespace

// null, a non-object and an empty object give nullopt. Any other object gives figures in which
// missing keys read as 0 or "". For example, {"cpu_usage":37.6} gives cpuUsage 37 and memUsage 0.
std::optional<lockui::Stats> StatsOf(const json::Value& answer) {
  if (!answer.is_object() || answer.as_object().empty()) return std::nullopt;
  const json::Object& o = answer.as_object();
  lockui::Stats s;
  s.cpuUsage = intOf(o, "cpu_usage");
  s.memUsage = intOf(o, "mem_usage");
  s.nicSpeed = json::loose::Str(o, "nic_speed");
  s.uptimeSec = int64Of(o, "uptime_sec");
  return s;
}

std::string SessionLock::SessionKey(std::string_view display) {
  if (display.empty()) return "console";
  const auto digits = [](std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  // Lowercases the text and turns every character other than an ASCII letter, a digit, '-' or '.'
  // into '_', so that the key stays a single folder name.
  const auto safe = [](std::string_view s) {
    std::string out = gotext::ToLowerASCII(s);
    for (char& c : out) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') c = '_';
    }
    return out;
  };
  // The last colon splits host and display, so an IPv6 host such as "::1:0" gives host "::1" and
  // the key "0@__1".
  const std::size_t colon = display.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view host = display.substr(0, colon);
    std::string_view number = display.substr(colon + 1);
    // screen starts at the first '.' and includes it; when there is no dot, find's npos is clamped
    // to the size and screen is empty.
    const std::string_view screen = number.substr(std::min(number.find('.'), number.size()));
    number = number.substr(0, number.size() - screen.size());
    if (digits(number) && number.size() <= 9 && (screen.empty() || digits(screen.substr(1)))) {
      while (number.size() > 1 && number.front() == '0') number.remove_prefix(1);
      if (host.empty() || host == "unix") return std::string(number);
      return std::string(number) + "@" + safe(host);
    }
  }
  // Text that is not a display in this form, such as ":" or "wayland-0", becomes "x-_" or
  // "x-wayland-0".
  return "x-" + safe(display);
}

std::string SessionLock::Folder() {
  const char* display = std::getenv("DISPLAY");
  // When DISPLAY is unset, the key is "console".
  const std::string key = SessionKey(display != nullptr ? display : "");
  return files::Join(files::Join(platform::drives::HostPath(paths::DataDir()), "lockui"), "session-" + key);
}

Result<std::optional<SessionLock>> SessionLock::TryAcquire() {
  const std::string dir = Folder();
  Result<bool> own = files::MakeOwnDir(dir);
  if (!own) return Fail(own.error());
  // A folder that exists but is not private is reported as an error and never used.
  if (!*own) return Fail(Error("会话锁目录不安全：" + dir));
  // O_NOFOLLOW refuses a symlink at the lock path. O_CLOEXEC keeps the descriptor out of programs
  // this process execs, such as the restarted copy, which could otherwise keep the flock held
  // after this process exits.
  Result<int> fd = files::Open(files::Join(dir, kLockName), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd) return Fail(fd.error());
  files::Fd held(*fd);
  // LOCK_NB makes the call return at once. EWOULDBLOCK means another process holds the lock, and
  // any other errno is a failure; held closes the file on these early returns.
  if (::flock(held.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::optional<SessionLock>();
    return Fail(SysError("flock", dir, errno));
  }
  return std::optional<SessionLock>(SessionLock(std::move(held)));
}

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Deps d) {
  bool once = false, selfTest = false;
  flag::FlagSet fs("lockscreen", err);
  fs.Bool("once", &once, false, "立即锁屏（不等空闲）");
  fs.Bool("self-test", &selfTest, false, "自测：锁屏 8 秒后自动解锁");
  if (!fs.Parse(args)) return 2;

  if (!d.runWindow || !d.idleSeconds) {
    out << "此程序不带锁屏界面\n";
    return 1;
  }

  // Step 2: the single-instance lock, tried every 500 ms for up to 20 s.
  std::optional<SessionLock> held;
  const auto start = d.clock->Steady();
  for (;;) {
    Result<std::optional<SessionLock>> got = d.tryLock();
    // An error from tryLock is retried just like a lock held by another process, until the 20 s
    // limit ends the command with 0.
    if (got && *got) {
      held = std::move(**got);
      break;
    }
    // The steady clock keeps wall-clock changes from shortening or stretching the wait.
    if (d.clock->Steady() - start >= kMutexWait) return 0;  // another lock screen runs in this session
    if (!d.clock->SleepFor(kMutexRetry, {})) return 0;
  }

  Result<lock::Config> cfg = d.loadConfig();
  if (!cfg) {
    out << "读取锁屏配置失败： " << cfg.error().Message() << "\n";
    return 1;
  }
  // A disabled configuration still shows the window for --once and --self-test.
  if (!cfg->enabled && !once && !selfTest) {
    out << "锁屏未启用（配置里 enabled 为 false），不启动界面\n";
    return 0;
  }
  std::shared_ptr<Channel> ch = d.channel ? d.channel() : std::make_shared<FileChannel>();
  if (d.heartbeat) startHeartbeat(*d.clock);
  Process p(d, once, selfTest, std::move(*cfg), std::move(ch));
  return p.loop();  // the lock is released when `held` ends, before the process exits
}

}  // namespace ov::lockscreen
