/*
 * Tests helpers that reproduce Go's text formatting in C++: quoting in the manner of
 * strconv.Quote, float output for %v, JSON and fixed precision, duration strings, wait-status
 * wording, Unicode trimming and case mapping, truncation by bytes or runes, display width, UTF-8
 * repair and rune encoding, and the V conversion to text. Each test is a table of inputs with
 * byte-exact expected output. Throughout, an invalid UTF-8 byte counts as one rune of width one
 * and, where replacement happens, becomes its own U+FFFD. The exit-status test forks real
 * children, so it needs a POSIX system.
 */
#include "base/gotext.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace ov::gotext {
namespace {

using namespace std::chrono_literals;

TEST(GoTextQuote, MatchesStrconvQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"abc 123", R"("abc 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f", 3), R"("\x00\x01\x1f")"},
      {"\x7f", R"("\x7f")"},
      {"中文：好", R"("中文：好")"},
      {"\xff", R"("\xff")"},
      {"a\xe4\xb8", R"("a\xe4\xb8")"},        // a truncated sequence: each byte on its own
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // an encoded surrogate is invalid
      {"\xc2\x85", R"("\u0085")"},            // C1 control
      {"\xc2\xa0", R"("\u00a0")"},            // no-break space is not printable
      {"\xe3\x80\x80", R"("\u3000")"},        // ideographic space
      {"\xe2\x80\x8b", R"("\u200b")"},        // zero width space (format character)
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},               // private use
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},       // supplementary private use
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji stays
      {"é", R"("é")"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want) << want;
}

// The shortest digits that round-trip are used. Exponent form appears when the decimal exponent is
// below -4 or at least 6, so 999999 stays fixed but 1e6 gives "1e+06". The exponent has at least
// two digits, and infinity carries an explicit sign.
TEST(GoTextFloat, VerbV) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {3.5, "3.5"},
      {-2.5, "-2.5"},
      {100.0, "100"},
      {123456.0, "123456"},
      {999999.0, "999999"},
      {1e6, "1e+06"},
      {1234567.0, "1.234567e+06"},
      {1e20, "1e+20"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {12345.678, "12345.678"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatFloat(in), want) << want;
  // V on a double gives the same text as FormatFloat, and a float holding 2.5 prints as "2.5".
  EXPECT_EQ(V(1e6), "1e+06");
  EXPECT_EQ(V(2.5f), "2.5");
}

// Fixed notation is used from 1e-6 up to, but not including, 1e21. Exponents have no zero padding
// ("1e-7", not "1e-07"). NaN and the infinities become null.
TEST(GoTextFloat, JSONForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {2.5, "2.5"},
      {100.0, "100"},
      {1e6, "1000000"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {-1.5e300, "-1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e-100, "1e-100"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatJSONFloat(in), want) << want;
}

// Rounding works on the exact binary value with ties to even, and a negative value that rounds to
// zero keeps its minus sign.
TEST(GoTextFloat, Fixed) {
  struct Case {
    double v;
    int prec;
    std::string want;
  };
  const std::vector<Case> cases = {
      {3.14159, 2, "3.14"},
      {2.5, 0, "2"},  // an exact tie rounds to even
      {3.5, 0, "4"},
      {0.125, 2, "0.12"},
      {1.005, 2, "1.00"},  // 1.005 is stored just below the tie
      {-0.001, 2, "-0.00"},
      {100.0, 1, "100.0"},
      {1e21, 0, "1000000000000000000000"},
      {0.0, 3, "0.000"},
      {std::numeric_limits<double>::quiet_NaN(), 2, "NaN"},
      {-std::numeric_limits<double>::infinity(), 2, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFixed(c.v, c.prec), c.want) << c.want;
}

// Below one second, the largest of ns, µs or ms is used with a fraction. From one second on,
// hours, minutes and seconds appear, and seconds are shown even when zero ("15m0s"). Trailing
// fraction zeros are dropped. The int64 minimum prints ...808 without overflowing.
TEST(GoTextDuration, MatchesDurationString) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1500ns, "1.5µs"},
      {1100us, "1.1ms"},
      {800ms, "800ms"},
      {1234ms, "1.234s"},
      {1s + 1ns, "1.000000001s"},
      {61s, "1m1s"},
      {15min, "15m0s"},
      {1h + 5s, "1h0m5s"},
      {90min, "1h30m0s"},
      {-2s, "-2s"},
      {-1500ns, "-1.5µs"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::max()), "2562047h47m16.854775807s"},
      {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatDuration(in), want) << want;
  EXPECT_EQ(V(15min), "15m0s");
}

// Forks and runs body in the child; _exit(99) ends the child if body returns, so it never runs the
// rest of the test binary. The parent returns the raw status from waitpid.
int StatusOfChild(void (*body)()) {
  const pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(99);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

TEST(GoTextExitStatus, RealChildren) {
  // The second child restores the default SIGTERM action before raising it, so it dies by the
  // signal rather than exiting.
  EXPECT_EQ(ExitStatusText(StatusOfChild([] { _exit(3); })), "exit status 3");
  EXPECT_EQ(ExitStatusText(StatusOfChild([] {
              signal(SIGTERM, SIG_DFL);
              raise(SIGTERM);
            })),
            "signal: terminated");
}

// Raw ints are decoded as wait statuses. A low byte of zero means a normal exit with the code in
// the high byte. The low 7 bits hold a killing signal, and 0x80 marks a core dump. A low byte of
// 0x7f means stopped, with the signal in the high byte, and 0xffff means continued. A signal with
// no name prints as "signal 40".
TEST(GoTextExitStatus, StatusWords) {
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "exit status 0"},
      {255 << 8, "exit status 255"},
      {SIGKILL, "signal: killed"},
      {SIGINT, "signal: interrupt"},
      {SIGHUP, "signal: hangup"},
      {SIGABRT, "signal: aborted"},
      {SIGSEGV | 0x80, "signal: segmentation fault (core dumped)"},
      {SIGPIPE, "signal: broken pipe"},
      {40, "signal: signal 40"},
      {(SIGSTOP << 8) | 0x7f, "stop signal: stopped (signal)"},
      {0xffff, "continued"},
  };
  for (const auto& [status, want] : cases) EXPECT_EQ(ExitStatusText(status), want) << want;
}

// Unicode white space is decoded and removed from both ends. Zero-width space is not white space,
// and invalid bytes, including a lone 0xa0, stop the trimming. The string and view variants must
// agree.
TEST(GoTextTrimSpace, UnicodeWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" \t\n abc \r\n\v\f", "abc"},
      {"\xe3\x80\x80中文\xc2\xa0", "中文"},        // U+3000 and U+00A0
      {"\xe2\x80\xa8x\xe2\x80\xa9", "x"},          // U+2028, U+2029
      {"\xc2\x85x\xe2\x81\x9f\xe2\x80\x8a", "x"},  // U+0085, U+205F, U+200A
      {"\xe1\x9a\x80x\xe2\x80\xaf", "x"},          // U+1680, U+202F
      {"", ""},
      {" \t ", ""},
      {"a b", "a b"},
      {"\xe2\x80\x8b x", "\xe2\x80\x8b x"},  // zero width space is no white space
      {"\xff a \xff", "\xff a \xff"},
      {" \xa0", "\xa0"},  // a lone continuation byte is not U+00A0
      {"x \xc2", "x \xc2"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(TrimSpace(in), want) << Quote(in);
    EXPECT_EQ(TrimSpaceView(in), want) << Quote(in);
  }
}

// Only A-Z and a-z change case; EqualFoldASCII is false on any length difference.
TEST(GoTextCase, ASCIIOnly) {
  EXPECT_EQ(ToLowerASCII("AbC-Z中É"), "abc-z中É");
  EXPECT_EQ(ToUpperASCII("abc-z中é"), "ABC-Z中é");
  EXPECT_TRUE(EqualFoldASCII("fileSend", "FILESEND"));
  EXPECT_TRUE(EqualFoldASCII("", ""));
  EXPECT_FALSE(EqualFoldASCII("é", "É"));
  EXPECT_FALSE(EqualFoldASCII("abc", "abcd"));
  EXPECT_FALSE(EqualFoldASCII("a[", "A{"));  // '[' and '{' differ by the case bit but are no letters
}

// Go's simple Unicode case mapping of each rune (unicode.ToUpper / unicode.ToLower).
TEST(GoTextCase, UnicodeAsGoMapsIt) {
  struct Case {
    std::string in, upper, lower;
  };
  // Each rune maps to exactly one rune, so the rune count is kept but the byte length may change:
  // "ı" (2 bytes) uppers to "I" (1 byte).
  const Case cases[] = {
      {"abc-Z09", "ABC-Z09", "abc-z09"},
      {"é", "É", "é"},
      {"Äöü", "ÄÖÜ", "äöü"},
      {"ß", "ß", "ß"},              // no single-rune upper case: stays, not "SS"
      {"ẞ", "ẞ", "ß"},              // U+1E9E capital sharp s
      {"ı", "I", "ı"},              // Turkish dotless i
      {"İ", "İ", "i"},              // capital I with dot above lowers to a plain i
      {"ſ", "S", "ſ"},              // long s
      {"αβγ ς", "ΑΒΓ Σ", "αβγ ς"},  // final sigma uppers to Σ
      {"ΣΟΦΊΑ", "ΣΟΦΊΑ", "σοφία"},  // and Σ always lowers to σ (no final-sigma rule)
      {"привет ё", "ПРИВЕТ Ё", "привет ё"},
      {"ａｂｃＸＹＺ", "ＡＢＣＸＹＺ", "ａｂｃｘｙｚ"},  // full-width Latin
      {"ǅ", "Ǆ", "ǆ"},                                   // a title-case digraph
      {"中文 abc ①", "中文 ABC ①", "中文 abc ①"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToUpper(c.in), c.upper) << Quote(c.in);
    EXPECT_EQ(ToLower(c.in), c.lower) << Quote(c.in);
  }
}

TEST(GoTextCase, InvalidBytesBecomeReplacementCharacters) {
  // One U+FFFD per invalid byte, as Go's rune-by-rune mapping writes them; a real U+FFFD stays.
  EXPECT_EQ(ToUpper("a\xff"
                    "b"),
            "A\uFFFD"
            "B");
  // The truncated three-byte sequence has two bytes, so it yields two replacement characters.
  EXPECT_EQ(ToLower("X\xe2\x82"), "x\uFFFD\uFFFD");
  EXPECT_EQ(ToUpper("\xc0\xaf"), "\uFFFD\uFFFD");  // over-long form
  EXPECT_EQ(ToUpper("\uFFFDé"), "\uFFFDÉ");
}

// CutBytes may split a rune, so "中文" cut at 4 keeps 中 plus the first byte of 文. CutBytesOnRune
// backs off to the last whole rune, treating an invalid byte as a one-byte rune, so a 4-byte emoji
// cut at 3 gives "". CutRunes counts each invalid byte as one rune.
TEST(GoTextCut, BytesAndRunes) {
  EXPECT_EQ(CutBytes("中文", 4), "中\xe6");
  EXPECT_EQ(CutBytes("ab", 5), "ab");
  // Join keeps empty elements, and an empty list gives an empty string.
  EXPECT_EQ(Join({}, ","), "");
  EXPECT_EQ(Join({"a"}, ","), "a");
  EXPECT_EQ(Join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(CutBytesOnRune("中文", 4), "中");
  EXPECT_EQ(CutBytesOnRune("中文", 6), "中文");
  EXPECT_EQ(CutBytesOnRune("a\xff"
                           "b",
                           2),
            "a\xff");
  EXPECT_EQ(CutBytesOnRune("\xf0\x9f\x98\x80x", 3), "");
  EXPECT_EQ(CutRunes("中文abc", 3), "中文a");
  EXPECT_EQ(CutRunes("a\xff"
                     "b",
                     2),
            "a\xff");
  EXPECT_EQ(CutRunes("ab", 10), "ab");
  EXPECT_EQ(CutRunes("ab", 0), "");
  // "中文\xff" counts 2 + 1 = 3, and the truncated "\xe4\xb8" counts one rune per byte.
  EXPECT_EQ(RuneCount("中文\xff"), 3u);
  EXPECT_EQ(RuneCount("\xe4\xb8"), 2u);
  EXPECT_EQ(RuneCount(""), 0u);
}

// Wide and full-width characters, including CJK Extension B, count 2. Half-width katakana, the
// ellipsis, é and an invalid byte count 1.
TEST(GoTextDisplayWidth, WideCharactersCountTwo) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 0},
      {"abc", 3},
      {"中文", 4},
      {"状态：", 6},
      {"ＡＢ", 4},
      {"한국", 4},
      {"…", 1},
      {"\xe3\x80\x80", 2},
      {"ｱ", 1},  // half-width katakana
      {"a\xff", 2},
      {"é", 1},
      {"\xf0\xa0\x80\x80", 2},  // CJK extension B
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DisplayWidth(in), want) << in;
}

// Each bad byte is replaced separately: an encoded surrogate gives three U+FFFD, and the 4-byte
// sequence above U+10FFFF gives four.
TEST(GoTextValidUTF8, EachInvalidByteReplaced) {
  const std::string r = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"中文 ok", "中文 ok"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xe4\xb8"
       "a",
       r + r + "a"},
      {"\xed\xa0\x80", r + r + r},
      {"\xc0\xaf", r + r},
      {"\xf4\x90\x80\x80", r + r + r + r},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToValidUTF8(in), want) << Quote(in);
}

// Empty input has width 0 and an over-long form has width 1. Valid runes up to U+10FFFF round-trip
// through AppendRune with width equal to the encoded length. A surrogate is encoded as U+FFFD.
TEST(GoTextDecodeRune, WidthsAndRoundTrip) {
  EXPECT_EQ(DecodeRune("").width, 0u);
  EXPECT_EQ(DecodeRune("\xe4\xb8\xad").rune, U'中');
  EXPECT_EQ(DecodeRune("\xe4\xb8\xad").width, 3u);
  EXPECT_EQ(DecodeRune("\xe0\x80\x80").width, 1u);  // over-long
  for (char32_t r : {U'\u0041', U'\u00e9', U'\u4e2d', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(DecodeRune(s).rune, r);
    EXPECT_EQ(DecodeRune(s).width, s.size());
  }
  std::string s;
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "\xef\xbf\xbd");
}

// A null const char* prints in Go's nil form, and an Error value prints its message.
TEST(GoTextV, CommonValues) {
  EXPECT_EQ(V(static_cast<std::int64_t>(-5)), "-5");
  EXPECT_EQ(V(42u), "42");
  EXPECT_EQ(V(true), "true");
  EXPECT_EQ(V(static_cast<const char*>(nullptr)), "%!v(<nil>)");
  EXPECT_EQ(V(Error("打开失败")), "打开失败");
}

}  // namespace
}  // namespace ov::gotext
