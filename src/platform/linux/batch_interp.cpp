// The batch interpreter: percent expansion, the split of a line into commands, redirections, the flow
// of a script (labels, goto, exit), the built-in commands, and programs started by path.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>

#include "base/files.h"
#include "base/process.h"
#include "platform/cmdline.h"
#include "platform/drives.h"
#include "platform/linux/batch.h"

namespace ov::platform::cmdexe {

namespace detail {

// Buffer sinks append to the string; Fd sinks loop over partial writes and retry on EINTR. On an
// error or a zero-length write, the text that is left is dropped without a report, so callers
// never learn whether output reached its stream.
void Write(const Sink& sink, std::string_view text) {
  switch (sink.kind) {
    case Sink::Kind::Null:
      return;
    case Sink::Kind::Buffer:
      sink.buffer->append(text);
      return;
    case Sink::Kind::Fd:
      while (!text.empty()) {
        const ssize_t n = ::write(sink.fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a closed stream loses the text, as a console would
        text.remove_prefix(static_cast<std::size_t>(n));
      }
      return;
  }
}

// Text sources return a copy of their text. Fd sources are read in 64 KiB chunks until end of
// file, retrying on EINTR. A read error stops the loop and returns whatever had arrived so far.
std::string ReadAll(const Source& source) {
  switch (source.kind) {
    case Source::Kind::Null:
      return {};
    case Source::Kind::Text:
      return source.text;
    case Source::Kind::Fd:
      break;
  }
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(source.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

namespace {
bool isBlank(char c) { return c == ' ' || c == '\t'; }
}  // namespace

// Arguments are split at blanks outside double quotes. raw keeps the quotes and text drops them.
// For example, a "b c"d gives raw a and "b c"d, and text a and b cd. A quote that is never closed
// makes the rest of the string one argument.
std::vector<Arg> SplitArgs(std::string_view s) {
  std::vector<Arg> args;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isBlank(s[i])) ++i;
    if (i >= s.size()) break;
    Arg a;
    bool quoted = false;
    for (; i < s.size() && (quoted || !isBlank(s[i])); ++i) {
      a.raw += s[i];
      if (s[i] == '"') {
        quoted = !quoted;
      } else {
        a.text += s[i];
      }
    }
    args.push_back(std::move(a));
  }
  return args;
}

// Only ASCII A to Z are folded; every other byte, including non-ASCII, is left as it is.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The size check comes first, so strings of different length are rejected before any copy is made.
bool IEquals(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

// Only spaces and tabs are trimmed; CR, LF and other whitespace stay.
std::string TrimBlanks(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

namespace {
// True for a letter followed by a colon, whatever comes after: C:, c:\x and d:file all count.
bool driveForm(std::string_view p) {
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}
}  // namespace

// The path goes through the drive table first, then backslashes become slashes. An empty result
// yields cwd. An absolute result, or any result when cwd is empty, is returned as it is. Otherwise
// it is joined to cwd with exactly one slash. No normalisation happens, so .. segments stay in the
// text.
std::string ResolvePath(std::string_view cwd, std::string_view path) {
  std::string p = drives::HostPath(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return std::string(cwd);
  if (p[0] == '/' || cwd.empty()) return p;
  std::string out(cwd);
  if (out.back() != '/') out += '/';
  return out + p;
}

// The argument is quoted when it is empty or holds a blank or any of & | < > ^, so it reads back
// as one argument; quotes already inside a are left as they are.
std::string QuoteParam(const std::string& a) {
  if (a.empty() || a.find_first_of(" \t&|<>^") != std::string::npos) return "\"" + a + "\"";
  return a;
}

// A drive-form path is returned untouched, with no resolving or normalising. Anything else is
// resolved against cwd and lexically normalised, so cwd /x with a/../b gives /x/b.
std::string FullPath(std::string_view cwd, std::string_view path) {
  if (driveForm(path)) return std::string(path);
  return std::filesystem::path(ResolvePath(cwd, path)).lexically_normal().string();
}

}  // namespace detail

namespace {

using namespace detail;

// The errorlevel set by notRecognized when a command word names nothing runnable.
constexpr int kNotRecognized = 9009;
// The deepest nesting of if commands in one line and of operators in one set /a expression.
constexpr int kMaxNesting = 200;

// A command line after expansion: each character with whether it may act as an operator (outside
// double quotes and not escaped by "^").
struct Marked {
  // The text with escaping carets removed; quotes are kept.
  std::string s;
  // Runs parallel to s, one flag per character, and must stay the same length.
  std::vector<bool> op;

  std::size_t size() const { return s.size(); }
  // Indexes at or past the end give false, so callers can look ahead at i + 1 or i + 2 without
  // their own bounds check.
  bool special(std::size_t i, char c) const { return i < s.size() && op[i] && s[i] == c; }
  // Both ends are clamped to the size, and s and op are cut at the same offsets so the two stay
  // aligned.
  Marked sub(std::size_t from, std::size_t to = std::string::npos) const {
    Marked m;
    from = std::min(from, s.size());
    to = std::min(to, s.size());
    m.s = s.substr(from, to - from);
    m.op.assign(op.begin() + static_cast<std::ptrdiff_t>(from), op.begin() + static_cast<std::ptrdiff_t>(to));
    return m;
  }
};

// A quote toggles the quoted state and is itself never an operator. Outside quotes, a caret is
// removed and the character after it is kept as a literal. A caret at the very end vanishes.
// Inside quotes a caret is an ordinary character. For example, a^&b "x&y" gives a&b "x&y", and
// neither & is marked as an operator.
Marked mark(std::string_view text) {
  Marked m;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      quoted = !quoted;
      m.s += c;
      m.op.push_back(false);
      continue;
    }
    if (!quoted && c == '^') {
      if (i + 1 < text.size()) {
        m.s += text[++i];
        m.op.push_back(false);
      }
      continue;
    }
    m.s += c;
    m.op.push_back(!quoted);
  }
  return m;
}

// Returns the first index at or after i that is not a space or tab, or the size.
std::size_t skipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && isBlank(s[i])) ++i;
  return i;
}

// Leading blanks and "@" signs.
std::size_t skipPrefix(std::string_view s, std::size_t i = 0) {
  while (i < s.size() && (isBlank(s[i]) || s[i] == '@')) ++i;
  return i;
}

// Whether the word at i is kw followed by a blank or the end.
bool keywordAt(std::string_view s, std::size_t i, std::string_view kw) {
  // The match ignores case and needs a blank or the end after the word: "IF x" matches, "iffy"
  // does not.
  return s.size() >= i + kw.size() && IEquals(s.substr(i, kw.size()), kw) &&
         (s.size() == i + kw.size() || isBlank(s[i + kw.size()]));
}

// An integer as cmd reads one: optional sign, then decimal, 0x hex or 0 octal digits, all of the text.
std::optional<std::int64_t> parseInteger(std::string_view t) {
  // A sign is taken first, then the base: 0x means hex, and any other leading 0 followed by more
  // characters means octal. A lone "0" is therefore decimal zero, while "08" and a bare "0x" fail.
  // Magnitudes above 0xFFFFFFFF fail; checking after each digit keeps the int64 from overflowing.
  // For example, "0xFFFFFFFF" gives 4294967295, which wrap32 turns into -1.
  if (t.empty()) return std::nullopt;
  bool neg = false;
  if (t[0] == '-' || t[0] == '+') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  if (t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    base = 16;
    t.remove_prefix(2);
  } else if (t.size() > 1 && t[0] == '0') {
    base = 8;
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : t) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFLL) return std::nullopt;
  }
  return neg ? -v : v;
}

// Keeps the low 32 bits as a signed value: 4294967295 becomes -1, and 2147483648 becomes
// -2147483648.
std::int32_t wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// How a line ended the normal flow.
enum class Flow { Next, Goto, ExitBatch, ExitAll, Chain };

// handle is the stream redirected (0 for input, 1 or 2 for output). dupOf is only meaningful for
// Dup, as in 2>&1.
struct Redirect {
  enum class Kind { Write, Append, Read, Dup };
  Kind kind = Kind::Write;
  int handle = 1;
  int dupOf = 1;
  std::string target;  // without quotes
};

// One instance runs one RunBatchText or RunCommandLine call. It holds the variables, the working
// folder, errorlevel and the script being run; no state outlives it.
class Interpreter {
 public:
  // Variables are keyed by their lower-cased name while keeping the spelling they came with. Names
  // in options.env that differ only in case overwrite each other, and the last one wins. Console
  // buffers take precedence over descriptors for output; an input descriptor takes precedence over
  // input text. If the current folder cannot be read, cwd_ is left empty.
  Interpreter(Facilities& facilities, const Options& options) : fac_(facilities), options_(options) {
    for (const auto& [name, value] : options.env) vars_[Lower(name)] = {name, value};
    if (!options.workDir.empty()) {
      cwd_ = options.workDir;
    } else {
      std::error_code ec;
      cwd_ = std::filesystem::current_path(ec).string();
    }
    const Console& c = options.console;
    console_.out = c.out != nullptr ? Sink{Sink::Kind::Buffer, -1, c.out} : Sink{Sink::Kind::Fd, c.outFd, nullptr};
    console_.err = c.err != nullptr ? Sink{Sink::Kind::Buffer, -1, c.err} : Sink{Sink::Kind::Fd, c.errFd, nullptr};
    console_.in = c.inFd >= 0 ? Source{Source::Kind::Fd, c.inFd, {}} : Source{Source::Kind::Text, -1, c.input};
    rng_.seed(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
  }

  // Runs a whole script with the given parameters and returns the final errorlevel.
  int RunBatch(std::string_view text, std::string_view path, const std::vector<std::string>& params) {
    load(text, path, params);
    return runScript();
  }

  // The line is expanded as a command line, not as a batch line. If it started a batch file
  // (Flow::Chain), that script runs to its end, and its errorlevel is the result.
  int RunLine(std::string_view line) {
    executeLine(mark(expand(line, false)), console_);
    if (flow_ != Flow::Chain) return errorlevel_;
    script_ = std::move(chained_);
    pc_ = 0;
    return runScript();
  }

 private:
  // args[0] is the script path as typed, which is what %0 expands to.
  struct Script {
    std::vector<std::string> lines;
    std::vector<std::string> args;  // %0 .. (shift moves them)
    std::string allParams;          // %*
    bool active = false;
  };
  // The snapshot taken by setlocal: every variable and the working folder.
  struct Saved {
    std::map<std::string, std::pair<std::string, std::string>> vars;
    std::string cwd;
  };

  // ---- The script's flow -------------------------------------------------------------------------

  void load(std::string_view text, std::string_view path, const std::vector<std::string>& params) {
    script_ = makeScript(text, path, params);
    pc_ = 0;
  }

  // The text is split at LF, and one trailing CR is removed from each line. Because the loop runs
  // while pos <= size, a text ending in a newline gets a final empty line: "a\r\nb\n" gives "a",
  // "b", "". allParams joins the parameters with single spaces.
  static Script makeScript(std::string_view text, std::string_view path, const std::vector<std::string>& params) {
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

  // localBase records how many setlocal snapshots existed at entry. Any the script leaves open are
  // undone when it ends, including those from chained scripts. Lines starting with ":" are never
  // run. A Chain replaces the script, and the calling script does not resume. ExitBatch and
  // ExitAll both leave the loop.
  int runScript() {
    const std::size_t localBase = saved_.size();
    for (;;) {
      flow_ = Flow::Next;
      while (flow_ == Flow::Next && pc_ < script_.lines.size()) {
        const std::string& raw = script_.lines[pc_++];
        const std::size_t start = skipBlanks(raw, 0);
        if (start < raw.size() && raw[start] == ':') continue;  // a label or a "::" remark
        executeLine(mark(expand(raw, true)), console_);
        if (flow_ == Flow::Goto) jump();
      }
      if (flow_ != Flow::Chain) break;
      script_ = std::move(chained_);
      pc_ = 0;
    }
    while (saved_.size() > localBase) endLocal();
    script_.active = false;
    return errorlevel_;
  }

  // Returns the lower-cased name after the colon, up to a blank or one of :;,=+<>|&. ":Loop rest"
  // gives "loop". "::" and non-label lines give an empty string, which no goto target can equal
  // because gotoLabel rejects empty names.
  static std::string labelOf(std::string_view line) {
    std::size_t i = skipBlanks(line, 0);
    if (i >= line.size() || line[i] != ':') return {};
    ++i;
    std::size_t end = i;
    while (end < line.size() && !isBlank(line[end]) && std::string_view(":;,=+<>|&").find(line[end]) == std::string_view::npos) ++end;
    return Lower(line.substr(i, end - i));
  }

  // Goes to gotoLabel_: searched from the next line to the end, then from the top.
  void jump() {
    // pc_ already points past the goto line, so the search starts at the next line and wraps to
    // the top. The first match wins, so a duplicate label earlier in the file is only reached when
    // none follows. If no label matches, errorlevel becomes 1 and the batch ends.
    const std::size_t n = script_.lines.size();
    for (std::size_t k = 0; k < n; ++k) {
      const std::size_t idx = (pc_ + k) % n;
      if (labelOf(script_.lines[idx]) == gotoLabel_) {
        pc_ = idx + 1;
        flow_ = Flow::Next;
        return;
      }
    }
    Write(console_.err, "The system cannot find the batch label specified - " + gotoLabel_ + std::string(kCrLf));
    errorlevel_ = 1;
    flow_ = Flow::ExitBatch;
  }

  // ---- Expansion ---------------------------------------------------------------------------------

  const std::string* lookup(std::string_view name) const {
    // Sees only defined variables, not the dynamic ones that variable() adds.
    auto it = vars_.find(Lower(name));
    return it == vars_.end() ? nullptr : &it->second.second;
  }

  // A defined variable shadows the dynamic names: after set time=x, %time% expands to x. %random%
  // is in 0..32767.
  std::optional<std::string> variable(std::string_view name) {
    if (const std::string* v = lookup(name)) return *v;
    const std::string key = Lower(name);
    if (key == "date") return DateText(fac_.Now());
    if (key == "time") return TimeText(fac_.Now());
    if (key == "errorlevel") return std::to_string(errorlevel_);
    if (key == "cd") return cwd_;
    if (key == "random") return std::to_string(rng_() % 32768);
    return std::nullopt;
  }

  // A parameter past the end expands to the empty string.
  std::string param(std::size_t n) const { return n < script_.args.size() ? script_.args[n] : std::string(); }

  // %~<mods>N: the parameter without quotes, or the parts of its full path that the modifiers name.
  std::string paramWith(std::string_view mods, std::size_t n) const {
    // Quotes are always removed. Only the f, d, p, n and x modifiers select parts; s, a, t and z
    // are accepted by expand but add nothing here. For example, C:\dir\run.bat stays as it is
    // because it is in drive form: volume is 2, d gives C:, p gives \dir\, n gives run and x gives
    // .bat.
    std::string value = param(n);
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    if (mods.empty() || value.empty()) return value;
    const std::string full = FullPath(cwd_, value);
    const bool all = mods.find('f') != std::string_view::npos;
    const std::size_t volume = driveForm(full) ? 2 : 0;
    const std::size_t lastSep = full.find_last_of("/\\");
    // Without a separator after the drive letters, the directory part is empty and the file part
    // starts right after the volume.
    const std::size_t dirEnd = lastSep == std::string::npos || lastSep < volume ? volume : lastSep + 1;
    const std::string file = full.substr(dirEnd);
    const std::size_t dot = file.rfind('.');
    std::string out;
    if (all || mods.find('d') != std::string_view::npos) out += full.substr(0, volume);
    if (all || mods.find('p') != std::string_view::npos) out += full.substr(volume, dirEnd - volume);
    if (all || mods.find('n') != std::string_view::npos) out += file.substr(0, dot);
    if ((all || mods.find('x') != std::string_view::npos) && dot != std::string::npos) out += file.substr(dot);
    return out;
  }

  // Percent expansion of one line. In a batch file: %% is %, %N and %~N the parameters, an undefined
  // variable is empty and a lone % is dropped; on a command line only defined variables expand.
  std::string expand(std::string_view line, bool batch) {
    // Expansion happens before mark, so a value holding & or > acts as an operator afterwards. A
    // %~ not followed by a digit falls through to the variable lookup. With an undefined name, a
    // batch line drops the whole %name%. A command line keeps the first % and goes on scanning
    // after it, so the closing % can begin another lookup.
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (c != '%') {
        out += c;
        continue;
      }
      if (batch && i + 1 < line.size()) {
        const char nx = line[i + 1];
        if (nx == '%') {
          out += '%';
          ++i;
          continue;
        }
        if (nx >= '0' && nx <= '9') {
          out += param(static_cast<std::size_t>(nx - '0'));
          ++i;
          continue;
        }
        if (nx == '*') {
          out += script_.allParams;
          ++i;
          continue;
        }
        if (nx == '~') {
          std::size_t j = i + 2;
          while (j < line.size() && std::string_view("fdpnxsatz").find(static_cast<char>(std::tolower(line[j]))) != std::string_view::npos) ++j;
          if (j < line.size() && line[j] >= '0' && line[j] <= '9') {
            out += paramWith(Lower(line.substr(i + 2, j - i - 2)), static_cast<std::size_t>(line[j] - '0'));
            i = j;
            continue;
          }
        }
      }
      const std::size_t close = line.find('%', i + 1);
      if (close == std::string_view::npos) {
        if (!batch) out += c;
        continue;
      }
      const std::string_view name = line.substr(i + 1, close - i - 1);
      if (std::optional<std::string> v = name.empty() ? std::nullopt : variable(name)) {
        out += *v;
        i = close;
      } else if (batch) {
        i = close;
      } else {
        out += c;
      }
    }
    return out;
  }

  // ---- Lines, pipelines and commands -------------------------------------------------------------

  void setLevel(std::optional<int> level) {
    // An empty level (a program that reports none) leaves errorlevel as it was but counts as
    // success for && and ||.
    if (level) errorlevel_ = *level;
    lastStatus_ = level.value_or(0);
  }

  // Whether the command starting at i takes the rest of the line (if, rem).
  static bool takesRest(const Marked& m, std::size_t i) {
    // Keeps the rest of the line as one piece for if, so operators after the condition belong to
    // its body, and for rem, including a bare "rem" at the end.
    i = skipPrefix(m.s, i);
    return keywordAt(m.s, i, "if") || keywordAt(m.s, i, "rem") || (m.s.size() == i + 3 && IEquals(m.s.substr(i), "rem"));
  }

  // The line is cut at unquoted, unescaped &, &&, | and ||, and each piece records the operator
  // before it. Pieces joined by | are then grouped into pipelines. Each group runs depending on
  // its joint and lastStatus_. For "a || b & c": a runs, b runs only if a failed, and c always
  // runs. A goto or exit stops the rest of the line.
  void executeLine(const Marked& m, const Io& base) {
    struct Piece {
      Marked text;
      std::string opBefore;
    };
    std::vector<Piece> pieces;
    std::string op;
    std::size_t pos = 0;
    for (;;) {
      if (takesRest(m, pos)) {
        pieces.push_back({m.sub(pos), op});
        break;
      }
      std::size_t i = pos;
      for (; i < m.size(); ++i) {
        if (!(m.special(i, '&') || m.special(i, '|'))) continue;
        // The "&" of "2>&1" belongs to the redirection.
        if (i > 0 && (m.special(i - 1, '>') || m.special(i - 1, '<'))) continue;
        break;
      }
      pieces.push_back({m.sub(pos, i), op});
      if (i >= m.size()) break;
      const char c = m.s[i];
      // A doubled character forms && or ||; a single one is & or |.
      if (m.special(i + 1, c)) {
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
      const bool run = k == 0 || joint == "&" || (joint == "&&" && lastStatus_ == 0) || (joint == "||" && lastStatus_ != 0);
      if (run) {
        std::vector<Marked> stages;
        for (std::size_t s = k; s < j; ++s) stages.push_back(pieces[s].text);
        runPipeline(stages, base);
        if (flow_ != Flow::Next) return;
      }
      k = j;
    }
  }

  // Stages run one after another, not at the same time. Each stage's output is collected in a
  // string and given to the next stage as text input. Only the last stage writes to base's output,
  // and every stage's errors go to base's error stream.
  void runPipeline(const std::vector<Marked>& stages, const Io& base) {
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

  // The text after "if" (two characters past the keyword start) is passed on as the condition and
  // body. A rem piece does nothing and leaves both levels unchanged.
  void runSegment(const Marked& seg, const Io& base) {
    const std::size_t i = skipPrefix(seg.s);
    if (keywordAt(seg.s, i, "if")) {
      runIf(seg.sub(i + 2), base);
      return;
    }
    if (keywordAt(seg.s, i, "rem") || (seg.s.size() == i + 3 && IEquals(seg.s.substr(i), "rem"))) return;
    runSimple(seg, base);
  }

  // One token of an if condition from i: a quoted part with what follows it up to a blank, or a run
  // up to a blank or "==". end is set after it.
  static std::string ifToken(const Marked& m, std::size_t i, std::size_t& end) {
    // Quoted parts keep their quotes, so "a b" is one token that includes the quote characters. A
    // token stops before == only when it is outside quotes.
    i = skipBlanks(m.s, i);
    std::size_t j = i;
    bool quoted = false;
    while (j < m.size()) {
      const char c = m.s[j];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (isBlank(c) || (c == '=' && j + 1 < m.size() && m.s[j + 1] == '='))) {
        break;
      }
      ++j;
    }
    end = j;
    return m.s.substr(i, j - i);
  }

  // Sets errorlevel 1, and lastStatus_ with it, so a following || branch runs.
  void syntaxError(const Io& io) {
    Write(io.err, "The syntax of the command is incorrect.\r\n");
    setLevel(1);
  }

  // Options are read in a fixed order: /i, then not, then the keyword. "not /i" is read with /i as
  // the left operand. == always compares text. The word operators compare numbers when both sides
  // parse as integers, and otherwise compare text, folded when /i is given.
  void runIf(const Marked& rest, const Io& base) {
    std::size_t pos = 0;
    std::string t = ifToken(rest, pos, pos);
    bool ci = false;
    bool negate = false;
    if (IEquals(t, "/i")) {
      ci = true;
      t = ifToken(rest, pos, pos);
    }
    if (IEquals(t, "not")) {
      negate = true;
      t = ifToken(rest, pos, pos);
    }
    bool cond = false;
    const std::string kw = Lower(t);
    if (kw == "exist") {
      std::string path = ifToken(rest, pos, pos);
      path.erase(std::remove(path.begin(), path.end(), '"'), path.end());
      if (path.empty()) return syntaxError(base);
      cond = files::Exists(ResolvePath(cwd_, path));
    } else if (kw == "errorlevel") {
      std::optional<std::int64_t> n = parseInteger(ifToken(rest, pos, pos));
      if (!n) return syntaxError(base);
      cond = errorlevel_ >= *n;
    } else if (kw == "defined") {
      const std::string name = ifToken(rest, pos, pos);
      if (name.empty()) return syntaxError(base);
      cond = lookup(name) != nullptr;
    } else {
      const std::string left = t;
      std::size_t p = skipBlanks(rest.s, pos);
      std::string op;
      // p never exceeds the size, because skipBlanks stops at the end, so compare cannot throw.
      if (rest.s.compare(p, 2, "==") == 0) {
        op = "==";
        pos = p + 2;
      } else {
        op = Lower(ifToken(rest, pos, pos));
      }
      const std::string right = ifToken(rest, pos, pos);
      if (left.empty() || right.empty()) return syntaxError(base);
      const std::string a = ci ? Lower(left) : left;
      const std::string b = ci ? Lower(right) : right;
      if (op == "==") {
        cond = a == b;
      } else {
        int cmp = 0;
        const std::optional<std::int64_t> na = parseInteger(left), nb = parseInteger(right);
        if (na && nb) {
          cmp = *na < *nb ? -1 : (*na > *nb ? 1 : 0);
        } else {
          cmp = a.compare(b) < 0 ? -1 : (a.compare(b) > 0 ? 1 : 0);
        }
        if (op == "equ") cond = cmp == 0;
        else if (op == "neq") cond = cmp != 0;
        else if (op == "lss") cond = cmp < 0;
        else if (op == "leq") cond = cmp <= 0;
        else if (op == "gtr") cond = cmp > 0;
        else if (op == "geq") cond = cmp >= 0;
        else return syntaxError(base);
      }
    }
    const Marked body = rest.sub(pos);
    // An empty body is a syntax error even when the condition is false.
    if (skipPrefix(body.s) >= body.size()) return syntaxError(base);
    // The body runs only when the condition differs from negate: true without "not", or false with
    // it.
    if (cond == negate) return;
    // "if a if b ..." nests; a line of thousands of them ends as a syntax error, not in a deep stack.
    if (ifDepth_ >= kMaxNesting) return syntaxError(base);
    ++ifDepth_;
    executeLine(body, base);
    --ifDepth_;
  }

  // Takes the redirections out of a command; false on a redirection without a target.
  static bool splitRedirects(const Marked& m, std::string& text, std::vector<Redirect>& redirects) {
    for (std::size_t i = 0; i < m.size(); ++i) {
      const char c = m.s[i];
      if (!(m.special(i, '>') || m.special(i, '<'))) {
        text += c;
        continue;
      }
      Redirect r;
      r.handle = c == '>' ? 1 : 0;
      r.kind = c == '>' ? Redirect::Kind::Write : Redirect::Kind::Read;
      // A handle digit directly before, itself at the start of a word.
      if (!text.empty() && text.back() >= '0' && text.back() <= '9' && (text.size() == 1 || isBlank(text[text.size() - 2]))) {
        r.handle = text.back() - '0';
        text.pop_back();
      }
      if (c == '>' && m.special(i + 1, '>')) {
        r.kind = Redirect::Kind::Append;
        ++i;
      }
      // ">&N" and "<&N" duplicate an existing handle and take no file name.
      if (m.special(i + 1, '&') && i + 2 < m.size() && m.s[i + 2] >= '0' && m.s[i + 2] <= '9') {
        r.kind = Redirect::Kind::Dup;
        r.dupOf = m.s[i + 2] - '0';
        i += 2;
        redirects.push_back(r);
        continue;
      }
      std::size_t j = skipBlanks(m.s, i + 1);
      bool quoted = false;
      for (; j < m.size(); ++j) {
        const char t = m.s[j];
        if (t == '"') {
          quoted = !quoted;
          continue;
        }
        if (!quoted && (isBlank(t) || m.special(j, '>') || m.special(j, '<') || m.special(j, '&') || m.special(j, '|'))) break;
        r.target += t;
      }
      if (r.target.empty()) return false;
      redirects.push_back(r);
      // The loop's ++i then resumes at the character that ended the target.
      i = j - 1;
    }
    return true;
  }

  // The nul device is matched without regard to case, with or without a trailing colon.
  static bool isNul(std::string_view target) { return IEquals(target, "nul") || IEquals(target, "nul:"); }

  // Applies the redirections to io; the opened files stay in held. False (after the message) when a
  // file cannot be opened.
  bool applyRedirects(const std::vector<Redirect>& redirects, Io& io, std::vector<files::Fd>& held, const Io& base) {
    for (const Redirect& r : redirects) {
      Sink* dst = r.handle == 1 ? &io.out : (r.handle == 2 ? &io.err : nullptr);
      if (r.kind == Redirect::Kind::Dup) {
        const Sink* src = r.dupOf == 1 ? &io.out : (r.dupOf == 2 ? &io.err : nullptr);
        if (dst != nullptr && src != nullptr) *dst = *src;
        continue;
      }
      if (r.kind == Redirect::Kind::Read) {
        if (isNul(r.target)) {
          io.in = Source{};
          continue;
        }
        // The whole input file is read into memory before the command starts.
        Result<std::string> text = files::ReadFile(ResolvePath(cwd_, r.target));
        if (!text) {
          Write(base.err, "The system cannot find the file specified.\r\n");
          return false;
        }
        io.in = Source{Source::Kind::Text, -1, std::move(*text)};
        continue;
      }
      if (isNul(r.target)) {
        if (dst != nullptr) *dst = Sink{};
        continue;
      }
      const int flags = O_WRONLY | O_CREAT | (r.kind == Redirect::Kind::Append ? O_APPEND : O_TRUNC);
      // Append keeps existing content, Write truncates, and both create a missing file with mode
      // 0666 less the umask.
      Result<int> fd = files::Open(ResolvePath(cwd_, r.target), flags, 0666);
      if (!fd) {
        Write(base.err, fd.error().IsKind(ErrKind::NotFound) ? "The system cannot find the path specified.\r\n"
                                                             : "Access is denied.\r\n");
        return false;
      }
      held.emplace_back(*fd);
      if (dst != nullptr) *dst = Sink{Sink::Kind::Fd, *fd, nullptr};
    }
    return true;
  }

  // When a redirection fails, errorlevel becomes 1 and nothing runs. A line made only of
  // redirections or @ signs still creates or truncates its files, then runs no command.
  void runSimple(const Marked& seg, const Io& base) {
    std::string text;
    std::vector<Redirect> redirects;
    if (!splitRedirects(seg, text, redirects)) return syntaxError(base);
    Io io = base;
    std::vector<files::Fd> held;
    if (!applyRedirects(redirects, io, held, base)) {
      setLevel(1);
      return;
    }
    const std::size_t start = skipPrefix(text);
    if (start >= text.size()) return;
    runCommand(text.substr(start), io);
  }

  using Builtin = void (Interpreter::*)(std::string_view rest, Io& io);
  using Program = std::optional<int> (*)(Context&, const std::vector<Arg>&, Io&);

  // A quoted command word skips the built-ins and programs and always goes to external. A built-in
  // matches as a prefix followed by one of ./:;,=([+\]: "echo.hi" runs echo with ".hi". The
  // delimiter rule keeps "setlocal" from matching "set", since "l" is not a delimiter. Programs
  // must match the whole word, with or without .exe.
  void runCommand(const std::string& text, Io& io) {
    std::string word;
    std::size_t after = 0;
    if (text[0] == '"') {
      const std::size_t close = text.find('"', 1);
      word = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      after = close == std::string::npos ? text.size() : close + 1;
    } else {
      after = 0;
      while (after < text.size() && !isBlank(text[after])) ++after;
      word = text.substr(0, after);
    }
    const std::string lw = Lower(word);
    if (text[0] != '"') {
      static constexpr std::pair<std::string_view, Builtin> kBuiltins[] = {
          {"echo", &Interpreter::echo},         {"set", &Interpreter::set},         {"goto", &Interpreter::gotoLabel},
          {"exit", &Interpreter::exitCmd},         {"cd", &Interpreter::cd},           {"chdir", &Interpreter::cd},
          {"setlocal", &Interpreter::setLocal}, {"endlocal", &Interpreter::endLocalCmd}, {"shift", &Interpreter::shift},
      };
      for (const auto& [name, fn] : kBuiltins) {
        if (!lw.starts_with(name)) continue;
        if (lw.size() > name.size() && std::string_view("./:;,=([+\\]").find(lw[name.size()]) == std::string_view::npos) continue;
        lastStatus_ = 0;  // a built-in that does not fail leaves errorlevel as it was but succeeds
        (this->*fn)(std::string_view(text).substr(name.size()), io);
        return;
      }
      static constexpr std::pair<std::string_view, Program> kPrograms[] = {
          {"net", &Net},   {"sc", &Sc},     {"tasklist", &Tasklist}, {"find", &Find},
          {"ping", &Ping}, {"move", &Move}, {"del", &Del},           {"erase", &Del},
      };
      for (const auto& [name, fn] : kPrograms) {
        if (lw != name && lw != std::string(name) + ".exe") continue;
        // A fresh context is built for each call, so programs see the working folder as it is now.
        Context ctx{fac_, cwd_, options_.timeScale};
        setLevel(fn(ctx, SplitArgs(std::string_view(text).substr(after)), io));
        return;
      }
    }
    external(word, text, after, io);
  }

  // ---- Built-in commands -------------------------------------------------------------------------

  void echo(std::string_view rest, Io& io) {
    if (TrimBlanks(rest).empty()) {
      Write(io.out, echoOn_ ? "ECHO is on.\r\n" : "ECHO is off.\r\n");
      return;
    }
    const std::string_view said = rest.substr(1);
    if (isBlank(rest[0])) {
      const std::string word = Lower(TrimBlanks(said));
      if (word == "on" || word == "off") {
        echoOn_ = word == "on";
        return;
      }
    }
    Write(io.out, std::string(said) + std::string(kCrLf));
  }

  // Quoted content runs from the first to the last quote, so text after the last quote is ignored.
  // Blanks are kept on both sides of "=", so "set x =1" defines a variable whose name is "x " with
  // a trailing blank. An empty value removes the variable.
  void set(std::string_view rest, Io& io) {
    std::string_view s = rest.substr(skipBlanks(rest, 0));
    if (s.size() >= 2 && IEquals(s.substr(0, 2), "/a") && (s.size() == 2 || isBlank(s[2]) || s[2] == '"')) {
      setArithmetic(s.substr(2), io);
      return;
    }
    std::string content;
    if (!s.empty() && s[0] == '"') {
      const std::size_t last = s.rfind('"');
      content = last == 0 ? std::string(s.substr(1)) : std::string(s.substr(1, last - 1));
    } else {
      content = std::string(s);
    }
    if (TrimBlanks(content).empty()) {
      std::string all;
      // Listing follows the map's order, which sorts by lower-cased name.
      for (const auto& [key, nv] : vars_) all += nv.first + "=" + nv.second + std::string(kCrLf);
      Write(io.out, all);
      return;
    }
    const std::size_t eq = content.find('=');
    if (eq == std::string::npos) {
      const std::string prefix = Lower(TrimBlanks(content));
      std::string shown;
      for (const auto& [key, nv] : vars_) {
        // Listing by prefix ignores case. When nothing matches, errorlevel becomes 1.
        if (key.starts_with(prefix)) shown += nv.first + "=" + nv.second + std::string(kCrLf);
      }
      if (shown.empty()) {
        Write(io.err, "Environment variable " + TrimBlanks(content) + " not defined\r\n");
        setLevel(1);
        return;
      }
      Write(io.out, shown);
      return;
    }
    if (eq == 0) return syntaxError(io);
    const std::string name = content.substr(0, eq);
    const std::string value = content.substr(eq + 1);
    if (value.empty()) {
      vars_.erase(Lower(name));
    } else {
      vars_[Lower(name)] = {name, value};
    }
  }

  // set /a: one or more comma-separated assignments or expressions.
  class Arith {
   public:
    // Holds the interpreter so that statements can read and assign its variables.
    Arith(Interpreter& in, std::string text) : in_(in), s_(std::move(text)) {}

    // Empty on success, else the error text.
    std::string Run() {
      // Statements are separated by commas, and the first error stops the run. A trailing comma
      // with nothing after it counts as success.
      for (;;) {
        skip();
        if (i_ >= s_.size()) return error_;
        statement();
        if (!error_.empty()) return error_;
        skip();
        if (i_ >= s_.size()) return {};
        if (s_[i_] != ',') return "Missing operator.";
        ++i_;
      }
    }

   private:
    // A character can belong to a name or number unless it is a blank, an operator or a quote.
    static bool nameChar(char c) {
      return !isBlank(c) && std::string_view("+-*/%()!~=,&|^<>\"").find(c) == std::string_view::npos;
    }
    void skip() { i_ = skipBlanks(s_, i_); }

    // A leading name not starting with a digit, followed by = (but not ==) or by one of +=, -=,
    // *=, /=, %=, is an assignment. For "x+=3*2" the right side is 6, so x becomes its old value
    // plus 6, wrapped to 32 bits. Any other statement is evaluated and its value discarded.
    void statement() {
      const std::size_t begin = i_;
      std::size_t j = i_;
      while (j < s_.size() && nameChar(s_[j])) ++j;
      std::string name = s_.substr(begin, j - begin);
      std::size_t k = skipBlanks(s_, j);
      if (!name.empty() && !(name[0] >= '0' && name[0] <= '9') && k < s_.size()) {
        char op = 0;
        if (s_[k] == '=' && (k + 1 >= s_.size() || s_[k + 1] != '=')) {
          op = '=';
          k += 1;
        } else if (k + 1 < s_.size() && s_[k + 1] == '=' && std::string_view("+-*/%").find(s_[k]) != std::string_view::npos) {
          op = s_[k];
          k += 2;
        }
        if (op != 0) {
          i_ = k;
          const std::int64_t rhs = expr();
          if (!error_.empty()) return;
          const std::int64_t lhs = value(name);
          std::int64_t v = rhs;
          switch (op) {
            case '+': v = lhs + rhs; break;
            case '-': v = lhs - rhs; break;
            case '*': v = lhs * rhs; break;
            case '/':
            case '%':
              if (rhs == 0) {
                error_ = "Divide by zero error.";
                return;
              }
              v = op == '/' ? lhs / rhs : lhs % rhs;
              break;
            default: break;
          }
          in_.vars_[Lower(name)] = {name, std::to_string(wrap32(v))};
          return;
        }
      }
      (void)expr();
    }

    // An undefined or non-numeric value reads as 0. Values are read like constants, so a variable
    // holding "010" counts as 8.
    std::int64_t value(const std::string& name) const {
      const std::string* v = in_.lookup(name);
      if (v == nullptr) return 0;
      return wrap32(parseInteger(TrimBlanks(*v)).value_or(0));
    }

    // + and - group left to right. The loop stops before an operator followed by = so that "+=" is
    // left for statement.
    std::int64_t expr() {
      std::int64_t v = term();
      for (;;) {
        skip();
        if (!error_.empty() || i_ >= s_.size() || (s_[i_] != '+' && s_[i_] != '-') || isAssign()) return v;
        const char op = s_[i_++];
        const std::int64_t r = term();
        v = wrap32(op == '+' ? v + r : v - r);
      }
    }
    std::int64_t term() {
      std::int64_t v = unary();
      for (;;) {
        skip();
        // Same as expr for *, / and %, with a zero divisor reported instead of computed.
        if (!error_.empty() || i_ >= s_.size() || std::string_view("*/%").find(s_[i_]) == std::string_view::npos || isAssign()) return v;
        const char op = s_[i_++];
        const std::int64_t r = unary();
        if (!error_.empty()) return 0;
        if (op == '*') {
          v = wrap32(v * r);
        } else if (r == 0) {
          error_ = "Divide by zero error.";
          return 0;
        } else {
          v = wrap32(op == '/' ? v / r : v % r);
        }
      }
    }
    bool isAssign() const { return i_ + 1 < s_.size() && s_[i_ + 1] == '='; }
    // Every parenthesis and unary operator passes through here, so depth_ bounds both. Past the
    // limit, the cursor jumps to the end so that every caller unwinds at once.
    std::int64_t unary() {
      skip();
      // Nesting of unary operators and parentheses is bounded, so that no text runs the stack deep.
      if (++depth_ > kMaxNesting) {
        if (error_.empty()) error_ = "Missing operand.";
        i_ = s_.size();
        return 0;
      }
      const std::int64_t v = unaryBody();
      --depth_;
      return v;
    }
    // ! gives 1 for zero and 0 otherwise, and unary + changes nothing.
    std::int64_t unaryBody() {
      if (i_ < s_.size() && std::string_view("-+!~").find(s_[i_]) != std::string_view::npos) {
        const char op = s_[i_++];
        const std::int64_t v = unary();
        switch (op) {
          case '-': return wrap32(-v);
          case '!': return v == 0 ? 1 : 0;
          case '~': return wrap32(~v);
          default: return v;
        }
      }
      return primary();
    }
    // A word starting with a digit must parse as a whole number; any other word is read as a
    // variable.
    std::int64_t primary() {
      skip();
      if (i_ >= s_.size()) {
        if (error_.empty()) error_ = "Missing operand.";
        return 0;
      }
      if (s_[i_] == '(') {
        ++i_;
        const std::int64_t v = expr();
        skip();
        if (i_ >= s_.size() || s_[i_] != ')') {
          if (error_.empty()) error_ = "Unbalanced parenthesis.";
          return 0;
        }
        ++i_;
        return v;
      }
      std::size_t j = i_;
      while (j < s_.size() && nameChar(s_[j])) ++j;
      if (j == i_) {
        if (error_.empty()) error_ = "Missing operand.";
        return 0;
      }
      const std::string word = s_.substr(i_, j - i_);
      i_ = j;
      if (word[0] >= '0' && word[0] <= '9') {
        std::optional<std::int64_t> n = parseInteger(word);
        if (!n) {
          error_ = "Invalid number.  Numeric constants are either decimal (17),\r\nhexadecimal (0x11), or octal (021).";
          return 0;
        }
        return wrap32(*n);
      }
      return value(word);
    }

    Interpreter& in_;
    std::string s_;
    std::size_t i_ = 0;
    // The first error is kept; later ones do not overwrite it.
    std::string error_;
    int depth_ = 0;
  };

  // Quotes anywhere in the expression are removed before parsing. An error is printed and sets
  // errorlevel 1; variables assigned before the error keep their new values.
  void setArithmetic(std::string_view expression, Io& io) {
    std::string text(expression);
    text.erase(std::remove(text.begin(), text.end(), '"'), text.end());
    if (TrimBlanks(text).empty()) return syntaxError(io);
    const std::string error = Arith(*this, text).Run();
    if (!error.empty()) {
      Write(io.err, error + std::string(kCrLf));
      setLevel(1);
    }
  }

  // A leading colon is optional, and only the first word counts. Outside a script, goto only
  // checks its syntax. ":eof" ends the batch instead of jumping.
  void gotoLabel(std::string_view rest, Io& io) {
    std::vector<Arg> args = SplitArgs(rest);
    std::string label = args.empty() ? std::string() : args[0].text;
    if (!label.empty() && label[0] == ':') label.erase(0, 1);
    if (label.empty()) return syntaxError(io);
    if (!script_.active) return;
    label = Lower(label);
    if (label == "eof") {
      flow_ = Flow::ExitBatch;
      return;
    }
    gotoLabel_ = label;
    flow_ = Flow::Goto;
  }

  void exitCmd(std::string_view rest, Io& /*io*/) {
    std::vector<Arg> args = SplitArgs(rest);
    bool batchOnly = false;
    std::size_t k = 0;
    if (!args.empty() && IEquals(args[0].text, "/b")) {
      batchOnly = true;
      k = 1;
    }
    if (k < args.size()) {
      const std::string& t = args[k].text;
      // A code that is not a whole integer falls back to atoll, so "3abc" gives 3. Without a code,
      // errorlevel stays as it was.
      errorlevel_ = static_cast<int>(wrap32(parseInteger(t).value_or(std::atoll(t.c_str()))));
    }
    lastStatus_ = errorlevel_;
    // "/b" ends only the current script. Outside a script it ends everything, as plain exit does.
    flow_ = batchOnly && script_.active ? Flow::ExitBatch : Flow::ExitAll;
  }

  // /d is accepted and ignored, and quotes are removed. With no argument, the folder is printed.
  // The target is normalised and must be an existing folder. A trailing slash is removed except
  // for "/". Only cwd_ changes, and programs started later get it as their working folder.
  void cd(std::string_view rest, Io& io) {
    std::string arg = TrimBlanks(rest);
    if (arg.size() >= 2 && IEquals(arg.substr(0, 2), "/d") && (arg.size() == 2 || isBlank(arg[2]))) arg = TrimBlanks(arg.substr(2));
    arg.erase(std::remove(arg.begin(), arg.end(), '"'), arg.end());
    if (arg.empty()) {
      Write(io.out, cwd_ + std::string(kCrLf));
      return;
    }
    const std::string target = std::filesystem::path(ResolvePath(cwd_, arg)).lexically_normal().string();
    if (!files::IsDir(target)) {
      Write(io.err, "The system cannot find the path specified.\r\n");
      setLevel(1);
      return;
    }
    cwd_ = target.size() > 1 && target.back() == '/' ? target.substr(0, target.size() - 1) : target;
  }

  // Only inside a script; a command line ignores setlocal.
  void setLocal(std::string_view /*rest*/, Io& /*io*/) {
    if (script_.active) saved_.push_back(Saved{vars_, cwd_});
  }
  // Requires a snapshot; restores every variable and the working folder at once.
  void endLocal() {
    vars_ = std::move(saved_.back().vars);
    cwd_ = std::move(saved_.back().cwd);
    saved_.pop_back();
  }
  void endLocalCmd(std::string_view /*rest*/, Io& /*io*/) {
    if (!saved_.empty()) endLocal();
  }
  // Removes args[0], so %1 becomes %0. allParams is not touched, so %* still lists every original
  // parameter.
  void shift(std::string_view /*rest*/, Io& /*io*/) {
    if (script_.active && !script_.args.empty()) script_.args.erase(script_.args.begin());
  }

  // ---- Programs ----------------------------------------------------------------------------------

  void notRecognized(const std::string& word, Io& io) {
    Write(io.err, fmt::format("'{}' is not recognized as an internal or external command,\r\noperable program or batch file.\r\n", word));
    setLevel(kNotRecognized);
  }

  // The word is resolved against the working folder only, with no search path, and must name a
  // regular file. stat follows links. A .bat or .cmd file replaces the running script, with its
  // parameters keeping their quotes. Other files run with the full command line parsed and argv[0]
  // replaced by the resolved path.
  void external(const std::string& word, const std::string& text, std::size_t after, Io& io) {
    const std::string host = ResolvePath(cwd_, word);
    struct stat st {};
    if (word.empty() || ::stat(host.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return notRecognized(word, io);
    const std::string ext = Lower(std::filesystem::path(host).extension().string());
    if (ext == ".bat" || ext == ".cmd") {
      Result<std::string> body = files::ReadFile(host);
      if (!body) {
        Write(io.err, "The batch file cannot be found.\r\n");
        setLevel(1);
        return;
      }
      std::vector<std::string> params;
      for (Arg& a : SplitArgs(std::string_view(text).substr(after))) params.push_back(std::move(a.raw));
      chained_ = makeScript(*body, word, params);
      flow_ = Flow::Chain;
      return;
    }
    std::vector<std::string> argv = ParseCommandLine(text);
    argv[0] = host;
    Result<int> code = spawnAndWait(argv, io);
    if (!code) {
      switch (code.error().SysCode()) {
        // A spawn that fails with ENOENT is reported like an unknown command, with errorlevel
        // 9009.
        case ENOENT: return notRecognized(word, io);
        case EACCES: Write(io.err, "Access is denied.\r\n"); break;
        default: Write(io.err, "The system cannot execute the specified program.\r\n"); break;
      }
      setLevel(1);
      return;
    }
    setLevel(*code);
  }

  // Starts argv with io as its standard streams (files and buffers through descriptors) and waits.
  Result<int> spawnAndWait(const std::vector<std::string>& argv, Io& io) {
    std::vector<files::Fd> owned;
    auto own = [&](int fd) {
      owned.emplace_back(fd);
      return fd;
    };
    int nullFd = -1;
    auto devNull = [&]() -> int {
      if (nullFd < 0) {
        Result<int> fd = files::Open("/dev/null", O_RDWR);
        nullFd = fd ? own(*fd) : -1;
      }
      return nullFd;
    };
    std::vector<std::pair<std::string*, int>> captures;
    auto sinkFd = [&](const Sink& s) -> int {
      switch (s.kind) {
        case Sink::Kind::Null: return devNull();
        case Sink::Kind::Fd: return s.fd;
        case Sink::Kind::Buffer: break;
      }
      for (const auto& [buf, fd] : captures) {
        if (buf == s.buffer) return fd;
      }
      const int fd = ::memfd_create("ov-cmd-output", MFD_CLOEXEC);
      if (fd < 0) return devNull();
      captures.emplace_back(s.buffer, own(fd));
      return fd;
    };
    int inFd = -1;
    switch (io.in.kind) {
      case Source::Kind::Null: inFd = devNull(); break;
      case Source::Kind::Fd: inFd = io.in.fd; break;
      case Source::Kind::Text: {
        const int fd = ::memfd_create("ov-cmd-input", MFD_CLOEXEC);
        if (fd >= 0) {
          own(fd);
          Write(Sink{Sink::Kind::Fd, fd, nullptr}, io.in.text);
          ::lseek(fd, 0, SEEK_SET);
          inFd = fd;
        } else {
          inFd = devNull();
        }
        break;
      }
    }
    proc::SpawnOptions so;
    so.argv = argv;
    so.workDir = cwd_;
    so.stdinFd = inFd >= 0 ? inFd : devNull();
    so.stdoutFd = sinkFd(io.out);
    so.stderrFd = sinkFd(io.err);
    so.onlySetEnv = true;
    // The child receives the interpreter's variables with their original spelling.
    for (const auto& [key, nv] : vars_) so.setEnv.emplace_back(nv.first, nv.second);
    Result<pid_t> pid = proc::Spawn(so);
    if (!pid) return Fail(pid.error());
    Result<int> status = proc::Wait(*pid);
    if (!status) return Fail(status.error());
    for (const auto& [buf, fd] : captures) {
      ::lseek(fd, 0, SEEK_SET);
      buf->append(ReadAll(Source{Source::Kind::Fd, fd, {}}));
    }
    if (WIFEXITED(*status)) return WEXITSTATUS(*status);
    if (WIFSIGNALED(*status)) return 128 + WTERMSIG(*status);
    return 1;
  }

  // A reference: the facilities must outlive the interpreter.
  Facilities& fac_;
  Options options_;
  Io console_;
  std::map<std::string, std::pair<std::string, std::string>> vars_;  // lower-case name → (name, value)
  // The setlocal snapshots, innermost last.
  std::vector<Saved> saved_;
  std::string cwd_;
  // The value %errorlevel% shows and if errorlevel tests.
  int errorlevel_ = 0;
  // The outcome of the last command, which decides whether && and || branches run; it is separate
  // from errorlevel because built-ins succeed without changing it.
  int lastStatus_ = 0;
  int ifDepth_ = 0;
  bool echoOn_ = true;
  Script script_;
  // The batch file a line just started, waiting for the Chain flow to install it.
  Script chained_;
  // The index of the next line to run; jump sets it just past the label.
  std::size_t pc_ = 0;
  Flow flow_ = Flow::Next;
  // The lower-cased label of a pending goto.
  std::string gotoLabel_;
  std::minstd_rand rng_;
};

}  // namespace

// A fresh interpreter each time, so nothing carries over between calls.
int RunBatchText(Facilities& facilities, const Options& options, std::string_view text, std::string_view scriptPath,
                 const std::vector<std::string>& params) {
  Interpreter in(facilities, options);
  return in.RunBatch(text, scriptPath, params);
}

// The script path is resolved against workDir, or the process's folder when workDir is empty. If
// it cannot be read, the message goes to the console's error buffer when one is given, else to its
// descriptor, and 1 is returned without running anything.
int RunBatchFile(Facilities& facilities, const Options& options, std::string_view scriptPath,
                 const std::vector<std::string>& params) {
  std::string cwd = options.workDir;
  if (cwd.empty()) {
    std::error_code ec;
    cwd = std::filesystem::current_path(ec).string();
  }
  Result<std::string> text = files::ReadFile(ResolvePath(cwd, scriptPath));
  if (!text) {
    const Console& c = options.console;
    Write(c.err != nullptr ? Sink{Sink::Kind::Buffer, -1, c.err} : Sink{Sink::Kind::Fd, c.errFd, nullptr},
          "The batch file cannot be found.\r\n");
    return 1;
  }
  return RunBatchText(facilities, options, *text, scriptPath, params);
}

// One command line in a fresh interpreter; its errorlevel is returned.
int RunCommandLine(Facilities& facilities, const Options& options, std::string_view line) {
  Interpreter in(facilities, options);
  return in.RunLine(line);
}

}  // namespace ov::platform::cmdexe
