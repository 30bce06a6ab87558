// The wizard's window as a view: its controls, the pages the technician moves through (code, check,
// café confirmation, installation with its five steps, success with the countdown or failure with a
// retry), and the scene. Shells show it: the X11 shell in the program, the headless shell in tests.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/threadcheck.h"
#include "installui/installui.h"
#include "installui/system.h"
#include "uiview/shell.h"

namespace ov::installui {

// The client area and the controls' places, in pixels from its top left.
inline constexpr int kWidth = 604, kHeight = 501;
inline constexpr ui::Rect kBrandRect{0, 0, kWidth, 60};
inline constexpr ui::Rect kTipRect{24, 76, 24 + 560, 76 + 20};
inline constexpr ui::Rect kCodeLabelRect{24, 112, 24 + 70, 112 + 28};
inline constexpr ui::Rect kCodeBoxRect{96, 108, 96 + 320, 108 + 32};
inline constexpr ui::Rect kVerifyRect{432, 106, 432 + 150, 106 + 34};
inline constexpr ui::Rect kPanelRect{24, 156, 24 + 558, 156 + 96};
inline constexpr ui::Rect kErrorRect{24, 156, 24 + 558, 156 + 60};
inline constexpr ui::Rect kStepBoxRect{24, 284, 24 + 558, 284 + 148};
inline constexpr ui::Rect kStatusRect{24, 258, 24 + 558, 258 + 24};
inline constexpr ui::Rect kInstallRect{372, 436, 372 + 210, 436 + 40};
inline constexpr ui::Rect kExitRect{24, 436, 24 + 120, 436 + 40};

inline constexpr ui::Rgb kBlue{31, 90, 168};
inline constexpr ui::Rgb kWhite{255, 255, 255};
inline constexpr ui::Rgb kPanelBlue{240, 248, 255};
inline constexpr ui::Rgb kStepBoxBack{248, 248, 248};

// What each control shows now.
struct Controls {
  std::string code;
  bool codeEnabled = true;
  std::string verifyText{kVerify};
  bool verifyEnabled = true;
  bool panelShown = false;
  CafePanel panel;
  bool errorShown = false;
  std::string errorText;
  bool stepsShown = false;
  std::vector<StepLine> stepLines;
  bool statusShown = false;
  std::string statusText;
  ui::Rgb statusColor;
  bool installShown = false;
  bool installEnabled = false;
  std::string installText{kInstall};
};

struct Options {
  bool elevated = false;            // this instance was started elevated by another
  std::optional<std::string> code;  // the verified code handed to it: put in the box and checked at once
};

// The window's thread calls every member; a code check runs on a thread of its own and hands its
// answer over through a slot under the slot's lock. The system and the clock must outlive the wizard,
// whose destructor stops and joins a check that still runs.
class Wizard final : public ui::View {
 public:
  Wizard(Options options, System& system, Clock& clock);
  ~Wizard() override;  // stops a check that still runs
  Wizard(const Wizard&) = delete;
  Wizard& operator=(const Wizard&) = delete;

  void Paint(ui::Canvas& canvas) override;
  bool Handle(const ui::Event& event) override;
  bool Finished() const override { return closed_; }

  // The window is up: the handed code, when there is one, is checked at once.
  void Shown();

  const Controls& State() const { return c_; }
  bool InstallSucceeded() const { return finished_; }
  bool Relaunched() const { return relaunched_; }
  bool Checking() const;
  bool Installing() const { return enrollment_ != nullptr; }

 private:
  bool handleKey(const ui::Event& e);
  bool handleClick(int x, int y);
  bool tick();
  void verify();
  bool takeCheckResult();
  void install();
  void startInstallation();
  bool pollEnrollment();
  void readOutput(bool all);
  void feed(const std::vector<std::string>& lines);
  void enrollEnded(int code);
  void installFailed(const std::string& message);
  void renderSteps();
  void close();
  void paintScene(ui::Canvas& c);
  void paintSteps(ui::Canvas& c) const;

  Options o_;
  System& sys_;
  Clock& clock_;
  Controls c_;
  bool closed_ = false;
  bool finished_ = false;
  bool relaunched_ = false;
  std::string verifiedCode_;
  Progress progress_;
  std::vector<StepLine> extraLines_;

  // The check off the window's thread: its answer is taken at the next tick.
  struct CheckSlot {
    Mutex mu;
    std::optional<Result<CheckAnswer>> answer OV_GUARDED_BY(mu);
  };
  std::shared_ptr<CheckSlot> check_;
  std::jthread checker_;

  std::unique_ptr<Enrollment> enrollment_;
  LineFeeder outFeed_, errFeed_;
  Clock::SteadyTime nextPoll_{};
  std::optional<int> countdown_;
  Clock::SteadyTime nextCount_{};
};

}  // namespace ov::installui
