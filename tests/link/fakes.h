// Stand-ins for the link's tests: a stepping clock that knows who sleeps, an in-memory WebSocket
// connection, a scripted dialer, a recording upkeep, and the runner of Client::Run on its own thread.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json.h"
#include "link/link.h"
#include "netx/ws.h"

namespace ov::link::testing {

using namespace std::chrono_literals;

// Bound of every wait for another thread; reaching it fails the test instead of hanging it.
inline constexpr auto kPatience = 20s;

// A clock that moves only when told to and counts its sleepers. Advance takes the sleepers whose
// time has come off the parked count at once, and so does a stop of a sleeper's token, so WaitParked(n)
// after either returns only once those threads have done their work and parked again.
class TestClock final : public Clock {
 public:
  WallTime Now() const override {
    std::lock_guard lock(mu_);
    return WallTime(std::chrono::seconds(1767225600)) + std::chrono::duration_cast<WallTime::duration>(elapsed_);
  }
  SteadyTime Steady() const override {
    std::lock_guard lock(mu_);
    return SteadyTime(std::chrono::hours(24)) + std::chrono::duration_cast<SteadyTime::duration>(elapsed_);
  }
  bool SleepFor(Duration d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    if (d <= Duration::zero()) {
      sleeps_.push_back(d);
      cv_.notify_all();
      return !stop.stop_requested();
    }
    const Duration wake = elapsed_ + d;
    const std::uint64_t id = ++nextId_;
    lock.unlock();
    bool timeUp = false;
    {
      // A stop takes the sleeper off the parked count in the stopping thread, at once. The callback is
      // in place before the sleeper counts as parked, so no stop can leave a stale count behind.
      std::stop_callback offCount(stop, [this, id] {
        std::lock_guard held(mu_);
        parked_.erase(id);
        cv_.notify_all();
      });
      std::unique_lock relock(mu_);
      // Recorded together with the parking, so a sleep seen by WaitSleep is already parked.
      sleeps_.push_back(d);
      if (!stop.stop_requested()) parked_[id] = wake;
      cv_.notify_all();
      timeUp = cv_.wait(relock, stop, [&] { return elapsed_ >= wake; });
      parked_.erase(id);
      cv_.notify_all();
    }
    return timeUp;
  }

  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    elapsed_ += d;
    std::erase_if(parked_, [&](const auto& entry) { return entry.second <= elapsed_; });
    cv_.notify_all();
  }
  // Waits until exactly n threads sleep on the clock.
  void WaitParked(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kPatience, [&] { return static_cast<int>(parked_.size()) == n; }))
        << "parked " << parked_.size() << ", want " << n;
  }
  // Advances and waits until n threads sleep again.
  void Step(Duration d, int parked) {
    Advance(d);
    WaitParked(parked);
  }
  // Advances by total in steps of at most 10 s (as real time would pass: pings keep moving the read
  // deadline), waiting after each step until parked threads sleep again.
  void Walk(Duration total, int parked) {
    while (total > Duration::zero()) {
      const Duration step = std::min<Duration>(total, std::chrono::seconds(10));
      Step(step, parked);
      total -= step;
    }
  }
  // Waits until count sleeps of exactly d have begun.
  void WaitSleep(Duration d, int count = 1) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kPatience, [&] { return std::count(sleeps_.begin(), sleeps_.end(), d) >= count; }))
        << "no sleep of " << d.count() << "ns";
  }
  // Time until the earliest parked sleeper wakes.
  Duration NextWake() const {
    std::lock_guard lock(mu_);
    Duration next = Duration::max();
    for (const auto& [id, wake] : parked_) next = std::min(next, wake - elapsed_);
    return next;
  }
  std::vector<Duration> Sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  Duration elapsed_{0};
  std::uint64_t nextId_ = 0;
  std::map<std::uint64_t, Duration> parked_;
  std::vector<Duration> sleeps_;
};

struct CloseFrame {
  int code = 0;
  std::string reason;
  std::chrono::milliseconds timeout{0};
};

// One in-memory connection: downlink messages pushed by the test, every written frame recorded, the
// read deadline honoured on the test clock.
class FakeConn final : public netx::WsConn {
 public:
  explicit FakeConn(TestClock& clock) : clock_(clock) {}

  void Push(netx::WsMessage m) {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(m));
    poke_.request_stop();
  }
  void PushText(std::string text) { Push({.kind = netx::WsKind::Text, .data = std::move(text)}); }
  void PushClose(int code, std::string reason) {
    Push({.kind = netx::WsKind::Close, .closeCode = code, .closeReason = std::move(reason)});
  }

  Result<netx::WsMessage> Read() override {
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Fail("use of closed network connection");
      if (!inbox_.empty()) {
        netx::WsMessage m = std::move(inbox_.front());
        inbox_.pop_front();
        if (limit_ > 0 && m.data.size() > limit_) return Fail("websocket: read limit exceeded");
        return m;
      }
      Clock::Duration left = std::chrono::hours(10000);
      if (deadline_ != Clock::SteadyTime{}) {
        left = deadline_ - clock_.Steady();
        if (left <= Clock::Duration::zero()) return Fail(Error("read tcp 127.0.0.1: i/o timeout", ErrKind::Timeout));
      }
      poke_ = std::stop_source();
      std::stop_token token = poke_.get_token();
      lock.unlock();
      clock_.SleepFor(left, token);
      lock.lock();
    }
  }
  void SetReadDeadline(std::chrono::milliseconds fromNow) override {
    std::lock_guard lock(mu_);
    deadline_ = clock_.Steady() + fromNow;
    deadlines_.push_back(deadline_);
    poke_.request_stop();
  }
  void SetReadLimit(std::size_t bytes) override {
    std::lock_guard lock(mu_);
    limit_ = bytes;
  }
  Result<void> WriteText(std::string_view data, std::chrono::milliseconds timeout) override {
    std::function<Result<void>(std::string_view)> hook;
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail("write: broken pipe");
      hook = onWrite;
    }
    if (hook) {
      if (Result<void> r = hook(data); !r) return r;
    }
    std::lock_guard lock(mu_);
    frames_.emplace_back(data);
    writeTimeouts_.push_back(timeout);
    cv_.notify_all();
    return {};
  }
  Result<void> WriteClose(int code, std::string_view reason, std::chrono::milliseconds timeout) override {
    std::lock_guard lock(mu_);
    closes_.push_back({code, std::string(reason), timeout});
    framesBeforeClose_ = frames_.size();
    cv_.notify_all();
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    if (!closed_) framesAtClose_ = frames_.size();
    closed_ = true;
    poke_.request_stop();
    cv_.notify_all();
  }

  // Test side.
  std::function<Result<void>(std::string_view)> onWrite;  // set before the conn is used

  std::vector<json::Object> Frames() const {
    std::lock_guard lock(mu_);
    std::vector<json::Object> out;
    for (const std::string& f : frames_) out.push_back(json::Parse(f)->as_object());
    return out;
  }
  std::vector<std::string> RawFrames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Frames whose type is kind.
  std::vector<json::Object> Of(std::string_view kind) const {
    std::vector<json::Object> out;
    for (json::Object& f : Frames()) {
      if (json::loose::Str(f, "type") == kind) out.push_back(std::move(f));
    }
    return out;
  }
  // Waits until count frames of kind were written.
  std::vector<json::Object> WaitFor(std::string_view kind, std::size_t count = 1) {
    std::unique_lock lock(mu_);
    auto enough = [&] {
      std::size_t n = 0;
      for (const std::string& f : frames_) n += json::loose::Str(json::Parse(f)->as_object(), "type") == kind;
      return n >= count;
    };
    EXPECT_TRUE(cv_.wait_for(lock, kPatience, enough)) << "no " << count << " frames of " << kind;
    lock.unlock();
    return Of(kind);
  }
  void WaitClosed() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kPatience, [&] { return closed_; })) << "connection never closed";
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t FramesAtClose() const {
    std::lock_guard lock(mu_);
    return framesAtClose_;
  }
  std::vector<CloseFrame> Closes() const {
    std::lock_guard lock(mu_);
    return closes_;
  }
  std::size_t FramesBeforeClose() const {
    std::lock_guard lock(mu_);
    return framesBeforeClose_;
  }
  std::vector<Clock::SteadyTime> Deadlines() const {
    std::lock_guard lock(mu_);
    return deadlines_;
  }
  std::size_t Limit() const {
    std::lock_guard lock(mu_);
    return limit_;
  }
  std::vector<std::chrono::milliseconds> WriteTimeouts() const {
    std::lock_guard lock(mu_);
    return writeTimeouts_;
  }

 private:
  TestClock& clock_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<netx::WsMessage> inbox_;
  std::stop_source poke_;
  Clock::SteadyTime deadline_{};
  std::vector<Clock::SteadyTime> deadlines_;
  std::size_t limit_ = 0;
  bool closed_ = false;
  std::size_t framesAtClose_ = 0, framesBeforeClose_ = 0;
  std::vector<std::string> frames_;
  std::vector<std::chrono::milliseconds> writeTimeouts_;
  std::vector<CloseFrame> closes_;
};

// Answers dials from a script; an empty script refuses the connection.
class FakeDialer {
 public:
  void Add(Result<std::shared_ptr<FakeConn>> next) {
    std::lock_guard lock(mu_);
    script_.push_back(std::move(next));
  }
  Dialer AsDialer(std::shared_ptr<FakeDialer> self) {
    return [self](const Context&, const netx::WsDialOptions& opts) -> Result<std::shared_ptr<netx::WsConn>> {
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(opts);
      self->cv_.notify_all();
      if (self->script_.empty()) {
        return Fail(Error("dial tcp 127.0.0.1:9: connect: connection refused", ErrKind::Refused, 111));
      }
      Result<std::shared_ptr<FakeConn>> next = std::move(self->script_.front());
      self->script_.pop_front();
      if (!next) return Fail(next.error());
      return std::shared_ptr<netx::WsConn>(*next);
    };
  }
  std::size_t Calls() const {
    std::lock_guard lock(mu_);
    return calls_.size();
  }
  netx::WsDialOptions Call(std::size_t i) const {
    std::lock_guard lock(mu_);
    return calls_.at(i);
  }
  void WaitCalls(std::size_t n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kPatience, [&] { return calls_.size() >= n; })) << "no dial " << n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Result<std::shared_ptr<FakeConn>>> script_;
  std::vector<netx::WsDialOptions> calls_;
};

// Records every upkeep call; the report's payload and the client program's state are set by the test.
class RecordingUpkeep final : public Upkeep {
 public:
  void Warmup() override { Note("Warmup"); }
  json::Object Sample(std::string_view agentVersion) override {
    Note("Sample " + std::string(agentVersion));
    std::lock_guard lock(mu_);
    return sample;
  }
  void SetRemoteEventHook(EventHook hook) override {
    Note("SetRemoteEventHook");
    std::lock_guard lock(mu_);
    remoteHook = std::move(hook);
  }
  void ApplyRendezvousCfg(const std::vector<std::string>& servers) override {
    std::string text;
    for (const std::string& s : servers) text += " " + s;
    Note("ApplyRendezvousCfg" + text);
  }
  void EnsureRemote(const std::optional<json::Value>& remote) override {
    Note(std::string("EnsureRemote ") + (remote ? json::Write(*remote) : "none"));
  }
  void HealFixedID() override { Note("HealFixedID"); }
  void SetClientEventHook(EventHook hook) override {
    Note("SetClientEventHook");
    std::lock_guard lock(mu_);
    clientHook = std::move(hook);
  }
  void EnsureClient(const std::optional<json::Value>& pkg) override {
    Note(std::string("EnsureClient ") + (pkg ? json::Write(*pkg) : "none"));
  }
  void SyncTaskLand(const std::optional<json::Value>& pkg) override {
    Note(std::string("SyncTaskLand ") + (pkg ? json::Write(*pkg) : "none"));
  }
  void EnsureFiles(const std::vector<TaskFile>& files) override {
    std::string text;
    for (const TaskFile& f : files) text += " " + f.sha.substr(0, 4);
    Note("EnsureFiles" + (files.empty() ? std::string(" []") : text));
  }
  std::string ClientLocalVersion() override {
    std::lock_guard lock(mu_);
    return version;
  }
  json::Object ClientStatus() override {
    std::lock_guard lock(mu_);
    return land;
  }

  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }
  EventHook RemoteHook() const {
    std::lock_guard lock(mu_);
    return remoteHook;
  }
  EventHook ClientHook() const {
    std::lock_guard lock(mu_);
    return clientHook;
  }

  void Note(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mu_;
  json::Object sample;
  std::string version;
  json::Object land;
  EventHook remoteHook, clientHook;

 private:
  std::vector<std::string> calls_;
};

// A count that other threads raise and the test waits on.
class Counter {
 public:
  void Inc() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  int Get() const {
    std::lock_guard lock(mu_);
    return n_;
  }
  void WaitAtLeast(int n) {
    std::unique_lock lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, kPatience, [&] { return n_ >= n; })) << "count " << n_ << ", want " << n;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Client::Run on a thread of its own.
class Runner {
 public:
  ~Runner() {
    if (thread_.joinable()) {
      stop_.request_stop();
      thread_.join();
    }
  }
  void Start(std::shared_ptr<Client> client) {
    client_ = std::move(client);
    thread_ = std::thread([this] {
      Result<void> r = client_->Run(Context(stop_.get_token()));
      std::lock_guard lock(mu_);
      result_ = std::move(r);
      cv_.notify_all();
    });
  }
  // Waits for Run to return by itself.
  Result<void> Wait() {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kPatience, [&] { return result_.has_value(); })) {
        ADD_FAILURE() << "Run did not return";
        lock.unlock();
        stop_.request_stop();
        lock.lock();
        cv_.wait(lock, [&] { return result_.has_value(); });
      }
    }
    thread_.join();
    return *result_;
  }
  // Cancels Run's context and waits for it.
  Result<void> Stop() {
    stop_.request_stop();
    return Wait();
  }
  bool Returned() const {
    std::lock_guard lock(mu_);
    return result_.has_value();
  }

 private:
  std::shared_ptr<Client> client_;
  std::stop_source stop_;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Result<void>> result_;
};

}  // namespace ov::link::testing
