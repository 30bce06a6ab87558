/*
 * Tests Explain, which turns a connection error into one operator hint that names the target
 * endpoint: refusal, timeout, name resolution, certificate, or a generic hint that carries a short
 * detail. The table fixes which hint wins when several could match. Refusal, by kind, errno or
 * code 10061, comes before timeout text. Timeout, by kind, context deadline or the words in any
 * case, comes before certificate words. Name resolution is chosen only by kind. A certificate hint
 * needs the case-sensitive text "x509", "tls:" or "certificate"; the Certificate kind alone is not
 * enough. The second test checks that log redaction hides only the endpoint inside each hint.
 */
#include "neterr/neterr.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "base/context.h"
#include "logx/redact.h"

namespace ov::neterr {
namespace {

// Every expected hint below embeds this endpoint, passed to Explain as its target.
const std::string kTarget = "https://center.example:8443";
const std::string kRefused =
    "无法连接 " + kTarget + "（对方拒绝连接）。中心接入服务尚未启动，或服务器防火墙拦截了该端口";
const std::string kTimeout = "连接 " + kTarget + " 超时。请确认中心已放行接入端口，且本机能访问外网";
const std::string kDns = "域名解析失败（" + kTarget + "）。请检查本机 DNS 设置，或改用中心 IP + --ca 方式接入";
const std::string kCert =
    "中心证书校验失败（" + kTarget + "）。若中心使用自签证书，请用 --ca 指定根证书；否则检查本机系统时间是否正确";
// The generic hint, whose detail is the trimmed text after the last ": ", or the whole trimmed
// text when that gives nothing usable.
std::string Other(const std::string& detail) {
  return "无法连接 " + kTarget + "。请检查本机网络、代理设置与防火墙（技术细节：" + detail + "）";
}

// Wraps the error the way the HTTP client does, so the table shows that Explain looks through the
// wrapping to the inner kind and code.
Error Post(const Error& inner) { return Error::Wrap("Post \"https://center.example:8443/api/agent/enroll\": ", inner); }

struct Case {
  const char* name;
  Error err;
  std::string hint;
};

class NeterrExplain : public ::testing::TestWithParam<Case> {};

TEST_P(NeterrExplain, GivesTheFirstMatchingHint) {
  const Case& c = GetParam();
  Error hint = Explain(c.err, kTarget);
  EXPECT_EQ(hint.Message(), c.hint);
  // The hint is a new error, so printing it doesn't repeat the raw error text.
  EXPECT_FALSE(hint.Cause()) << "the hint does not wrap the error";
}

INSTANTIATE_TEST_SUITE_P(
    Table, NeterrExplain,
    ::testing::Values(
        Case{"RefusedKindWrapped",
             Post(Error("dial tcp 10.0.0.1:8443: connect: connection refused", ErrKind::Refused, ECONNREFUSED)),
             kRefused},
        Case{"RefusedByWindowsCode", Post(Error("connectex: No connection could be made", ErrKind::Other, 10061)),
             kRefused},
        Case{"RefusedByErrno", Error("connect failed", ErrKind::Other, ECONNREFUSED), kRefused},
        Case{"RefusedBeforeTimeoutText", Error("connection refused after timeout", ErrKind::Refused), kRefused},
        Case{"TimeoutKind", Post(Error("net/http: TLS handshake timeout", ErrKind::Timeout)), kTimeout},
        Case{"ContextDeadline", Post(Context::ErrDeadlineExceeded()), kTimeout},
        Case{"TimedOutText", Error("read: connection Timed Out"), kTimeout},
        Case{"TimeoutTextBeforeCertificate", Error("x509: TIMEOUT while checking"), kTimeout},
        Case{"DnsKind", Post(Error("dial tcp: lookup center.example: no such host", ErrKind::NameResolution)), kDns},
        Case{"PlainNoSuchHost", Error("dial tcp: lookup center.example: no such host"), Other("no such host")},
        Case{"X509",
             Post(Error("tls: failed to verify certificate: x509: certificate signed by unknown authority",
                        ErrKind::Certificate)),
             kCert},
        Case{"TlsColon", Error("remote error: tls: protocol version not supported"), kCert},
        Case{"CertificateWord", Error("bad certificate"), kCert},
        Case{"CertificateIsCaseSensitive", Error("Bad Certificate"), Other("Bad Certificate")},
        Case{"NoCertificateChinese", Error("中心未提供证书", ErrKind::Certificate), Other("中心未提供证书")},
        Case{"CancelledIsOther", Post(Context::ErrCanceled()), Other("context canceled")},
        Case{"DetailAfterLastSeparator", Error("a: b: c \t"), Other("c")},
        Case{"SeparatorAtStart", Error(": lonely"), Other(": lonely")},
        Case{"NothingAfterSeparator", Error(" trailing: "), Other("trailing:")},
        Case{"NoSeparator", Error("  broken pipe  "), Other("broken pipe")}),
    [](const auto& info) { return std::string(info.param.name); });

// Every hint names the center's endpoint and goes on in Chinese right after it. In the log, whose
// redaction hides the endpoint, the rest of the hint must stay whole: it is what tells the operator
// what went wrong. The endpoint is declared, as the main loop and enroll declare it.
TEST(NeterrExplain, EveryHintKeepsItsTextInTheLog) {
  // One error for each hint kind, with the last one falling through to the generic hint.
  const Error errors[] = {
      Error("dial tcp 10.0.0.1:8443: connect: connection refused", ErrKind::Refused),
      Error("net/http: TLS handshake timeout", ErrKind::Timeout),
      Error("dial tcp: lookup center.example: no such host", ErrKind::NameResolution),
      Error("remote error: tls: protocol version not supported"),
      Error("中心证书公钥与首次接入时不一致，已中止连接（可能被中间人劫持）", ErrKind::Certificate),
      Error("websocket: bad handshake"),
  };
  for (const std::string endpoint :
       {"https://center.example:8443", "https://10.0.0.5:8443", "https://center.example", "https://中心.示例:8443"}) {
    // Declares the endpoint as sensitive, so Redact replaces every occurrence of it.
    const logx::detail::Sensitive declared = logx::detail::WithDeclared({}, {endpoint});
    for (const Error& err : errors) {
      const std::string hint = Explain(err, endpoint).Message();
      std::string want = hint;
      // Each hint contains the endpoint exactly once; the expectation swaps that one occurrence
      // for the placeholder and keeps the rest of the hint intact.
      want.replace(want.find(endpoint), endpoint.size(), "中心服务器");
      // The hint sits in the middle of a full log line, so the redaction must not swallow the
      // fields after it.
      const std::string line = "2026-01-01 08:00:00.000 [WARN] 连接中断，稍后重连 err=" + hint + " retry_in=800ms";
      const std::string wantLine = "2026-01-01 08:00:00.000 [WARN] 连接中断，稍后重连 err=" + want + " retry_in=800ms";
      EXPECT_EQ(logx::detail::Redact(line, declared), wantLine) << endpoint;
    }
  }
}

}  // namespace
}  // namespace ov::neterr
