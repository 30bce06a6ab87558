/*
 * Tests Error, which carries a message with an optional kind, system code and cause. Wrap puts a
 * prefix before a cause and keeps the cause as a chain, taking the kind and code from the chain.
 * Sentinel errors are compared by identity with Is, which follows the chain and survives copies.
 * Fail and FailWrap build failed Results. SysError formats an operation, an optional path and the
 * errno text, and maps the errno to a kind. SystemText lowers a capital only where it starts a
 * word.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string_view>
#include <utility>

namespace ov {
namespace {

TEST(ErrorTest, PlainErrorKeepsTextKindAndCode) {
  const Error e("密文为空", ErrKind::Invalid, 13);
  EXPECT_EQ(e.Message(), "密文为空");
  EXPECT_EQ(e.Kind(), ErrKind::Invalid);
  EXPECT_EQ(e.SysCode(), 13);
  EXPECT_FALSE(e.Cause().has_value());
}

TEST(ErrorTest, WrapWritesPrefixThenCauseAndKeepsChain) {
  const Error cause("磁盘已满", ErrKind::Permission, EACCES);
  // Wrap adds no separator of its own: each prefix brings its own punctuation, here first a
  // full-width colon and then an ASCII one.
  const Error wrapped = Error::Wrap("保存锁屏配置失败：", cause);
  const Error outer = Error::Wrap("落盘失败: ", wrapped);

  EXPECT_EQ(outer.Message(), "落盘失败: 保存锁屏配置失败：磁盘已满");
  // Kind and code come from the first node along the chain that has one.
  EXPECT_EQ(outer.Kind(), ErrKind::Permission);
  EXPECT_EQ(outer.SysCode(), EACCES);
  EXPECT_TRUE(outer.IsKind(ErrKind::Permission));
  EXPECT_FALSE(outer.IsKind(ErrKind::Timeout));
  ASSERT_TRUE(outer.Cause().has_value());
  EXPECT_EQ(outer.Cause()->Message(), "保存锁屏配置失败：磁盘已满");
  ASSERT_TRUE(outer.Cause()->Cause().has_value());
  EXPECT_EQ(outer.Cause()->Cause()->Message(), "磁盘已满");
}

TEST(ErrorTest, SentinelIdentitySurvivesWrappingAndCopies) {
  const Error notEnrolled = Error::Sentinel("not enrolled", ErrKind::NotFound);
  const Error sameText = Error::Sentinel("not enrolled", ErrKind::NotFound);
  // A copy keeps the identity of the sentinel it was made from.
  const Error copy = notEnrolled;
  const Error wrapped = Error::Wrap("a: ", Error::Wrap("b: ", copy));

  EXPECT_TRUE(notEnrolled.Is(notEnrolled));
  EXPECT_TRUE(copy.Is(notEnrolled));
  EXPECT_TRUE(wrapped.Is(notEnrolled));
  EXPECT_EQ(wrapped.Message(), "a: b: not enrolled");
  // Identity, not text: a different sentinel with the same text is not the same error.
  EXPECT_FALSE(wrapped.Is(sameText));
  EXPECT_FALSE(notEnrolled.Is(sameText));
  // A plain error with the sentinel's text is not the sentinel either.
  EXPECT_FALSE(Error("not enrolled").Is(notEnrolled));
}

TEST(ErrorTest, FailHelpersBuildUnexpectedValues) {
  const Result<int> plain = Fail("bad input", ErrKind::Invalid);
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(plain.error().Message(), "bad input");
  EXPECT_EQ(plain.error().Kind(), ErrKind::Invalid);

  // A sentinel made without a kind still works with FailWrap and Is.
  const Error sentinel = Error::Sentinel("revoked");
  const Result<void> wrapped = FailWrap("link: ", sentinel);
  ASSERT_FALSE(wrapped.has_value());
  EXPECT_EQ(wrapped.error().Message(), "link: revoked");
  EXPECT_TRUE(wrapped.error().Is(sentinel));

  // Fail also accepts a whole Error and keeps its kind.
  const Result<std::string> fromError = Fail(Error("x", ErrKind::Closed));
  EXPECT_EQ(fromError.error().Kind(), ErrKind::Closed);
}

// One errno, with the text and the kind that SysError must give for it.
struct SysErrorCase {
  int err;
  const char* text;  // Go's lower-case errno text
  ErrKind kind;
};

class ErrorSysTest : public ::testing::TestWithParam<SysErrorCase> {};

TEST_P(ErrorSysTest, TextKindAndCodeFollowErrno) {
  const SysErrorCase& c = GetParam();
  // The path is used exactly as given, backslashes and all, between the operation and the text.
  const Error withPath = SysError("open", "C:\\ProgramData\\x.json", c.err);
  EXPECT_EQ(withPath.Message(), std::string("open C:\\ProgramData\\x.json: ") + c.text);
  EXPECT_EQ(withPath.Kind(), c.kind);
  EXPECT_EQ(withPath.SysCode(), c.err);

  // Without a path, the operation is followed directly by ": " and the text.
  const Error noPath = SysError("flock", c.err);
  EXPECT_EQ(noPath.Message(), std::string("flock: ") + c.text);
  EXPECT_EQ(noPath.Kind(), c.kind);
}

// ENOTDIR also maps to NotFound, while EISDIR and EIO both map to Other, so several errnos can
// share one kind.
INSTANTIATE_TEST_SUITE_P(ErrorErrnos, ErrorSysTest,
                         ::testing::Values(SysErrorCase{ENOENT, "no such file or directory", ErrKind::NotFound},
                                           SysErrorCase{EEXIST, "file exists", ErrKind::Exists},
                                           SysErrorCase{EACCES, "permission denied", ErrKind::Permission},
                                           SysErrorCase{EPERM, "operation not permitted", ErrKind::Permission},
                                           SysErrorCase{ECONNREFUSED, "connection refused", ErrKind::Refused},
                                           SysErrorCase{ETIMEDOUT, "connection timed out", ErrKind::Timeout},
                                           SysErrorCase{ENOTDIR, "not a directory", ErrKind::NotFound},
                                           SysErrorCase{ECANCELED, "operation canceled", ErrKind::Cancelled},
                                           SysErrorCase{EISDIR, "is a directory", ErrKind::Other},
                                           SysErrorCase{EIO, "input/output error", ErrKind::Other}));

TEST(ErrorTest, SystemTextLowersOnlyAnInitialThatStartsAWord) {
  // "Connection" and a lone "A" are lowered, an all-capital word such as "EOF" keeps its case, and
  // empty text stays empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"Connection refused", "connection refused"}, {"EOF", "EOF"}, {"A", "a"},
      {"already lower", "already lower"},           {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SystemText(in), want) << in;
}

TEST(ErrorTest, WrappedSysErrorKeepsKindAndCode) {
  // Wrapping a SysError keeps its kind and errno reachable through the chain.
  const Error e = Error::Wrap("读取配置失败：", SysError("open", "/x", ENOENT));
  EXPECT_EQ(e.Message(), "读取配置失败：open /x: no such file or directory");
  EXPECT_TRUE(e.IsKind(ErrKind::NotFound));
  EXPECT_EQ(e.SysCode(), ENOENT);
}

}  // namespace
}  // namespace ov
