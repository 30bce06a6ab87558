// The lock window: one full-screen window on the console's primary monitor with the date and time,
// three machine figures, the lock and up durations, a password box with an unlock button, the
// operator's lock text, the company name and the support phone. It ends on the right password, on a
// remote unlock, or in self-test mode after 8 seconds; closing it does nothing.
//
// The window knows nothing of the loopback channel, the configuration file or the center: the
// lock-screen process gives it the texts, the password and four callbacks. This module is the
// window's logic and scene over the uiview interfaces; lockwin shows it in the X11 shell.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "uiview/canvas.h"

namespace ov::lockui {

// The figures of the middle panel.
struct Stats {
  int cpuUsage = 0;      // percent
  int memUsage = 0;      // percent
  std::string nicSpeed;  // shown unchanged
  std::int64_t uptimeSec = 0;
};

struct Options {
  std::string lockText;
  std::string companyName;
  std::string supportPhone;
  std::string password;
  bool selfTest = false;  // end by itself 8 s after the start, reason "selftest"
  // Each callback is optional; an absent one is not polled.
  std::function<bool()> checkRemote;            // every second; true asks for an unlock now
  std::function<std::optional<Stats>()> stats;  // every 2 seconds
  std::function<Options()> refresh;             // every second; only its four texts are used
  std::function<void()> onShown;                // once, right after the window is up
};

// Appends "<local time> <text>" and a line end to the data directory's lock-ui.log (made 0600; the
// data directory 0700 when missing). A line that cannot be written is dropped.
void LogLine(const std::string& text);

// ---- The pieces the window is made of -------------------------------------------------------------

inline constexpr ui::Rgb kBackground{23, 162, 224};
inline constexpr ui::Rgb kWhite{255, 255, 255};
inline constexpr ui::Rgb kHint{224, 242, 252};
inline constexpr ui::Rgb kError{255, 240, 80};

inline constexpr const char* kTitle = "此服务器已被锁定";
inline constexpr const char* kButton = "解  锁";
inline constexpr const char* kHintText = "输入解锁口令，回车或点击「解 锁」";
inline constexpr const char* kWrongPassword = "口令不正确，请重新输入";
inline constexpr const char* kNoPassword = "尚未设置解锁口令，请由管理员在后台配置并下发";

// The layout for a client area of W × H pixels.
struct Layout {
  double scale = 1;
  int sideMargin = 0, panelGap = 0, panelWidth = 0, panelTop = 0, panelFont = 0, panelHeight = 0, panelInner = 0;
  int lockFont = 0, subFont = 0, hintFont = 0, ctlFont = 0;
  int boxWidth = 0, boxHeight = 0, buttonWidth = 0, boxGap = 0, boxLeft = 0, boxTop = 0;
  ui::Rect Box() const { return {boxLeft, boxTop, boxLeft + boxWidth, boxTop + boxHeight}; }
  ui::Rect Button() const {
    const int left = boxLeft + boxWidth + boxGap;
    return {left, boxTop, left + buttonWidth, boxTop + boxHeight};
  }
  ui::Rect Panel(int i) const {
    const int left = sideMargin + i * (panelWidth + panelGap);
    return {left, panelTop, left + panelWidth, panelTop + panelHeight};
  }
  int Scaled(double v) const;  // round(v × scale)
};
Layout ComputeLayout(int width, int height);

// The panels' lines.
std::vector<std::string> DateLines(std::chrono::system_clock::time_point now);
std::vector<std::string> FigureLines(const std::optional<Stats>& stats);
std::vector<std::string> DurationLines(std::chrono::seconds locked, const std::optional<Stats>& stats);

// The font size of a panel: from the largest size down in steps of 2 while above 11, the first whose
// widest line fits the width; 11 when none does.
int FitPanelFont(const std::vector<std::string>& lines, int largest, int width, ui::Measurer& m);

}  // namespace ov::lockui
