/*
 * Turns a client-area size into pixel positions and font sizes for the lock window, and builds the
 * text lines of its three panels. ComputeLayout scales a 1920×1080 design by the smaller of the
 * two ratios, clamped to 0.4–2.4, and keeps most font sizes within fixed ranges. FitPanelFont then
 * picks each panel's font size against a Measurer.
 */
#include <algorithm>
#include <cmath>
#include <ctime>

#include "fmt/format.h"
#include "lockui/lockui.h"

namespace ov::lockui {

namespace {

// std::round rounds halves away from zero, so 2.5 gives 3 and -2.5 gives -3.
int roundHalfAway(double v) { return static_cast<int>(std::round(v)); }
int clampInt(int v, int lo, int hi) { return std::clamp(v, lo, hi); }

constexpr const char* kWeekdays[] = {"星期日", "星期一", "星期二", "星期三", "星期四", "星期五", "星期六"};
constexpr const char* kDash = "\u2014";

}  // namespace

int Layout::Scaled(double v) const { return roundHalfAway(v * scale); }

Layout ComputeLayout(int width, int height) {
  Layout l;
  // For 1280×1024, s = min(0.667, 0.948) = 0.667. That gives sideMargin round(51.2) = 51, panelGap
  // round(25.6) = 26 and panelWidth (1280 − 102 − 52) / 3 = 375.
  const double s = std::clamp(std::min(width / 1920.0, height / 1080.0), 0.4, 2.4);
  l.scale = s;
  l.sideMargin = roundHalfAway(76.8 * s);
  l.panelGap = roundHalfAway(38.4 * s);
  l.panelWidth = (width - 2 * l.sideMargin - 2 * l.panelGap) / 3;
  l.panelTop = roundHalfAway(26 * s);
  l.panelFont = clampInt(roundHalfAway(26 * s), 16, 40);
  // The height is the larger of 132 × s and room for three lines at 1.55 × font plus padding. At s
  // = 1 the font is 26, 1.55 × 26 × 3 truncates to 120, plus 22 gives 142, which beats 132.
  l.panelHeight =
      std::max(roundHalfAway(132 * s), static_cast<int>(std::trunc(1.55 * l.panelFont * 3)) + roundHalfAway(22 * s));
  l.panelInner = clampInt(roundHalfAway(20 * s), 10, 34);
  l.lockFont = clampInt(roundHalfAway(56 * s), 26, 104);
  l.subFont = clampInt(roundHalfAway(34 * s), 16, 64);
  l.hintFont = clampInt(roundHalfAway(24 * s), 13, 40);
  l.ctlFont = clampInt(roundHalfAway(30 * s), 18, 52);
  l.boxWidth = roundHalfAway(520 * s);
  l.boxHeight = clampInt(roundHalfAway(52 * s), 34, 96);
  l.buttonWidth = clampInt(roundHalfAway(150 * s), 88, 260);
  l.boxGap = static_cast<int>(std::trunc(24 * s));
  l.boxLeft = (width - l.buttonWidth - l.boxWidth - l.boxGap) / 2;
  // The box is centred on 42% of the height. At 1080 px and s = 1 that is trunc(453.6) − 26 = 427.
  l.boxTop = static_cast<int>(std::trunc(0.42 * height)) - l.boxHeight / 2;
  return l;
}

std::vector<std::string> DateLines(std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts from 1900 and tm_mon from 0, hence the offsets.
  return {fmt::format("{:04d}/{:02d}/{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday),
          kWeekdays[std::clamp(tm.tm_wday, 0, 6)],
          fmt::format("{:02d}:{:02d}:{:02d}", tm.tm_hour, tm.tm_min, tm.tm_sec)};
}

std::vector<std::string> FigureLines(const std::optional<Stats>& stats) {
  if (!stats)
    return {std::string("CPU使用：") + kDash, std::string("内存使用：") + kDash, std::string("网卡速率：") + kDash};
  return {fmt::format("CPU使用：{}%", stats->cpuUsage), fmt::format("内存使用：{}%", stats->memUsage),
          "网卡速率：" + (stats->nicSpeed.empty() ? std::string(kDash) : stats->nicSpeed)};
}

std::vector<std::string> DurationLines(std::chrono::seconds locked, const std::optional<Stats>& stats) {
  const std::int64_t l = std::max<std::int64_t>(0, locked.count());
  // A negative duration shows as zero. 90061 s reads as 1天1时1分1秒.
  std::string lockLine = fmt::format("锁屏时长：{}天{}时{}分{}秒", l / 86400, l / 3600 % 24, l / 60 % 60, l % 60);
  std::string upLine = "系统运行：";
  // An uptime of 0 or less, or no stats at all, shows the dash.
  if (stats && stats->uptimeSec > 0) {
    const std::int64_t u = stats->uptimeSec;
    upLine += fmt::format("{}天{}时{}分", u / 86400, u / 3600 % 24, u / 60 % 60);
  } else {
    upLine += kDash;
  }
  return {std::move(lockLine), std::move(upLine)};
}

int FitPanelFont(const std::vector<std::string>& lines, int largest, int width, ui::Measurer& m) {
  // Starting at 26, the sizes tried are 26, 24, … 12 and then 11. Starting at 25 they are 25, 23,
  // … 13 and then 11.
  for (int size = largest; size > 11; size -= 2) {
    int widest = 0;
    for (const std::string& line : lines) widest = std::max(widest, m.TextWidth(line, ui::Font{size, true}));
    if (widest <= width) return size;
  }
  return 11;
}

}  // namespace ov::lockui
