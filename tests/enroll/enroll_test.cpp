/*
 * Tests the enrollment client: endpoint normalisation from a table, loading of the trust roots,
 * and the pre-check (Verify) and enrollment (Do) calls against a local HTTPS server whose
 * certificate is signed by a test root. The EnrollCenter fixture writes that root to a file,
 * starts the server with a chosen handler and certificate, and passes the file to the client as
 * its extra root. Each test checks the decoded answer or the exact failure text, then the requests
 * the server saw. Texts that end in a library's message are compared as prefixes.
 */
#include "enroll/enroll.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "base/timefmt.h"
#include "testutil/httpserver.h"
#include "testutil/testutil.h"
#include "testutil/tls.h"

namespace ov::enroll {
namespace {

using namespace std::chrono_literals;
using testutil::CertKey;
using testutil::HttpRequest;
using testutil::HttpServer;

// ---- Endpoint -----------------------------------------------------------------------------------

struct EndpointCase {
  // The raw text handed to NormalizeEndpoint; exactly one of `out` and `error` is set.
  const char* in;
  const char* out;    // the normalised endpoint, or
  const char* error;  // the failure text (a prefix for parse failures)
};

class EnrollNormalize : public ::testing::TestWithParam<EndpointCase> {};

// A success must equal `out` exactly; a failure need only start with `error`, since parse messages
// may go on.
TEST_P(EnrollNormalize, Endpoint) {
  const EndpointCase& c = GetParam();
  ov::Result<std::string> r = NormalizeEndpoint(c.in);
  if (c.out != nullptr) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.out);
  } else {
    ASSERT_FALSE(r) << *r;
    // rfind(prefix, 0) returns 0 only when the message starts with the prefix.
    EXPECT_EQ(r.error().Message().rfind(c.error, 0), 0u) << r.error().Message();
  }
}

// The rows show the rules: a missing scheme becomes https, surrounding whitespace (a full-width
// space too) is trimmed, path, query and fragment are dropped, case and user info are kept, and
// non-https schemes, empty hosts and bad ports fail.
INSTANTIATE_TEST_SUITE_P(
    Table, EnrollNormalize,
    ::testing::Values(
        EndpointCase{"center.example.com:8443/api/x?q=1#frag", "https://center.example.com:8443", nullptr},
        EndpointCase{" \t center.example.com\u3000", "https://center.example.com", nullptr},
        EndpointCase{"https://center.example.com/", "https://center.example.com", nullptr},
        EndpointCase{"HTTPS://Center.Example.com:8443//a/", "https://Center.Example.com:8443", nullptr},
        EndpointCase{"https://ops:pw@10.0.0.5:8443/x", "https://ops:pw@10.0.0.5:8443", nullptr},
        EndpointCase{"[::1]:8443", "https://[::1]:8443", nullptr}, EndpointCase{"", nullptr, "缺少接入地址"},
        EndpointCase{"  \n ", nullptr, "缺少接入地址"},
        EndpointCase{"http://center.example.com:8443", nullptr, "接入地址必须是 https（首次接入需走加密通道取证书）"},
        EndpointCase{"wss://center.example.com", nullptr, "接入地址必须是 https（首次接入需走加密通道取证书）"},
        EndpointCase{"https://", nullptr, "接入地址缺少主机名"},
        EndpointCase{"https:///api", nullptr, "接入地址缺少主机名"},
        EndpointCase{"https://cen ter.example", nullptr, "接入地址无效：parse \"https://cen ter.example\": "},
        // The port: decimal digits from 1 to 65535, kept as written.
        EndpointCase{"https://h:65535/x", "https://h:65535", nullptr}, EndpointCase{"h:1", "https://h:1", nullptr},
        EndpointCase{"https://h:08443", "https://h:08443", nullptr},
        EndpointCase{"https://h:port", nullptr,
                     "接入地址无效：parse \"https://h:port\": invalid port \":port\" after host"},
        EndpointCase{"h:port/api", nullptr,
                     "接入地址无效：parse \"https://h:port/api\": invalid port \":port\" after host"},
        EndpointCase{"https://h:", nullptr, "接入地址无效：parse \"https://h:\": invalid port \":\" after host"},
        EndpointCase{"https://h:/api", nullptr,
                     "接入地址无效：parse \"https://h:/api\": invalid port \":\" after host"},
        EndpointCase{"https://h:65536", nullptr,
                     "接入地址无效：parse \"https://h:65536\": invalid port \":65536\" after host"},
        EndpointCase{"https://h:99999999999", nullptr,
                     "接入地址无效：parse \"https://h:99999999999\": invalid port \":99999999999\" after host"},
        EndpointCase{"https://h:0", nullptr, "接入地址无效：parse \"https://h:0\": invalid port \":0\" after host"},
        EndpointCase{"https://h:+443", nullptr,
                     "接入地址无效：parse \"https://h:+443\": invalid port \":+443\" after host"},
        EndpointCase{"https://h:8443:1", nullptr,
                     "接入地址无效：parse \"https://h:8443:1\": invalid port \":8443:1\" after host"},
        EndpointCase{"[::1]:x", nullptr, "接入地址无效：parse \"https://[::1]:x\": invalid port \":x\" after host"},
        // A bad port fails the parse, before the scheme is looked at.
        EndpointCase{"http://h:port", nullptr,
                     "接入地址无效：parse \"http://h:port\": invalid port \":port\" after host"}));

// ---- Trust roots --------------------------------------------------------------------------------

TEST(EnrollRootPool, ExtraFileFailures) {
  testutil::TempDir dir;
  // A missing file fails with the open error, including the path.
  ov::Result<std::shared_ptr<X509_STORE>> missing = RootPool(dir.Join("none.pem"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "读取根证书失败：open " + dir.Join("none.pem") + ": no such file or directory");

  // A directory cannot be read as a root file either; its message varies, so only the prefix is
  // checked.
  ov::Result<std::shared_ptr<X509_STORE>> folder = RootPool(dir.Path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Message().rfind("读取根证书失败：", 0), 0u) << folder.error().Message();

  // A PEM block whose content does not decode yields the invalid-content error rather than being
  // skipped.
  testutil::WriteAll(dir.Join("junk.pem"),
                     "not a certificate\n-----BEGIN CERTIFICATE-----\n!!\n-----END CERTIFICATE-----\n");
  ov::Result<std::shared_ptr<X509_STORE>> junk = RootPool(dir.Join("junk.pem"));
  ASSERT_FALSE(junk);
  EXPECT_EQ(junk.error().Message(), "根证书文件内容无效");

  // An empty path means no extra file: the pool holds only the built-in root.
  ov::Result<std::shared_ptr<X509_STORE>> none = RootPool("");
  EXPECT_TRUE(none) << "the built-in root must parse: " << none.error().Message();
}

// ---- Calls against a test center ----------------------------------------------------------------

class EnrollCenter : public ::testing::Test {
 protected:
  // The fixture's root is written once per test; every server below is signed by it unless a test
  // passes another leaf.
  void SetUp() override {
    caPath_ = dir_.Join("ca.pem");
    // Text around the certificate and a block of another type are skipped.
    testutil::WriteAll(caPath_, "our root:\n" + ca_.Pem() + ossl::EncodePem("PRIVATE KEY", "xyz"));
  }
  // A new server replaces the previous one, so a test can change its answer mid-way; `leaf`
  // overrides the default certificate.
  void Serve(HttpServer::Handler h, const CertKey* leaf = nullptr) {
    server_ = std::make_unique<HttpServer>(std::move(h), testutil::ServerTls(leaf != nullptr ? *leaf : leaf_, ca_));
  }
  // Every request to the server gets the same status and body.
  void Answer(int status, std::string body) {
    Serve([status, body](HttpServer::Conn& c) { c.Reply(status, body); });
  }
  // A timeout of 0ms is passed unchanged; only the TransportFailuresBecomeHints test sets one.
  ov::Result<CodeInfo> Check(std::string_view code = "590431", std::chrono::milliseconds timeout = 0ms) {
    return Verify(Context(), server_->Url(""), caPath_, timeout, code);
  }
  // The trailing slash checks that Do normalises the endpoint before building its URL.
  ov::Result<Result> Enroll(const Request& req) { return Do(Context(), server_->Url("") + "/", caPath_, 0ms, req); }

  static Request SampleRequest() {
    Request req;
    req.code = "AB12CD34EF56GH";
    req.csr = "-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n-----END CERTIFICATE REQUEST-----\n";
    req.fingerprint = "ab12";
    req.hostname = "srv-01";
    req.os = "windows/amd64";
    req.agentVersion = "2.0";
    return req;
  }

  testutil::TempDir dir_;
  std::string caPath_;
  CertKey ca_ = testutil::MakeCa("Test Center Root");
  CertKey leaf_ = testutil::MakeCert("center", &ca_, false, "IP:127.0.0.1");
  std::unique_ptr<HttpServer> server_;
};

// Wraps a data object in the center's success envelope with code 0.
std::string Envelope(const std::string& data) { return R"({"code":0,"message":"ok","data":)" + data + "}"; }

// The answer also carries an unknown field, which must be ignored rather than fail the decoding.
TEST_F(EnrollCenter, VerifySendsTheCodeAndDecodesTheAnswer) {
  Answer(200, Envelope(R"({"cafe_id":1001,"cafe_name":"测试网吧","cafe_address":"星河路 1 号",)"
                       R"("server_type":"game_main","server_type_label":"游戏主服","note":"备注",)"
                       R"("expires_at":"2030-01-02T03:04:05+08:00","blocked":true,"blocked_reason":"旧机器在线",)"
                       R"("unknown":[1,2]})"));
  ov::Result<CodeInfo> info = Check();
  ASSERT_TRUE(info) << info.error().Message();
  EXPECT_EQ(info->cafeId, 1001);
  EXPECT_EQ(info->cafeName, "测试网吧");
  EXPECT_EQ(info->cafeAddress, "星河路 1 号");
  EXPECT_EQ(info->serverType, "game_main");
  EXPECT_EQ(info->serverTypeLabel, "游戏主服");
  EXPECT_EQ(info->note, "备注");
  EXPECT_EQ(info->expiresAt, *timefmt::ParseRFC3339("2030-01-02T03:04:05+08:00"));
  EXPECT_TRUE(info->blocked);
  EXPECT_EQ(info->blockedReason, "旧机器在线");

  // One request proves Verify made a single call with no retry; its JSON body holds only the code.
  std::vector<HttpRequest> seen = server_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/agent/verify-code");
  EXPECT_EQ(seen[0].headers["user-agent"], "ov-agent/verify");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(seen[0].body, R"({"code":"590431"})");
}

// The envelope and the payload of the pre-check, answer by answer.
struct AnswerCase {
  const char* name;
  int status;
  std::string body;
  // Example: "parsing time…" matches any message starting with "parsing time".
  std::string error;  // empty: success; a text ending in "…" is a prefix
  // Nonzero when IsRejected must report the error as a refusal, with this HTTP status.
  int rejectedStatus = 0;
};

class EnrollAnswer : public EnrollCenter, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(EnrollAnswer, Verify) {
  const AnswerCase& c = GetParam();
  Answer(c.status, c.body);
  ov::Result<CodeInfo> info = Check();
  if (c.error.empty()) {
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->cafeName, "测试网吧");
    return;
  }
  ASSERT_FALSE(info);
  const std::string& text = info.error().Message();
  // The ellipsis is several bytes in UTF-8, so its byte length is subtracted, not one.
  if (c.error.ends_with("…")) {
    EXPECT_EQ(text.rfind(c.error.substr(0, c.error.size() - std::string("…").size()), 0), 0u) << text;
  } else {
    EXPECT_EQ(text, c.error);
  }
  int status = 0;
  // IsRejected writes the status only for a refusal; elsewhere `status` stays 0.
  EXPECT_EQ(IsRejected(info.error(), &status), c.rejectedStatus != 0);
  EXPECT_EQ(status, c.rejectedStatus);
}

const std::string kCafe = R"({"cafe_name":"测试网吧"})";

// The envelope's code decides the outcome, not the HTTP status: code 0 succeeds even on 500, and a
// nonzero code is a refusal even on 200. A body longer than kBodyLimit is cut: cut JSON fails as
// malformed, while padding past a complete object still parses.
INSTANTIATE_TEST_SUITE_P(
    Table, EnrollAnswer,
    ::testing::Values(
        AnswerCase{"Http500WithCodeZeroIsSuccess", 500, Envelope(kCafe), ""},
        AnswerCase{"RejectedWithoutMessage", 403, R"({"code":40001,"message":""})", "HTTP 403", 403},
        AnswerCase{"RejectedWithMessage", 403, R"({"code":40003,"message":"安装码无效或已被使用","data":null})",
                   "安装码无效或已被使用", 403},
        AnswerCase{"RejectedOnHttp200", 200, R"({"code":40900})", "HTTP 200", 200},
        AnswerCase{"NotJson", 502, "<html>bad gateway</html>", "中心返回格式异常（HTTP 502）"},
        AnswerCase{"CodeNotANumber", 200, R"({"code":"0","data":{}})", "中心返回格式异常（HTTP 200）"},
        AnswerCase{"NoCafeName", 200, Envelope(R"({"cafe_id":7})"), "预检响应缺少网吧名称"},
        AnswerCase{"NullData", 200, Envelope("null"), "预检响应缺少网吧名称"},
        AnswerCase{"NoData", 200, R"({"code":0})", "预检响应解析失败：unexpected end of JSON input"},
        AnswerCase{
            "WrongType", 200, Envelope(R"({"cafe_id":"1001","cafe_name":"x"})"),
            "预检响应解析失败：json: cannot unmarshal string into Go struct field CodeInfo.cafe_id of type int64"},
        AnswerCase{"BadTime", 200, Envelope(R"({"cafe_name":"x","expires_at":"tomorrow"})"),
                   "预检响应解析失败：parsing time…"},
        AnswerCase{"BodyCutAtTheLimit", 200,
                   Envelope(R"({"cafe_name":"测试网吧","note":")" + std::string(kBodyLimit, 'n') + "\"}"),
                   "中心返回格式异常（HTTP 200）"},
        AnswerCase{"CutBodyThatStillParses", 200, Envelope(kCafe) + std::string(kBodyLimit, ' '), ""}),
    [](const auto& info) { return std::string(info.param.name); });

// No ws_url in the answer, so it is built from the server's address; the pin must be that of the
// certificate the server presented.
TEST_F(EnrollCenter, DoSendsTheRequestAndCompletesTheResult) {
  Answer(200, Envelope(R"({"agent_uid":"AGT-0001","cafe_id":1001,"server_type":"game_main",)"
                       R"("cert":"\n-----BEGIN CERTIFICATE-----\nDEV\n-----END CERTIFICATE-----\n\n",)"
                       R"("ca":"  -----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----",)"
                       R"("policy":{"report_interval":30},"cafe_name":"测试网吧","server_type_label":"游戏主服",)"
                       R"("cert_serial":"0a1b","cert_expires_at":"2027-05-06T07:08:09Z"})"));
  ov::Result<Result> r = Enroll(SampleRequest());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->agentUid, "AGT-0001");
  EXPECT_EQ(r->cafeId, 1001);
  EXPECT_EQ(r->serverType, "game_main");
  // Each PEM text is trimmed of surrounding blank lines and whitespace and ends with one line
  // feed; the ca block is appended after the device certificate.
  EXPECT_EQ(r->cert,
            "-----BEGIN CERTIFICATE-----\nDEV\n-----END CERTIFICATE-----\n"
            "-----BEGIN CERTIFICATE-----\nCA\n-----END CERTIFICATE-----\n");
  EXPECT_EQ(r->wsUrl, "wss://127.0.0.1:" + std::to_string(server_->Port()) + "/ws/agent");
  EXPECT_EQ(r->serverPin, leaf_.Pin());
  EXPECT_EQ(json::Write(r->policy), R"({"report_interval":30})");
  EXPECT_EQ(r->cafeName, "测试网吧");
  EXPECT_EQ(r->serverTypeLabel, "游戏主服");
  EXPECT_EQ(r->certSerial, "0a1b");
  EXPECT_EQ(r->certExpiresAt, *timefmt::ParseRFC3339("2027-05-06T07:08:09Z"));

  std::vector<HttpRequest> seen = server_->Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/api/agent/enroll");
  EXPECT_EQ(seen[0].headers["user-agent"], "ov-agent/2.0");
  // The request body keeps this field order, with kind fixed to "server"; without a probe, no
  // probe key is sent.
  EXPECT_EQ(seen[0].body,
            R"({"code":"AB12CD34EF56GH","kind":"server","csr":"-----BEGIN CERTIFICATE REQUEST-----\nMIIB\n)"
            R"(-----END CERTIFICATE REQUEST-----\n","fingerprint":"ab12","hostname":"srv-01","os":"windows/amd64",)"
            R"("agent_version":"2.0"})");
}

// A ws_url in the answer is kept, and a missing certificate expiry stays as the zero time.
TEST_F(EnrollCenter, DoKeepsTheCentersAddressAndCertificateAndSendsTheProbe) {
  Answer(200, Envelope(R"({"agent_uid":"AGT-0001","cert":"CERT\n","ws_url":"wss://link.example:9443/ws/agent"})"));
  Request req = SampleRequest();
  req.probe = {{"z", "1"}, {"a", "<2>"}};
  ov::Result<Result> r = Enroll(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->wsUrl, "wss://link.example:9443/ws/agent");
  EXPECT_EQ(r->cert, "CERT\n") << "without ca the certificate stays as sent";
  EXPECT_TRUE(r->certExpiresAt.IsZero());
  ASSERT_EQ(server_->Requests().size(), 1u);
  EXPECT_TRUE(server_->Requests()[0].body.ends_with(R"("agent_version":"2.0","probe":{"a":"\u003c2\u003e","z":"1"}})"))
      << server_->Requests()[0].body;
}

TEST_F(EnrollCenter, DoFailures) {
  struct Case {
    int status;
    std::string body;
    std::string error;
    bool rejected;
  };
  // A success answer must hold both the agent uid and the certificate; a field of the wrong type
  // fails decoding; a nonzero code is a refusal even with a message.
  const Case cases[] = {
      {200, Envelope(R"({"agent_uid":"AGT-0001"})"), "接入响应缺少设备号或证书", false},
      {200, Envelope(R"({"cert":"CERT"})"), "接入响应缺少设备号或证书", false},
      {200, Envelope(R"({"agent_uid":7,"cert":"CERT"})"),
       "接入响应解析失败：json: cannot unmarshal number into Go struct field Result.agent_uid of type string", false},
      {409, R"({"code":40900,"message":"该服务器位已绑定"})", "该服务器位已绑定", true},
  };
  // Answer starts a new server for each case, so each row sees a fresh request log.
  for (const Case& c : cases) {
    Answer(c.status, c.body);
    ov::Result<Result> r = Enroll(SampleRequest());
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().Message(), c.error);
    EXPECT_EQ(IsRejected(r.error()), c.rejected);
  }
}

// Each check must fail before any connection: Accepted() of 0 proves the server was never reached.
TEST_F(EnrollCenter, MissingCodeOrBadEndpointMakesNoRequest) {
  Answer(200, Envelope(kCafe));
  ov::Result<CodeInfo> noCode = Check("");
  ASSERT_FALSE(noCode);
  EXPECT_EQ(noCode.error().Message(), "缺少安装码");
  Request req = SampleRequest();
  req.code.clear();
  ov::Result<Result> noCode2 = Enroll(req);
  ASSERT_FALSE(noCode2);
  EXPECT_EQ(noCode2.error().Message(), "缺少安装码");
  ov::Result<CodeInfo> http =
      Verify(Context(), "http://127.0.0.1:" + std::to_string(server_->Port()), caPath_, 0ms, "1");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().Message(), "接入地址必须是 https（首次接入需走加密通道取证书）");
  EXPECT_EQ(server_->Accepted(), 0);
}

TEST_F(EnrollCenter, TransportFailuresBecomeHints) {
  // ClosedPort gives a local port with no listener, so the connect is refused.
  std::string closed = "127.0.0.1:" + std::to_string(testutil::ClosedPort());
  ov::Result<CodeInfo> refused = Verify(Context(), closed + "/x", caPath_, 0ms, "590431");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(),
            "无法连接 https://" + closed + "（对方拒绝连接）。中心接入服务尚未启动，或服务器防火墙拦截了该端口");
  EXPECT_FALSE(IsRejected(refused.error()));

  CertKey otherCa = testutil::MakeCa("Other Root");
  CertKey stranger = testutil::MakeCert("center", &otherCa, false, "IP:127.0.0.1");
  // A certificate from another root fails the TLS handshake, so no HTTP request arrives and the
  // hint names the --ca flag.
  Serve([](HttpServer::Conn& c) { c.Reply(200, "{}"); }, &stranger);
  ov::Result<Result> untrusted = Enroll(SampleRequest());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().Message(),
            "中心证书校验失败（" + server_->Url("") +
                "）。若中心使用自签证书，请用 --ca 指定根证书；否则检查本机系统时间是否正确");
  EXPECT_TRUE(server_->Requests().empty());

  // The server accepts and then waits without answering, so the 300ms timeout ends the call with
  // the timeout hint.
  Serve([](HttpServer::Conn& c) { c.WaitUntilClientLeaves(); });
  ov::Result<CodeInfo> silent = Check("590431", 300ms);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().Message(), "连接 " + server_->Url("") + " 超时。请确认中心已放行接入端口，且本机能访问外网");
}

}  // namespace
}  // namespace ov::enroll
