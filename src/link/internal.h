// Pieces shared by the link's own source files; not part of its interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "base/threadcheck.h"
#include "base/timefmt.h"
#include "link/link.h"

namespace ov::link {

using timefmt::UnixSeconds;

inline constexpr std::chrono::seconds kWriteTimeout{10};
inline constexpr std::chrono::seconds kAckTimeout{10};
inline constexpr std::chrono::seconds kReadAhead{90};
inline constexpr std::chrono::seconds kPingAhead{70};
inline constexpr std::chrono::seconds kPingPeriod{20};
inline constexpr std::chrono::seconds kCloseTimeout{2};
inline constexpr std::chrono::seconds kPasswordPoll{2};
inline constexpr std::size_t kReadLimit = 1 << 20;
// hello.ack carries the whole policy, so its read is not held to kReadLimit; 16 MiB lies well above
// any policy, and a longer answer fails the handshake like any other bad answer.
inline constexpr std::size_t kAckReadLimit = 16 << 20;
inline constexpr std::int64_t kDefaultReportInterval = 30;

// Wakes the session loop's wait on the clock. Notify after changing what the loop looks at: a wait
// that is running returns at once, and one that starts later returns at once too. Any thread may
// Notify; only the session loop (Run's thread) waits. It has no hooks; the clock that Wait is given
// must outlive the wait (the client owns both).
class Client::Wakeup {
 public:
  void Notify() {
    std::lock_guard lock(mu_);
    notified_ = true;
    source_.request_stop();
  }
  void Wait(Clock& clock, Clock::Duration d) {
    std::stop_token token;
    {
      std::lock_guard lock(mu_);
      if (notified_) {
        notified_ = false;
        return;
      }
      source_ = std::stop_source();
      token = source_.get_token();
    }
    clock.SleepFor(d, token);  // without mu_: Notify stops the sleep through the token
    std::lock_guard lock(mu_);
    notified_ = false;
  }

 private:
  Mutex mu_;
  bool notified_ OV_GUARDED_BY(mu_) = false;
  std::stop_source source_ OV_GUARDED_BY(mu_);  // of the wait in progress
};

// A signal queue with room for one signal: raising never blocks, repeated signals coalesce. Any thread
// may raise and take it (lock-free); it has no hooks and holds nothing that must outlive it.
class Client::Signal {
 public:
  void Raise() { pending_.store(true); }
  bool Take() { return pending_.exchange(false); }

 private:
  std::atomic<bool> pending_{false};
};

// The two tasks of one session and how they ended. Each task sets its flag under mu as it ends (on
// its own thread, or on Run's thread when it could not start) and notifies cv; the session loop on
// Run's thread reads the flags under mu and waits on cv for both before the session ends. No hook runs
// under mu. Both tasks and the loop hold the Session (a shared_ptr), so it outlives them all.
struct Client::Session {
  Mutex mu;
  std::condition_variable_any cv;
  bool readDone OV_GUARDED_BY(mu) = false;
  bool watchDone OV_GUARDED_BY(mu) = false;
  std::optional<Error> readErr OV_GUARDED_BY(mu);
};

// The session error of a close frame from the center (logs the refusals).
Error CloseError(int code, std::string_view reason);

// The text of a message as the center receives it: {type: kind} and the fields, keys in sorted byte
// order as a map is written (the fields' own type member, if any, wins). Written straight from the
// fields, without copying them.
std::string MessageText(std::string_view kind, const json::Object& fields);

// The object with its members in sorted key order.
json::Object SortedObject(const json::Object& o);

}  // namespace ov::link
