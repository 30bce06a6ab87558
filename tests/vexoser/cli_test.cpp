/*
 * Tests the command-line entry: each test builds an Args list and runs it through Dispatch with a
 * Console whose streams are in-memory strings, then checks the exit code and the text on standard
 * output and error. The usage text is compared with a golden file under the source tree. The
 * version, flag-error, help and lock-screen cases fix which words Dispatch accepts, that command
 * and version words match in any case, and the codes 0, 1 and 2 it returns.
 */
#include "vexoser/cli.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/buildinfo.h"
#include "testutil/testutil.h"

namespace ov::cli {
namespace {

// Holds one Dispatch call's exit code and everything written to its two output streams.
struct Outcome {
  int code;
  std::string out;
  std::string err;
};

// The input stream is empty, so any command that tries to read an answer sees end of input at
// once.
Outcome dispatch(const Args& args) {
  std::istringstream in;
  std::ostringstream out, err;
  Console con{in, out, err};
  int code = Dispatch(args, con);
  return {code, out.str(), err.str()};
}

// The usage test treats an empty result as the golden file not being found.
std::string goldenUsage() { return testutil::ReadAll(testutil::SourceDir() + "/tests/vexoser/usage.golden"); }

TEST(Usage, MatchesTheGoldenText) {
  std::string golden = goldenUsage();
  ASSERT_FALSE(golden.empty()) << "tests/vexoser/usage.golden not found from " << testutil::SourceDir();
  EXPECT_EQ(UsageText(), golden);
  // The golden text has exactly 26 line breaks, so changing the usage's line count means updating
  // both this number and the golden file.
  EXPECT_EQ(std::count(golden.begin(), golden.end(), '\n'), 26);
}

TEST(Dispatch, NoArgumentAndUnknownWordsPrintTheUsage) {
  // Each of these, including an empty first word and flag-like spellings, prints the usage with
  // code 0 and nothing on the error stream.
  for (const Args& args : {Args{}, Args{"help"}, Args{"HELP", "x"}, Args{"--help"}, Args{""}}) {
    Outcome o = dispatch(args);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, UsageText());
    EXPECT_EQ(o.err, "");
  }
}

TEST(Dispatch, VersionWordsInAnyCase) {
  // The line joins the long build version, a fixed platform tag and the default endpoint, and any
  // words after the version word are ignored.
  std::string want =
      "ov-agent " + build::LongVersion() + "  windows/amd64  endpoint=" + std::string(build::DefaultEndpoint()) + "\n";
  EXPECT_EQ(VersionLine(), want);
  for (const char* word : {"version", "VERSION", "-v", "-V", "--version", "--VERSION"}) {
    Outcome o = dispatch({word, "ignored"});
    EXPECT_EQ(o.code, 0) << word;
    EXPECT_EQ(o.out, want) << word;
  }
}

// A flag placed after the positional code (second case) is still parsed, and -h counts as an error
// that prints the flag help.
TEST(Dispatch, FlagErrorsEndWithCodeTwo) {
  struct Case {
    Args args;
    const char* complaint;  // part of the flag parser's text on the error stream
  };
  const Case cases[] = {
      {{"ENROLL", "--bogus", "123456"}, "flag provided but not defined: -bogus"},
      {{"enroll", "123456", "--bogus"}, "flag provided but not defined: -bogus"},
      {{"enroll", "--endpoint"}, "flag needs an argument: -endpoint"},
      {{"enroll", "-h"}, "中心接入地址"},
      {{"enroll-check", "--nope", "123456"}, "flag provided but not defined: -nope"},
      {{"run", "--x"}, "flag provided but not defined: -x"},
      {{"Uninstall", "--purge=maybe"}, "invalid boolean value"},
  };
  for (const Case& c : cases) {
    Outcome o = dispatch(c.args);
    // The failure message names the first two words, and every case has at least two.
    EXPECT_EQ(o.code, 2) << c.args[0] << " " << c.args[1];
    EXPECT_NE(o.err.find(c.complaint), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
  }
}

// Asking enroll or uninstall for help ends with 2, like any flag error, and the flag descriptions
// go to the error stream.
TEST(Dispatch, EnrollHelpListsEveryFlagWithItsText) {
  Outcome o = dispatch({"enroll", "--help"});
  EXPECT_EQ(o.code, 2);
  for (const char* text : {"额外的根证书 PEM（中心使用自签证书时指定）", "只换证书，不注册服务",
                           "跳过门店确认（无人值守安装用）", "同 --yes", "中心接入地址"}) {
    EXPECT_NE(o.err.find(text), std::string::npos) << text << "\n" << o.err;
  }
  Outcome u = dispatch({"uninstall", "-h"});
  EXPECT_EQ(u.code, 2);
  EXPECT_NE(u.err.find("同时删除数据目录（日志与身份）"), std::string::npos) << u.err;
}

TEST(Dispatch, EnrollNeedsTheCode) {
  // Without the positional code, these end with 2 even when their other flags parse, and
  // args.back() labels which case failed.
  for (const Args& args : {Args{"enroll"}, Args{"enroll", "--yes"}, Args{"enroll-check", "--ca", "x.pem"}}) {
    EXPECT_EQ(dispatch(args).code, 2) << args.back();
  }
}

TEST(Dispatch, LockScreenParsesItsFlags) {
  // An unknown flag still prints the lockscreen flag help, which includes the immediate-lock
  // flag's description.
  Outcome bad = dispatch({"LOCKSCREEN", "--bogus"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_NE(bad.err.find("立即锁屏（不等空闲）"), std::string::npos) << bad.err;
  // This test runner carries no window: the command says so instead of locking.
  Outcome o = dispatch({"lockscreen", "--once"});
  // The test build links the empty Deps from lockwindow_none.cpp, so the command ends with 1 and
  // explains why on standard output.
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.out, "此程序不带锁屏界面\n");
}

}  // namespace
}  // namespace ov::cli
