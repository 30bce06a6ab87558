// The batch interpreter's flow: the lines of a script, labels and goto, the split of a line at "&",
// "&&", "||" and "|", if, and exit.
#include <algorithm>
#include <cstdlib>

#include "base/files.h"
#include "base/gotext.h"
#include "batch/interp.h"

namespace ov::batch::detail {

void Interpreter::load(std::string_view text, std::string_view path, const std::vector<std::string>& params) {
  // Replaces the current script and starts again at its first line.
  script_ = makeScript(text, path, params);
  pc_ = 0;
}

// Splits at '\n' and drops one trailing '\r' per line. Because the loop runs while pos <= size, a
// text that ends in a newline gets a final empty line, and an empty text gives one empty line.
// args[0] is the path (%0); for params {"a","b"}, allParams is "a b".
Interpreter::Script Interpreter::makeScript(std::string_view text, std::string_view path,
                                            const std::vector<std::string>& params) {
  Script s;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (line.ends_with('\r')) line.remove_suffix(1);
    s.lines.emplace_back(line);
    pos = end + 1;
  }
  s.args.emplace_back(path);
  for (const std::string& p : params) {
    s.args.push_back(p);
    if (!s.allParams.empty()) s.allParams += ' ';
    s.allParams += p;
  }
  s.active = true;
  return s;
}

int Interpreter::runScript() {
  // Marks how many setlocal frames already existed, so that only the frames this run opened are
  // ended at its close and no locals leak to the caller.
  const std::size_t localBase = saved_.size();
  for (;;) {
    // Reset on each pass so that a script taken over by Chain does not stop at once.
    flow_ = Flow::Next;
    while (flow_ == Flow::Next && pc_ < script_.lines.size()) {
      // pc_ moves forward before the line runs, so a goto's search starts at the line after it.
      const std::string& raw = script_.lines[pc_++];
      const std::size_t start = SkipBlanks(raw, 0);
      // Label lines are never expanded or run.
      if (start < raw.size() && raw[start] == ':') continue;  // a label or a "::" remark
      // The line is percent-expanded with batch rules before it is split at operators and run.
      executeLine(Mark(expand(raw, true)), console_);
      if (flow_ == Flow::Goto) jump();
    }
    // Chain swaps in the script that the line handed over and runs it from its top; any other flow
    // ends the loop.
    if (flow_ != Flow::Chain) break;
    script_ = std::move(chained_);
    pc_ = 0;
  }
  while (saved_.size() > localBase) endLocal();
  script_.active = false;
  return errorlevel_;
}

std::string Interpreter::labelOf(std::string_view line) {
  // A label ends at a blank or a delimiter and is lowered, so ":Loop extra" gives "loop"; a line
  // without a label gives an empty string.
  std::size_t i = SkipBlanks(line, 0);
  if (i >= line.size() || line[i] != ':') return {};
  ++i;
  std::size_t end = i;
  while (end < line.size() && !IsBlank(line[end]) &&
         std::string_view(":;,=+<>|&").find(line[end]) == std::string_view::npos)
    ++end;
  return gotext::ToLowerASCII(line.substr(i, end - i));
}

// Goes to gotoLabel_: searched from the next line to the end, then from the top.
void Interpreter::jump() {
  const std::size_t n = script_.lines.size();
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t idx = (pc_ + k) % n;
    if (labelOf(script_.lines[idx]) == gotoLabel_) {
      pc_ = idx + 1;
      flow_ = Flow::Next;
      return;
    }
  }
  // An unknown label writes the message, sets errorlevel 1 and ends only this script.
  Write(console_.err, "The system cannot find the batch label specified - " + gotoLabel_ + std::string(kCrLf));
  errorlevel_ = 1;
  flow_ = Flow::ExitBatch;
}

void Interpreter::setLevel(std::optional<int> level) {
  if (level) errorlevel_ = *level;
  // A command that leaves the errorlevel unchanged still counts as a success for the && and ||
  // that follow it.
  lastStatus_ = level.value_or(0);
}

// Whether the command starting at i takes the rest of the line (if, rem).
bool Interpreter::takesRest(const Marked& m, std::size_t i) {
  i = SkipPrefix(m.s, i);
  return KeywordAt(m.s, i, "if") || KeywordAt(m.s, i, "rem") ||
         (m.s.size() == i + 3 && gotext::EqualFoldASCII(m.s.substr(i), "rem"));
}

// The line is first cut into pieces at the & and | that Special reports, and each piece keeps the
// operator before it. An if or rem piece swallows the rest of the line, so in "if a==a echo x &
// echo y" the "& echo y" belongs to the if body.
void Interpreter::executeLine(const Marked& m, const Io& base) {
  struct Piece {
    Marked text;
    std::string opBefore;
  };
  std::vector<Piece> pieces;
  std::string op;
  std::size_t pos = 0;
  for (;;) {
    if (takesRest(m, pos)) {
      pieces.push_back({m.Sub(pos), op});
      break;
    }
    std::size_t i = pos;
    for (; i < m.Size(); ++i) {
      if (!(m.Special(i, '&') || m.Special(i, '|'))) continue;
      // The "&" of "2>&1" belongs to the redirection.
      if (i > 0 && (m.Special(i - 1, '>') || m.Special(i - 1, '<'))) continue;
      break;
    }
    pieces.push_back({m.Sub(pos, i), op});
    if (i >= m.Size()) break;
    const char c = m.s[i];
    // A doubled character makes && or ||: "a && b" gives the pieces "a " (no operator) and " b"
    // ("&&").
    if (m.Special(i + 1, c)) {
      op = std::string(2, c);
      pos = i + 2;
    } else {
      op = std::string(1, c);
      pos = i + 1;
    }
  }
  for (std::size_t k = 0; k < pieces.size();) {
    std::size_t j = k + 1;
    while (j < pieces.size() && pieces[j].opBefore == "|") ++j;
    const std::string& joint = pieces[k].opBefore;
    // The first piece always runs. In "a || b & c", b runs only if a failed, and c always runs.
    const bool run =
        k == 0 || joint == "&" || (joint == "&&" && lastStatus_ == 0) || (joint == "||" && lastStatus_ != 0);
    if (run) {
      std::vector<Marked> stages;
      for (std::size_t s = k; s < j; ++s) stages.push_back(pieces[s].text);
      runPipeline(stages, base);
      // A goto, exit or chain drops the rest of the line.
      if (flow_ != Flow::Next) return;
    }
    k = j;
  }
}

// Stages run one after another, not at once. Each stage's whole output is collected in a string
// and given as text input to the next stage; the last stage writes to base.out.
void Interpreter::runPipeline(const std::vector<Marked>& stages, const Io& base) {
  if (stages.size() == 1) {
    runSegment(stages[0], base);
    return;
  }
  std::vector<std::string> buffers(stages.size() - 1);
  for (std::size_t i = 0; i < stages.size(); ++i) {
    Io io = base;
    if (i > 0) io.in = Source{Source::Kind::Text, -1, buffers[i - 1]};
    if (i + 1 < stages.size()) io.out = Sink{Sink::Kind::Buffer, -1, &buffers[i]};
    runSegment(stages[i], io);
    if (flow_ != Flow::Next) return;
  }
}

void Interpreter::runSegment(const Marked& seg, const Io& base) {
  const std::size_t i = SkipPrefix(seg.s);
  if (KeywordAt(seg.s, i, "if")) {
    // i + 2 skips the "if" keyword itself.
    runIf(seg.Sub(i + 2), base);
    return;
  }
  if (KeywordAt(seg.s, i, "rem") || (seg.s.size() == i + 3 && gotext::EqualFoldASCII(seg.s.substr(i), "rem"))) return;
  runSimple(seg, base);
}

// One token of an if condition from i: a quoted part with what follows it up to a blank, or a run
// up to a blank or "==". end is set after it.
std::string Interpreter::ifToken(const Marked& m, std::size_t i, std::size_t& end) {
  // Quotes toggle, so a blank or "==" inside them does not end the token: "\"a b\"==x" yields "\"a
  // b\"" first.
  i = SkipBlanks(m.s, i);
  std::size_t j = i;
  bool quoted = false;
  while (j < m.Size()) {
    const char c = m.s[j];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && (IsBlank(c) || (c == '=' && j + 1 < m.Size() && m.s[j + 1] == '='))) {
      break;
    }
    ++j;
  }
  end = j;
  return m.s.substr(i, j - i);
}

void Interpreter::syntaxError(const Io& io) {
  Write(io.err, "The syntax of the command is incorrect.\r\n");
  setLevel(1);
}

// The forms are [/i] [not], then exist, errorlevel, defined, or a comparison. pos moves past each
// token read.
void Interpreter::runIf(const Marked& rest, const Io& base) {
  std::size_t pos = 0;
  std::string t = ifToken(rest, pos, pos);
  bool ci = false;
  bool negate = false;
  if (gotext::EqualFoldASCII(t, "/i")) {
    ci = true;
    t = ifToken(rest, pos, pos);
  }
  if (gotext::EqualFoldASCII(t, "not")) {
    negate = true;
    t = ifToken(rest, pos, pos);
  }
  bool cond = false;
  const std::string kw = gotext::ToLowerASCII(t);
  if (kw == "exist") {
    std::string path = ifToken(rest, pos, pos);
    path.erase(std::remove(path.begin(), path.end(), '"'), path.end());
    if (path.empty()) return syntaxError(base);
    cond = files::Exists(ResolvePath(cwd_, path));
  } else if (kw == "errorlevel") {
    std::optional<std::int64_t> n = ParseInteger(ifToken(rest, pos, pos));
    if (!n) return syntaxError(base);
    // True when the errorlevel is at least n: with errorlevel 2, "errorlevel 1" holds.
    cond = errorlevel_ >= *n;
  } else if (kw == "defined") {
    const std::string name = ifToken(rest, pos, pos);
    if (name.empty()) return syntaxError(base);
    // Only stored variables count, not the computed ones such as date, time, errorlevel, cd and
    // random.
    cond = lookup(name) != nullptr;
  } else {
    const std::string left = t;
    std::size_t p = SkipBlanks(rest.s, pos);
    std::string op;
    // "==" may touch the left token, since ifToken stops before it: "a==b" gives left "a".
    if (rest.s.compare(p, 2, "==") == 0) {
      op = "==";
      pos = p + 2;
    } else {
      op = gotext::ToLowerASCII(ifToken(rest, pos, pos));
    }
    const std::string right = ifToken(rest, pos, pos);
    if (left.empty() || right.empty()) return syntaxError(base);
    const std::string a = ci ? gotext::ToLowerASCII(left) : left;
    const std::string b = ci ? gotext::ToLowerASCII(right) : right;
    if (op == "==") {
      cond = a == b;
    } else {
      int cmp = 0;
      // Numbers compare as numbers only when both sides parse; otherwise the strings compare,
      // lowered under /i. "10 gtr 9" is true, but "10 gtr 9x" is false because "1" < "9".
      const std::optional<std::int64_t> na = ParseInteger(left), nb = ParseInteger(right);
      if (na && nb) {
        cmp = *na < *nb ? -1 : (*na > *nb ? 1 : 0);
      } else {
        cmp = a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
      }
      if (op == "equ")
        cond = cmp == 0;
      else if (op == "neq")
        cond = cmp != 0;
      else if (op == "lss")
        cond = cmp < 0;
      else if (op == "leq")
        cond = cmp <= 0;
      else if (op == "gtr")
        cond = cmp > 0;
      else if (op == "geq")
        cond = cmp >= 0;
      else
        return syntaxError(base);
    }
  }
  const Marked body = rest.Sub(pos);
  // A missing body is a syntax error even when the condition is false.
  if (SkipPrefix(body.s) >= body.Size()) return syntaxError(base);
  // Equal means the condition, after any "not", does not hold.
  if (cond == negate) return;
  // "if a if b ..." nests; a line of thousands of them ends as a syntax error, not in a deep stack.
  if (ifDepth_ >= kMaxNesting) return syntaxError(base);
  ++ifDepth_;
  executeLine(body, base);
  --ifDepth_;
}

void Interpreter::gotoLabel(std::string_view rest, Io& io) {
  std::vector<Arg> args = SplitArgs(rest);
  std::string label = args.empty() ? std::string() : args[0].text;
  // One leading ':' is dropped, so "goto :loop" and "goto loop" are the same.
  if (!label.empty() && label[0] == ':') label.erase(0, 1);
  if (label.empty()) return syntaxError(io);
  // Outside a script, a goto does nothing once its label has been checked.
  if (!script_.active) return;
  label = gotext::ToLowerASCII(label);
  if (label == "eof") {
    flow_ = Flow::ExitBatch;
    return;
  }
  gotoLabel_ = label;
  flow_ = Flow::Goto;
}

void Interpreter::exitCmd(std::string_view rest, Io& /*io*/) {
  std::vector<Arg> args = SplitArgs(rest);
  bool batchOnly = false;
  std::size_t k = 0;
  if (!args.empty() && gotext::EqualFoldASCII(args[0].text, "/b")) {
    batchOnly = true;
    k = 1;
  }
  if (k < args.size()) {
    const std::string& t = args[k].text;
    // A non-integer falls back to its leading digits: "3x" gives 3 and "x" gives 0. Without a
    // number, the errorlevel stays as it was.
    errorlevel_ = static_cast<int>(Wrap32(ParseInteger(t).value_or(std::atoll(t.c_str()))));
  }
  lastStatus_ = errorlevel_;
  // "exit /b" inside a script ends only that script; otherwise the whole run ends.
  flow_ = batchOnly && script_.active ? Flow::ExitBatch : Flow::ExitAll;
}

}  // namespace ov::batch::detail
