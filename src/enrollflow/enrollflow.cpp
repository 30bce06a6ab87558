/*
 * Runs the two enrollment commands over the CenterApi and System interfaces. RunEnroll splits and
 * parses its arguments, checks the install code, opens the log and stops an existing service, then
 * walks five numbered steps: rights, pre-check (followed by the café confirmation unless --yes or
 * -y), key and CSR, enrollment with the identity saved, and the service. Each step prints its own
 * failure and hands back only an exit code: 1 for a failed step, 2 for usage, 3 for missing
 * rights, 4 for a cancelled confirmation. RunEnrollCheck makes only the pre-check and prints its
 * outcome as one JSON line.
 */
#include "enrollflow/enrollflow.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <istream>
#include <optional>
#include <ostream>

#include "base/buildinfo.h"
#include "base/flag.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "winsvc/winsvc.h"

namespace ov::enrollflow {

namespace {

// The total shown in every step header, as in "[3/5]".
constexpr int kSteps = 5;
// Each center call gets a fresh context with this deadline, so a slow pre-check cannot eat into
// the enrollment's time.
constexpr auto kCallDeadline = std::chrono::seconds(40);
// A zero time-out leaves the per-call limit to the API; through HttpsCenterApi that is enroll's 25
// s default, under the 40 s context.
constexpr std::chrono::milliseconds kNoOwnTimeout{0};
// Used by buildRecord only when neither the center nor the parsed certificate gives an expiry.
constexpr auto kFallbackValidity = std::chrono::hours(24 * 365);

// Printed after a refusal: the center answered, and its refusal leaves the code usable.
constexpr std::string_view kNotConsumedRetry = "安装码未消耗，问题解决后可用同一安装码重试。";
// Printed after errors that are not refusals (network, TLS, an answer that does not decode).
constexpr std::string_view kCommonCauses = "常见原因：本机无法访问接入端口（防火墙/安全组/端口映射）；或安装码已过期。";

constexpr std::string_view kBoxTop = "  ┌──────────────────────────────────────────────";
constexpr std::string_view kBoxBottom = "  └──────────────────────────────────────────────";

// Bound by RunEnroll's FlagSet; yes and y are separate flags with the same effect.
struct EnrollFlags {
  std::string endpoint;
  std::string ca;
  bool noService = false;
  bool yes = false;
  bool y = false;
};

// Must list every Bool flag RunEnroll declares: a flag missing here would make SplitEnroll take
// the next argument, possibly the install code, as its value.
bool isBoolFlagName(std::string_view name) { return name == "no-service" || name == "yes" || name == "y"; }

// Any number of dashes is stripped, so "-y" and "--y" both give "y"; an argument made only of
// dashes gives an empty name.
std::string_view withoutLeadingDashes(std::string_view arg) {
  std::size_t i = arg.find_first_not_of('-');
  return i == std::string_view::npos ? std::string_view{} : arg.substr(i);
}

// A step's outcome: its value, or the exit code with which the command ends there.
template <class T>
using Outcome = std::expected<T, int>;

// Closes the log however the command ends.
class LogGuard {
 public:
  // RunEnroll builds this right after OpenLog, so every return from then on closes the log.
  explicit LogGuard(System& system) : system_(system) {}
  ~LogGuard() { system_.CloseLog(); }
  LogGuard(const LogGuard&) = delete;
  LogGuard& operator=(const LogGuard&) = delete;

 private:
  System& system_;
};

// "  失败", the error and an empty line: the end of a failed step 2 or 4.
void printStepFailure(std::ostream& out, const Error& err) {
  out << "  失败\n";
  out << "  × " << err.Message() << "\n";
  out << "\n";
}

// Step 1.
Outcome<void> checkEnvironment(std::ostream& out, System& system, bool noService) {
  // The header stays open without a line break until StepDone or a failure message ends it.
  Step(out, 1, kSteps, "校验运行环境");
  // Both probes are queried, so the message below can show each result.
  Elevation e = IsElevated(system);
  if (e.Elevated()) {
    StepDone(out, "管理员权限");
    return {};
  }
  // Without service registration, plain rights are enough.
  if (noService) {
    StepDone(out, "普通权限（--no-service）");
    return {};
  }
  out << "  ! 需要以管理员身份运行（要注册 Windows 服务）\n";
  out << "    权限探测：令牌提权=" << gotext::V(e.token) << "，可管理服务=" << gotext::V(e.manageServices) << "\n";
  out << "    请右键「以管理员身份运行」PowerShell / CMD 后重试\n";
  // Exit code 3 is kept for missing rights only.
  return std::unexpected(3);
}

// Step 2: the pre-check.
Outcome<enroll::CodeInfo> verifyCode(std::ostream& out, CenterApi& center, const EnrollFlags& f,
                                     const std::string& code) {
  Step(out, 2, kSteps, "核对安装码归属");
  Context ctx = Context().WithTimeout(kCallDeadline);
  Result<enroll::CodeInfo> info = center.Verify(ctx, f.endpoint, f.ca, kNoOwnTimeout, code);
  if (!info) {
    printStepFailure(out, info.error());
    // A refusal tells the operator the code is still usable; other failures get the common causes
    // instead.
    out << (enroll::IsRejected(info.error()) ? kNotConsumedRetry : kCommonCauses) << "\n";
    return std::unexpected(1);
  }
  StepDone(out);
  // A blocked code is a well-formed answer, so the step shows done before the dialogue stops with
  // exit 1.
  if (info->blocked) {
    out << "\n";
    out << "  × " << info->blockedReason << "\n";
    out << "    安装码未消耗。请先在运维后台这台服务器上点「解绑」，再重新生成安装码。\n";
    return std::unexpected(1);
  }
  return std::move(*info);
}

struct KeyAndCSR {
  ossl::Key key;
  std::string csrPem;
};

// Step 3: the device key and its signing request.
std::optional<KeyAndCSR> makeKey(std::ostream& out, System& system) {
  Step(out, 3, kSteps, "生成设备密钥（本机生成，私钥不外传）");
  Result<ossl::Key> key = system.GenerateKey();
  if (!key) {
    console::Fatal(out, "生成密钥失败", key.error());
    return std::nullopt;
  }
  Result<std::string> csr = system.MakeCSR(*key);
  if (!csr) {
    console::Fatal(out, "生成证书请求失败", csr.error());
    return std::nullopt;
  }
  // The detail text is fixed and does not read the key's size.
  StepDone(out, "RSA-2048");
  return KeyAndCSR{std::move(*key), std::move(*csr)};
}

// The hardware fingerprint, empty when it cannot be taken (a warning only).
std::string takeFingerprint(System& system) {
  // A failed fingerprint only warns; the request then carries an empty fingerprint.
  Result<std::string> fp = system.Fingerprint();
  if (fp) return std::move(*fp);
  system.Warn("硬件指纹采集失败", fp.error());
  return {};
}

enroll::Request buildRequest(System& system, const std::string& code, const std::string& csrPem,
                             std::string fingerprint) {
  enroll::Request req;
  req.code = code;
  req.kind = "server";
  req.csr = csrPem;
  req.fingerprint = std::move(fingerprint);
  req.hostname = system.Hostname();
  // The platform's OS and architecture joined with "/".
  req.os = std::string(build::PlatformOS()) + "/" + std::string(build::PlatformArch());
  req.agentVersion = std::string(build::Version());
  return req;
}

// Merges the enrollment answer, the pre-check and the parsed certificate into the identity record.
identity::Record buildRecord(System& system, const enroll::Result& res, const enroll::CodeInfo& info,
                             const std::string& endpoint, const std::string& fingerprint) {
  std::optional<identity::CertInfo> cert;
  // A certificate that does not parse only warns; serial and expiry then fall back below.
  if (Result<identity::CertInfo> parsed = identity::ParseCert(res.cert); parsed) {
    cert = std::move(*parsed);
  } else {
    system.Warn("解析证书信息失败，续期时间将回落到默认值", parsed.error());
  }
  const auto now = system.Now();

  identity::Record r;
  r.agentUid = res.agentUid;
  r.cafeId = res.cafeId;
  // The center's name wins; the pre-check's name fills in when the answer's is empty.
  r.cafeName = res.cafeName.empty() ? info.cafeName : res.cafeName;
  r.serverType = res.serverType;
  r.endpoint = endpoint;
  r.wsUrl = res.wsUrl;
  r.certPem = res.cert;
  // Serial: the center's, else the certificate's, else empty.
  r.serial = !res.certSerial.empty() ? res.certSerial : (cert ? cert->serial : std::string());
  // Expiry priority: the center's value, the certificate's, then now plus 8760 h; with both zero
  // and now at T, expiresAt is T + 365 days.
  if (!res.certExpiresAt.IsZero()) {
    r.expiresAt = res.certExpiresAt;
  } else if (cert && !cert->expiresAt.IsZero()) {
    r.expiresAt = cert->expiresAt;
  } else {
    r.expiresAt = timefmt::FromSystemLocal(now + kFallbackValidity);
  }
  // The same now as the fallback, so a fallback expiry is exactly one year after enrolledAt.
  r.enrolledAt = timefmt::FromSystemLocal(now);
  r.fingerprint = fingerprint;
  r.serverPin = res.serverPin;
  return r;
}

// Step 4: the enrollment call, the identity on disk and the data directory's access control.
std::optional<identity::Record> requestCertificate(std::ostream& out, CenterApi& center, System& system,
                                                   const EnrollFlags& f, const std::string& code,
                                                   const enroll::CodeInfo& info, const KeyAndCSR& kc) {
  // Taken before the step's line opens: the log echoes a warning to the console, and it must stand on
  // a line of its own, never between a step's header and its result (the wizard reads that line).
  std::string fingerprint = takeFingerprint(system);
  Step(out, 4, kSteps, "向中心申请证书");
  enroll::Request req = buildRequest(system, code, kc.csrPem, std::move(fingerprint));
  Context ctx = Context().WithTimeout(kCallDeadline);
  // The failure handling below mirrors step 2, with an extra hint for some statuses.
  Result<enroll::Result> res = center.Enroll(ctx, f.endpoint, f.ca, kNoOwnTimeout, req);
  if (!res) {
    printStepFailure(out, res.error());
    int status = 0;
    if (enroll::IsRejected(res.error(), &status)) {
      out << kNotConsumedRetry << "\n";
      // Statuses 409 and 403 add a hint to contact the platform administrator.
      if (status == 409 || status == 403) out << "如无法自行处理，请联系平台管理员。\n";
    } else {
      out << kCommonCauses << "\n";
    }
    return std::nullopt;
  }
  StepDone(out, "设备号 " + res->agentUid);

  // The fingerprint was moved into req, so it is read back from there.
  identity::Record record = buildRecord(system, *res, info, f.endpoint, req.fingerprint);
  // Without a saved identity the enrollment is useless here, so a save failure ends the command
  // with exit 1.
  if (Result<void> saved = system.SaveIdentity(kc.key, record); !saved) {
    console::Fatal(out, "保存身份失败", saved.error());
    return std::nullopt;
  }
  // A data directory that cannot be ensured skips hardening silently; a hardening failure only
  // warns, after the step line has closed.
  if (Result<std::string> dir = system.EnsureDataDir(); dir) {
    if (Result<void> hardened = system.HardenDir(*dir); !hardened) {
      system.Warn("收紧目录权限失败（不影响运行）", hardened.error());
    }
  }
  return record;
}

// Step 5. Returns true when the service is registered and running, or was skipped.
bool registerService(std::ostream& out, System& system, bool noService) {
  Step(out, 5, kSteps, "注册并启动 Windows 服务");
  if (noService) {
    StepDone(out, "已跳过（--no-service）");
    return true;
  }
  Result<std::string> exe = system.SelfExe();
  if (!exe) {
    console::Fatal(out, "定位自身路径失败", exe.error());
    return false;
  }
  // An already-installed service counts as success, so re-enrollment goes on to start it.
  if (Result<void> installed = system.InstallService(*exe);
      !installed && !installed.error().Is(winsvc::ErrAlreadyInstalled())) {
    out << "  失败\n";
    out << "  × " << installed.error().Message() << "\n";
    return false;
  }
  // The service stays installed when it fails to start; the command still ends with exit 1.
  if (Result<void> started = system.StartService(); !started) {
    out << "  服务已安装，但启动失败\n";
    out << "  × " << started.error().Message() << "\n";
    out << "  请稍后执行 ov-agent status 查看，或查日志文件。\n";
    return false;
  }
  StepDone(out, "已启动");
  return true;
}

void printSummary(std::ostream& out, const identity::Record& r) {
  out << "\n";
  out << "接入完成。\n";
  out << "  门店    " << console::CafeDesc(r.cafeId, r.cafeName) << "\n";
  out << "  设备    " << console::DeviceDesc(r.serverType) << "\n";
  out << "  设备号  " << r.agentUid << "\n";
}

}  // namespace

Elevation IsElevated(System& system) {
  Elevation e;
  e.token = system.IsElevatedToken();
  e.manageServices = system.CanManageServices();
  return e;
}

// Example: ["590431", "--endpoint", "h", "--yes"] gives positional ["590431"] and flags
// ["--endpoint", "h", "--yes"]; "--endpoint=h" keeps its value inline.
SplitArgs SplitEnroll(const console::Args& args) {
  SplitArgs split;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("-")) {
      split.positional.push_back(a);
      continue;
    }
    split.flags.push_back(a);
    bool takesValue = a.find('=') == std::string::npos && !isBoolFlagName(withoutLeadingDashes(a));
    // A value-taking flag as the last argument is passed alone, and FlagSet reports it.
    if (takesValue && i + 1 < args.size()) split.flags.push_back(args[++i]);
  }
  return split;
}

// Example: " ab12-cd " becomes "AB12-CD".
std::string NormalizeCode(std::string_view arg) { return gotext::ToUpperASCII(gotext::TrimSpaceView(arg)); }

// Dashes anywhere are dropped before counting: "590-431" passes as six digits, while six letters
// fail because length 6 admits digits only.
bool ValidCode(std::string_view code) {
  std::string bare;
  for (char c : code) {
    if (c != '-') bare += c;
  }
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto isUpper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (bare.size() == 6) return std::ranges::all_of(bare, isDigit);
  if (bare.size() == 14) return std::ranges::all_of(bare, [&](char c) { return isDigit(c) || isUpper(c); });
  return false;
}

void Step(std::ostream& out, int n, int total, std::string_view text) {
  // Flushed because no line break follows, so the operator sees the step before a slow call.
  out << fmt::format("[{}/{}] {} …", n, total, text) << std::flush;
}

void StepDone(std::ostream& out, std::string_view detail) {
  if (detail.empty()) {
    out << " 完成\n";
  } else {
    out << " 完成（" << detail << "）\n";
  }
}

bool ConfirmCafe(console::Console& con, const enroll::CodeInfo& info) {
  std::ostream& out = con.out;
  out << "\n";
  out << kBoxTop << "\n";
  out << "  │ 这枚安装码对应：\n";
  out << "  │   网吧      " << info.cafeName << "\n";
  if (!info.cafeAddress.empty()) out << "  │   地址      " << info.cafeAddress << "\n";
  out << "  │   设备      " << console::DeviceDesc(info.serverType) << "\n";
  // The expiry line appears only when the pre-check gave one, shown in local time.
  if (!info.expiresAt.IsZero()) {
    out << "  │   有效期至  " << timefmt::FormatDateMinute(timefmt::FromSystemLocal(info.expiresAt.ToSystem())) << "\n";
  }
  out << kBoxBottom << "\n";
  out << "  确认是这家店的这台机器？输入 y 回车继续（直接回车 = 取消）：" << std::flush;

  std::string line;
  // Closed or ended input counts as cancellation, not as an error.
  if (!std::getline(con.in, line)) {
    out << "\n";
    out << "  未读到输入，已取消（安装码未消耗）。\n";
    out << "  无人值守安装可加 --yes 跳过确认：ov-agent enroll <安装码> --yes\n";
    return false;
  }
  // Trimmed and ASCII-lower-cased; any answer but these four, an empty line included, cancels.
  std::string answer = gotext::ToLowerASCII(gotext::TrimSpaceView(line));
  return answer == "y" || answer == "yes" || answer == "是" || answer == "确认";
}

std::string CheckResultLine(const CheckResult& r) {
  json::Object o;
  o["ok"] = r.ok;
  o["cafe_name"] = r.cafeName;
  o["server_type"] = r.serverType;
  o["server_type_label"] = r.serverTypeLabel;
  o["note"] = r.note;
  o["expires_at"] = r.expiresAt;
  o["blocked"] = r.blocked;
  o["blocked_reason"] = r.blockedReason;
  o["rejected"] = r.rejected;
  o["error"] = r.error;
  return json::Write(o) + "\n";
}

int RunEnroll(const console::Args& args, console::Console& con, CenterApi& center, System& system) {
  std::ostream& out = con.out;
  SplitArgs split = SplitEnroll(args);
  EnrollFlags f;
  flag::FlagSet fs("enroll", con.err);
  fs.String("endpoint", &f.endpoint, std::string(build::DefaultEndpoint()), "中心接入地址");
  fs.String("ca", &f.ca, "", "额外的根证书 PEM（中心使用自签证书时指定）");
  fs.Bool("no-service", &f.noService, false, "只换证书，不注册服务");
  fs.Bool("yes", &f.yes, false, "跳过门店确认（无人值守安装用）");
  fs.Bool("y", &f.y, false, "同 --yes");
  // FlagSet reports the parse error on con.err; exit 2 marks usage.
  if (!fs.Parse(split.flags)) return 2;

  if (split.positional.empty()) {
    out << "缺少安装码，例：ov-agent enroll 590431\n";
    return 2;
  }
  // Only the first positional argument is used; any others are ignored.
  std::string code = NormalizeCode(split.positional.front());
  if (!ValidCode(code)) {
    out << "安装码格式不对：" << gotext::Quote(code) << "（应为 6 位数字）\n";
    return 2;
  }

  // The log opens only after the arguments pass, so usage errors write no log.
  system.OpenLog(f.endpoint);
  LogGuard logGuard(system);

  // The running service is stopped before its identity is replaced.
  if (system.IdentityExists()) {
    out << "提示：本机已有设备身份，本次接入将替换旧身份。\n";
    system.StopService();
  }

  if (Outcome<void> env = checkEnvironment(out, system, f.noService); !env) return env.error();
  Outcome<enroll::CodeInfo> info = verifyCode(out, center, f, code);
  if (!info) return info.error();
  // Either flag skips the confirmation.
  if (!f.yes && !f.y && !ConfirmCafe(con, *info)) {
    out << "\n";
    out << "已取消，安装码未消耗，仍可继续使用。\n";
    return 4;
  }

  std::optional<KeyAndCSR> kc = makeKey(out, system);
  // makeKey has already printed its failure.
  if (!kc) return 1;
  std::optional<identity::Record> record = requestCertificate(out, center, system, f, code, *info, *kc);
  if (!record) return 1;
  if (!registerService(out, system, f.noService)) return 1;
  printSummary(out, *record);
  return 0;
}

// Needs no System: no log, no identity and no service, only the pre-check and one JSON line on
// con.out.
int RunEnrollCheck(const console::Args& args, console::Console& con, CenterApi& center) {
  std::string endpoint;
  std::string ca;
  flag::FlagSet fs("enroll-check", con.err);
  fs.String("endpoint", &endpoint, std::string(build::DefaultEndpoint()), "中心接入地址");
  fs.String("ca", &ca, "", "额外的根证书 PEM");
  if (!fs.Parse(args)) return 2;

  std::string code;
  // The first leftover argument not starting with "-" is the code; with none, the empty code fails
  // ValidCode and exit 2 follows.
  for (const std::string& a : fs.Args()) {
    if (a.starts_with("-")) continue;
    code = NormalizeCode(a);
    break;
  }
  CheckResult r;
  if (!ValidCode(code)) {
    r.error = "安装码格式不对（应为 6 位数字）";
    con.out << CheckResultLine(r);
    return 2;
  }

  Context ctx = Context().WithTimeout(kCallDeadline);
  Result<enroll::CodeInfo> info = center.Verify(ctx, endpoint, ca, kNoOwnTimeout, code);
  // Exit 0 for a usable code, 1 for a failed call or a blocked code, 2 for a malformed one.
  int exitCode = 0;
  if (!info) {
    r.rejected = enroll::IsRejected(info.error());
    r.error = info.error().Message();
    exitCode = 1;
  } else if (info->blocked) {
    r.cafeName = info->cafeName;
    r.serverTypeLabel = info->serverTypeLabel;
    r.blocked = true;
    r.blockedReason = info->blockedReason;
    // A blocked code is reported as rejected as well, with ok left false.
    r.rejected = true;
    exitCode = 1;
  } else {
    r.ok = true;
    r.cafeName = info->cafeName;
    r.serverType = info->serverType;
    r.serverTypeLabel = info->serverTypeLabel;
    r.note = info->note;
    r.expiresAt = timefmt::FormatDateMinute(info->expiresAt);
  }
  con.out << CheckResultLine(r);
  return exitCode;
}

}  // namespace ov::enrollflow
