/*
 * Tests the enroll command flow: argument splitting and code checks, the confirmation box, the
 * enroll-check command, and the full enroll dialogue. The dialogue runs against FakeMachine, which
 * implements both the center interface and the machine interface, records each call by name, and
 * returns its configurable result fields, so a test can fail any one step and check the console
 * output, the exit code and which calls happened in which order. Warnings are echoed into the same
 * output stream, so their placement between the step lines is checked as the user would see it.
 */
#include "enrollflow/enrollflow.h"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <sstream>

#include "base/buildinfo.h"
#include "base/ossl.h"
#include "base/timefmt.h"
#include "testutil/certs.h"
#include "testutil/testutil.h"
#include "winsvc/winsvc.h"

namespace ov::enrollflow {
namespace {

using namespace std::chrono_literals;
using console::Args;
using console::Console;

// ---- splitting, code form --------------------------------------------------------------------

TEST(EnrollSplit, FlagsBeforeAndAfterTheCode) {
  struct Case {
    Args args;
    Args flags;
    Args positional;
  };
  // Flags may come before or after the code; value-taking flags (--endpoint, --ca) take the next
  // argument and keep their place among the flags, while "--flag=value" is a single argument.
  const Case cases[] = {
      {{"-y", "590431"}, {"-y"}, {"590431"}},
      {{"590431", "--yes"}, {"--yes"}, {"590431"}},
      {{"--no-service", "590431", "-y"}, {"--no-service", "-y"}, {"590431"}},
      {{"--endpoint", "https://c:8443", "590431"}, {"--endpoint", "https://c:8443"}, {"590431"}},
      {{"590431", "--endpoint", "https://c:8443"}, {"--endpoint", "https://c:8443"}, {"590431"}},
      {{"--endpoint=https://c:8443", "590431", "--ca", "ca.pem"},
       {"--endpoint=https://c:8443", "--ca", "ca.pem"},
       {"590431"}},
      // A value-taking flag swallows the next argument even when it looks like the code.
      {{"--ca", "590431", "123456"}, {"--ca", "590431"}, {"123456"}},
      // A boolean flag never takes a value; "--yes=false" holds its value.
      {{"--yes", "590431", "--yes=false"}, {"--yes", "--yes=false"}, {"590431"}},
      {{"590431", "--ca"}, {"--ca"}, {"590431"}},
      {{"590431", "second"}, {}, {"590431", "second"}},
  };
  // Only the first argument is printed on a failure, which is enough to tell the rows apart.
  for (const Case& c : cases) {
    SplitArgs s = SplitEnroll(c.args);
    EXPECT_EQ(s.flags, c.flags) << c.args.front();
    EXPECT_EQ(s.positional, c.positional) << c.args.front();
  }
}

TEST(EnrollCode, FormTable) {
  struct Case {
    const char* arg;
    const char* normalized;
    bool valid;
  };
  // The rows show the accepted forms: 6 ASCII digits or 14 letters and digits, with dashes allowed
  // and kept, whitespace trimmed and letters upper-cased.
  const Case cases[] = {
      {"590431", "590431", true},
      {"  590431\t", "590431", true},
      {"590-431", "590-431", true},  // the dash stays in the code sent to the center
      {"AB12CD34EF56GH", "AB12CD34EF56GH", true},
      {"ab12cd34ef56gh", "AB12CD34EF56GH", true},
      {"AB12-CD34-EF56-GH", "AB12-CD34-EF56-GH", true},
      {"１２３４５６", "１２３４５６", false},        // full-width digits
      {"AB12CD34EF56G", "AB12CD34EF56G", false},      // 13
      {"AB12CD34EF56GHI", "AB12CD34EF56GHI", false},  // 15
      {"59043", "59043", false},
      {"5904311", "5904311", false},
      {"ABCDEF", "ABCDEF", false},  // 6 places must be digits
      {"AB12CD34EF56G_", "AB12CD34EF56G_", false},
      {"", "", false},
      {"------", "------", false},
  };
  // Normalising never rejects; validity is a separate check on the normalised text.
  for (const Case& c : cases) {
    std::string code = NormalizeCode(c.arg);
    EXPECT_EQ(code, c.normalized) << c.arg;
    EXPECT_EQ(ValidCode(code), c.valid) << c.arg;
  }
}

// ---- the confirmation dialogue -------------------------------------------------------------------

enroll::CodeInfo sampleInfo() {
  enroll::CodeInfo info;
  info.cafeId = 1001;
  info.cafeName = "测试网吧";
  info.cafeAddress = "滨江路 8 号";
  info.serverType = "game_main";
  info.serverTypeLabel = "主服";
  info.note = "首台";
  info.expiresAt = *timefmt::ParseRFC3339("2025-03-01T10:30:00Z");
  return info;
}

struct Confirmed {
  bool yes;
  std::string out;
};

// Runs ConfirmCafe with `input` as standard input and returns the answer with everything printed
// to standard output.
Confirmed confirm(const std::string& input, const enroll::CodeInfo& info = sampleInfo()) {
  std::istringstream in(input);
  std::ostringstream out, err;
  Console con{in, out, err};
  bool yes = ConfirmCafe(con, info);
  return {yes, out.str()};
}

constexpr const char* kPrompt = "  确认是这家店的这台机器？输入 y 回车继续（直接回车 = 取消）：";
// Printed after the prompt when standard input is closed before any line.
constexpr const char* kNoInputNotes =
    "\n  未读到输入，已取消（安装码未消耗）。\n"
    "  无人值守安装可加 --yes 跳过确认：ov-agent enroll <安装码> --yes\n";

TEST(EnrollConfirm, BoxShowsTheCafeWithTheExpiryInLocalTime) {
  // "CST-8" is a POSIX zone eight hours east of UTC, so the expiry of 10:30 UTC is shown as 18:30.
  testutil::LocalZone zone("CST-8");
  Confirmed c = confirm("y\n");
  EXPECT_TRUE(c.yes);
  // The device row follows serverType "game_main", not the shorter serverTypeLabel.
  EXPECT_EQ(c.out, std::string("\n"
                               "  ┌──────────────────────────────────────────────\n"
                               "  │ 这枚安装码对应：\n"
                               "  │   网吧      测试网吧\n"
                               "  │   地址      滨江路 8 号\n"
                               "  │   设备      【服务器】游戏主服务器\n"
                               "  │   有效期至  2025-03-01 18:30\n"
                               "  └──────────────────────────────────────────────\n") +
                       kPrompt);
}

// Empty address and zero expiry drop their rows entirely; an empty serverType still leaves a
// generic device row.
TEST(EnrollConfirm, NoAddressNoExpiryNoRows) {
  enroll::CodeInfo info = sampleInfo();
  info.cafeAddress.clear();
  info.expiresAt = timefmt::Time{};
  info.serverType = "";
  Confirmed c = confirm("\n", info);
  EXPECT_FALSE(c.yes);
  EXPECT_EQ(c.out.find("地址"), std::string::npos);
  EXPECT_EQ(c.out.find("有效期至"), std::string::npos);
  EXPECT_NE(c.out.find("  │   设备      【服务器】服务器\n"), std::string::npos) << c.out;
}

TEST(EnrollConfirm, Answers) {
  struct Case {
    const char* input;
    bool yes;
    bool notes;  // the two notes of a failed read
  };
  // Accepted answers ignore case and surrounding whitespace, including a CR before the LF; an
  // answer that only starts with yes is refused.
  const Case cases[] = {
      {"Y\n", true, false},  {" yes \n", true, false}, {"YES\r\n", true, false},
      {"是\n", true, false}, {"确认\n", true, false},  {"y", true, false},  // no line feed before EOF
      {"\n", false, false},  {"n\n", false, false},    {"yess\n", false, false},
      {"", false, true},  // standard input closed
  };
  for (const Case& c : cases) {
    Confirmed got = confirm(c.input);
    EXPECT_EQ(got.yes, c.yes) << '"' << c.input << '"';
    // The notes appear only for closed input; every other answer leaves the prompt as the last
    // output.
    bool hasNotes = got.out.ends_with(std::string(kPrompt) + kNoInputNotes);
    EXPECT_EQ(hasNotes, c.notes) << '"' << c.input << '"';
    if (!c.notes) {
      EXPECT_TRUE(got.out.ends_with(kPrompt)) << got.out;
    }
  }
}

// ---- enroll-check ------------------------------------------------------------------------------

struct CheckRun {
  int code;
  std::string out;
  std::string err;
  int calls = 0;
  std::string endpoint, ca, sentCode;
  // Starts at -1ms so a recorded 0ms proves Verify was called with exactly zero.
  std::chrono::milliseconds timeout{-1};
  // Set when the context's remaining time falls in (30s, 40s], the window that the pre-check's
  // deadline must fall within.
  bool hadDeadline = false;
};

// A center whose pre-check records its call and gives the answer; it is never asked to enroll.
class CheckCenter final : public CenterApi {
 public:
  CheckCenter(CheckRun& run, Result<enroll::CodeInfo> answer) : run_(run), answer_(std::move(answer)) {}
  Result<enroll::CodeInfo> Verify(const Context& ctx, std::string_view endpoint, std::string_view ca,
                                  std::chrono::milliseconds timeout, std::string_view code) override {
    ++run_.calls;
    run_.endpoint = endpoint;
    run_.ca = ca;
    run_.sentCode = code;
    run_.timeout = timeout;
    std::optional<Context::Clock::duration> left = ctx.Remaining();
    // Remaining() is empty when the context has no deadline.
    run_.hadDeadline = left && *left > 30s && *left <= 40s;
    return answer_;
  }
  Result<enroll::Result> Enroll(const Context&, std::string_view, std::string_view, std::chrono::milliseconds,
                                const enroll::Request&) override {
    ADD_FAILURE() << "enroll-check enrolled";
    return Fail("not asked for");
  }

 private:
  CheckRun& run_;
  Result<enroll::CodeInfo> answer_;
};

// Runs enroll-check with no standard input and captures the exit code, both output streams and
// what CheckCenter recorded.
CheckRun check(const Args& args, Result<enroll::CodeInfo> answer) {
  CheckRun r;
  CheckCenter center(r, std::move(answer));
  std::istringstream in;
  std::ostringstream out, err;
  Console con{in, out, err};
  r.code = RunEnrollCheck(args, con, center);
  r.out = out.str();
  r.err = err.str();
  return r;
}

// The cafe name with <, & and > checks the JSON escaping; the code is trimmed but its dash is
// kept.
TEST(EnrollCheck, AcceptedCodeGivesTheWholeLineInKeyOrder) {
  enroll::CodeInfo info = sampleInfo();
  info.cafeName = "<A&B>";
  // Expiry is printed in its own offset: 10:30 at +08:00 prints as 10:30 even though the test zone
  // is not set.
  info.expiresAt = *timefmt::ParseRFC3339("2025-03-01T10:30:00+08:00");  // its own zone, not local
  CheckRun r = check({"--endpoint", "https://c.test:8443", "--ca", "/x/ca.pem", " 590-431 "}, info);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "{\"ok\":true,\"cafe_name\":\"\\u003cA\\u0026B\\u003e\",\"server_type\":\"game_main\","
            "\"server_type_label\":\"主服\",\"note\":\"首台\",\"expires_at\":\"2025-03-01 10:30\","
            "\"blocked\":false,\"blocked_reason\":\"\",\"rejected\":false,\"error\":\"\"}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.endpoint, "https://c.test:8443");
  EXPECT_EQ(r.ca, "/x/ca.pem");
  EXPECT_EQ(r.sentCode, "590-431");
  EXPECT_EQ(r.timeout, 0ms);
  // No timeout is passed, so the time limit comes from the context's deadline.
  EXPECT_TRUE(r.hadDeadline);
}

TEST(EnrollCheck, OutcomeTable) {
  enroll::CodeInfo blocked = sampleInfo();
  blocked.blocked = true;
  blocked.blockedReason = "该服务器仍绑定在另一台机器上";
  enroll::CodeInfo noExpiry = sampleInfo();
  noExpiry.expiresAt = timefmt::Time{};

  struct Case {
    const char* name;
    Args args;
    Result<enroll::CodeInfo> answer;
    int code;
    int calls;
    std::string line;
  };
  // Exit code 0 is accepted, 1 is a blocked code or a failed call, and 2 a malformed or missing
  // code, which makes no call. A refusal sets rejected, while a network failure does not.
  const Case cases[] = {
      {"blocked",
       {"590431"},
       blocked,
       1,
       1,
       R"({"ok":false,"cafe_name":"测试网吧","server_type":"","server_type_label":"主服","note":"","expires_at":"",)"
       R"("blocked":true,"blocked_reason":"该服务器仍绑定在另一台机器上","rejected":true,"error":""})"},
      {"refused",
       {"590431"},
       Fail(enroll::RejectedError(403, "安装码无效或已被使用")),
       1,
       1,
       R"({"ok":false,"cafe_name":"","server_type":"","server_type_label":"","note":"","expires_at":"",)"
       R"("blocked":false,"blocked_reason":"","rejected":true,"error":"安装码无效或已被使用"})"},
      {"network",
       {"590431"},
       Fail(Error("连接 https://c:8443 超时。请确认中心已放行接入端口，且本机能访问外网")),
       1,
       1,
       R"({"ok":false,"cafe_name":"","server_type":"","server_type_label":"","note":"","expires_at":"",)"
       R"("blocked":false,"blocked_reason":"","rejected":false,"error":"连接 https://c:8443 超时。请确认中心已放行接入端口，且本机能访问外网"})"},
      {"zero expiry",
       {"590431"},
       noExpiry,
       0,
       1,
       R"({"ok":true,"cafe_name":"测试网吧","server_type":"game_main","server_type_label":"主服","note":"首台",)"
       R"("expires_at":"0001-01-01 00:00","blocked":false,"blocked_reason":"","rejected":false,"error":""})"},
      {"malformed",
       {"５９０４３１"},
       sampleInfo(),
       2,
       0,
       R"({"ok":false,"cafe_name":"","server_type":"","server_type_label":"","note":"","expires_at":"",)"
       R"("blocked":false,"blocked_reason":"","rejected":false,"error":"安装码格式不对（应为 6 位数字）"})"},
      {"missing",
       {"--ca", "x.pem"},
       sampleInfo(),
       2,
       0,
       R"({"ok":false,"cafe_name":"","server_type":"","server_type_label":"","note":"","expires_at":"",)"
       R"("blocked":false,"blocked_reason":"","rejected":false,"error":"安装码格式不对（应为 6 位数字）"})"},
  };
  for (const Case& c : cases) {
    CheckRun r = check(c.args, c.answer);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_EQ(r.calls, c.calls) << c.name;
    EXPECT_EQ(r.out, c.line + "\n") << c.name;
  }
}

// Unlike the enroll command, enroll-check reads no flag after the code, so even an unknown flag
// there is ignored and the default endpoint is used.
TEST(EnrollCheck, FlagsAfterTheCodeAreNotRead) {
  CheckRun r = check({"590431", "--endpoint", "https://other:8443", "--bogus"}, sampleInfo());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.endpoint, build::DefaultEndpoint());
  EXPECT_EQ(r.err, "");
}

TEST(EnrollCheck, FlagErrorPrintsNoLine) {
  // An unknown flag, a flag without its value and a help request all exit 2 with text on standard
  // error only and no call to the center.
  for (const Args& args : {Args{"--bogus", "590431"}, Args{"--endpoint"}, Args{"-h"}}) {
    CheckRun r = check(args, sampleInfo());
    EXPECT_EQ(r.code, 2) << args.front();
    EXPECT_EQ(r.out, "") << args.front();
    EXPECT_EQ(r.calls, 0);
    EXPECT_NE(r.err, "");
  }
}

// ---- the enroll dialogue with stand-ins ----------------------------------------------------------------

const ossl::Key& deviceKey() { return testutil::TestKey(0); }

// A self-signed certificate with the given serial (hex) and end of validity.
std::string certPem(const char* serialHex, std::int64_t notAfterUnix) {
  // Every certificate here is signed with the same test key that GenerateKey returns.
  return testutil::SelfSignedCertPem(deviceKey(), {.serialHex = serialHex, .notAfterUnix = notAfterUnix});
}

constexpr std::int64_t kCertNotAfter = 1893456000;  // 2030-01-01T00:00:00Z
constexpr std::int64_t kNow = 1767225600;           // 2026-01-01T00:00:00Z

// The machine and the center as the dialogue sees them; every call is recorded in order.
struct FakeMachine final : CenterApi, System {
  // Each recorded entry is one of the step names pushed by the overrides below, in the order
  // RunEnroll called them.
  std::vector<std::string> calls;
  bool exists = false;
  bool token = true;
  bool manage = true;
  // Every result field starts as a success; a test sets one to a failure to break that step only.
  Result<enroll::CodeInfo> verifyAnswer = sampleInfo();
  Result<enroll::Result> enrollAnswer = [] {
    enroll::Result r;
    r.agentUid = "AGT-0001";
    r.cafeId = 1001;
    r.serverType = "game_main";
    r.cert = certPem("1a2b", kCertNotAfter);
    r.wsUrl = "wss://c.test:8443/ws/agent";
    r.cafeName = "测试网吧";
    r.certSerial = "0badc0de";
    r.certExpiresAt = *timefmt::ParseRFC3339("2027-01-01T08:00:00+08:00");
    // A pin of 64 'a's, so the test can see it passed through to the saved record.
    r.serverPin = std::string(64, 'a');
    return r;
  }();
  Result<std::string> fingerprint = std::string(64, 'f');
  Result<void> save = {};
  Result<std::string> dataDir = std::string("/data");
  Result<void> harden = {};
  Result<std::string> exe = std::string("/opt/vexoser");
  Result<void> install = {};
  Result<void> start = {};

  std::string openedEndpoint;
  int opens = 0, closes = 0;
  std::vector<std::string> warnings;
  enroll::Request request;
  identity::Record saved;
  std::string installedPath;

  // The center.
  Result<enroll::CodeInfo> Verify(const Context&, std::string_view, std::string_view, std::chrono::milliseconds,
                                  std::string_view) override {
    calls.push_back("verify");
    return verifyAnswer;
  }
  Result<enroll::Result> Enroll(const Context& ctx, std::string_view, std::string_view,
                                std::chrono::milliseconds timeout, const enroll::Request& req) override {
    calls.push_back("enroll");
    request = req;
    // Enrollment must carry no timeout of its own and rely on the context's deadline.
    EXPECT_EQ(timeout, 0ms);
    EXPECT_TRUE(ctx.Deadline().has_value());
    return enrollAnswer;
  }

  // The machine.
  void OpenLog(const std::string& endpoint) override {
    ++opens;
    openedEndpoint = endpoint;
    calls.push_back("openLog");
  }
  void CloseLog() override {
    ++closes;
    calls.push_back("closeLog");
  }
  // The log echoes every entry to the console, between the step lines, as the real log does.
  void Warn(std::string_view message, const Error& err) override {
    warnings.push_back(std::string(message) + " err=" + err.Message());
    // The fixed time stamp matches what the tests expect in front of each warning.
    if (echo != nullptr) *echo << "2026-01-01 08:00:00.000 [WARN] " << warnings.back() << "\n";
  }
  std::ostream* echo = nullptr;
  bool IdentityExists() override { return exists; }
  Result<ossl::Key> GenerateKey() override {
    calls.push_back("key");
    // The same key each time, so MakeCSR can check it received the key just generated.
    return deviceKey();
  }
  Result<std::string> MakeCSR(const ossl::Key& key) override {
    calls.push_back("csr");
    EXPECT_EQ(key.Get(), deviceKey().Get());
    return std::string("CSR-PEM");
  }
  Result<std::string> Fingerprint() override { return fingerprint; }
  std::string Hostname() override { return "srv-01"; }
  Result<void> SaveIdentity(const ossl::Key&, const identity::Record& r) override {
    calls.push_back("save");
    saved = r;
    return save;
  }
  Result<std::string> EnsureDataDir() override {
    calls.push_back("dataDir");
    return dataDir;
  }
  Result<void> HardenDir(const std::string& dir) override {
    calls.push_back("harden " + dir);
    return harden;
  }
  void StopService() override { calls.push_back("stop"); }
  bool IsElevatedToken() override { return token; }
  bool CanManageServices() override { return manage; }
  Result<std::string> SelfExe() override { return exe; }
  Result<void> InstallService(const std::string& path) override {
    calls.push_back("install");
    installedPath = path;
    return install;
  }
  Result<void> StartService() override {
    calls.push_back("start");
    return start;
  }
  // Fixed at kNow, so the enrolment time and the 365-day fallback are exact.
  std::chrono::system_clock::time_point Now() override {
    return std::chrono::system_clock::time_point(std::chrono::seconds(kNow));
  }
};

struct EnrollRun {
  int code;
  std::string out;
  std::string err;
};

// Runs the enroll command with `input` as standard input and `m` as both center and machine.
EnrollRun runWith(FakeMachine& m, const Args& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  Console con{in, out, err};
  // Warnings go into the same stream as the step lines; the pointer is cleared after the run
  // because the stream is local to this call.
  m.echo = &out;
  int code = RunEnroll(args, con, m, m);
  m.echo = nullptr;
  return {code, out.str(), err.str()};
}

// The complete output of a successful run with --yes: five step lines and the summary, with no
// confirmation box.
const std::string kSuccessLines =
    "[1/5] 校验运行环境 … 完成（管理员权限）\n"
    "[2/5] 核对安装码归属 … 完成\n"
    "[3/5] 生成设备密钥（本机生成，私钥不外传） … 完成（RSA-2048）\n"
    "[4/5] 向中心申请证书 … 完成（设备号 AGT-0001）\n"
    "[5/5] 注册并启动 Windows 服务 … 完成（已启动）\n"
    "\n"
    "接入完成。\n"
    "  门店    #1001 测试网吧\n"
    "  设备    【服务器】游戏主服务器\n"
    "  设备号  AGT-0001\n";

TEST(EnrollDialogue, SuccessWithYesPrintsTheStepsAndSavesTheRecord) {
  FakeMachine m;
  EnrollRun r = runWith(m, {"--endpoint", "c.test:8443/path", "590-431", "--yes"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, kSuccessLines);
  EXPECT_EQ(r.err, "");
  // The order shows the log open first and closed last, verification before the key, and the
  // identity saved before the data directory and the service.
  EXPECT_EQ(m.calls, (std::vector<std::string>{"openLog", "verify", "key", "csr", "enroll", "save", "dataDir",
                                               "harden /data", "install", "start", "closeLog"}));
  EXPECT_EQ(m.openedEndpoint, "c.test:8443/path");
  EXPECT_EQ(m.installedPath, "/opt/vexoser");

  EXPECT_EQ(m.request.code, "590-431");
  EXPECT_EQ(m.request.kind, "server");
  EXPECT_EQ(m.request.csr, "CSR-PEM");
  EXPECT_EQ(m.request.fingerprint, std::string(64, 'f'));
  EXPECT_EQ(m.request.hostname, "srv-01");
  // The os and agent version come from the build, not from FakeMachine.
  EXPECT_EQ(m.request.os, "windows/amd64");
  EXPECT_EQ(m.request.agentVersion, "2.0");
  EXPECT_TRUE(m.request.probe.empty());

  const identity::Record& s = m.saved;
  EXPECT_EQ(s.agentUid, "AGT-0001");
  EXPECT_EQ(s.cafeId, 1001);
  EXPECT_EQ(s.cafeName, "测试网吧");
  EXPECT_EQ(s.serverType, "game_main");
  EXPECT_EQ(s.endpoint, "c.test:8443/path");  // the flag's value unchanged
  EXPECT_EQ(s.wsUrl, "wss://c.test:8443/ws/agent");
  EXPECT_EQ(s.certPem, m.enrollAnswer->cert);
  EXPECT_EQ(s.serial, "0badc0de");
  EXPECT_EQ(timefmt::FormatRFC3339(s.expiresAt), "2027-01-01T08:00:00+08:00");
  EXPECT_EQ(s.enrolledAt.unixSeconds, kNow);
  EXPECT_EQ(s.fingerprint, std::string(64, 'f'));
  EXPECT_EQ(s.serverPin, std::string(64, 'a'));
  EXPECT_TRUE(m.warnings.empty());
}

// Each fallback is checked on its own: one run for the answer's missing fields, one for a
// certificate that does not parse.
TEST(EnrollDialogue, RecordFallbacks) {
  // No café name, serial or expiry in the answer: the pre-check's name, the certificate's facts.
  FakeMachine m;
  m.enrollAnswer->cafeName.clear();
  m.enrollAnswer->certSerial.clear();
  m.enrollAnswer->certExpiresAt = timefmt::Time{};
  m.verifyAnswer->cafeName = "预检网吧";
  ASSERT_EQ(runWith(m, {"590431", "-y"}).code, 0);
  EXPECT_EQ(m.saved.cafeName, "预检网吧");
  // The serial "1a2b" and the expiry kCertNotAfter come from parsing the returned certificate with
  // certPem's values.
  EXPECT_EQ(m.saved.serial, "1a2b");
  EXPECT_EQ(m.saved.expiresAt.unixSeconds, kCertNotAfter);

  // A certificate that does not parse: a warning, no serial, now plus 365 days.
  FakeMachine bad;
  bad.enrollAnswer->cert = "not a certificate";
  bad.enrollAnswer->certSerial.clear();
  bad.enrollAnswer->certExpiresAt = timefmt::Time{};
  bad.fingerprint = Fail("wmi down");
  EnrollRun r = runWith(bad, {"590431", "-y"});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(bad.saved.serial, "");
  // Example: 1767225600 + 365 * 86400 = 1798761600, one year after the fixed now.
  EXPECT_EQ(bad.saved.expiresAt.unixSeconds, kNow + 365 * 86400);
  // A failed fingerprint is a warning only: the request and the record carry an empty fingerprint
  // and enrolment goes on.
  EXPECT_EQ(bad.saved.fingerprint, "");
  EXPECT_EQ(bad.request.fingerprint, "");
  ASSERT_EQ(bad.warnings.size(), 2u);
  EXPECT_EQ(bad.warnings[0], "硬件指纹采集失败 err=wmi down");
  EXPECT_EQ(bad.warnings[1].rfind("解析证书信息失败，续期时间将回落到默认值 err=", 0), 0u) << bad.warnings[1];
}

TEST(EnrollDialogue, WarningsStandOnLinesOfTheirOwn) {
  // A machine without a network card has no fingerprint; the certificate does not parse; the data
  // directory cannot be hardened. Each warning is a whole line, and every step line stays whole.
  FakeMachine m;
  m.fingerprint = Fail("无法获取任何硬件标识");
  m.enrollAnswer->cert = "not a certificate";
  m.harden = Fail("chmod: denied");
  EnrollRun r = runWith(m, {"590431", "-y"});
  EXPECT_EQ(r.code, 0) << r.out;
  const std::string warn = "2026-01-01 08:00:00.000 [WARN] ";
  // The fingerprint warning falls between steps 3 and 4, and the certificate and directory
  // warnings between steps 4 and 5; step 5 and the summary are then as in a plain success.
  EXPECT_EQ(
      r.out,
      "[1/5] 校验运行环境 … 完成（管理员权限）\n"
      "[2/5] 核对安装码归属 … 完成\n"
      "[3/5] 生成设备密钥（本机生成，私钥不外传） … 完成（RSA-2048）\n" +
          warn + "硬件指纹采集失败 err=无法获取任何硬件标识\n" + "[4/5] 向中心申请证书 … 完成（设备号 AGT-0001）\n" +
          warn + "解析证书信息失败，续期时间将回落到默认值 err=" +
          identity::ParseCert("not a certificate").error().Message() + "\n" + warn +
          "收紧目录权限失败（不影响运行） err=chmod: denied\n" + kSuccessLines.substr(kSuccessLines.find("[5/5]")));
  EXPECT_EQ(m.request.fingerprint, "");
}

// Each run needs -y or --yes: without input a confirmation would cancel, and the three forms of
// --endpoint must all reach OpenLog unchanged.
TEST(EnrollDialogue, FlagsOnEitherSideOfTheCode) {
  for (const Args& args :
       {Args{"-y", "--endpoint", "https://e:1", "590431"}, Args{"590431", "--endpoint", "https://e:1", "-y"},
        Args{"--yes", "590431", "--endpoint=https://e:1"}}) {
    FakeMachine m;
    EnrollRun r = runWith(m, args);  // no input: a confirmation would cancel
    EXPECT_EQ(r.code, 0) << args.front() << "\n" << r.out;
    EXPECT_EQ(m.openedEndpoint, "https://e:1");
  }
}

TEST(EnrollDialogue, UsageErrorsBeforeTheLog) {
  struct Case {
    Args args;
    std::string out;
  };
  // A missing or malformed code exits 2 before the log is opened; an unknown flag prints nothing
  // on standard output.
  const Case cases[] = {
      {{}, "缺少安装码，例：ov-agent enroll 590431\n"},
      {{"--yes", "--endpoint", "https://e:1"}, "缺少安装码，例：ov-agent enroll 590431\n"},
      {{"５９０４３１", "-y"}, "安装码格式不对：\"５９０４３１\"（应为 6 位数字）\n"},
      {{" ab12 "}, "安装码格式不对：\"AB12\"（应为 6 位数字）\n"},
      {{"590431", "--bogus"}, ""},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    EnrollRun r = runWith(m, c.args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.out, c.out);
    // An empty call list proves that not even OpenLog ran.
    EXPECT_TRUE(m.calls.empty());
  }
}

TEST(EnrollDialogue, ExistingIdentityStopsTheServiceBeforeTheCheck) {
  FakeMachine m;
  m.exists = true;
  EnrollRun r = runWith(m, {"590431", "--yes", "--no-service"});
  EXPECT_EQ(r.code, 0);
  // The notice comes before the first step line, and the old service is stopped between opening
  // the log and the pre-check.
  EXPECT_TRUE(r.out.starts_with("提示：本机已有设备身份，本次接入将替换旧身份。\n[1/5] 校验运行环境 …")) << r.out;
  EXPECT_EQ(m.calls[0], "openLog");
  EXPECT_EQ(m.calls[1], "stop");
  EXPECT_EQ(m.calls[2], "verify");
  // With --no-service the service is never started again.
  EXPECT_EQ(std::count(m.calls.begin(), m.calls.end(), "start"), 0);
}

TEST(EnrollDialogue, Elevation) {
  FakeMachine m;
  m.token = false;
  m.manage = false;
  EnrollRun r = runWith(m, {"590431", "--yes"});
  // Exit code 3 is for missing rights; the step line stays open and the probe results follow on
  // the next lines.
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out,
            "[1/5] 校验运行环境 …  ! 需要以管理员身份运行（要注册 Windows 服务）\n"
            "    权限探测：令牌提权=false，可管理服务=false\n"
            "    请右键「以管理员身份运行」PowerShell / CMD 后重试\n");
  EXPECT_EQ(m.calls, (std::vector<std::string>{"openLog", "closeLog"}));

  // Either right is enough: an unelevated token that may manage services still enrolls.
  FakeMachine manager;  // not elevated, but may create services
  manager.token = false;
  EXPECT_EQ(runWith(manager, {"590431", "--yes"}).code, 0);

  FakeMachine plain;
  plain.token = false;
  plain.manage = false;
  // With --no-service no rights are needed, and step 5 reports the skip instead of installing.
  EnrollRun p = runWith(plain, {"590431", "--yes", "--no-service"});
  EXPECT_EQ(p.code, 0);
  EXPECT_TRUE(p.out.starts_with("[1/5] 校验运行环境 … 完成（普通权限（--no-service））\n")) << p.out;
  EXPECT_NE(p.out.find("[5/5] 注册并启动 Windows 服务 … 完成（已跳过（--no-service））\n"), std::string::npos);
  EXPECT_EQ(std::count(plain.calls.begin(), plain.calls.end(), "install"), 0);
}

TEST(EnrollDialogue, PreCheckFailures) {
  const std::string step2 = "[1/5] 校验运行环境 … 完成（管理员权限）\n[2/5] 核对安装码归属 …";
  struct Case {
    Result<enroll::CodeInfo> answer;
    std::string tail;
  };
  enroll::CodeInfo blocked = sampleInfo();
  blocked.blocked = true;
  blocked.blockedReason = "已绑定 srv-02";
  // A refusal says the code is unused; a connection failure names the common causes; a blocked
  // code passes the call, so step 2 shows done before the reason. Each case exits 1 and stops
  // after verify.
  const Case cases[] = {
      {Fail(enroll::RejectedError(403, "安装码无效或已被使用")),
       "  失败\n  × 安装码无效或已被使用\n\n安装码未消耗，问题解决后可用同一安装码重试。\n"},
      {Fail(Error("无法连接 https://c:1（对方拒绝连接）。中心接入服务尚未启动，或服务器防火墙拦截了该端口")),
       "  失败\n  × 无法连接 https://c:1（对方拒绝连接）。中心接入服务尚未启动，或服务器防火墙拦截了该端口\n\n"
       "常见原因：本机无法访问接入端口（防火墙/安全组/端口映射）；或安装码已过期。\n"},
      {blocked,
       " 完成\n\n  × 已绑定 srv-02\n    安装码未消耗。请先在运维后台这台服务器上点「解绑」，再重新生成安装码。\n"},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    m.verifyAnswer = c.answer;
    EnrollRun r = runWith(m, {"590431", "-y"});
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, step2 + c.tail);
    EXPECT_EQ(m.calls, (std::vector<std::string>{"openLog", "verify", "closeLog"}));
  }
}

TEST(EnrollDialogue, ConfirmationCancelledEndsWithFour) {
  const std::string cancelled = "\n已取消，安装码未消耗，仍可继续使用。\n";
  // An empty line, closed input and "no" all cancel with exit code 4, before any enrolment call.
  for (const char* input : {"\n", "", "no\n"}) {
    FakeMachine m;
    EnrollRun r = runWith(m, {"590431"}, input);
    EXPECT_EQ(r.code, 4) << '"' << input << '"';
    // An empty input string reaches EOF at once, so the failed-read notes come between the prompt
    // and the cancel message.
    std::string before = *input == '\0' ? std::string(kNoInputNotes) : std::string(kPrompt);
    EXPECT_TRUE(r.out.ends_with(before + cancelled)) << r.out;
    EXPECT_EQ(std::count(m.calls.begin(), m.calls.end(), "enroll"), 0);
    EXPECT_EQ(m.calls.back(), "closeLog");
  }
  FakeMachine yes;
  EnrollRun r = runWith(yes, {"590431"}, "y\n");
  EXPECT_EQ(r.code, 0);
  // The answer's line feed comes from standard input, not the output, so step 3 follows the prompt
  // on the same line.
  EXPECT_NE(r.out.find("：[3/5] 生成设备密钥"), std::string::npos) << r.out;  // after the prompt
}

TEST(EnrollDialogue, EnrollmentFailures) {
  const std::string head = "[4/5] 向中心申请证书 …  失败\n";
  struct Case {
    Error err;
    std::string tail;
  };
  const std::string retry = "安装码未消耗，问题解决后可用同一安装码重试。\n";
  // A refusal with a message adds the line about the administrator; one with no message shows its
  // HTTP status and omits it; any other error gets the common-causes line instead of the retry
  // line.
  const Case cases[] = {
      {enroll::RejectedError(403, "安装码无效或已被使用"),
       "  × 安装码无效或已被使用\n\n" + retry + "如无法自行处理，请联系平台管理员。\n"},
      {enroll::RejectedError(409, "冲突"), "  × 冲突\n\n" + retry + "如无法自行处理，请联系平台管理员。\n"},
      {enroll::RejectedError(400, ""), "  × HTTP 400\n\n" + retry},
      {Error("中心返回格式异常（HTTP 502）"),
       "  × 中心返回格式异常（HTTP "
       "502）\n\n常见原因：本机无法访问接入端口（防火墙/安全组/端口映射）；或安装码已过期。\n"},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    m.enrollAnswer = Fail(c.err);
    EnrollRun r = runWith(m, {"590431", "-y"});
    EXPECT_EQ(r.code, 1);
    std::size_t at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at + head.size()), c.tail);
    // No save after a failed enrolment, whatever the kind of failure.
    EXPECT_EQ(std::count(m.calls.begin(), m.calls.end(), "save"), 0);
  }
}

TEST(EnrollDialogue, FailedSaveStopsBeforeTheDataDirectoryAndTheService) {
  FakeMachine m;
  m.save = Fail("写私钥失败：disk full");
  EnrollRun r = runWith(m, {"590431", "-y"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(
      r.out.ends_with("[4/5] 向中心申请证书 … 完成（设备号 AGT-0001）\n  × 保存身份失败：写私钥失败：disk full\n"))
      << r.out;
  EXPECT_EQ(m.calls.back(), "closeLog");
  // The save is the last step before the log closes: no data directory, no service.
  EXPECT_EQ(m.calls[m.calls.size() - 2], "save");
}

// The data directory never fails the command: a hardening failure is a warning, and a failure to
// create the directory skips hardening with no warning at all.
TEST(EnrollDialogue, DataDirectoryProblemsDoNotStopTheCommand) {
  FakeMachine m;
  m.harden = Fail("chmod: denied");
  EXPECT_EQ(runWith(m, {"590431", "-y"}).code, 0);
  EXPECT_EQ(m.warnings, (std::vector<std::string>{"收紧目录权限失败（不影响运行） err=chmod: denied"}));

  FakeMachine noDir;  // the hardening is skipped silently
  noDir.dataDir = Fail("mkdir: denied");
  EXPECT_EQ(runWith(noDir, {"590431", "-y"}).code, 0);
  EXPECT_TRUE(noDir.warnings.empty());
  EXPECT_EQ(std::count_if(noDir.calls.begin(), noDir.calls.end(),
                          [](const std::string& c) { return c.starts_with("harden"); }),
            0);
}

TEST(EnrollDialogue, ServiceStep) {
  const std::string head = "[5/5] 注册并启动 Windows 服务 …";
  FakeMachine again;
  // A service that is already installed counts as success, and the output is the same as a fresh
  // install.
  again.install = Fail(winsvc::ErrAlreadyInstalled());
  EnrollRun a = runWith(again, {"590431", "-y"});
  EXPECT_EQ(a.code, 0);
  EXPECT_EQ(a.out, kSuccessLines);

  struct Case {
    const char* name;
    Result<std::string> exe;
    Result<void> install;
    Result<void> start;
    std::string tail;
  };
  // A failure to find the executable prints only the error line; a failed install prints the
  // failed marker; a failed start says the service is installed, with a hint to check its status.
  const Case cases[] = {
      {"exe", Fail("readlink: gone"), {}, {}, "  × 定位自身路径失败：readlink: gone\n"},
      {"install", std::string("/x"), Fail("创建服务失败：denied"), {}, "  失败\n  × 创建服务失败：denied\n"},
      {"start",
       std::string("/x"),
       {},
       Fail("exec: no"),
       "  服务已安装，但启动失败\n  × exec: no\n  请稍后执行 ov-agent status 查看，或查日志文件。\n"},
  };
  for (const Case& c : cases) {
    FakeMachine m;
    m.exe = c.exe;
    m.install = c.install;
    m.start = c.start;
    EnrollRun r = runWith(m, {"590431", "-y"});
    EXPECT_EQ(r.code, 1) << c.name;
    std::size_t at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(at + head.size()), c.tail) << c.name;  // the open step line takes the text
    EXPECT_EQ(m.calls.back(), "closeLog");
  }
}

}  // namespace
}  // namespace ov::enrollflow
