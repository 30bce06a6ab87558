#include "platform/cmdline.h"

#include <gtest/gtest.h>

namespace ov::platform {
namespace {

using Argv = std::vector<std::string>;

TEST(CmdLineParse, FollowsTheCRuntimeRules) {
  struct Case {
    std::string line;
    Argv want;
  };
  const Case cases[] = {
      // The program name: up to the first blank or tab outside quotes, quotes removed, backslashes kept.
      {R"(C:\a\b.exe x)", {R"(C:\a\b.exe)", "x"}},
      {R"("C:\Program Files\a.exe" x)", {R"(C:\Program Files\a.exe)", "x"}},
      {R"("C:\dir\"a b)", {R"(C:\dir\a)", "b"}},
      {R"(C:\Pro"gram Fi"les\a.exe)", {R"(C:\Program Files\a.exe)"}},
      {"prog\tx", {"prog", "x"}},
      {"", {""}},
      {" x", {"", "x"}},
      // Separators: runs of blanks and tabs; a line feed is an ordinary character.
      {"p  a \t b  ", {"p", "a", "b"}},
      {"p a\nb", {"p", "a\nb"}},
      // Quotes and backslashes.
      {R"(p "a b" c)", {"p", "a b", "c"}},
      {R"(p a"b c"d)", {"p", "ab cd"}},
      {R"(p "")", {"p", ""}},
      {R"(p "" "")", {"p", "", ""}},
      {R"(p a\b\\c)", {"p", R"(a\b\\c)"}},   // backslashes not before a quote
      {R"(p a\\"b c")", {"p", R"(a\b c)"}},  // 2n backslashes + quote: n, and a toggle
      {R"(p a\"b)", {"p", R"(a"b)"}},        // 2n+1: n and a literal quote
      {R"(p a\\\"b)", {"p", R"(a\"b)"}},
      {R"(p "a\\")", {"p", R"(a\)"}},
      {R"(p "a\" b")", {"p", R"(a" b)"}},
      {R"(p "a\\" b)", {"p", R"(a\)", "b"}},
      {R"(p a\)", {"p", R"(a\)"}},  // trailing backslashes stay
      // "" inside a quoted part: a literal quote, and the quoted part goes on (post-2008 rule).
      {R"(p "a""b c")", {"p", R"(a"b c)"}},
      {R"(p """")", {"p", R"(")"}},
      {R"(p """ x)", {"p", R"(" x)"}},
      // Outside quotes "" opens and closes an empty quoted part.
      {R"(p a""b)", {"p", "ab"}},
      // An unclosed quote runs to the end.
      {R"(p "a b)", {"p", "a b"}},
      // UTF-8 passes through.
      {"p 网吧 \"朗 月\"", {"p", "网吧", "朗 月"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseCommandLine(c.line), c.want) << c.line;
  }
}

TEST(CmdLineParse, StopsAtANulByteAsTheRuntimeSeesACString) {
  const std::string line("p a\0b c", 7);
  EXPECT_EQ(ParseCommandLine(line), (Argv{"p", "a"}));
}

}  // namespace
}  // namespace ov::platform
