/*
 * Runs the installation wizard as a view on the window's thread. Handle turns key, click, close
 * and tick events into changes of the Controls, and Paint draws the scene from those Controls
 * alone. A code check runs on its own jthread and leaves its answer in a shared slot, which the
 * next tick takes; only one check runs at a time. Installing does the wizard's own two steps
 * inline, then starts enroll and polls its output files on ticks, feeding new lines into the step
 * progress. A zero exit starts a countdown that closes the window; any other end shows the failure
 * and the log's path, and leaves the install button enabled for a retry.
 */
#include "installui/view.h"

#include <algorithm>
#include <exception>

#include "base/gotext.h"
#include "base/threadname.h"

namespace ov::installui {

namespace {

using namespace std::chrono_literals;

constexpr auto kPollEvery = 400ms;
constexpr auto kCountEvery = 1s;
constexpr int kCountFrom = 5;
// The code box holds at most this many bytes; a typed text that would pass the limit is refused
// whole, not cut.
constexpr std::size_t kBoxMaxBytes = 64;
constexpr std::string_view kWaitFailureIgnored = "读日志/刷新界面异常（已忽略，继续等 enroll）：";

constexpr ui::Rgb kBlack{0, 0, 0};
constexpr ui::Rgb kTipGrey{96, 98, 102};
constexpr ui::Rgb kDarkBlue{23, 64, 120};
constexpr ui::Rgb kExpiryGrey{110, 110, 110};
constexpr ui::Rgb kBorder{122, 122, 122};
constexpr ui::Rgb kDisabledBack{240, 240, 240};
constexpr ui::Rgb kDisabledText{160, 160, 160};
constexpr ui::Rgb kExitBack{240, 240, 240};
constexpr ui::Rgb kExitBorder{173, 173, 173};

// Point sizes as the pixels of a 96-dpi screen.
constexpr int px(double points) { return static_cast<int>(points * 96 / 72 + 0.5); }

ui::Rect at(const ui::Rect& outer, int x, int y, int w, int h) {
  return {outer.left + x, outer.top + y, outer.left + x + w, outer.top + y + h};
}

// Walks back over continuation bytes (10xxxxxx) to the lead byte and cuts there. Example: "A中" (41
// E4 B8 AD) stops at E4, leaving "A".
std::string lastRuneRemoved(const std::string& s) {
  std::size_t n = s.size();
  while (n > 0) {
    --n;
    if ((static_cast<unsigned char>(s[n]) & 0xC0) != 0x80) break;
  }
  return s.substr(0, n);
}

void button(ui::Canvas& c, const ui::Rect& r, std::string_view text, ui::Rgb back, ui::Rgb fore, bool bold,
            bool enabled) {
  // A disabled button is greyed, and both disabled buttons and exit-style buttons get a border.
  c.Fill(r, enabled ? back : kDisabledBack);
  if (!enabled || back == kExitBack) c.Outline(r, kExitBorder);
  c.Text(r, text, ui::TextStyle{ui::Font{px(10), bold}, enabled ? fore : kDisabledText, ui::Align::Center});
}

}  // namespace

Wizard::Wizard(Options options, System& system, Clock& clock) : o_(std::move(options)), sys_(system), clock_(clock) {}

Wizard::~Wizard() {
  // The stop is asked for before the join so that a long Check can end early; the thread uses
  // this, so it must end before the members go.
  checker_.request_stop();
  if (checker_.joinable()) checker_.join();
}

// True from a started check until takeCheckResult takes its answer.
bool Wizard::Checking() const { return check_ != nullptr; }

void Wizard::Shown() {
  if (!o_.code) return;
  c_.code = *o_.code;
  verify();
}

bool Wizard::Handle(const ui::Event& e) {
  // Returns true when the controls changed. After close every event is ignored. An exception
  // during installation, or once the code box is locked, becomes an installation failure; before
  // that it is only logged.
  if (closed_) return false;
  try {
    switch (e.kind) {
      case ui::Event::Kind::Key:
        return handleKey(e);
      case ui::Event::Kind::Button:
        return handleClick(e.x, e.y);
      case ui::Event::Kind::Close:
        close();
        return false;
      case ui::Event::Kind::Tick:
        return tick();
    }
  } catch (const std::exception& ex) {
    if (Installing() || !c_.codeEnabled) {
      installFailed(ex.what());
    } else {
      sys_.Log(std::string("界面事件异常：") + ex.what());
    }
    return true;
  }
  return false;
}

bool Wizard::handleKey(const ui::Event& e) {
  switch (e.key) {
    case ui::Key::Enter:
      // Enter acts as the verify button and so obeys its enabled state.
      if (!c_.verifyEnabled) return false;
      verify();
      return true;
    case ui::Key::Backspace:
      if (!c_.codeEnabled || c_.code.empty()) return false;
      c_.code = lastRuneRemoved(c_.code);
      return true;
    case ui::Key::Text: {
      if (!c_.codeEnabled) return false;
      // Text is upper-cased as typed; the limit counts bytes, so a wide character uses three of
      // them.
      const std::string upper = gotext::ToUpper(e.text);
      if (c_.code.size() + upper.size() > kBoxMaxBytes) return false;
      c_.code += upper;
      return true;
    }
  }
  return false;
}

bool Wizard::handleClick(int x, int y) {
  // Exit is tested first and works in every state; the other buttons act only when shown and
  // enabled.
  if (kExitRect.Contains(x, y)) {
    close();
    return false;
  }
  if (kVerifyRect.Contains(x, y) && c_.verifyEnabled) {
    verify();
    return true;
  }
  if (kInstallRect.Contains(x, y) && c_.installShown && c_.installEnabled) {
    install();
    return true;
  }
  return false;
}

bool Wizard::tick() {
  // The steps run in a fixed order: the check's answer, then a poll of enroll no more often than
  // kPollEvery, then the countdown. The next times count from now, so a stalled window does not
  // make a burst of passes. With the countdown at 5, one tick a second shows 4, 3, 2 and 1, and
  // the fifth closes the window.
  bool changed = takeCheckResult();
  if (enrollment_ != nullptr && clock_.Steady() >= nextPoll_) {
    nextPoll_ = clock_.Steady() + kPollEvery;
    changed |= pollEnrollment();
  }
  if (countdown_ && clock_.Steady() >= nextCount_) {
    nextCount_ = clock_.Steady() + kCountEvery;
    if (--*countdown_ <= 0) {
      close();
      return false;
    }
    c_.installText = CountdownText(*countdown_);
    changed = true;
  }
  return changed;
}

// ---- Checking the code ---------------------------------------------------------------------------------

void Wizard::verify() {
  // A verify while a check runs is ignored. An empty code after trimming shows its error and
  // starts no thread.
  if (check_ != nullptr) return;
  c_.errorShown = false;
  c_.panelShown = false;
  c_.installEnabled = false;
  const std::string code = BoxCode(c_.code);
  if (code.empty()) {
    c_.errorText = std::string(kEmptyCode);
    c_.errorShown = true;
    return;
  }
  sys_.Log("验证安装码");
  c_.verifyText = std::string(kVerifying);
  c_.verifyEnabled = false;
  auto slot = std::make_shared<CheckSlot>();
  check_ = slot;
  // check_ was null here, so the previous check has handed in its answer already, and this join
  // waits at most for its thread to return.
  if (checker_.joinable()) checker_.join();
  try {
    checker_ = std::jthread([this, slot, code](std::stop_token stop) {
      SetThreadName("wizard.check");
      Result<CheckAnswer> answer = Fail("验证未完成");
      try {
        answer = sys_.Check(code, stop);
      } catch (const std::exception& ex) {
        answer = Fail(ex.what());
      }
      const std::lock_guard lock(slot->mu);
      slot->answer = std::move(answer);
    });
  } catch (const std::system_error& ex) {
    // A thread that cannot start leaves its failure in the slot, so the next tick reports it like
    // any failed check.
    const std::lock_guard lock(slot->mu);
    slot->answer = Fail(ex.what());
  }
  // The code is held during the check; takeCheckResult keeps it only when the check passes, so
  // install never uses a code that failed.
  verifiedCode_ = code;  // kept only once the check passes (below)
}

bool Wizard::takeCheckResult() {
  // The swap under the lock empties the slot; an empty slot means the check still runs. Each of
  // the three outcomes (error, not ok, ok) gives the verify button back.
  if (check_ == nullptr) return false;
  std::optional<Result<CheckAnswer>> got;
  {
    const std::lock_guard lock(check_->mu);
    got.swap(check_->answer);
  }
  if (!got) return false;
  check_.reset();
  const Result<CheckAnswer>& r = *got;
  const std::string code = verifiedCode_;
  verifiedCode_.clear();
  if (!r) {
    c_.errorText = "验证失败：" + r.error().Message();
    c_.errorShown = true;
    sys_.Log("验证异常\n异常：" + r.error().Message());
  } else if (!r->ok) {
    c_.errorText = CheckFailureText(*r);
    c_.errorShown = true;
    sys_.Log("验证未通过：" + c_.errorText);
  } else {
    sys_.Log("验证通过：" + r->cafeName + " / " + r->serverTypeLabel);
    verifiedCode_ = code;
    c_.panel = PanelOf(*r);
    c_.panelShown = true;
    c_.installShown = true;
    c_.installEnabled = true;
  }
  c_.verifyText = std::string(kVerify);
  c_.verifyEnabled = true;
  return true;
}

// ---- Installing ----------------------------------------------------------------------------------------

void Wizard::install() {
  // After success the install button carries the countdown, and a click on it closes the window at
  // once.
  if (finished_) {
    close();
    return;
  }
  if (!sys_.CanRegisterServices()) {
    // An instance that is elevated already stops here rather than asking for elevation in a loop.
    if (o_.elevated) {
      sys_.Log("提权重启后仍无服务注册权限，停止，不再重复弹 UAC");
      c_.errorText = std::string(kElevatedStillNoRight);
      c_.errorShown = true;
      return;
    }
    sys_.Log("当前不是管理员，弹 UAC 提权重启向导");
    // The hand-off marker is made before the relaunch and removed again when the relaunch is
    // refused. On success Relaunched reports it and the window closes.
    sys_.CreateHandoff();
    if (Result<void> started = sys_.StartElevated(verifiedCode_); !started) {
      sys_.RemoveHandoff();
      sys_.Log("提权重启失败：" + started.error().Message());
      c_.errorText = std::string(kNeedAdmin);
      c_.errorShown = true;
      return;
    }
    relaunched_ = true;
    close();
    return;
  }
  startInstallation();
}

void Wizard::startInstallation() {
  // Locks the code, the verify button and the install button for the whole run. Step 1 is marked
  // ok whatever happens, because CleanOldInstall ignores its own failures.
  c_.installEnabled = false;
  c_.verifyEnabled = false;
  c_.codeEnabled = false;
  c_.panelShown = false;
  c_.errorShown = false;
  c_.statusShown = false;
  c_.stepsShown = true;
  sys_.Log("开始安装");
  progress_ = Progress{};
  extraLines_.clear();
  renderSteps();
  try {
    sys_.CleanOldInstall();
    progress_.steps[0] = StepState::Ok;
    renderSteps();
    if (Result<void> copied = sys_.CopyAgent(); !copied) return installFailed(copied.error().Message());
    progress_.steps[1] = StepState::Ok;
    renderSteps();
    sys_.Log("拉起 enroll：" + sys_.InstalledAgent());
    Result<std::unique_ptr<Enrollment>> started = sys_.StartEnroll(verifiedCode_);
    if (!started) return installFailed(started.error().Message());
    enrollment_ = std::move(*started);
    sys_.Log("enroll 已启动 pid=" + std::to_string(enrollment_->Pid()));
    // StartEnroll empties the output files, so the line counts start again at zero.
    outFeed_ = LineFeeder{};
    errFeed_ = LineFeeder{};
    nextPoll_ = clock_.Steady() + kPollEvery;
  } catch (const std::exception& ex) {
    installFailed(ex.what());
  }
}

bool Wizard::pollEnrollment() {
  // Once enroll has ended, a final read takes the last unended lines before the end is handled. An
  // exception in that read reaches Handle, which turns it into an installation failure.
  const std::optional<int> ended = enrollment_->Poll();
  if (ended) {
    readOutput(true);
    enrollEnded(*ended);
    return true;
  }
  // While enroll runs, a pass that fails is only logged: enroll goes on, and so does the wait.
  try {
    readOutput(false);
  } catch (const std::exception& ex) {
    sys_.Log(std::string(kWaitFailureIgnored) + ex.what());
  }
  return true;
}

void Wizard::readOutput(bool all) {
  // A file that is being written cannot be read now: its count stays and the next pass reads it.
  if (Result<std::string> out = enrollment_->ReadOut()) feed(all ? outFeed_.Final(*out) : outFeed_.Complete(*out));
  if (Result<std::string> err = enrollment_->ReadErr()) feed(all ? errFeed_.Final(*err) : errFeed_.Complete(*err));
}

void Wizard::feed(const std::vector<std::string>& lines) {
  bool changed = false;
  for (const std::string& line : lines) changed |= ProcessEnrollLine(line, progress_);
  // renderSteps also logs the states, so there is one log line for each batch that changed the
  // progress.
  if (changed) renderSteps();
}

void Wizard::enrollEnded(int code) {
  // Exit 0 marks step 5 ok itself. Any other code leaves the steps as the lines set them, adds the
  // log's path and enables the install button for a retry.
  enrollment_.reset();
  sys_.Log("enroll 退出码 " + std::to_string(code));
  c_.statusShown = true;
  if (code == 0) {
    progress_.steps[4] = StepState::Ok;
    renderSteps();
    c_.statusText = std::string(kSucceeded);
    c_.statusColor = kGreen;
    finished_ = true;
    c_.installText = CountdownText(kCountFrom);
    c_.installEnabled = true;
    countdown_ = kCountFrom;
    nextCount_ = clock_.Steady() + kCountEvery;
    return;
  }
  c_.statusText = FailedStatus(code);
  c_.statusColor = kRed;
  // The path line stays only until the next renderSteps rebuilds the lines.
  extraLines_.push_back({Piece{"日志：" + sys_.LogPath(), kStepText}});
  c_.stepLines.push_back(extraLines_.back());
  c_.installEnabled = true;
}

void Wizard::installFailed(const std::string& message) {
  // Stops waiting for enroll, logs the step states at the moment of failure and enables the
  // install button for a retry.
  enrollment_.reset();
  sys_.Log("安装过程异常\n异常：" + message);
  sys_.Log("异常时步骤 " + progress_.StatesText());
  extraLines_.push_back({Piece{"日志：" + sys_.LogPath(), kStepText}});
  c_.stepLines.push_back(extraLines_.back());
  c_.statusShown = true;
  c_.statusText = "安装出错：" + message;
  c_.statusColor = kRed;
  c_.installEnabled = true;
}

void Wizard::renderSteps() {
  // Rebuilds the lines from progress_ and drops the extra lines, such as the log's path.
  c_.stepLines = RenderSteps(progress_);
  extraLines_.clear();
  sys_.Log("步骤 " + progress_.StatesText());
}

void Wizard::close() {
  // Finished reports closed_ to the shell; the countdown stops so that a late tick cannot close
  // the window twice.
  closed_ = true;
  countdown_.reset();
}

// ---- The scene -----------------------------------------------------------------------------------------

void Wizard::Paint(ui::Canvas& c) {
  // Outside an installation a failed paint is thrown on to the caller.
  try {
    paintScene(c);
  } catch (const std::exception& ex) {
    // While enroll runs the window is refreshed again at the next pass; the wait goes on.
    if (!Installing()) throw;
    sys_.Log(std::string(kWaitFailureIgnored) + ex.what());
  }
}

void Wizard::paintScene(ui::Canvas& c) {
  c.Fill({0, 0, c.Width(), c.Height()}, kWhite);
  c.Fill(kBrandRect, kBlue);
  c.Text(at(kBrandRect, 24, 16, 540, 28), kBrand, ui::TextStyle{ui::Font{px(14), true}, kWhite});
  c.Text(kTipRect, kTip, ui::TextStyle{ui::Font{px(9)}, kTipGrey});
  c.Text(kCodeLabelRect, kCodeLabel, ui::TextStyle{ui::Font{px(11)}, kBlack});

  c.Fill(kCodeBoxRect, c_.codeEnabled ? kWhite : kDisabledBack);
  c.Outline(kCodeBoxRect, c_.codeEnabled ? kBlue : kBorder);
  const ui::Font codeFont{px(13), false, true};
  const ui::Rect codeText{kCodeBoxRect.left + 6, kCodeBoxRect.top + 1, kCodeBoxRect.right - 6, kCodeBoxRect.bottom - 1};
  c.Text(codeText, c_.code, ui::TextStyle{codeFont, c_.codeEnabled ? kBlack : kDisabledText});
  if (c_.codeEnabled) {
    // The caret stands one pixel after the text and is clamped two pixels inside the box's right
    // edge.
    const int caret = std::min(codeText.right - 2, codeText.left + c.TextWidth(c_.code, codeFont) + 1);
    c.Fill({caret, kCodeBoxRect.top + 7, caret + 1, kCodeBoxRect.bottom - 7}, kBlack);
  }
  button(c, kVerifyRect, c_.verifyText, kBlue, kWhite, false, c_.verifyEnabled);

  if (c_.panelShown) {
    c.Fill(kPanelRect, kPanelBlue);
    c.Text(at(kPanelRect, 16, 12, 526, 24), c_.panel.cafe, ui::TextStyle{ui::Font{px(11), true}, kDarkBlue});
    c.Text(at(kPanelRect, 16, 44, 526, 22), c_.panel.type, ui::TextStyle{ui::Font{px(10)}, kDarkBlue});
    c.Text(at(kPanelRect, 16, 70, 526, 20), c_.panel.expiry, ui::TextStyle{ui::Font{px(9)}, kExpiryGrey});
  }
  if (c_.errorShown) {
    // Beside a shown café panel (an elevation that failed) the error goes under it, not over it.
    const ui::Rect r = c_.panelShown ? ui::Rect{kErrorRect.left, kPanelRect.bottom + 8, kErrorRect.right,
                                                kPanelRect.bottom + 8 + kErrorRect.Height()}
                                     : kErrorRect;
    c.Text(r, c_.errorText, ui::TextStyle{ui::Font{px(9.5)}, kRed, ui::Align::Left, true});
  }
  // The status line stands between the panel and the step box.
  if (c_.statusShown) {
    c.Text(kStatusRect, c_.statusText, ui::TextStyle{ui::Font{px(10), true}, c_.statusColor});
  }
  if (c_.stepsShown) paintSteps(c);
  if (c_.installShown) {
    button(c, kInstallRect, c_.installText, kGreen, kWhite, true, c_.installEnabled);
  }
  button(c, kExitRect, kExit, kExitBack, kBlack, false, true);
}

void Wizard::paintSteps(ui::Canvas& c) const {
  c.Fill(kStepBoxRect, kStepBoxBack);
  const ui::Font font{px(9), false, true};
  constexpr int kLineHeight = 17;
  // With a box 148 pixels high this fits (148 − 8) / 17 = 8 lines, and only the last 8 are drawn,
  // so the newest stay in view. Example: 12 lines start from the fifth.
  const int fits = (kStepBoxRect.Height() - 8) / kLineHeight;
  // Pieces start at their column, so the marks line up whatever width the fallback font gives
  // the wide characters.
  const int cell = std::max(1, c.TextWidth("0", font));
  // A line of one long piece (a reason, the log's path) wraps at the box's width.
  const int maxColumns = std::max(1, (kStepBoxRect.Width() - 12) / cell);
  std::vector<StepLine> lines;
  for (const StepLine& line : c_.stepLines) {
    // Only single-piece lines wider than the box are wrapped; a two-piece step line always stays
    // on one line.
    if (line.size() != 1 || Columns(line[0].text) <= maxColumns) {
      lines.push_back(line);
      continue;
    }
    for (std::string& part : WrapColumns(line[0].text, maxColumns))
      lines.push_back({Piece{std::move(part), line[0].color}});
  }
  const std::size_t shown = static_cast<std::size_t>(fits);
  const std::size_t first = lines.size() > shown ? lines.size() - shown : 0;
  int y = kStepBoxRect.top + 4;
  for (std::size_t i = first; i < lines.size(); ++i, y += kLineHeight) {
    int column = 0;
    for (const Piece& p : lines[i]) {
      const int x = kStepBoxRect.left + 6 + column * cell;
      c.Text({x, y, kStepBoxRect.right - 4, y + kLineHeight}, p.text, ui::TextStyle{font, p.color});
      column += Columns(p.text);
    }
  }
}

}  // namespace ov::installui
