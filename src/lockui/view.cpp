/*
 * Implements LockView, the window's logic. Handle routes key, button, close and tick events, and
 * Paint draws the scene. Both run under a try that turns any exception into a crash record in the
 * log and a finished view. The view ends once, through finish, with a reason such as "password",
 * "remote", "selftest", "panic", or "" for a crash during key handling; after that Handle and
 * Paint do nothing. Polled data are read from the Slots and the remote_ flag. The layout and each
 * panel's fitted font are cached until the canvas size or the panel text changes.
 */
#include "lockui/view.h"

#include <algorithm>
#include <exception>

#include "base/gotext.h"
#include "fmt/format.h"
#include "gosafe/gosafe.h"

namespace ov::lockui {

namespace {

using namespace std::chrono_literals;

constexpr auto kSelfTest = 8s;
constexpr auto kErrorShown = 5s;
// An attempt compares only this much of the typed text, so 130 ASCII characters are checked as
// their first 127.
constexpr std::size_t kBoxReadUnits = 127;  // UTF-16 code units read from the box at an attempt
// A key whose text would take typed_ past this size is refused whole.
constexpr std::size_t kBoxMaxBytes = 4096;  // what the box keeps of a long input
constexpr const char* kMask = "\u25CF";
constexpr ui::Rgb kBoxText{40, 40, 40};

// Message numbers of the crash records, as the window's handlers name the events.
constexpr unsigned kMsgPaint = 0x000F, kMsgClose = 0x0010, kMsgKeyDown = 0x0100, kMsgTimer = 0x0113,
                   kMsgButtonDown = 0x0201;

// A continuation byte or an invalid lead byte counts as one byte, so the walk over the text always
// advances.
std::size_t utf8Length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead >> 5) == 0x6) return 2;
  if ((lead >> 4) == 0xE) return 3;
  if ((lead >> 3) == 0x1E) return 4;
  return 1;
}

// The code points of the text, each as its bytes.
std::vector<std::string_view> codePoints(std::string_view s) {
  std::vector<std::string_view> out;
  for (std::size_t i = 0; i < s.size();) {
    // A sequence cut short at the end of the text is taken as the bytes that remain.
    const std::size_t n = std::min(utf8Length(static_cast<unsigned char>(s[i])), s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

// The leading part of the text that fits into `units` UTF-16 code units.
std::string firstUtf16Units(std::string_view s, std::size_t units) {
  std::string out;
  std::size_t used = 0;
  for (std::string_view cp : codePoints(s)) {
    // A 4-byte sequence needs a surrogate pair. With units = 2, "a😀" gives only "a".
    const std::size_t need = cp.size() == 4 ? 2 : 1;
    if (used + need > units) break;
    used += need;
    out.append(cp);
  }
  return out;
}

}  // namespace

Slots& ProcessSlots() {
  static Slots* s = new Slots();  // outlives every window; pollers may still store at exit
  return *s;
}

LockView::LockView(Options options, Clock& clock, Slots& slots)
    : o_(std::move(options)), clock_(clock), slots_(slots), lockStart_(clock.Now()) {
  // The self-test deadline is 8 s after the clock's time at construction.
  if (o_.selfTest) selfDeadline_ = lockStart_ + kSelfTest;
}

const std::string& LockView::ErrorShown() const {
  static const std::string none;
  // The message shows only until errUntil_. Otherwise a reference to a static empty string is
  // returned, which stays valid for the caller.
  return !errMsg_.empty() && clock_.Now() < errUntil_ ? errMsg_ : none;
}

bool LockView::Handle(const ui::Event& e) {
  if (Finished()) return false;
  return handleGuarded(e);
}

bool LockView::handleGuarded(const ui::Event& e) {
  // Only key events count as password-box events, so a crash while handling a key finishes the
  // view with an empty reason.
  const bool box = e.kind == ui::Event::Kind::Key;
  unsigned msg = kMsgTimer;
  if (e.kind == ui::Event::Kind::Key) msg = kMsgKeyDown;
  if (e.kind == ui::Event::Kind::Button) msg = kMsgButtonDown;
  if (e.kind == ui::Event::Kind::Close) msg = kMsgClose;
  try {
    switch (e.kind) {
      case ui::Event::Kind::Key:
        return handleKey(e);
      case ui::Event::Kind::Button:
        if (layoutW_ >= 0 && layout_.Button().Contains(e.x, e.y)) {
          attemptUnlock();
          return true;
        }
        return false;
      case ui::Event::Kind::Close:
        // Closing the window is ignored so that it can only end through an unlock.
        return false;  // swallowed: closing the lock window does nothing
      case ui::Event::Kind::Tick:
        return tick();
    }
  } catch (const std::exception& ex) {
    crashed(box, msg, ex.what());
  } catch (...) {
    crashed(box, msg, "unknown exception");
  }
  return false;
}

bool LockView::handleKey(const ui::Event& e) {
  switch (e.key) {
    case ui::Key::Enter:
      attemptUnlock();
      return true;
    case ui::Key::Backspace: {
      // A Backspace with an empty box reports the event as not handled.
      if (typed_.empty()) return false;
      const std::vector<std::string_view> cps = codePoints(typed_);
      // The whole last code point is removed, so "a中" becomes "a".
      typed_.resize(typed_.size() - cps.back().size());
      return true;
    }
    case ui::Key::Text:
      if (typed_.size() + e.text.size() > kBoxMaxBytes) return false;
      typed_ += e.text;
      return true;
  }
  return false;
}

bool LockView::tick() {
  if (o_.refresh) {
    // The refreshed texts are applied only when the lock text or the password is non-empty. A
    // snapshot with both empty leaves the current texts in place.
    if (const std::shared_ptr<const Options> r = slots_.refresh.load();
        r && (!r->lockText.empty() || !r->password.empty())) {
      o_.lockText = r->lockText;
      o_.companyName = r->companyName;
      o_.supportPhone = r->supportPhone;
      o_.password = r->password;
    }
  }
  // The refresh comes first, then the self-test, then the remote unlock. When both a deadline and
  // a remote flag are due, the reason is "selftest".
  if (selfDeadline_ && clock_.Now() > *selfDeadline_) {
    finish("selftest");
    return false;
  }
  if (remote_.load()) {
    finish("remote");
    return false;
  }
  return true;
}

void LockView::attemptUnlock() {
  // Both sides are trimmed, and the typed side is cut to 127 UTF-16 units before trimming.
  const std::string typed = gotext::TrimSpace(firstUtf16Units(typed_, kBoxReadUnits));
  const std::string password = gotext::TrimSpace(o_.password);
  // Without a configured password no input unlocks, and the box shows kNoPassword.
  if (password.empty()) {
    showError(kNoPassword);
  } else if (typed == password) {
    finish("password");
    return;
  } else {
    showError(kWrongPassword);
  }
  // The box is cleared after every failed attempt.
  typed_.clear();
}

void LockView::showError(const std::string& text) {
  errMsg_ = text;
  errUntil_ = clock_.Now() + kErrorShown;
}

void LockView::finish(const std::string& reason) {
  bool expected = false;
  // Only the first call sets result_. A later call, such as a crash after an unlock, keeps the
  // first reason.
  if (!finished_.compare_exchange_strong(expected, true)) return;
  result_ = reason;
}

void LockView::crashed(bool passwordBox, unsigned msg, const std::string& what) {
  const std::string where = passwordBox ? "输入框回调" : "窗口回调";
  LogLine(fmt::format("界面进程崩溃：{} msg=0x{:x} panic={}\n{}", where, msg, what, gosafe::StackText()));
  finish(passwordBox ? "" : "panic");
}

void LockView::Paint(ui::Canvas& canvas) {
  if (Finished()) return;
  try {
    paintScene(canvas);
  } catch (const std::exception& ex) {
    crashed(false, kMsgPaint, ex.what());
  } catch (...) {
    crashed(false, kMsgPaint, "unknown exception");
  }
}

void LockView::paintScene(ui::Canvas& c) {
  const int w = c.Width(), h = c.Height();
  // This is also where layoutW_ gets set, and a button click is hit-tested only while layoutW_ is
  // non-negative.
  if (w != layoutW_ || h != layoutH_) {
    layout_ = ComputeLayout(w, h);
    layoutW_ = w;
    layoutH_ = h;
  }
  const Layout& l = layout_;
  c.Fill({0, 0, w, h}, kBackground);
  for (int i = 0; i < 3; ++i) c.Outline(l.Panel(i), kWhite);

  const std::shared_ptr<const Stats> s = slots_.stats.load();
  const std::optional<Stats> stats = s ? std::optional<Stats>(*s) : std::nullopt;
  const auto locked = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - lockStart_);
  paintPanel(c, 0, DateLines(clock_.Now()));
  paintPanel(c, 1, FigureLines(stats));
  paintPanel(c, 2, DurationLines(locked, stats));

  paintBox(c);
  const ui::Rect btn = l.Button();
  c.Fill(btn, kWhite);
  c.Text(btn, kButton, ui::TextStyle{ui::Font{l.ctlFont, true}, kBackground, ui::Align::Center});

  if (const std::string text = gotext::TrimSpace(o_.lockText); !text.empty()) {
    // The lock text, the company line and the hint are placed 66, 180 and 16 scaled pixels below
    // the button's bottom edge.
    const int top = btn.bottom + l.Scaled(66);
    c.Text({w / 18, top, w - w / 18, top + l.Scaled(110)}, text,
           ui::TextStyle{ui::Font{l.lockFont, true}, kWhite, ui::Align::Center, true});
  }
  const ui::TextStyle sub{ui::Font{l.subFont, true}, kWhite, ui::Align::Center};
  int y = btn.bottom + l.Scaled(180);
  if (const std::string company = gotext::TrimSpace(o_.companyName); !company.empty()) {
    c.Text({0, y, w, y + l.Scaled(52)}, company, sub);
    // Without a company name, the phone line takes the company's place.
    y += l.Scaled(52) + l.Scaled(4);
  }
  if (const std::string phone = gotext::TrimSpace(o_.supportPhone); !phone.empty()) {
    c.Text({0, y, w, y + l.Scaled(52)}, "服务支持：" + phone, sub);
  }
  const int hintTop = btn.bottom + l.Scaled(16);
  const std::string& err = ErrorShown();
  c.Text({0, hintTop, w, hintTop + l.Scaled(36)}, err.empty() ? std::string(kHintText) : err,
         ui::TextStyle{ui::Font{l.hintFont, false}, err.empty() ? kHint : kError, ui::Align::Center});
}

void LockView::paintPanel(ui::Canvas& c, int i, const std::vector<std::string>& lines) {
  const Layout& l = layout_;
  const ui::Rect p = l.Panel(i);
  const int inner = p.Width() - 2 * l.panelInner;
  PanelFit& fit = fits_[i];
  // The fit is redone whenever a line or the base font changes, so the date panel is refitted each
  // second. A size of 0 means the panel was never fitted.
  const std::string key = gotext::Join(lines, "|") + "#" + std::to_string(l.panelFont);
  if (fit.size == 0 || fit.key != key) {
    fit.size = FitPanelFont(lines, l.panelFont, inner, c);
    fit.key = key;
  }
  const int n = static_cast<int>(lines.size());
  // max(..., n) keeps the line height at least 1. A panelHeight of 142 with 3 lines gives 40.
  const int lineHeight = std::max(l.panelHeight - 20, n) / n;
  const ui::TextStyle style{ui::Font{fit.size, true}, kWhite, ui::Align::Left};
  for (int k = 0; k < n; ++k) {
    const int top = p.top + 10 + k * lineHeight;
    c.Text({p.left + l.panelInner, top, p.right - l.panelInner, top + lineHeight}, lines[static_cast<std::size_t>(k)],
           style);
  }
}

void LockView::paintBox(ui::Canvas& c) {
  const Layout& l = layout_;
  const ui::Rect box = l.Box();
  c.Fill(box, kWhite);
  const ui::Font font{l.ctlFont, true};
  const int pad = std::max(4, l.boxHeight / 6);
  const int room = box.Width() - 2 * pad;
  const std::size_t count = codePoints(typed_).size();
  // At least 1 so that room / maskWidth cannot divide by zero.
  const int maskWidth = std::max(1, c.TextWidth(kMask, font));
  // Scrolling: the masks of the last characters that fit.
  const std::size_t shown = std::min<std::size_t>(count, static_cast<std::size_t>(std::max(0, room / maskWidth - 1)));
  std::string masks;
  for (std::size_t i = 0; i < shown; ++i) masks += kMask;
  const int textWidth = static_cast<int>(shown) * maskWidth;
  // The caret sits just right of the centred masks: half of the box width plus the mask width,
  // past the box's left edge.
  const int caretX = box.left + (box.Width() + textWidth) / 2 + 1;
  if (!masks.empty()) {
    c.Text({box.left + pad, box.top, box.right - pad, box.bottom}, masks,
           ui::TextStyle{font, kBoxText, ui::Align::Center});
  }
  const int caretH = std::max(8, l.boxHeight * 3 / 5);
  c.Fill({caretX, box.top + (box.Height() - caretH) / 2, caretX + 2, box.top + (box.Height() + caretH) / 2}, kBoxText);
}

}  // namespace ov::lockui
