// The batch interpreter's parsing: the marking of a line (double quotes and "^"), words and blanks,
// keywords, integers and the paths of a script.
#include <algorithm>
#include <filesystem>

#include "base/gotext.h"
#include "batch/interp.h"
#include "platform/drives.h"

namespace ov::batch::detail {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool DriveForm(std::string_view p) {
  // Only an ASCII letter before the colon counts: "C:" and "c:foo" match, "1:" does not, and a
  // one-character string never does.
  return p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'));
}

// Splits on unquoted blanks. Each Arg keeps raw with its quotes and text without them, so a"b c"d
// gives raw a"b c"d and text ab cd. An unclosed quote runs to the end of s, and a string of blanks
// yields no args.
std::vector<Arg> SplitArgs(std::string_view s) {
  std::vector<Arg> args;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsBlank(s[i])) ++i;
    if (i >= s.size()) break;
    Arg a;
    bool quoted = false;
    for (; i < s.size() && (quoted || !IsBlank(s[i])); ++i) {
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

std::string TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// HostPath is applied first, then backslashes become slashes. An empty result stands for cwd. A
// leading slash, or an empty cwd, returns the path as is. Otherwise the path is appended to cwd
// with exactly one slash between them.
std::string ResolvePath(std::string_view cwd, std::string_view path) {
  std::string p = platform::drives::HostPath(path);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return std::string(cwd);
  if (p[0] == '/' || cwd.empty()) return p;
  std::string out(cwd);
  if (out.back() != '/') out += '/';
  return out + p;
}

std::string QuoteParam(const std::string& a) {
  // An empty argument is quoted so that it stays one word, and so is any argument holding a blank
  // or one of the characters that act as operators.
  if (a.empty() || a.find_first_of(" \t&|<>^") != std::string::npos) return "\"" + a + "\"";
  return a;
}

std::string FullPath(std::string_view cwd, std::string_view path) {
  // A drive-letter path comes back unchanged, neither resolved against cwd nor normalized.
  if (DriveForm(path)) return std::string(path);
  return std::filesystem::path(ResolvePath(cwd, path)).lexically_normal().string();
}

Marked Marked::Sub(std::size_t from, std::size_t to) const {
  Marked m;
  // Both bounds are clamped to the size, so the default end means the end of s. op is sliced with
  // the same bounds, which keeps it exactly as long as s.
  from = std::min(from, s.size());
  to = std::min(to, s.size());
  m.s = s.substr(from, to - from);
  m.op.assign(op.begin() + static_cast<std::ptrdiff_t>(from), op.begin() + static_cast<std::ptrdiff_t>(to));
  return m;
}

// A quote stays in s as a non-operator and toggles quoting. An unquoted "^" is dropped and the
// next character is kept as a non-operator, so a^&b yields a&b with the "&" unmarked. A trailing
// "^" is dropped alone.
Marked Mark(std::string_view text) {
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
    // Inside quotes "^" is ordinary text, kept and not an operator.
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

std::size_t SkipBlanks(std::string_view s, std::size_t i) {
  while (i < s.size() && IsBlank(s[i])) ++i;
  return i;
}

std::size_t SkipPrefix(std::string_view s, std::size_t i) {
  while (i < s.size() && (IsBlank(s[i]) || s[i] == '@')) ++i;
  return i;
}

bool KeywordAt(std::string_view s, std::size_t i, std::string_view kw) {
  // The comparison is ASCII case-insensitive and needs a blank or the end after the word, so "Echo
  // x" matches echo but "echo." does not.
  return s.size() >= i + kw.size() && gotext::EqualFoldASCII(s.substr(i, kw.size()), kw) &&
         (s.size() == i + kw.size() || IsBlank(s[i + kw.size()]));
}

std::optional<std::int64_t> ParseInteger(std::string_view t) {
  if (t.empty()) return std::nullopt;
  bool neg = false;
  if (t[0] == '-' || t[0] == '+') {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  int base = 10;
  // A leading 0 followed by more digits selects octal and 0x selects hex, so "010" is 8 and "0x1F"
  // is 31, while "0" alone stays decimal. A sign alone, or "0x" alone, gives nullopt.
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
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
    // Magnitudes above 0xFFFFFFFF are rejected as soon as they appear, which also keeps v far from
    // int64 overflow. "-0xFFFFFFFF" is accepted as -4294967295.
    if (v > 0xFFFFFFFFLL) return std::nullopt;
  }
  return neg ? -v : v;
}

// Keeps the low 32 bits as two's complement: 4294967295 becomes -1 and 2147483648 becomes
// -2147483648.
std::int32_t Wrap32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

}  // namespace ov::batch::detail
