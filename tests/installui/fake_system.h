// A System that records what the wizard asks of it and answers as the test sets it up.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "installui/system.h"

namespace ov::installui {

// The output and the end of a fake enroll, shared with the test that writes them.
struct FakeRun {
  // The test writes these fields and FakeEnrollment reads them. Both hold the same shared_ptr, so
  // a change the test makes after StartEnroll shows in the next Poll or read.
  std::string out, err;
  std::optional<int> exit;
  bool busy = false;  // reads fail as if the files were being written
  // fault is checked before busy, so a run with both set throws rather than returning the busy
  // failure.
  std::string fault;  // not empty: reads throw it, as an unexpected failure of the machine would
};

class FakeEnrollment final : public Enrollment {
 public:
  explicit FakeEnrollment(std::shared_ptr<FakeRun> run) : run_(std::move(run)) {}
  int Pid() const override { return 4242; }
  // Poll answers nullopt until the test sets exit, so the test decides when the enrollment ends.
  std::optional<int> Poll() override { return run_->exit; }
  Result<std::string> ReadOut() override { return read(run_->out); }
  Result<std::string> ReadErr() override { return read(run_->err); }

 private:
  // Both streams share this path. It throws on fault, fails on busy, and otherwise returns the
  // text as it stands at call time.
  Result<std::string> read(const std::string& s) const {
    if (!run_->fault.empty()) throw std::runtime_error(run_->fault);
    if (run_->busy) return Fail("busy");
    return s;
  }
  std::shared_ptr<FakeRun> run_;
};

class FakeSystem final : public System {
 public:
  // Log and Check lock mu, and so does Logged. The other recorders and their fields are used
  // without the lock.
  void Log(std::string_view message) override {
    const std::lock_guard lock(mu);
    logs.emplace_back(message);
  }
  std::string LogPath() const override { return "/state/install-ui.log"; }
  bool CanRegisterServices() override { return canRegister; }
  Result<CheckAnswer> Check(const std::string& code, std::stop_token) override {
    {
      const std::lock_guard lock(mu);
      checked.push_back(code);
    }
    return answer(code);
  }
  void CreateHandoff() override { handoff = true; }
  void RemoveHandoff() override { handoff = false; }
  Result<void> StartElevated(const std::string& code) override {
    elevatedWith.push_back(code);
    // The code is recorded before the decline, so a test can see the attempt that the user
    // refused.
    if (declineElevation) return Fail("操作已被用户取消。");
    return {};
  }
  void CleanOldInstall() override { ++cleaned; }
  Result<void> CopyAgent() override { return copy; }
  std::string InstalledAgent() const override { return "/data/vexoser.exe"; }
  // On failure the code is still recorded and run keeps its previous value. On success a fresh
  // FakeRun replaces it, so run is the run of the last enrollment that started.
  Result<std::unique_ptr<Enrollment>> StartEnroll(const std::string& code) override {
    enrolledWith.push_back(code);
    if (!startEnroll) return Fail(startEnroll.error());
    run = std::make_shared<FakeRun>();
    return std::unique_ptr<Enrollment>(std::make_unique<FakeEnrollment>(run));
  }
  void Closing(bool finished, bool relaunched) override { closing = {finished, relaunched}; }

  // This is a substring match over every logged line, so a test can look for part of a message.
  bool Logged(std::string_view text) const {
    const std::lock_guard lock(mu);
    for (const std::string& l : logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  mutable std::mutex mu;
  std::vector<std::string> logs;
  std::vector<std::string> checked;
  bool canRegister = true;
  // By default every code checks as valid. Tests replace answer to return failures or other
  // details.
  std::function<Result<CheckAnswer>(const std::string&)> answer = [](const std::string&) -> Result<CheckAnswer> {
    return CheckAnswer{
        .ok = true, .cafeName = "测试网吧", .serverTypeLabel = "游戏主服务器", .expiresAt = "2026-01-02 03:04"};
  };
  bool handoff = false;
  bool declineElevation = false;
  std::vector<std::string> elevatedWith;
  int cleaned = 0;
  // A default Result<void> is a success, so copying and starting enroll succeed unless a test
  // stores a failure here.
  Result<void> copy;
  Result<void> startEnroll;
  std::vector<std::string> enrolledWith;
  std::shared_ptr<FakeRun> run;
  // This stays empty until Closing is called, then holds (finished, relaunched).
  std::optional<std::pair<bool, bool>> closing;
};

}  // namespace ov::installui
