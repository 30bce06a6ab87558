// The lock-screen process (`vexoser lockscreen`): runs in the console user's desktop session, holds a
// per-session single-instance lock, waits until the session has been idle for the configured minutes
// or the service asks for a lock, shows the lock window, reports "locked" and "unlocked" to the
// service over the loopback channel, and after an unlock waits again. It keeps its own lines in
// lock-ui.log and a heartbeat file.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/threadcheck.h"
#include "ipc/ipc.h"
#include "lock/lock.h"
#include "lockui/lockui.h"

namespace ov::lockscreen {

// The lock-screen side of the loopback channel as the process uses it.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::string Command() = 0;  // "" on any failure
  virtual void State(bool locked, const std::string& via, const std::string& message) = 0;
  virtual json::Value Stats() = 0;  // an empty object on a failure, null when the service has none
};

// The channel over ipc.json: after a failed request, when ipc.json changed since it was read (a
// service restart publishes a new port and token), the file is read again and the request is made
// once more to the new service. Without a usable file every request fails quietly. Any thread may
// call (the process's loop and the window's pollers): the client is copied under the channel's lock
// and its requests run outside it.
class FileChannel final : public Channel {
 public:
  FileChannel();
  std::string Command() override;
  void State(bool locked, const std::string& via, const std::string& message) override;
  json::Value Stats() override;
  // Whether a usable ipc.json was read.
  bool Connected();

 private:
  Result<json::Value> post(std::string_view path, std::string_view body);
  bool reread() OV_REQUIRES(mu_);

  Mutex mu_;
  std::optional<ipc::Client> client_ OV_GUARDED_BY(mu_);
  std::string seen_ OV_GUARDED_BY(mu_);  // the content of ipc.json when it was last read
};

// The per-session single-instance lock: an exclusive flock on a file in a folder of this session that
// only this process's user can write.
class SessionLock {
 public:
  // The session of a display text ("[host]:number[.screen]") as it names the lock's folder: "0" for
  // ":0", ":0.0" and "unix:0" alike (a screen of a display is no session of its own), "10@host" for a
  // display of another host, "console" without a display, "x-<text>" for a text of another form.
  static std::string SessionKey(std::string_view display);
  // The folder for the session of the display named by $DISPLAY, under the data directory.
  static std::string Folder();
  // Tries once; nullopt while another process holds it; an error when the folder is not private.
  static Result<std::optional<SessionLock>> TryAcquire();
  SessionLock(SessionLock&&) noexcept = default;
  SessionLock& operator=(SessionLock&&) noexcept = default;

 private:
  explicit SessionLock(files::Fd fd) : fd_(std::move(fd)) {}
  files::Fd fd_;
};

// The figures of a /stats answer, read loosely; none for null, an empty object or a failure.
std::optional<lockui::Stats> StatsOf(const json::Value& answer);

// The process's parts. Main calls them on its own thread, but for the window's pollers (the channel,
// through the options of the window) and the heartbeat, which runs on a thread of its own until the
// process ends: the clock must outlive the process's work (the real one is never destroyed).
struct Deps {
  Clock* clock = &Clock::Real();
  std::function<Result<lock::Config>()> loadConfig = [] { return lock::Load(); };
  // The window and the session's idle time (lockwin in the program; the process needs both).
  std::function<Result<std::string>(const lockui::Options&)> runWindow;
  std::function<std::int64_t()> idleSeconds;
  std::function<std::shared_ptr<Channel>()> channel;  // empty: a FileChannel
  std::function<Result<void>()> restartSelf;          // empty: this program with `lockscreen`
  std::function<void(const std::string&)> log = lockui::LogLine;
  std::function<Result<std::optional<SessionLock>>()> tryLock = SessionLock::TryAcquire;
  bool heartbeat = true;
};

// The command: flags `once` and `self-test`; the exit code (2 bad flags, 1 configuration unreadable
// or the window failed, 0 otherwise).
int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, Deps deps = {});

}  // namespace ov::lockscreen
