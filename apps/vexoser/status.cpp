/*
 * Prints the status report: service state, enrolled identity, log file, the latest connection and
 * problem lines from the log tail, and a renewal notice when the certificate nears expiry.
 * RunStatus takes every input through a StatusSources of callbacks. SystemStatusSources fills it
 * with the real log, service, identity and path calls, so the report can also run against other
 * sources. openLog is called first, and closeLog is called before each return.
 */
#include "vexoser/status.h"

#include <ostream>
#include <string_view>

#include "base/gotext.h"
#include "base/timefmt.h"
#include "housekeeping/housekeeping.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "vexoser/commands.h"
#include "vexoser/helpers.h"
#include "winsvc/winsvc.h"

namespace ov::cli {

namespace {

constexpr int kTailLines = 500;
constexpr std::size_t kMaxProblems = 3;
constexpr int kRenewalNoticeDays = 15;
// Eleven spaces, so the problem lines below "最近异常" start in the same column as the values after
// the other labels.
constexpr std::string_view kProblemIndent = "           ";  // the width of a label: 11 columns

bool containsAny(std::string_view line, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (line.find(w) != std::string_view::npos) return true;
  }
  return false;
}

// A line counts as soon as it holds any one of the words anywhere in it.
bool isConnectionLine(std::string_view line) { return containsAny(line, {"已连接中心", "断开", "重连"}); }
bool isProblemLine(std::string_view line) { return containsAny(line, {"[WARN]", "[ERROR]"}); }

void printIdentity(std::ostream& out, const StatusIdentity& id, const std::string& dataDir) {
  const identity::Record& r = id.record;
  out << "设备号     " << r.agentUid << "\n";
  out << "门店       " << console::CafeDesc(r.cafeId, r.cafeName) << "\n";
  out << "设备类型   " << console::DeviceDesc(r.serverType) << "\n";
  out << "接入地址   " << r.endpoint << "\n";
  out << "证书到期   " << timefmt::FormatDate(r.expiresAt) << "（剩余 " << id.daysLeft << " 天）\n";
  out << "硬件指纹   " << ShortText(r.fingerprint) << "\n";
  out << "数据目录   " << dataDir << "\n";
}

void printLogFile(std::ostream& out, const StatusSources& src) {
  std::string path = src.logPath();
  // Any stat failure, not only a missing file, is reported as not yet created.
  if (Result<std::int64_t> size = src.fileSize(path); size) {
    out << "日志文件   " << path << "（" << HumanSize(*size) << "）\n";
  } else {
    out << "日志文件   " << path << "（尚未生成）\n";
  }
  if (std::optional<Error> note = src.initNote(); note) out << "日志提示   " << note->Message() << "\n";
}

void printRecentLog(std::ostream& out, const StatusSources& src) {
  Result<std::vector<std::string>> lines = src.tailLog(kTailLines);
  // A tail that fails or comes back empty prints nothing, not even the no-problems line.
  if (!lines || lines->empty()) return;
  LogFindings found = ScanLogTail(*lines);
  if (found.connection) out << "最近连接   " << gotext::TrimSpace(*found.connection) << "\n";
  if (found.problems.empty()) {
    out << "最近异常   （无）\n";
    return;
  }
  out << "最近异常\n";
  for (const std::string& p : found.problems) out << kProblemIndent << gotext::TrimSpace(p) << "\n";
}

void printRenewalNotice(std::ostream& out, std::int64_t daysLeft) {
  // The notice shows only with fewer than 15 days left: 14 days shows it, 15 does not.
  if (daysLeft >= kRenewalNoticeDays) return;
  out << "\n注意：证书剩余不足 15 天，服务运行中会自动续期。\n";
  out << "      若长期未续上（超过 30 天仍无变化），多为服务未运行或本机连不上中心。\n";
}

}  // namespace

LogFindings ScanLogTail(const std::vector<std::string>& lines) {
  LogFindings found;
  // Walks from the newest line backwards, so the connection line is the latest one and the
  // problems, at most three, are listed newest first.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    if (!found.connection && isConnectionLine(*it)) found.connection = *it;
    if (found.problems.size() < kMaxProblems && isProblemLine(*it)) found.problems.push_back(*it);
    // Stops early once both are found; otherwise the whole tail is scanned.
    if (found.connection && found.problems.size() >= kMaxProblems) break;
  }
  return found;
}

int RunStatus(Console& con, const StatusSources& src) {
  std::ostream& out = con.out;
  src.openLog();
  // The service state is printed even when the query fails, with the error's message in its place.
  if (Result<std::string> state = src.serviceState(); state) {
    out << "服务状态   " << *state << "\n";
  } else {
    out << "服务状态   查询失败（" << state.error().Message() << "）\n";
  }

  Result<StatusIdentity> id = src.loadIdentity();
  // Without an identity the report stops after the service state, points to enroll and exits with
  // 1.
  if (!id) {
    out << "设备身份   未接入（" << id.error().Message() << "）\n";
    out << "\n";
    out << "首次接入请执行：ov-agent enroll <安装码>\n";
    src.closeLog();
    return 1;
  }
  printIdentity(out, *id, src.dataDir());
  printLogFile(out, src);
  printRecentLog(out, src);
  printRenewalNotice(out, id->daysLeft);
  src.closeLog();
  return 0;
}

StatusSources SystemStatusSources() {
  StatusSources s;
  s.openLog = [] {
    (void)logx::Init(false);  // without a log file the report goes on; the init note says why
    housekeeping::SetupLogSecret();
  };
  s.closeLog = [] { logx::Close(); };
  s.serviceState = [] { return winsvc::State(); };
  s.loadIdentity = []() -> Result<StatusIdentity> {
    Result<identity::Identity> id = identity::Load();
    if (!id) return Fail(id.error());
    // Days left are computed once here, so the identity lines and the renewal notice use the same
    // number.
    return StatusIdentity{id->record, id->DaysLeft()};
  };
  s.dataDir = [] { return paths::DataDir(); };
  s.logPath = [] { return LogPath(); };
  s.fileSize = [](const std::string& path) { return StatSize(path); };
  s.initNote = [] { return logx::InitNote(); };
  s.tailLog = [](int n) { return TailLog(n); };
  return s;
}

int CmdStatus(const Args& /*args*/, Console& con) { return RunStatus(con, SystemStatusSources()); }

}  // namespace ov::cli
