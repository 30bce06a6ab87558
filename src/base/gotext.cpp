/*
 * Implements Go-compatible text helpers over UTF-8 byte strings: decoding and encoding code
 * points, quoting in Go's escaped form, shortest-digit float text, duration and wait-status text,
 * whitespace trimming, case mapping and display width. DecodeRune is the shared first step. Most
 * scanning loops advance by the width it returns. Because it reports each invalid byte as U+FFFD
 * with width 1, those loops always make progress and count a bad byte as one code point. Two
 * sorted range tables are searched by one binary search, one for printability and one for
 * double-width display. The float formatters all start from the Digits value that ShortestDigits
 * builds.
 */
#include "base/gotext.h"

#include <locale.h>
#include <sys/wait.h>
#include <wctype.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <system_error>

namespace ov::gotext {

// ---- UTF-8 ---------------------------------------------------------------------------------------

DecodedRune DecodeRune(std::string_view s) {
  // An empty input yields width 0. Callers loop only while the input is non-empty, so they never
  // see that width.
  constexpr DecodedRune kInvalid{0xFFFD, 1};
  if (s.empty()) return {0xFFFD, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t r = 0;
  // lo and hi bound only the second byte. They exclude overlong forms, surrogates and code points
  // above 0x10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (s.size() < need + 1) return kInvalid;
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const unsigned char min = i == 1 ? lo : 0x80;
    const unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return kInvalid;
    // Each continuation byte adds six bits. For E2 82 AC, r goes 0x2, then 0x82, then 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values beyond the Unicode range are encoded as U+FFFD instead. Every output is
  // therefore a valid sequence.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    // For U+00E9, 0xE9 >> 6 = 3 gives lead byte 0xC3, and 0xE9 & 0x3F = 0x29 gives 0xA9.
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

struct RuneRange {
  char32_t lo;
  char32_t hi;
};

// The binary search requires each table to be sorted ascending with ranges that do not overlap. It
// returns true when r lies inside any range, ends included.
template <std::size_t N>
bool InRanges(const RuneRange (&ranges)[N], char32_t r) {
  std::size_t lo = 0;
  std::size_t hi = N;
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    if (r < ranges[mid].lo) {
      hi = mid;
    } else if (r > ranges[mid].hi) {
      lo = mid + 1;
    } else {
      return true;
    }
  }
  return false;
}

// Code points that unicode.IsPrint rejects among assigned characters: controls, format characters,
// separators other than the ASCII space, private use, non-characters and the large unassigned planes.
constexpr RuneRange kNotPrint[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0x1FFFE, 0x1FFFF}, {0x2FFFE, 0x2FFFF}, {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

// East Asian Wide (W) and Fullwidth (F) ranges.
constexpr RuneRange kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},   {0x3000, 0x303E},
    {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312F},   {0x3131, 0x318E},   {0x3190, 0x31E3},
    {0x31F0, 0x321E},   {0x3220, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA48C},   {0xA490, 0xA4C6},
    {0xA960, 0xA97C},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE52},
    {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},   {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4},
    {0x16FF0, 0x16FF1}, {0x17000, 0x187F7}, {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFFE},
    {0x1B000, 0x1B122}, {0x1B150, 0x1B152}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1F004, 0x1F004},
    {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B},
    {0x1F240, 0x1F248}, {0x1F250, 0x1F251}, {0x1F260, 0x1F265}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335},
    {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393}, {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0},
    {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E}, {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D},
    {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567}, {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4},
    {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5}, {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D7},
    {0x1F6DC, 0x1F6DF}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FC}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0},
    {0x1F90C, 0x1F93A}, {0x1F93C, 0x1F945}, {0x1F947, 0x1F9FF}, {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA88},
    {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5}, {0x1FACE, 0x1FADB}, {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

}  // namespace

bool IsPrint(char32_t r) {
  // Printable ASCII is answered without searching. The space counts as printable here.
  if (r >= 0x20 && r < 0x7F) return true;
  return !InRanges(kNotPrint, r);
}

namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Always writes exactly digits characters, zero-padded: value 0x1F with 2 digits gives "1f".
void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kLowerHex[(v >> shift) & 0xF]);
}

void AppendEscapedRune(std::string& out, char32_t r) {
  // Quote and backslash are escaped before the printability test, because both are printable and
  // would otherwise appear raw.
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    AppendHex(out, r, 2);
  } else if (r < 0x10000) {
    out += "\\u";
    AppendHex(out, r, 4);
  } else {
    out += "\\U";
    AppendHex(out, r, 8);
  }
}

// The shortest round-trip decimal digits of a finite, non-zero |v| and the decimal point position:
// v = 0.d1d2...dn × 10^dp.
struct Digits {
  bool negative = false;
  std::string digits;  // "0" for zero
  // dp counts digits before the decimal point: 1234.5 has digits "12345" and dp 4, while 0.00012
  // has digits "12" and dp -3.
  int dp = 1;
};

Digits ShortestDigits(double v) {
  Digits d;
  // signbit keeps the sign of negative zero, so -0.0 formats as "-0".
  d.negative = std::signbit(v);
  if (v == 0) {
    d.digits = "0";
    d.dp = 1;
    return d;
  }
  std::array<char, 64> buf{};
  // to_chars without a precision produces the shortest digits that read back to the same double,
  // for example "1.2345e+03".
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v), std::chars_format::scientific);
  std::string_view text(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp = 0;
  std::string_view expText = text.substr(e + 1);
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  // Scientific form has one digit before the point, so exponent 3 means dp 4.
  d.dp = exp + 1;
  return d;
}

// %e with the shortest digits: d.ddde±XX (at least two exponent digits).
std::string ExpForm(const Digits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  // Example: digits "1" with dp -6 gives exponent -7 and the text "1e-07".
  int exp = d.digits == "0" ? 0 : d.dp - 1;
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) exp = -exp;
  if (exp < 10) out.push_back('0');
  out += std::to_string(exp);
  return out;
}

// %f with the shortest digits: no exponent, no trailing zeros after the point.
std::string PlainForm(const Digits& d) {
  std::string out;
  if (d.negative) out.push_back('-');
  const int nd = static_cast<int>(d.digits.size());
  // dp <= 0 pads zeros after "0.": digits "12" with dp -3 give "0.00012". dp >= nd pads trailing
  // zeros instead: "5" with dp 3 gives "500".
  if (d.dp <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.dp), '0');
    out += d.digits;
  } else if (d.dp >= nd) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.dp - nd), '0');
  } else {
    out.append(d.digits, 0, static_cast<std::size_t>(d.dp));
    out.push_back('.');
    out.append(d.digits, static_cast<std::size_t>(d.dp));
  }
  return out;
}

std::string NonFinite(double v) {
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// Go's text for the signals of Linux (syscall.Signal.String).
std::string_view SignalName(int sig) {
  static constexpr std::array<std::string_view, 32> kNames{
      "",
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  // Index 0 and numbers past the table fall through to an empty name, which SignalText replaces
  // with "signal N", for example "signal 40".
  if (sig > 0 && sig < static_cast<int>(kNames.size())) return kNames[static_cast<std::size_t>(sig)];
  return {};
}

std::string SignalText(int sig) {
  std::string_view name = SignalName(sig);
  if (!name.empty()) return std::string(name);
  return "signal " + std::to_string(sig);
}

// Writes the fraction of v / 10^prec into the front of out, dropping trailing zeros (and the point
// when nothing remains); returns v / 10^prec. Mirrors time.fmtFrac, building the text backwards.
std::uint64_t FracBackwards(std::string& rev, std::uint64_t v, int prec) {
  bool print = false;
  // Zeros are skipped until the first non-zero digit, which trims trailing zeros. For 1500 with
  // prec 3, the loop pushes only "5", then ".", and returns 1.
  for (int i = 0; i < prec; ++i) {
    const auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev.push_back(static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) rev.push_back('.');
  return v;
}

void IntBackwards(std::string& rev, std::uint64_t v) {
  if (v == 0) {
    rev.push_back('0');
    return;
  }
  // Digits are pushed least significant first and appear in order only after the final reversal.
  while (v > 0) {
    rev.push_back(static_cast<char>('0' + v % 10));
    v /= 10;
  }
}

}  // namespace

// ---- Quoting and numbers -------------------------------------------------------------------------

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // Only a width-1 U+FFFD marks an invalid byte, which is shown as its raw value, as in "\xff".
    // A correctly encoded U+FFFD has width 3 and is printed as itself.
    if (d.width == 1 && d.rune == 0xFFFD) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(out, d.rune);
    }
    s.remove_prefix(d.width);
  }
  out.push_back('"');
  return out;
}

std::string FormatFloat(double v) {
  if (!std::isfinite(v)) return NonFinite(v);
  const Digits d = ShortestDigits(v);
  const int exp = d.dp - 1;
  // Exponent form applies when the decimal exponent is below -4 or at least 6. 123456 stays plain,
  // while 1e6 becomes "1e+06" and 0.00001 becomes "1e-05".
  if (v != 0 && (exp < -4 || exp >= 6)) return ExpForm(d);
  return PlainForm(d);
}

std::string FormatJSONFloat(double v) {
  if (!std::isfinite(v)) return "null";
  const double abs = std::fabs(v);
  const Digits d = ShortestDigits(v);
  // JSON switches to exponent form only outside [1e-6, 1e21). Zero always takes the plain form.
  if (abs != 0 && (abs < 1e-6 || abs >= 1e21)) {
    std::string out = ExpForm(d);
    // encoding/json shortens a two-digit negative exponent: e-07 → e-7.
    const std::size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') out.erase(n - 2, 1);
    return out;
  }
  return PlainForm(d);
}

std::string FormatFixed(double v, int prec) {
  if (!std::isfinite(v)) return NonFinite(v);
  if (prec < 0) return PlainForm(ShortestDigits(v));
  // glibc's printf converts the exact binary value and rounds ties to even, as strconv does.
  const int n = std::snprintf(nullptr, 0, "%.*f", prec, v);
  if (n <= 0) return {};
  std::string out(static_cast<std::size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%.*f", prec, v);
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t ns = d.count();
  const bool neg = ns < 0;
  std::uint64_t u = static_cast<std::uint64_t>(ns);
  if (neg) u = ~u + 1;  // two's complement negation, well defined for the minimum too

  constexpr std::uint64_t kMicro = 1000;
  constexpr std::uint64_t kMilli = 1000 * kMicro;
  constexpr std::uint64_t kSecond = 1000 * kMilli;

  std::string rev;  // built from the end, like time.Duration.format
  rev.push_back('s');
  if (u < kSecond) {
    int prec = 0;
    // A zero duration returns early, ignoring the 's' already pushed.
    if (u == 0) return "0s";
    if (u < kMicro) {
      prec = 0;
      rev.push_back('n');
    } else if (u < kMilli) {
      prec = 3;
      rev += "\xB5\xC2";  // "µ" reversed
    } else {
      prec = 6;
      rev.push_back('m');
    }
    // Sub-second values keep their unit's fraction: 1500 ns becomes "1.5µs".
    u = FracBackwards(rev, u, prec);
    IntBackwards(rev, u);
  } else {
    // Example: 90.5 s is 90500000000 ns. The fraction step pushes "5." and leaves 90. Then 90 % 60
    // adds "30", u becomes 1 and adds "m1". The reversed result is "1m30.5s".
    u = FracBackwards(rev, u, 9);
    IntBackwards(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev.push_back('m');
      IntBackwards(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev.push_back('h');
        IntBackwards(rev, u);
      }
    }
  }
  if (neg) rev.push_back('-');
  return std::string(rev.rbegin(), rev.rend());
}

std::string ExitStatusText(int wstatus) {
  std::string res;
  if (WIFEXITED(wstatus)) {
    res = "exit status " + std::to_string(WEXITSTATUS(wstatus));
  } else if (WIFSIGNALED(wstatus)) {
    res = "signal: " + SignalText(WTERMSIG(wstatus));
  } else if (WIFSTOPPED(wstatus)) {
    res = "stop signal: " + SignalText(WSTOPSIG(wstatus));
    // The bits above the stop signal carry a ptrace event number, which is reported only for trap
    // stops.
    const int trapCause = wstatus >> 16;
    if (WSTOPSIG(wstatus) == SIGTRAP && trapCause != 0) res += " (trap " + std::to_string(trapCause) + ")";
  } else if (WIFCONTINUED(wstatus)) {
    res = "continued";
  }
  // The core-dump note applies only to signal deaths. A status matching no case yields an empty
  // string.
  if (WIFSIGNALED(wstatus) && WCOREDUMP(wstatus)) res += " (core dumped)";
  return res;
}

// ---- Texts ---------------------------------------------------------------------------------------

std::string_view TrimSpaceView(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (!IsSpaceRune(d.rune)) break;  // an invalid byte decodes as U+FFFD, which is no space
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    // Find the start of the last code point (at most 4 bytes back, continuation bytes skipped).
    std::size_t start = s.size() - 1;
    // A code point is at most 4 bytes, so the backward search looks no further than that for its
    // lead byte.
    std::size_t limit = s.size() >= 4 ? s.size() - 4 : 0;
    while (start > limit && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    DecodedRune d = DecodeRune(s.substr(start));
    // If the lead byte's sequence does not end exactly at the end, the last byte is decoded alone.
    // That yields ASCII or an invalid U+FFFD, and either stops the trim unless it is space.
    if (start + d.width != s.size()) {
      // Not a complete sequence ending here: the last byte stands alone.
      start = s.size() - 1;
      d = DecodeRune(s.substr(start));
    }
    if (!IsSpaceRune(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

namespace {

// The C.UTF-8 character classes, made once and never freed. newlocale leaves the process's own
// locale alone (no setlocale). Null when the system has no C.UTF-8: mapping then covers ASCII only.
locale_t utf8Locale() {
  // The static is initialized once even with concurrent callers. Every later call reuses the same
  // handle.
  static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return loc;
}

char32_t mapRune(char32_t r, bool upper) {
  if (r < 0x80) {
    if (upper && r >= 'a' && r <= 'z') return r - 'a' + 'A';
    if (!upper && r >= 'A' && r <= 'Z') return r - 'A' + 'a';
    return r;
  }
  const locale_t loc = utf8Locale();
  if (loc == static_cast<locale_t>(nullptr)) return r;
  const wint_t c = static_cast<wint_t>(r);
  // Non-ASCII code points are mapped by the C.UTF-8 wide-character tables. Code points they leave
  // alone come back unchanged.
  return static_cast<char32_t>(upper ? ::towupper_l(c, loc) : ::towlower_l(c, loc));
}

std::string mapRunes(std::string_view s, bool upper) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // An invalid byte decodes as U+FFFD and is written as that code point. The result can
    // therefore differ in length from the input, even where no letter changes case.
    AppendRune(out, mapRune(d.rune, upper));
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace

std::string ToUpper(std::string_view s) { return mapRunes(s, /*upper=*/true); }
std::string ToLower(std::string_view s) { return mapRunes(s, /*upper=*/false); }

// Only A-Z and a-z are folded. Any other bytes must match exactly.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

// This can cut through a multi-byte code point. CutBytesOnRune avoids that.
std::string CutBytes(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

std::string_view CutBytesOnRune(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  std::size_t end = 0;
  for (;;) {
    const std::size_t width = DecodeRune(s.substr(end)).width;
    // The loop stops before any code point that would pass n bytes. "aé" with n 2 gives "a",
    // because é needs bytes 2 and 3. The loop always ends, since end stays at most n, which is
    // below the size.
    if (end + width > n) break;
    end += width;
  }
  return s.substr(0, end);
}

std::string CutRunes(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // Each invalid byte counts as one code point, as in RuneCount below.
  for (std::size_t i = 0; i < n && pos < s.size(); ++i) pos += DecodeRune(s.substr(pos)).width;
  return std::string(s.substr(0, pos));
}

std::size_t RuneCount(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < s.size(); pos += DecodeRune(s.substr(pos)).width) ++count;
  return count;
}

std::size_t DisplayWidth(std::string_view s) {
  std::size_t width = 0;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // Wide and fullwidth code points count 2 columns. Everything else counts 1, including
    // controls, combining marks and invalid bytes.
    width += InRanges(kWide, d.rune) ? 2 : 1;
    s.remove_prefix(d.width);
  }
  return width;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // Each invalid byte is replaced on its own, so two bad bytes in a row become two replacement
    // sequences.
    if (d.width == 1 && d.rune == 0xFFFD) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace ov::gotext
