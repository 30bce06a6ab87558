/*
 * Tests a command-line flag parser built around FlagSet, which binds string, bool and int flags to
 * caller-owned variables, prints complaints and usage to a given stream, and keeps the arguments
 * left after the flags in Args(). Fixture builds a fresh set for each case. Table-driven suites
 * pass argument lists through Parse and check the bound values, the remainder, IsSet for each name
 * and the text written to the stream. A good parse must print nothing. A failure must print the
 * message, a newline and then the full usage. A help request prints only the usage and returns an
 * error that matches ErrHelp().
 */
#include "base/flag.h"

#include <gtest/gtest.h>

#include <sstream>

namespace ov::flag {
namespace {

using Args = std::vector<std::string>;

// A set with one flag of each kind: -s (string, default "def"), -b (bool), -n (int, default 5).
struct Fixture {
  // Collects everything the set prints; tests compare it whole, so it must stay empty after a
  // successful parse.
  std::ostringstream err;
  FlagSet set{"vexoser", err};
  std::string s;
  // Starts true so the tests show that Bool() writes its default false into the target when the
  // flag is defined.
  bool b = true;
  // Starts at 0, so Int() must store the default 5 when the flag is defined.
  long long n = 0;

  // Flags are defined in the order s, b, n, but kFixtureUsage lists them as b, n, s, so Usage must
  // sort by name.
  Fixture() {
    set.String("s", &s, "def", "a text");
    set.Bool("b", &b, false, "a switch");
    set.Int("n", &n, 5, "a number");
  }
};

// One-letter bool -b keeps its help on the same line after a tab; flags with a type word put it on
// an indented next line; a false bool default is not shown, while other defaults are appended,
// with strings quoted.
const char* const kFixtureUsage =
    "Usage of vexoser:\n"
    "  -b\ta switch\n"
    "  -n int\n"
    "    \ta number (default 5)\n"
    "  -s string\n"
    "    \ta text (default \"def\")\n";

// Arguments for Parse, the expected s, b and n afterwards, the expected Args() remainder, and the
// names IsSet must report as set.
struct ParseCase {
  Args args;
  std::string s;
  bool b;
  long long n;
  Args rest;
  std::vector<std::string> setNames;
};

class FlagParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(FlagParseTest, SetsValuesAndLeavesTheRest) {
  const ParseCase& c = GetParam();
  Fixture f;
  const auto r = f.set.Parse(c.args);
  // Printing the message makes a failed case show why Parse rejected it.
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(f.s, c.s);
  EXPECT_EQ(f.b, c.b);
  EXPECT_EQ(f.n, c.n);
  EXPECT_EQ(f.set.Args(), c.rest);
  // Checks both directions: listed names must report set and the others unset, so a flag given its
  // default value still counts as set.
  for (const char* name : {"s", "b", "n"}) {
    const bool expected = std::find(c.setNames.begin(), c.setNames.end(), name) != c.setNames.end();
    EXPECT_EQ(f.set.IsSet(name), expected) << name;
  }
  EXPECT_EQ(f.err.str(), "");
}

// One or two dashes both work, and "=" splits only at its first occurrence ("--s=a=b" gives
// "a=b"). A repeated flag keeps its last value. Integers follow Go base-0 rules, so 0x1f is 31, a
// leading 0 means octal (017 is 15), and underscores are allowed between digits. Parsing stops at
// the first non-flag argument, a lone "-" or an empty string, and all of these stay in Args(). It
// also stops at "--", which is consumed, so a second "--" is kept.
INSTANTIATE_TEST_SUITE_P(
    FlagValid, FlagParseTest,
    ::testing::Values(
        ParseCase{{}, "def", false, 5, {}, {}}, ParseCase{{"-s", "x"}, "x", false, 5, {}, {"s"}},
        ParseCase{{"--s", "x"}, "x", false, 5, {}, {"s"}}, ParseCase{{"-s=x"}, "x", false, 5, {}, {"s"}},
        ParseCase{{"--s=a=b"}, "a=b", false, 5, {}, {"s"}}, ParseCase{{"-s="}, "", false, 5, {}, {"s"}},
        // A non-boolean flag takes the next argument whatever it looks like.
        ParseCase{{"-s", "--"}, "--", false, 5, {}, {"s"}}, ParseCase{{"-n", "-7"}, "def", false, -7, {}, {"n"}},
        ParseCase{{"-s", "x", "-s", "y"}, "y", false, 5, {}, {"s"}}, ParseCase{{"-b"}, "def", true, 5, {}, {"b"}},
        ParseCase{{"--b"}, "def", true, 5, {}, {"b"}},
        // A boolean flag never takes the next argument as its value.
        ParseCase{{"-b", "false"}, "def", true, 5, {"false"}, {"b"}},
        ParseCase{{"-b=false"}, "def", false, 5, {}, {"b"}}, ParseCase{{"-b", "-b=0"}, "def", false, 5, {}, {"b"}},
        ParseCase{{"-b=F"}, "def", false, 5, {}, {"b"}}, ParseCase{{"-b=FALSE"}, "def", false, 5, {}, {"b"}},
        ParseCase{{"-b=False"}, "def", false, 5, {}, {"b"}}, ParseCase{{"-b=f"}, "def", false, 5, {}, {"b"}},
        ParseCase{{"-b=1"}, "def", true, 5, {}, {"b"}}, ParseCase{{"-b=t"}, "def", true, 5, {}, {"b"}},
        ParseCase{{"-b=T"}, "def", true, 5, {}, {"b"}}, ParseCase{{"-b=TRUE"}, "def", true, 5, {}, {"b"}},
        ParseCase{{"-b=True"}, "def", true, 5, {}, {"b"}}, ParseCase{{"-b=true"}, "def", true, 5, {}, {"b"}},
        // Integers as strconv.ParseInt with base 0 reads them.
        ParseCase{{"-n=0x1f"}, "def", false, 31, {}, {"n"}}, ParseCase{{"-n=0X1F"}, "def", false, 31, {}, {"n"}},
        ParseCase{{"-n=0o17"}, "def", false, 15, {}, {"n"}}, ParseCase{{"-n=017"}, "def", false, 15, {}, {"n"}},
        ParseCase{{"-n=0b101"}, "def", false, 5, {}, {"n"}}, ParseCase{{"-n=1_000"}, "def", false, 1000, {}, {"n"}},
        ParseCase{{"-n=0x_ff"}, "def", false, 255, {}, {"n"}}, ParseCase{{"-n=+7"}, "def", false, 7, {}, {"n"}},
        ParseCase{{"-n=0"}, "def", false, 0, {}, {"n"}},
        ParseCase{{"-n=9223372036854775807"}, "def", false, 9223372036854775807LL, {}, {"n"}},
        ParseCase{{"-n=-9223372036854775808"}, "def", false, -9223372036854775807LL - 1, {}, {"n"}},
        // Where the flags end.
        ParseCase{{"--", "-s", "x"}, "def", false, 5, {"-s", "x"}, {}},
        ParseCase{{"-b", "--", "--"}, "def", true, 5, {"--"}, {"b"}},
        ParseCase{{"-", "-s", "x"}, "def", false, 5, {"-", "-s", "x"}, {}},
        ParseCase{{"-n", "3", "run", "-s", "x"}, "def", false, 3, {"run", "-s", "x"}, {"n"}},
        ParseCase{{"", "-b"}, "def", false, 5, {"", "-b"}, {}}));

// Arguments for Parse, the exact error message, and what Args() must hold after the failure.
struct ErrorCase {
  Args args;
  std::string message;
  Args rest;
};

class FlagErrorTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(FlagErrorTest, PrintsComplaintThenUsage) {
  const ErrorCase& c = GetParam();
  Fixture f;
  const auto r = f.set.Parse(c.args);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), c.message);
  EXPECT_FALSE(r.error().Is(ErrHelp()));
  EXPECT_EQ(f.err.str(), c.message + "\n" + kFixtureUsage);
  // The remainder depends on the error: an unknown flag is consumed ("--x=1 more" leaves "more"),
  // but bad syntax leaves the offending argument itself in Args().
  EXPECT_EQ(f.set.Args(), c.rest);
}

// Names are case sensitive, so -S is unknown. In "-b -n", -n is the last argument and has no
// value. Bool text other than 1, 0, t, f and true/false in three casings fails, and so does an
// empty string. "08" fails because a leading 0 selects octal. Malformed integers end in "parse
// error", while int64 overflow ends in "value out of range". The value is quoted with escapes in
// the message.
INSTANTIATE_TEST_SUITE_P(
    FlagInvalid, FlagErrorTest,
    ::testing::Values(
        ErrorCase{{"-x"}, "flag provided but not defined: -x", {}},
        ErrorCase{{"--x=1", "more"}, "flag provided but not defined: -x", {"more"}},
        ErrorCase{{"-S"}, "flag provided but not defined: -S", {}}, ErrorCase{{"-s"}, "flag needs an argument: -s", {}},
        ErrorCase{{"-b", "-n"}, "flag needs an argument: -n", {}},
        ErrorCase{{"-b=q"}, "invalid boolean value \"q\" for -b: parse error", {}},
        ErrorCase{{"-b="}, "invalid boolean value \"\" for -b: parse error", {}},
        ErrorCase{{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error", {}},
        ErrorCase{{"-n", "q"}, "invalid value \"q\" for flag -n: parse error", {}},
        ErrorCase{{"-n="}, "invalid value \"\" for flag -n: parse error", {}},
        ErrorCase{{"-n=1.5"}, "invalid value \"1.5\" for flag -n: parse error", {}},
        ErrorCase{{"-n=0x"}, "invalid value \"0x\" for flag -n: parse error", {}},
        ErrorCase{{"-n=08"}, "invalid value \"08\" for flag -n: parse error", {}},
        ErrorCase{{"-n=1__0"}, "invalid value \"1__0\" for flag -n: parse error", {}},
        ErrorCase{{"-n=_1"}, "invalid value \"_1\" for flag -n: parse error", {}},
        ErrorCase{{"-n=1_"}, "invalid value \"1_\" for flag -n: parse error", {}},
        ErrorCase{
            {"-n=9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -n: value out of range", {}},
        ErrorCase{
            {"-n=-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -n: value out of range", {}},
        ErrorCase{{"-n", "a\"b"}, "invalid value \"a\\\"b\" for flag -n: parse error", {}},
        ErrorCase{{"---x"}, "bad flag syntax: ---x", {"---x"}}, ErrorCase{{"-=x"}, "bad flag syntax: -=x", {"-=x"}},
        ErrorCase{{"--=x"}, "bad flag syntax: --=x", {"--=x"}}));

// Every help spelling, including "-help=x", stops parsing with the help error. Flags before it are
// already applied (s is "x"), and the stream gets only the usage, with no complaint line.
TEST(FlagHelpTest, HelpPrintsOnlyTheUsage) {
  for (const char* arg : {"-h", "-help", "--help", "--h", "-help=x"}) {
    Fixture f;
    const auto r = f.set.Parse({"-s", "x", arg, "rest"});
    ASSERT_FALSE(r) << arg;
    EXPECT_TRUE(r.error().Is(ErrHelp())) << arg;
    EXPECT_EQ(f.err.str(), kFixtureUsage) << arg;
    EXPECT_EQ(f.s, "x");
  }
  EXPECT_EQ(ErrHelp().Message(), "flag: help requested");
}

// Defining "h" turns -h into an ordinary bool, but "-help" is still not defined and so still
// returns the help error.
TEST(FlagHelpTest, ADefinedHelpFlagIsAnOrdinaryFlag) {
  std::ostringstream err;
  FlagSet set("x", err);
  bool h = false;
  set.Bool("h", &h, false, "help");
  ASSERT_TRUE(set.Parse({"-h"}));
  EXPECT_TRUE(h);
  const auto help = set.Parse({"-help"});
  ASSERT_FALSE(help);
  EXPECT_TRUE(help.error().Is(ErrHelp()));
}

// A backquoted word in the help becomes the type word and loses its quotes. String defaults are
// quoted with backslashes, quotes and tabs escaped. Zero defaults (0, "") are omitted. Each
// newline in the help starts a new "    \t" line. Only a one-letter bool such as -v or -y fits on
// the name line; -debug, though a bool, does not.
TEST(FlagUsageTest, LayoutMatchesGoPrintDefaults) {
  std::ostringstream err;
  FlagSet set("vexoser", err);
  std::string config;
  std::string addr;
  std::string lines;
  std::string quoted;
  bool v = false;
  bool debug = false;
  bool y = false;
  long long count = 0;
  long long zero = 0;
  set.String("config", &config, "C:\\ProgramData\\x.json", "配置文件");
  set.Bool("v", &v, false, "verbose");
  set.Bool("debug", &debug, true, "debug mode");
  set.Int("n", &count, 5, "count");
  set.Int("zero", &zero, 0, "no default shown");
  set.String("lines", &lines, "", "first\nsecond");
  set.String("addr", &addr, "", "listen on `host:port` only");
  set.String("quoted", &quoted, "say \"hi\"\t", "q");
  set.Bool("y", &y, true, "yes");
  // Usage writes to the stream given at construction, so err holds exactly the text it printed.
  set.Usage();
  EXPECT_EQ(err.str(),
            "Usage of vexoser:\n"
            "  -addr host:port\n"
            "    \tlisten on host:port only\n"
            "  -config string\n"
            "    \t配置文件 (default \"C:\\\\ProgramData\\\\x.json\")\n"
            "  -debug\n"
            "    \tdebug mode (default true)\n"
            "  -lines string\n"
            "    \tfirst\n"
            "    \tsecond\n"
            "  -n int\n"
            "    \tcount (default 5)\n"
            "  -quoted string\n"
            "    \tq (default \"say \\\"hi\\\"\\t\")\n"
            "  -v\tverbose\n"
            "  -y\tyes (default true)\n"
            "  -zero int\n"
            "    \tno default shown\n");
  // Definition stores the defaults in the targets.
  EXPECT_EQ(config, "C:\\ProgramData\\x.json");
  EXPECT_TRUE(debug);
  EXPECT_EQ(count, 5);
}

// An empty name drops the " of ..." part of the header, and a set with no flags prints only that
// line; Usage can be called on a const set.
TEST(FlagUsageTest, EmptyNameAndNoFlags) {
  std::ostringstream err;
  const FlagSet set("", err);
  set.Usage();
  EXPECT_EQ(err.str(), "Usage:\n");
}

}  // namespace
}  // namespace ov::flag
