// Texts formatted the way the Go original printed them: %v of values, %q, durations, floats, trimming
// over Unicode white space, case mapping (ASCII, and Unicode as Go maps it) and byte or code-point cuts.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace ov::gotext {

// %q: a double-quoted Go string literal (strconv.Quote): printable runes kept, \a \b \f \n \r \t \v
// \\ \" escaped, other control runes as \x.. or \u...., invalid UTF-8 bytes as \x...
std::string Quote(std::string_view s);

// %v of a float64: shortest digits that round-trip, exponent form ("1e+06", "1e-05") when the decimal
// exponent is below -4 or at least 6 (strconv 'g' with precision -1 as fmt uses it); "NaN", "+Inf", "-Inf".
std::string FormatFloat(double v);
// A float as encoding/json writes it: plain digits, exponent form only below 1e-6 or from 1e21, with a
// negative exponent's leading zero dropped ("1e-7", "1e+21"); NaN and infinities give "null".
std::string FormatJSONFloat(double v);
// strconv.FormatFloat(v, 'f', prec, 64): fixed decimals, rounded half to even on the exact binary value.
std::string FormatFixed(double v, int prec);

// time.Duration.String: "0s", "800ms", "1.234s", "15m0s", "1h0m5s", "1.5µs", "-2s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The text of a finished child's status as Go's os/exec prints it: "exit status 3", "signal: killed".
// wstatus is the value waitpid() stored.
std::string ExitStatusText(int wstatus);

// strings.TrimSpace: removes leading and trailing Unicode white space (U+0009-U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string TrimSpace(std::string_view s);
std::string_view TrimSpaceView(std::string_view s);

// strings.ToUpper / strings.ToLower: every rune mapped by its simple Unicode case mapping, as Go's
// unicode.ToUpper/ToLower give it (é→É, ı→I, ς→Σ, Ａ→ａ; ß has no single-rune upper case and stays),
// here through the C.UTF-8 tables of the C library. Invalid UTF-8 is not kept: Go maps a text with
// any non-ASCII byte rune by rune (strings.Map), and the range loop reads each invalid byte as
// U+FFFD, which it writes; so here too every invalid byte becomes U+FFFD. For machine texts whose
// stored or sent value follows Go (the fingerprint); elsewhere case mapping is ASCII only.
std::string ToUpper(std::string_view s);
std::string ToLower(std::string_view s);

// ASCII-only case mapping (other bytes unchanged).
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);

// The parts with sep between them, as strings.Join.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

// The first n bytes of s (s itself when shorter). May split a UTF-8 sequence, as s[:n] does in Go.
std::string CutBytes(std::string_view s, std::size_t n);
// The longest start of s of at most n bytes that ends on a whole code point (an invalid byte stands for
// itself): a byte limit that never splits a UTF-8 sequence. A view into s.
std::string_view CutBytesOnRune(std::string_view s, std::size_t n);
// The first n code points of s (invalid bytes count as one code point each).
std::string CutRunes(std::string_view s, std::size_t n);
// Number of code points (invalid bytes count one each), as utf8.RuneCountInString.
std::size_t RuneCount(std::string_view s);
// The display width of s in a console: East Asian wide and full-width characters count 2, others 1.
std::size_t DisplayWidth(std::string_view s);
// Replaces every invalid UTF-8 byte by U+FFFD (one replacement per byte, as Go's for-range decoding).
std::string ToValidUTF8(std::string_view s);

// One decoded code point as utf8.DecodeRuneInString gives it: an invalid or truncated sequence, a
// surrogate or an over-long form decodes as U+FFFD with width 1; an empty input gives width 0.
struct DecodedRune {
  char32_t rune = 0;
  std::size_t width = 0;
};
DecodedRune DecodeRune(std::string_view s);
// unicode.IsPrint, closely: letters, marks, numbers, punctuation, symbols and the ASCII space.
// Unassigned code points inside the assigned planes count as printable.
bool IsPrint(char32_t r);
// Appends the UTF-8 form of r (U+FFFD for surrogates and values beyond U+10FFFF).
void AppendRune(std::string& out, char32_t r);

// %v of common values. Texts are taken unchanged; integers in decimal; bools "true"/"false";
// doubles by FormatFloat; errors by their message; durations by FormatDuration.
inline std::string V(std::string_view s) { return std::string(s); }
inline std::string V(const char* s) { return s == nullptr ? std::string("%!v(<nil>)") : std::string(s); }
inline std::string V(const std::string& s) { return s; }
inline std::string V(bool b) { return b ? "true" : "false"; }
inline std::string V(double d) { return FormatFloat(d); }
inline std::string V(float f) { return FormatFloat(static_cast<double>(f)); }
inline std::string V(const Error& e) { return e.Message(); }
template <class Rep, class Period>
std::string V(std::chrono::duration<Rep, Period> d) {
  return FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) std::string V(T n) { return std::to_string(n); }

}  // namespace ov::gotext
