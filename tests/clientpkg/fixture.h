// The fixture of the module's tests: a temporary machine (data directory, drive table with stand-in
// free space, platform folder), a scripted download transport, a clock that moves when told and never
// waits, and the recorded progress messages and deploy tips.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/json.h"
#include "base/ossl.h"
#include "clientpkg/clientpkg.h"
#include "download_fake/fake_transport.h"
#include "testutil/testutil.h"

namespace ov::clientpkg::testing {

using download::testing::Answer;
using download::testing::FakeTransport;

// Wall and steady time from the moment of construction, moved only by Advance; waits return at once.
class StepClock final : public Clock {
 public:
  WallTime Now() const override {
    std::lock_guard lock(mu_);
    return wall_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
  }
  SteadyTime Steady() const override {
    std::lock_guard lock(mu_);
    return steady_ + offset_;
  }
  bool SleepFor(Duration d, std::stop_token) override {
    std::lock_guard lock(mu_);
    sleeps.push_back(d);
    return true;
  }
  void Advance(Duration d) {
    std::lock_guard lock(mu_);
    offset_ += d;
  }
  std::vector<Duration> sleeps;

 private:
  mutable std::mutex mu_;
  WallTime wall_ = std::chrono::system_clock::now();
  SteadyTime steady_ = std::chrono::steady_clock::now();
  Duration offset_{0};
};

// The scripted transport, one request at a time (its records are not shared safely otherwise).
class SerialTransport final : public download::Transport {
 public:
  explicit SerialTransport(FakeTransport& inner) : inner_(inner) {}
  Result<download::Head> Get(const Context& ctx, std::string_view url, const download::GetOptions& opts,
                             const download::OnHead& onHead, const download::OnChunk& onChunk) override {
    std::lock_guard lock(mu_);
    return inner_.Get(ctx, url, opts, onHead, onChunk);
  }

 private:
  FakeTransport& inner_;
  std::mutex mu_;
};

struct Event {
  std::string stage, message;
  bool operator==(const Event&) const = default;
};

inline std::string Sha(std::string_view data) { return ossl::Sha256Hex(data); }

// "MZ" followed by n bytes of a pattern.
inline std::string Program(std::size_t n, char fill = 'p') { return "MZ" + std::string(n, fill); }

class KeeperTest : public ::testing::Test {
 protected:
  testutil::TempDir tmp_;
  testutil::ScopedEnv platformEnv_{"OV_PLATFORM_DIR", tmp_.Join("platform")};
  FakeTransport net_;
  SerialTransport serial_{net_};
  StepClock clock_;
  std::optional<std::string> sysDrive_ = "C:";  // nullopt: the keeper's own (the platform's)
  DisklessView diskless_;
  std::mutex mu_;
  std::string ip_ = "192.168.1.10";
  std::vector<Event> events_;
  std::vector<std::string> tips_;
  Settings settings_;

  void SetUp() override {
    ASSERT_TRUE(files::MkdirAll(tmp_.Join("platform"), 0755));
    Drives({{'C', 900}, {'D', 500}, {'E', 100}});
  }

  // The drive table: each letter a fixed drive in a folder of its own with the free bytes given.
  void Drives(const std::vector<std::pair<char, std::uint64_t>>& list, const std::string& removable = "") {
    json::Object table;
    for (const auto& [letter, free] : list) {
      const std::string root = Root(letter);
      EXPECT_TRUE(files::MkdirAll(root, 0755));
      json::Object d;
      d["root"] = root;
      d["type"] = removable.find(letter) != std::string::npos ? "removable" : "fixed";
      d["total_bytes"] = free * 2;
      d["free_bytes"] = free;
      table[std::string(1, letter)] = d;
    }
    testutil::WriteAll(tmp_.Join("platform/drives.json"), json::Write(table));
  }
  std::string Root(char letter) const { return tmp_.Join(std::string("drive-") + letter); }
  std::string DataDir() const { return tmp_.Join("data"); }

  std::shared_ptr<Keeper> Make() {
    Deps d;
    d.clock = &clock_;
    d.transport = &serial_;
    d.dataDir = [this] { return DataDir(); };
    d.diskless = [this](std::chrono::nanoseconds) { return diskless_; };
    if (sysDrive_) d.systemDrive = [drive = *sysDrive_] { return drive; };
    d.primaryIP = [this] {
      std::lock_guard lock(mu_);
      return ip_;
    };
    d.messageBox = [this](const std::string& title, const std::string& text, std::chrono::seconds timeout) {
      std::lock_guard lock(mu_);
      tips_.push_back(title + "|" + text + "|" + std::to_string(timeout.count()));
    };
    d.settings = settings_;
    std::shared_ptr<Keeper> k = Keeper::New(std::move(d));
    k->SetEventHook([this](std::string_view stage, std::string_view message) -> Result<void> {
      std::lock_guard lock(mu_);
      events_.push_back({std::string(stage), std::string(message)});
      return {};
    });
    return k;
  }
  void SetIP(std::string ip) {
    std::lock_guard lock(mu_);
    ip_ = std::move(ip);
  }
  std::vector<Event> Events(std::string_view stage = "") {
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (stage.empty() || e.stage == stage) out.push_back(e);
    }
    return out;
  }
  void ClearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  std::vector<std::string> Tips() {
    std::lock_guard lock(mu_);
    return tips_;
  }
  std::size_t Requests(const std::string& url) const {
    std::size_t n = 0;
    for (const std::string& u : net_.requested) n += u == url ? 1 : 0;
    return n;
  }
  static void Idle(const std::shared_ptr<Keeper>& k) { ASSERT_TRUE(k->WaitIdle(std::chrono::seconds(30))); }
};

}  // namespace ov::clientpkg::testing
