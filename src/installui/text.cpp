// The wizard's texts: the reading of enroll's progress lines (a step line by the agent's closing mark)
// and of enroll-check's answer, the steps as text lines, the line feeder of the agent's output, and the
// columns of a text in the fixed-width font.
#include <cstdint>

#include "base/gotext.h"
#include "base/json.h"
#include "installui/installui.h"

namespace ov::installui {

namespace {

// The marks the reader matches: a done mark must open a step's closing text, a failed mark may
// stand anywhere in it, and the cross opens a reason line.
constexpr std::string_view kDone = "完成";
constexpr std::string_view kFailed = "失败";
constexpr std::string_view kCross = "×";

// One code point from s at i (advancing i); invalid bytes count as one code point each.
char32_t nextRune(std::string_view s, std::size_t& i) {
  // The lead byte sets the length (0xF0–0xF7 four bytes, else from 0xE0 three, else from 0xC0
  // two), and the low six bits of each following byte are shifted in. Example: 中 is E4 B8 AD,
  // giving 4, then 0x138, then 0x4E2D.
  const auto b = static_cast<unsigned char>(s[i]);
  int n = 1;
  char32_t cp = b;
  if (b >= 0xF0 && b < 0xF8) {
    n = 4;
    cp = b & 0x07;
  } else if (b >= 0xE0) {
    n = 3;
    cp = b & 0x0F;
  } else if (b >= 0xC0) {
    n = 2;
    cp = b & 0x1F;
  }
  // An ASCII byte, a lone continuation byte or a sequence cut off by the end of s moves on one
  // byte and yields that byte's value, which Columns counts as one column.
  if (n == 1 || i + static_cast<std::size_t>(n) > s.size()) {
    ++i;
    return b;
  }
  for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]) & 0x3F);
  i += static_cast<std::size_t>(n);
  return cp;
}

// The blanks of the line patterns: ASCII white space, no-break space and the ideographic space.
std::size_t skipBlanks(std::string_view s, std::size_t i) {
  // U+3000 takes three bytes in UTF-8 and U+00A0 two, hence the steps of 3 and 2.
  while (i < s.size()) {
    if (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n' || s[i] == '\f' || s[i] == '\v') {
      ++i;
    } else if (s.substr(i).starts_with("\u3000")) {
      i += 3;
    } else if (s.substr(i).starts_with("\u00A0")) {
      i += 2;
    } else {
      break;
    }
  }
  return i;
}

// "<blanks>word<blanks (at least one when required)>text": the trimmed text, or nullopt.
std::optional<std::string> afterWord(std::string_view line, std::string_view word, bool blankRequired) {
  // Example: "门店  某店" with word 门店 gives "某店"; with blankRequired, "设备号 1" gives nullopt for 设备,
  // because 号 follows the word directly.
  std::size_t i = skipBlanks(line, 0);
  if (!line.substr(i).starts_with(word)) return std::nullopt;
  i += word.size();
  const std::size_t after = skipBlanks(line, i);
  if (blankRequired && after == i) return std::nullopt;
  std::string text = gotext::TrimSpace(line.substr(after));
  if (text.empty()) return std::nullopt;
  return text;
}

// The mark with which the agent closes a step's line: the text after the header "[n/5] label …". The
// agent's closings open with a blank (" 完成（…）", "  失败", "  × …", "  服务已安装，但启动失败");
// anything else printed into the line, a log entry above all, is no mark.
std::optional<std::string_view> stepMark(std::string_view line) {
  // Only the first ellipsis counts, and at least one blank must follow it. Example: "[3/5] 注册 …
  // 完成（2s）" gives "完成（2s）"; an ellipsis followed directly by text, or by blanks only, gives
  // nullopt.
  constexpr std::string_view kEllipsis = "…";
  const std::size_t header = line.find(kEllipsis);
  if (header == std::string_view::npos) return std::nullopt;
  const std::string_view rest = line.substr(header + kEllipsis.size());
  const std::size_t text = skipBlanks(rest, 0);
  if (text == 0 || text == rest.size()) return std::nullopt;
  return rest.substr(text);
}

// A missing or non-string member reads as empty, so a partial answer still decodes.
std::string memberText(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

// Only a JSON true counts; a missing, non-boolean or false member reads as false.
bool memberBool(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return v != nullptr && v->is_bool() && v->get_bool();
}

}  // namespace

std::string FailedStatus(int exitCode) {
  return "安装未完成（退出码 " + std::to_string(exitCode) + "），把下方日志截图发给运维管理员。";
}

std::string CountdownText(int left) { return "完成（" + std::to_string(left) + "）"; }

// Pending, and any value outside the three named ones, reads as "pending".
std::string_view StateWord(StepState s) {
  switch (s) {
    case StepState::Ok:
      return "ok";
    case StepState::Fail:
      return "fail";
    case StepState::Pending:
      break;
  }
  return "pending";
}

// Example: after the wizard's own two steps this gives "ok/ok/pending/pending/pending" for the
// log.
std::string Progress::StatesText() const {
  std::string out;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (i > 0) out += "/";
    out += StateWord(steps[i]);
  }
  return out;
}

// Returns whether the line changed p. A done mark sets its own step, but only from step 3 on. A
// failed mark sets its step, and a step below 3 is moved to step 3, because the wizard marks steps
// 1 and 2 before enroll starts. Example: "[1/5] x … 失败" fails step 3, "[2/5] x … 完成" is ignored.
bool ProcessEnrollLine(std::string_view line, Progress& p) {
  if (line.size() >= 5 && line[0] == '[' && line[1] >= '0' && line[1] <= '9' && line.substr(2, 3) == "/5]") {
    const int n = line[1] - '0';
    const std::optional<std::string_view> mark = stepMark(line);
    if (!mark) return false;
    int target = 0;
    StepState state = StepState::Pending;
    if (mark->starts_with(kDone)) {
      if (n < 3) return false;  // the agent's first two steps are the wizard's own steps 1 and 2
      target = n;
      state = StepState::Ok;
    } else if (mark->find(kFailed) != std::string_view::npos) {
      target = n >= 3 ? n : 3;
      state = StepState::Fail;
    } else {
      return false;
    }
    // A digit past kSteps names no step and is dropped, which keeps the index inside steps.
    if (target > kSteps) return false;
    p.steps[static_cast<std::size_t>(target - 1)] = state;
    return true;
  }
  // Each cross line adds a reason, repeats included; no blank is needed after the cross.
  if (std::optional<std::string> reason = afterWord(line, kCross, false)) {
    p.reasons.push_back(*reason);
    return true;
  }
  // A line opening with 设备号 never sets the device line.
  if (line.substr(skipBlanks(line, 0)).starts_with("设备号")) return false;
  // The café and device lines keep the last value read.
  if (std::optional<std::string> cafe = afterWord(line, "门店", true)) {
    p.cafeLine = *cafe;
    return true;
  }
  if (std::optional<std::string> device = afterWord(line, "设备", true)) {
    p.deviceLine = *device;
    return true;
  }
  return false;
}

// Code points above U+00FF take two columns, all else one: "ab中" is 4.
int Columns(std::string_view text) {
  int columns = 0;
  for (std::size_t i = 0; i < text.size();) columns += nextRune(text, i) > 0xFF ? 2 : 1;
  return columns;
}

// Greedy: a piece is closed before the code point that would pass maxColumns, so no code point is
// split, and one wider than maxColumns still gets a line of its own. Example: "中中a" at 3 columns
// gives "中" and "中a". Empty text gives one empty piece.
std::vector<std::string> WrapColumns(std::string_view text, int maxColumns) {
  std::vector<std::string> out;
  std::string piece;
  int used = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    const int width = nextRune(text, i) > 0xFF ? 2 : 1;
    if (used + width > maxColumns && !piece.empty()) {
      out.push_back(std::move(piece));
      piece.clear();
      used = 0;
    }
    piece.append(text.substr(start, i - start));
    used += width;
  }
  if (!piece.empty() || out.empty()) out.push_back(std::move(piece));
  return out;
}

// Pads to 18 columns so the marks after the labels line up: a label of four wide characters (8
// columns) gets 10 spaces, and one wider than 18 columns gets none.
std::string PadLabel(std::string_view label) {
  int columns = Columns(label);
  std::string out(label);
  for (; columns < 18; ++columns) out += ' ';
  return out;
}

// A step line has two pieces, head and mark, so paintSteps never wraps it; reasons and the café
// and device lines are single pieces and may wrap.
std::vector<StepLine> RenderSteps(const Progress& p) {
  std::vector<StepLine> lines;
  for (std::size_t i = 0; i < p.steps.size(); ++i) {
    std::string head = "[" + std::to_string(i + 1) + "/5] " + PadLabel(kStepLabels[i]) + "  ";
    Piece mark{"…", kGrey};
    if (p.steps[i] == StepState::Ok) mark = Piece{"√", kGreen};
    if (p.steps[i] == StepState::Fail) mark = Piece{"×", kRed};
    lines.push_back({Piece{std::move(head), kStepText}, mark});
  }
  for (const std::string& r : p.reasons) lines.push_back({Piece{"× " + r, kRed}});
  if (!p.cafeLine.empty()) lines.push_back({Piece{"门店  " + p.cafeLine, kStepText}});
  if (!p.deviceLine.empty()) lines.push_back({Piece{"设备  " + p.deviceLine, kStepText}});
  return lines;
}

// Both take the whole content read so far. Complete returns only lines ended by a newline; Final
// also returns a trailing part with no newline.
std::vector<std::string> LineFeeder::Complete(std::string_view content) { return take(content, false); }

std::vector<std::string> LineFeeder::Final(std::string_view content) { return take(content, true); }

// Lines below handled_ were returned before and are skipped. Example: "a\nb" through Complete
// gives "a" and handled_ 1; later "a\nb\n" gives only "b" and handled_ 2. A trailing carriage
// return is dropped, and handled_ never shrinks.
std::vector<std::string> LineFeeder::take(std::string_view content, bool all) {
  std::vector<std::string> lines;
  std::size_t index = 0, start = 0;
  while (start < content.size()) {
    const std::size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos && !all) break;
    const std::size_t end = nl == std::string_view::npos ? content.size() : nl;
    if (index >= handled_) {
      std::string_view line = content.substr(start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.emplace_back(line);
    }
    ++index;
    start = nl == std::string_view::npos ? content.size() : nl + 1;
  }
  handled_ = std::max(handled_, index);
  return lines;
}

// Only a parse failure or a non-object fails; a member that is missing or of another type falls
// back to false or empty.
Result<CheckAnswer> ParseCheckAnswer(std::string_view output) {
  Result<json::Value> v = json::Parse(output);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("enroll-check 的输出不是 JSON 对象");
  const json::Object& o = v->get_object();
  CheckAnswer a;
  a.ok = memberBool(o, "ok");
  a.error = memberText(o, "error");
  a.rejected = memberBool(o, "rejected");
  a.blocked = memberBool(o, "blocked");
  a.blockedReason = memberText(o, "blocked_reason");
  a.cafeName = memberText(o, "cafe_name");
  a.serverTypeLabel = memberText(o, "server_type_label");
  a.expiresAt = memberText(o, "expires_at");
  a.note = memberText(o, "note");
  return a;
}

// Blocked wins over rejected and brings the unbind advice. An answer that is neither ok nor
// rejected gets the network advice after its error; a rejection shows its error alone.
std::string CheckFailureText(const CheckAnswer& a) {
  if (a.blocked) return a.blockedReason + "\n" + std::string(kUnbindAdvice);
  if (!a.rejected) return a.error + "\n" + std::string(kNetworkAdvice);
  return a.error;
}

// A note, when there is one, goes in front of the expiry on the same line.
CafePanel PanelOf(const CheckAnswer& a) {
  CafePanel p;
  p.cafe = "网吧名称：" + a.cafeName;
  p.type = "服务器类型：" + a.serverTypeLabel;
  p.expiry = "安装码有效期至：" + a.expiresAt + "   " + std::string(kConfirmHint);
  if (!a.note.empty()) p.expiry = "备注：" + a.note + "   " + p.expiry;
  return p;
}

// The code as checked and handed on: " ab12 " gives "AB12".
std::string BoxCode(std::string_view text) { return gotext::ToUpper(gotext::TrimSpace(text)); }

}  // namespace ov::installui
