/*
 * Tests the status report with every machine fact injected. FakeMachine holds a value or a failure
 * for each source and hands RunStatus a StatusSources of lambdas that read those members; it also
 * counts log opens and closes. Each test changes some facts, runs the report into an in-memory
 * console and compares standard output, and the error stream must stay empty. ScanLogTail, which
 * picks the connection line and recent problems from the log tail, is also tested on its own.
 */
#include "vexoser/status.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/timefmt.h"

namespace ov::cli {
namespace {

// A machine as the report sees it; every fact can be replaced by a test.
struct FakeMachine {
  // The defaults describe a running, enrolled machine with a 2048-byte log and an empty tail,
  // which is the baseline kIdentityBlock expects.
  Result<std::string> serviceState = std::string("运行中");
  Result<StatusIdentity> identity = enrolled(40);
  std::optional<Error> initNote;
  Result<std::int64_t> logSize = 2048;
  Result<std::vector<std::string>> tail = std::vector<std::string>{};
  // Checked after a run: the report opens the log once and closes it once, even when it stops
  // early.
  int opened = 0;
  int closed = 0;

  // The expiry date and daysLeft are set separately, so tests can vary the remaining days without
  // changing the printed date.
  static StatusIdentity enrolled(std::int64_t daysLeft) {
    StatusIdentity id;
    id.record.agentUid = "AG-0001";
    id.record.cafeId = 42;
    id.record.cafeName = "星河网咖";
    id.record.serverType = "game_main";
    id.record.endpoint = "https://center.example:8443";
    // 01:30 at +08:00 is still the previous day in UTC: the date is shown in the record's own zone.
    id.record.expiresAt = *timefmt::ParseRFC3339("2026-03-01T01:30:00+08:00");
    // 64 hex characters, which the report cuts to 16 plus an ellipsis.
    id.record.fingerprint = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    id.daysLeft = daysLeft;
    return id;
  }

  StatusSources sources() {
    StatusSources s;
    s.openLog = [this] { ++opened; };
    s.closeLog = [this] { ++closed; };
    // Each lambda reads the member when it is called, so a fact changed before run() is what the
    // report sees.
    s.serviceState = [this] { return serviceState; };
    s.loadIdentity = [this] { return identity; };
    s.dataDir = [] { return std::string("/data/ov"); };
    s.logPath = [] { return std::string("/data/ov/vexoser.log"); };
    s.fileSize = [this](const std::string&) { return logSize; };
    s.initNote = [this] { return initNote; };
    s.tailLog = [this](int n) {
      // The report asks for the last 500 log lines.
      EXPECT_EQ(n, 500);
      return tail;
    };
    return s;
  }

  int run(std::string* out) {
    std::istringstream in;
    std::ostringstream o, e;
    Console con{in, o, e};
    int code = RunStatus(con, sources());
    *out = o.str();
    EXPECT_EQ(e.str(), "");
    return code;
  }
};

// The shared identity lines: the cafe as #id and name, the server type in its display form, only
// the date of the expiry, and the remaining days from daysLeft.
const char* const kIdentityBlock =
    "设备号     AG-0001\n"
    "门店       #42 星河网咖\n"
    "设备类型   【服务器】游戏主服务器\n"
    "接入地址   https://center.example:8443\n"
    "证书到期   2026-03-01（剩余 40 天）\n"
    "硬件指纹   0123456789abcdef…\n"
    "数据目录   /data/ov\n";

TEST(Status, FullReport) {
  FakeMachine m;
  m.tail = std::vector<std::string>{
      "2025-03-01 08:00:00.000 [INFO] 已连接中心 session=1",
      "2025-03-01 08:01:00.000 [WARN] 上报失败 err=timeout",
      "2025-03-01 08:02:00.000 [INFO] 连接断开，5s 后重连",
      "  2025-03-01 08:03:00.000 [ERROR] 规则无效 id=3  ",
      "2025-03-01 08:04:00.000 [INFO] 心跳",
  };
  std::string out;
  EXPECT_EQ(m.run(&out), 0);
  // The 2048-byte log shows as 2.0 KB, and the connection line is the newest one about connecting.
  // Problems are listed newest first with surrounding spaces trimmed, and the final routine INFO
  // line appears nowhere.
  EXPECT_EQ(out, std::string("服务状态   运行中\n") + kIdentityBlock +
                     "日志文件   /data/ov/vexoser.log（2.0 KB）\n"
                     "最近连接   2025-03-01 08:02:00.000 [INFO] 连接断开，5s 后重连\n"
                     "最近异常\n"
                     "           2025-03-01 08:03:00.000 [ERROR] 规则无效 id=3\n"
                     "           2025-03-01 08:01:00.000 [WARN] 上报失败 err=timeout\n");
  EXPECT_EQ(m.opened, 1);
  EXPECT_EQ(m.closed, 1);
}

TEST(Status, NotEnrolledEndsWithCodeOne) {
  FakeMachine m;
  // Each failure is shown in parentheses after its heading. Without an identity the report ends
  // with the enroll hint and code 1, but still closes the log.
  m.serviceState = Fail("无法连接服务管理器（需要管理员权限）：拒绝访问");
  m.identity = Fail("设备尚未接入，请使用安装码执行 enroll");
  std::string out;
  EXPECT_EQ(m.run(&out), 1);
  EXPECT_EQ(out,
            "服务状态   查询失败（无法连接服务管理器（需要管理员权限）：拒绝访问）\n"
            "设备身份   未接入（设备尚未接入，请使用安装码执行 enroll）\n"
            "\n"
            "首次接入请执行：ov-agent enroll <安装码>\n");
  EXPECT_EQ(m.closed, 1);
}

TEST(Status, MissingLogFileAndInitNote) {
  FakeMachine m;
  // A log that cannot be stat'ed reads as not yet created, the init note gets its own line, and a
  // failing tail leaves out both recent sections.
  m.logSize = Fail("stat /data/ov/vexoser.log: no such file or directory");
  m.initNote = Error("数据目录日志不可写，已回落到 /tmp/ov-agent.log");
  m.tail = Fail("日志文件不可读");
  std::string out;
  EXPECT_EQ(m.run(&out), 0);
  EXPECT_EQ(out, std::string("服务状态   运行中\n") + kIdentityBlock +
                     "日志文件   /data/ov/vexoser.log（尚未生成）\n"
                     "日志提示   数据目录日志不可写，已回落到 /tmp/ov-agent.log\n");
}

TEST(Status, EmptyLogPrintsNeitherConnectionNorProblems) {
  FakeMachine m;
  std::string out;
  EXPECT_EQ(m.run(&out), 0);
  // An empty tail prints neither recent section, unlike a tail that holds only routine lines.
  EXPECT_EQ(out.find("最近"), std::string::npos) << out;
}

TEST(Status, QuietLogSaysNoProblems) {
  FakeMachine m;
  // A tail with lines but no problems still prints the problems heading, with a none marker.
  m.tail = std::vector<std::string>{"2025-03-01 08:04:00.000 [INFO] 心跳"};
  std::string out;
  m.run(&out);
  EXPECT_TRUE(out.ends_with("（2.0 KB）\n最近异常   （无）\n")) << out;
}

TEST(Status, RenewalNoticeBelowFifteenDays) {
  const char* const notice =
      "\n注意：证书剩余不足 15 天，服务运行中会自动续期。\n"
      "      若长期未续上（超过 30 天仍无变化），多为服务未运行或本机连不上中心。\n";
  // The notice appears below 15 days, including zero and negative counts, but not at 15 or 16, and
  // in each case the count is printed as given.
  for (int days : {-3, 0, 14, 15, 16}) {
    FakeMachine m;
    m.identity = FakeMachine::enrolled(days);
    std::string out;
    EXPECT_EQ(m.run(&out), 0);
    EXPECT_EQ(out.ends_with(notice), days < 15) << days << "\n" << out;
    EXPECT_NE(out.find("（剩余 " + std::to_string(days) + " 天）"), std::string::npos) << out;
  }
}

// Line f is both the newest connection line and the newest problem. Problems are collected newest
// first and capped at three, so the WARN on line b is dropped.
TEST(ScanLogTail, NewestConnectionAndUpToThreeProblemsNewestFirst) {
  const std::vector<std::string> lines = {
      "a [INFO] 已连接中心",  // older connection line
      "b [WARN] oldest problem", "c [ERROR] problem 2", "d [INFO] 重连中", "e [WARN] problem 3",
      "f [WARN] 连接断开",  // newest: both the connection line and a problem
      "g [INFO] routine",
  };
  LogFindings found = ScanLogTail(lines);
  ASSERT_TRUE(found.connection.has_value());
  EXPECT_EQ(*found.connection, "f [WARN] 连接断开");
  EXPECT_EQ(found.problems,
            (std::vector<std::string>{"f [WARN] 连接断开", "e [WARN] problem 3", "c [ERROR] problem 2"}));
}

TEST(ScanLogTail, LevelsMustBeBracketedAndConnectionIsOptional) {
  // The unbracketed WARN is not a problem, and no line is about a connection, so connection stays
  // empty.
  LogFindings found = ScanLogTail({"WARN without brackets", "x [ERROR] y", "[INFO] plain"});
  EXPECT_FALSE(found.connection.has_value());
  EXPECT_EQ(found.problems, (std::vector<std::string>{"x [ERROR] y"}));
}

}  // namespace
}  // namespace ov::cli
