/*
 * Tests the lock window's pure pieces and its view. These cover the layout computed from the
 * screen size, the figure, duration and date lines of the side panel, font fitting, and LockView's
 * handling of events. LockView is built from Options, a FakeClock and Slots owned by the fixture.
 * Tests drive it through Handle with key, Enter, button, close and tick events, and through Paint
 * onto a canvas that records texts and measurements. They then read Finished, Result, ErrorShown,
 * Typed and Texts. The stats and refresh slots hold shared pointers that the fixture stores and
 * the view reads while painting or on a tick.
 */
#include "lockui/lockui.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "base/clock.h"
#include "lockui/view.h"
#include "testutil/testutil.h"

namespace ov::lockui {
namespace {

using namespace std::chrono_literals;

// Doubling 1920x1080 to 3840x2160 doubles most values (margin 77 to 154, panel width 563 to 1126),
// but the panel font goes from 26 to 40 and the box height from 52 to 96. So not every size scales
// linearly.
TEST(LayoutTest, Sizes) {
  struct Case {
    int w, h;
    int side, gap, panelW, panelTop, panelFont, panelH, inner, boxW, boxH, btnW, boxGap, boxLeft, boxTop;
  };
  const Case cases[] = {
      {1920, 1080, 77, 38, 563, 26, 26, 142, 20, 520, 52, 150, 24, 613, 427},
      {640, 480, 31, 15, 182, 10, 16, 83, 10, 208, 34, 88, 9, 167, 184},
      {3840, 2160, 154, 77, 1126, 52, 40, 264, 34, 1040, 96, 260, 48, 1246, 859},
      // An odd size: the height decides the scale (0.75).
      {1601, 810, 58, 29, 475, 20, 20, 110, 15, 390, 39, 113, 18, 540, 321},
  };
  for (const Case& c : cases) {
    const Layout l = ComputeLayout(c.w, c.h);
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    EXPECT_EQ(l.sideMargin, c.side);
    EXPECT_EQ(l.panelGap, c.gap);
    EXPECT_EQ(l.panelWidth, c.panelW);
    EXPECT_EQ(l.panelTop, c.panelTop);
    EXPECT_EQ(l.panelFont, c.panelFont);
    EXPECT_EQ(l.panelHeight, c.panelH);
    EXPECT_EQ(l.panelInner, c.inner);
    EXPECT_EQ(l.boxWidth, c.boxW);
    EXPECT_EQ(l.boxHeight, c.boxH);
    EXPECT_EQ(l.buttonWidth, c.btnW);
    EXPECT_EQ(l.boxGap, c.boxGap);
    EXPECT_EQ(l.boxLeft, c.boxLeft);
    EXPECT_EQ(l.boxTop, c.boxTop);
    // The button sits boxGap to the right of the box and matches its height. At 1920x1080 its left
    // edge is 613 + 520 + 24 = 1157.
    EXPECT_EQ(l.Button().left, c.boxLeft + c.boxW + c.boxGap);
    EXPECT_EQ(l.Button().Height(), c.boxH);
  }
}

TEST(PanelTest, Lines) {
  // Missing stats, and an empty network speed, each show a dash in place of the figure.
  EXPECT_EQ(FigureLines(std::nullopt),
            (std::vector<std::string>{"CPU使用：\u2014", "内存使用：\u2014", "网卡速率：\u2014"}));
  EXPECT_EQ(FigureLines(Stats{12, 40, "1 Gbps", 0}),
            (std::vector<std::string>{"CPU使用：12%", "内存使用：40%", "网卡速率：1 Gbps"}));
  EXPECT_EQ(FigureLines(Stats{0, 0, "", 0})[2], "网卡速率：\u2014");

  struct Case {
    std::chrono::seconds locked;
    std::optional<Stats> stats;
    std::vector<std::string> lines;
  };
  // Lock time always shows days, hours, minutes and seconds. Uptime drops the seconds, so 2×86400
  // + 23×3600 + 59×60 + 59 shows as 2 days 23:59. Missing, zero or negative uptime shows a dash.
  const Case cases[] = {
      {86400s + 2h + 3min + 4s, std::nullopt, {"锁屏时长：1天2时3分4秒", "系统运行：\u2014"}},
      {0s, Stats{1, 1, "", 0}, {"锁屏时长：0天0时0分0秒", "系统运行：\u2014"}},
      {59s, Stats{1, 1, "", -5}, {"锁屏时长：0天0时0分59秒", "系统运行：\u2014"}},
      {3600s,
       Stats{1, 1, "", 2 * 86400 + 23 * 3600 + 59 * 60 + 59},
       {"锁屏时长：0天1时0分0秒", "系统运行：2天23时59分"}},
  };
  for (const Case& c : cases) EXPECT_EQ(DurationLines(c.locked, c.stats), c.lines);

  // Setting TZ to UTC and calling tzset makes the local-time formatting print the UTC values of
  // the fixed instant.
  testutil::ScopedEnv tz("TZ", "UTC");
  tzset();
  // 2026-01-01 00:00:05 UTC, a Thursday.
  EXPECT_EQ(DateLines(std::chrono::system_clock::time_point(1767225605s)),
            (std::vector<std::string>{"2026/01/01", "星期四", "00:00:05"}));
}

// Measures every code point as size × 1 pixel, and counts the calls.
struct FakeMeasurer final : ui::Measurer {
  int calls = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each code point counts
  // once, whatever its length in bytes.
  int TextWidth(std::string_view text, const ui::Font& f) override {
    ++calls;
    int n = 0;
    for (unsigned char ch : text) n += (ch & 0xC0) != 0x80 ? 1 : 0;
    return n * f.px;
  }
};

// Sizes are tried from the largest down in steps of two, and the widest line must fit. For six
// letters in 100 pixels, 17 gives 102 and is rejected, while 15 gives 90 and is taken. When no
// stepped size fits, 11 comes back even though 10 × 11 = 110 exceeds 50.
TEST(FitTest, LargestSizeThatFitsInStepsOfTwo) {
  FakeMeasurer m;
  struct Case {
    std::vector<std::string> lines;
    int largest, width, size;
  };
  const Case cases[] = {
      {{"abcd"}, 26, 104, 26},            // fits at once
      {{"abcd", "abcdef"}, 26, 150, 24},  // the widest line decides: 6 × 24 = 144
      {{"abcdef"}, 27, 100, 15},          // 27, 25, ... 15 (90)
      {{"abcdefghij"}, 26, 50, 11},       // nothing above 11 fits
  };
  for (const Case& c : cases) EXPECT_EQ(FitPanelFont(c.lines, c.largest, c.width, m), c.size);
}

// A canvas that records texts and measures like FakeMeasurer.
struct RecordingCanvas final : ui::Canvas {
  // Measures bytes × px / 3, unlike FakeMeasurer. It counts each measurement so repaint cost can
  // be checked, and can throw to simulate a failure inside Paint.
  int w, h;
  std::vector<std::pair<std::string, ui::TextStyle>> texts;
  int measures = 0;
  bool throwOnMeasure = false;
  RecordingCanvas(int width, int height) : w(width), h(height) {}
  int Width() const override { return w; }
  int Height() const override { return h; }
  void Fill(const ui::Rect&, ui::Rgb) override {}
  void Outline(const ui::Rect&, ui::Rgb) override {}
  void Text(const ui::Rect&, std::string_view t, const ui::TextStyle& s) override {
    texts.emplace_back(std::string(t), s);
  }
  int TextWidth(std::string_view t, const ui::Font& f) override {
    if (throwOnMeasure) throw std::runtime_error("measure failed");
    ++measures;
    return static_cast<int>(t.size()) * f.px / 3;
  }
  // Returns the style of the first drawn text equal to t, or null if no such text was drawn.
  const ui::TextStyle* find(std::string_view t) const {
    for (const auto& [text, style] : texts) {
      if (text == t) return &style;
    }
    return nullptr;
  }
};

class ViewTest : public ::testing::Test {
 protected:
  // Starts with no stats, so the panel shows dashes unless a test stores a Stats value.
  ViewTest() { slots_.stats.store(nullptr); }
  LockView make(Options o) { return LockView(std::move(o), clock_, slots_); }
  static ui::Event key(std::string text) { return ui::Event{ui::Event::Kind::Key, ui::Key::Text, std::move(text)}; }
  static ui::Event enter() { return ui::Event{ui::Event::Kind::Key, ui::Key::Enter}; }
  static ui::Event tick() { return ui::Event{ui::Event::Kind::Tick}; }
  static void type(LockView& v, const std::string& s) {
    // Sends one byte per key event, so a multibyte password is typed in pieces. The box still
    // matches because it keeps the bytes.
    for (char ch : s) v.Handle(key(std::string(1, ch)));
  }

  testutil::TempDir dir_;
  testutil::ScopedEnv data_{"OV_AGENT_DATA_DIR", dir_.Path()};
  FakeClock clock_;
  Slots slots_;
};

TEST_F(ViewTest, UnlockAttempts) {
  struct Case {
    std::string configured, typed;
    std::string result;  // "" while the window stays
    std::string error;
  };
  // Longer than the 127 code units the box keeps, so the typed text is cut and never equals the
  // configured text.
  const std::string long200(200, 'p');
  // Surrounding whitespace is trimmed from both the configured and the typed text. The match is
  // case-sensitive. A blank configured password shows kNoPassword whatever is typed.
  const Case cases[] = {
      {"secret", "secret", "password", ""},
      {"  secret ", "secret", "password", ""},
      {"secret", " secret\t", "password", ""},
      {"secret", "Secret", "", kWrongPassword},
      {"secret", "", "", kWrongPassword},
      {"", "anything", "", kNoPassword},
      {"  ", "", "", kNoPassword},
      {"口令123", "口令123", "password", ""},
      // The box is read up to 127 code units: a 200-character password never matches at the console.
      {long200, long200, "", kWrongPassword},
      {std::string(127, 'q'), std::string(127, 'q'), "password", ""},
  };
  for (const Case& c : cases) {
    LockView v = make(Options{.password = c.configured});
    type(v, c.typed);
    v.Handle(enter());
    SCOPED_TRACE(c.configured + " / " + c.typed);
    EXPECT_EQ(v.Finished(), !c.result.empty());
    EXPECT_EQ(v.Result(), c.result);
    EXPECT_EQ(v.ErrorShown(), c.error);
    if (!c.error.empty()) {
      EXPECT_EQ(v.Typed(), "");  // the box is cleared after an error
    }
  }
}

// The error is still shown at 4.9 seconds and gone at 5.1. Backspace after "abc" leaves "ab". A
// later "口" is removed whole by one Backspace, all three bytes at once.
TEST_F(ViewTest, ErrorShowsForFiveSecondsAndBackspaceEditsTheBox) {
  LockView v = make(Options{.password = "ab"});
  type(v, "x");
  v.Handle(enter());
  clock_.Advance(4900ms);
  EXPECT_EQ(v.ErrorShown(), kWrongPassword);
  clock_.Advance(200ms);
  EXPECT_EQ(v.ErrorShown(), "");
  type(v, "abc");
  v.Handle(ui::Event{ui::Event::Kind::Key, ui::Key::Backspace});
  v.Handle(key("口"));
  v.Handle(ui::Event{ui::Event::Kind::Key, ui::Key::Backspace});
  EXPECT_EQ(v.Typed(), "ab");
  v.Handle(enter());
  EXPECT_EQ(v.Result(), "password");
}

TEST_F(ViewTest, Messages) {
  RecordingCanvas canvas(1920, 1080);
  LockView v = make(Options{.password = "pw"});
  // The button's rectangle comes from the last Paint, so every view here paints before clicks are
  // tested.
  v.Paint(canvas);  // the layout exists once painted
  const ui::Rect b = v.LastLayout().Button();
  struct Case {
    const char* name;
    ui::Event event;
    bool attempts;
  };
  // A click hits the button with all four edges included. One pixel past the right edge, or a
  // click in the password box, does not submit. A close request is ignored.
  const Case cases[] = {
      {"close request", ui::Event{ui::Event::Kind::Close}, false},
      {"click inside", ui::Event{ui::Event::Kind::Button, ui::Key::Text, {}, b.left + 5, b.top + 5}, true},
      {"top-left border pixel", ui::Event{ui::Event::Kind::Button, ui::Key::Text, {}, b.left, b.top}, true},
      {"bottom-right border pixel", ui::Event{ui::Event::Kind::Button, ui::Key::Text, {}, b.right, b.bottom}, true},
      {"just outside", ui::Event{ui::Event::Kind::Button, ui::Key::Text, {}, b.right + 1, b.top}, false},
      {"in the password box", ui::Event{ui::Event::Kind::Button, ui::Key::Text, {}, b.left - 30, b.top + 5}, false},
      {"Enter in the box", enter(), true},
  };
  for (const Case& c : cases) {
    LockView w = make(Options{.password = "pw"});
    w.Paint(canvas);
    type(w, "pw");
    w.Handle(c.event);
    EXPECT_EQ(w.Finished(), c.attempts) << c.name;
    if (c.attempts) {
      EXPECT_EQ(w.Result(), "password") << c.name;
    }
  }
}

// A tick copies a refreshed Options from the slot only when Options.refresh is set. A stored value
// whose lock text and password are both empty is ignored. Otherwise all four texts are taken over,
// blanks included.
TEST_F(ViewTest, TickTakesOverRefreshedTexts) {
  Options o{.lockText = "old", .companyName = "c", .supportPhone = "p", .password = "pw"};
  o.refresh = [] { return Options{}; };
  LockView v = make(o);
  // Nothing stored yet, then an empty text and password: all four stay.
  v.Handle(tick());
  slots_.refresh.store(std::make_shared<const Options>(Options{.companyName = "x"}));
  v.Handle(tick());
  EXPECT_EQ(v.Texts().lockText, "old");
  EXPECT_EQ(v.Texts().companyName, "c");
  // A new password with an empty lock text takes over all four.
  slots_.refresh.store(std::make_shared<const Options>(Options{.companyName = "新", .password = "new"}));
  v.Handle(tick());
  EXPECT_EQ(v.Texts().lockText, "");
  EXPECT_EQ(v.Texts().companyName, "新");
  EXPECT_EQ(v.Texts().supportPhone, "");
  EXPECT_EQ(v.Texts().password, "new");
  // Without a refresh callback the slot is not looked at.
  LockView plain = make(Options{.lockText = "mine", .password = "pw"});
  plain.Handle(tick());
  EXPECT_EQ(plain.Texts().lockText, "mine");
}

// A self-test ends on the first tick after more than 8 seconds, not at exactly 8. SetRemote only
// marks the view, and the finish happens on the next tick. Whichever result comes first is kept.
TEST_F(ViewTest, SelfTestEndsAfterEightSecondsAndRemoteAtTheNextTick) {
  LockView self = make(Options{.selfTest = true});
  clock_.Advance(8s);
  self.Handle(tick());
  EXPECT_FALSE(self.Finished());
  clock_.Advance(1s);
  self.Handle(tick());
  EXPECT_EQ(self.Result(), "selftest");

  LockView remote = make(Options{.password = "pw"});
  remote.SetRemote();
  EXPECT_FALSE(remote.Finished());  // only the tick acts on it
  remote.Handle(tick());
  EXPECT_EQ(remote.Result(), "remote");
  // The first finish stands: a password after it changes nothing.
  type(remote, "pw");
  remote.Handle(enter());
  EXPECT_EQ(remote.Result(), "remote");
}

// An exception thrown while painting is caught. The view finishes with "panic", and a line is
// appended to lock-ui.log in the data directory, which is created with mode 0600.
TEST_F(ViewTest, CrashInPaintingIsLoggedAndEndsWithPanic) {
  RecordingCanvas canvas(800, 600);
  canvas.throwOnMeasure = true;
  LockView v = make(Options{.password = "pw"});
  v.Paint(canvas);
  EXPECT_TRUE(v.Finished());
  EXPECT_EQ(v.Result(), "panic");
  const std::string log = testutil::ReadAll(dir_.Join("lock-ui.log"));
  EXPECT_NE(log.find(" 界面进程崩溃：窗口回调 msg=0xf panic=measure failed\n"), std::string::npos) << log;
  EXPECT_EQ(testutil::ModeOf(dir_.Join("lock-ui.log")), 0600);
}

// Painted texts are trimmed, a blank company name is skipped and the phone number gets a prefix.
// Stats come from the slot, with uptime shown without seconds. The button text is drawn in the
// background colour and the hint in the hint colour at 24 px, not bold.
TEST_F(ViewTest, SceneTextsAndFontReuse) {
  slots_.stats.store(std::make_shared<const Stats>(Stats{7, 55, "100 Mbps", 3600}));
  RecordingCanvas canvas(1920, 1080);
  LockView v =
      make(Options{.lockText = " 本店暂停营业 ", .companyName = "  ", .supportPhone = " 400-1234 ", .password = ""});
  v.Paint(canvas);
  EXPECT_NE(canvas.find("本店暂停营业"), nullptr);
  EXPECT_EQ(canvas.find("  "), nullptr);  // a blank company name is not drawn
  EXPECT_NE(canvas.find("服务支持：400-1234"), nullptr);
  EXPECT_NE(canvas.find("CPU使用：7%"), nullptr);
  EXPECT_NE(canvas.find("系统运行：0天1时0分"), nullptr);
  ASSERT_NE(canvas.find(kButton), nullptr);
  EXPECT_EQ(canvas.find(kButton)->color, kBackground);
  ASSERT_NE(canvas.find(kHintText), nullptr);
  EXPECT_EQ(canvas.find(kHintText)->color, kHint);
  EXPECT_EQ(canvas.find(kHintText)->font, (ui::Font{24, false}));
  // The error replaces the hint in its colour.
  v.Handle(enter());
  canvas.texts.clear();
  v.Paint(canvas);
  ASSERT_NE(canvas.find(kNoPassword), nullptr);
  EXPECT_EQ(canvas.find(kNoPassword)->color, kError);
  EXPECT_EQ(canvas.find(kHintText), nullptr);
  // Within the same second only the date panel's font is fitted again... here nothing changed at all.
  const int before = canvas.measures;
  v.Paint(canvas);
  EXPECT_LE(canvas.measures - before, 2);  // the password box's mask only
}

}  // namespace
}  // namespace ov::lockui
