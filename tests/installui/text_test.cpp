/*
 * Checks the wizard's text handling with table-driven cases. ProcessEnrollLine turns one line of
 * the agent's enroll output into step states, failure reasons and summary lines of a Progress.
 * RenderSteps, PadLabel and WrapColumns turn that Progress into coloured display lines. LineFeeder
 * splits a growing output into complete lines, and ParseCheckAnswer, PanelOf and CheckFailureText
 * turn the check's JSON line into the panel and failure texts.
 */
#include <gtest/gtest.h>

#include "installui/installui.h"

namespace ov::installui {
namespace {

using S = StepState;

TEST(EnrollLine, StepsReasonsAndSummaryLines) {
  struct Case {
    std::string line;
    bool changed;
    std::array<StepState, kSteps> steps;
    std::vector<std::string> reasons;
    std::string cafe, device;
  };
  // none is the step array of a fresh Progress, used where a line moves no step.
  constexpr std::array<StepState, kSteps> none{};
  const Case cases[] = {
      // The agent's first two steps are the wizard's own: their "完成" changes nothing.
      {"[1/5] 校验运行环境 … 完成（管理员权限）", false, none, {}, "", ""},
      {"[2/5] 核对安装码归属 … 完成", false, none, {}, "", ""},
      // A failure there marks display step 3.
      {"[2/5] 核对安装码归属 …  失败", true, {S::Pending, S::Pending, S::Fail, S::Pending, S::Pending}, {}, "", ""},
      {"[1/5] 校验运行环境 … 失败", true, {S::Pending, S::Pending, S::Fail, S::Pending, S::Pending}, {}, "", ""},
      {"[3/5] 生成设备密钥（本机生成，私钥不外传） … 完成（RSA-2048）",
       true,
       {S::Pending, S::Pending, S::Ok, S::Pending, S::Pending},
       {},
       "",
       ""},
      {"[4/5] 向中心申请证书 … 完成（设备号 U-1）",
       true,
       {S::Pending, S::Pending, S::Pending, S::Ok, S::Pending},
       {},
       "",
       ""},
      {"[4/5] 向中心申请证书 …  失败", true, {S::Pending, S::Pending, S::Pending, S::Fail, S::Pending}, {}, "", ""},
      {"[5/5] 注册并启动 Windows 服务 …  失败",
       true,
       {S::Pending, S::Pending, S::Pending, S::Pending, S::Fail},
       {},
       "",
       ""},
      // The other closings of a failed step: a stop with its reason, a service that did not start.
      {"[3/5] 生成设备密钥（本机生成，私钥不外传） …  × 生成密钥失败：no entropy",
       true,
       {S::Pending, S::Pending, S::Fail, S::Pending, S::Pending},
       {},
       "",
       ""},
      {"[5/5] 注册并启动 Windows 服务 …  服务已安装，但启动失败",
       true,
       {S::Pending, S::Pending, S::Pending, S::Pending, S::Fail},
       {},
       "",
       ""},
      // A log entry printed into the open line is no mark of the step, whatever words it holds.
      {"[4/5] 向中心申请证书 …2026-01-01 08:00:00.000 [WARN] 硬件指纹采集失败 err=无法获取任何硬件标识",
       false,
       none,
       {},
       "",
       ""},
      {"[3/5] 生成设备密钥（本机生成，私钥不外传） …2026-01-01 08:00:00.000 [INFO] 完成", false, none, {}, "", ""},
      {"2026-01-01 08:00:00.000 [WARN] 硬件指纹采集失败 err=无法获取任何硬件标识", false, none, {}, "", ""},
      // A step header still waiting for its result, and a step beyond the five.
      {"[4/5] 向中心申请证书 …", false, none, {}, "", ""},
      {"[7/5] x 完成", false, none, {}, "", ""},
      {"  × 安装码无效或已被使用", true, none, {"安装码无效或已被使用"}, "", ""},
      {"×原因", true, none, {"原因"}, "", ""},
      {"  ×   ", false, none, {}, "", ""},
      {"  设备号  U-1", false, none, {}, "", ""},
      {"  门店    #1001 测试网吧", true, none, {}, "#1001 测试网吧", ""},
      {"  设备    【服务器】游戏主服务器", true, none, {}, "", "【服务器】游戏主服务器"},
      {"门店", false, none, {}, "", ""},
      {"设备X", false, none, {}, "", ""},
      {"2026-01-01 10:00:00.000 [INFO] 门店 x", false, none, {}, "", ""},
      {"接入完成。", false, none, {}, "", ""},
      {"", false, none, {}, "", ""},
  };
  // Each line goes to a fresh Progress. changed must be true exactly when a step, a reason or a
  // summary line was set, so a blank reason after × or a bare label changes nothing.
  for (const Case& c : cases) {
    Progress p;
    EXPECT_EQ(ProcessEnrollLine(c.line, p), c.changed) << c.line;
    EXPECT_EQ(p.steps, c.steps) << c.line;
    EXPECT_EQ(p.reasons, c.reasons) << c.line;
    EXPECT_EQ(p.cafeLine, c.cafe) << c.line;
    EXPECT_EQ(p.deviceLine, c.device) << c.line;
  }
}

TEST(Steps, LabelsArePaddedByColumnsAndDrawnWithMarks) {
  // Labels are padded to 18 columns. Seven wide characters take 14 and get 4 spaces, "abc" gets
  // 15, é counts one column and gets 17, and a 20-column label stays as is.
  EXPECT_EQ(PadLabel("清理旧版本残留"), "清理旧版本残留" + std::string(4, ' '));  // 7 wide characters
  EXPECT_EQ(PadLabel("abc"), "abc" + std::string(15, ' '));
  EXPECT_EQ(PadLabel("é"), "é" + std::string(17, ' '));  // U+00E9 counts one column
  EXPECT_EQ(PadLabel(std::string(20, 'x')), std::string(20, 'x'));
  // "日志：" fills the 6 columns, so "/a/b" starts the next line. In "ab日c" with 3 columns, 日 would
  // make 4, so it starts the second line. A wide character over the limit still goes alone, and
  // empty input gives one empty line.
  EXPECT_EQ(WrapColumns("日志：/a/b", 6), (std::vector<std::string>{"日志：", "/a/b"}));
  EXPECT_EQ(WrapColumns("ab日c", 3), (std::vector<std::string>{"ab", "日c"}));
  EXPECT_EQ(WrapColumns("日", 1), std::vector<std::string>{"日"});  // a wide character alone still goes
  EXPECT_EQ(WrapColumns("", 5), std::vector<std::string>{""});

  Progress p;
  p.steps = {S::Ok, S::Ok, S::Fail, S::Pending, S::Pending};
  p.reasons = {"安装码已过期"};
  p.cafeLine = "#1001 测试网吧";
  const std::vector<StepLine> lines = RenderSteps(p);
  // There are five step lines, one reason line and one cafe line, making 7; the empty device line
  // adds none.
  ASSERT_EQ(lines.size(), 7u);
  // The first segment is the padded label plus two spaces, and the second is the coloured mark.
  EXPECT_EQ(lines[0][0].text, "[1/5] 清理旧版本残留" + std::string(4, ' ') + "  ");
  EXPECT_EQ(lines[0][1].text, "√");
  EXPECT_EQ(lines[0][1].color, kGreen);
  EXPECT_EQ(lines[2][1].text, "×");
  EXPECT_EQ(lines[2][1].color, kRed);
  EXPECT_EQ(lines[3][1].text, "…");
  EXPECT_EQ(lines[5].size(), 1u);
  EXPECT_EQ(lines[5][0].text, "× 安装码已过期");
  EXPECT_EQ(lines[5][0].color, kRed);
  EXPECT_EQ(lines[6][0].text, "门店  #1001 测试网吧");
  // StatesText joins the step states with slashes.
  EXPECT_EQ(p.StatesText(), "ok/ok/fail/pending/pending");
}

TEST(LineFeeder, HoldsBackALineWithoutItsBreakUntilItIsComplete) {
  LineFeeder f;
  EXPECT_EQ(f.Complete(""), std::vector<std::string>{});
  // Complete gets the whole output so far and returns only lines finished since the last call.
  // Both \r\n and \n end a line, and an empty line between two breaks comes back as "".
  EXPECT_EQ(f.Complete("[1/5] a … 完成\r\n[2/5] b …"), std::vector<std::string>{"[1/5] a … 完成"});
  EXPECT_EQ(f.Complete("[1/5] a … 完成\r\n[2/5] b …"), std::vector<std::string>{});
  EXPECT_EQ(f.Complete("[1/5] a … 完成\r\n[2/5] b … 完成\n\n[3/5] c"),
            (std::vector<std::string>{"[2/5] b … 完成", ""}));
  // Final also returns the last piece that has no break. Handled counts every line returned so
  // far: 1 + 2 + 1 = 4.
  EXPECT_EQ(f.Final("[1/5] a … 完成\r\n[2/5] b … 完成\n\n[3/5] c"), std::vector<std::string>{"[3/5] c"});
  EXPECT_EQ(f.Handled(), 4u);
}

TEST(CheckAnswer, DecodesTheLineAndWordsFailures) {
  Result<CheckAnswer> ok = ParseCheckAnswer(
      R"({"ok":true,"cafe_name":"测试网吧","server_type":"game_main","server_type_label":"游戏主服务器","note":"","expires_at":"2026-01-02 03:04","blocked":false,"blocked_reason":"","rejected":false,"error":"","extra":1})"
      "\n");
  // The unknown key "extra" does not fail the parse.
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->ok);
  const CafePanel panel = PanelOf(*ok);
  EXPECT_EQ(panel.cafe, "网吧名称：测试网吧");
  EXPECT_EQ(panel.type, "服务器类型：游戏主服务器");
  // With an empty note the expiry line has no note. With one, the note leads the line.
  EXPECT_EQ(panel.expiry, "安装码有效期至：2026-01-02 03:04   确认是本店本机后，点下方「开始安装」");
  ok->note = "二楼";
  EXPECT_EQ(PanelOf(*ok).expiry,
            "备注：二楼   安装码有效期至：2026-01-02 03:04   确认是本店本机后，点下方「开始安装」");

  struct Case {
    CheckAnswer answer;
    std::string text;
  };
  // A blocked rejection gives the block reason plus the unbind hint. A code that was not rejected
  // gives the error plus the network hint, and any other rejection gives the error alone.
  const Case cases[] = {
      {{.error = "e", .rejected = true, .blocked = true, .blockedReason = "仍绑定"},
       "仍绑定\n请先在运维后台这台服务器上点「解绑」，再重新生成安装码。"},
      {{.error = "连接被拒绝", .rejected = false},
       "连接被拒绝\n常见原因：本机无法访问中心（防火墙/端口映射），先检查网络。"},
      {{.error = "安装码无效", .rejected = true}, "安装码无效"},
  };
  for (const Case& c : cases) EXPECT_EQ(CheckFailureText(c.answer), c.text);

  // Empty text, a non-object, invalid JSON and text after the object all fail.
  for (const char* bad : {"", "[]", "not json", R"({"ok":true} x)"}) EXPECT_FALSE(ParseCheckAnswer(bad)) << bad;
  // Fields of the wrong type fall back to their defaults instead of failing the parse.
  Result<CheckAnswer> odd = ParseCheckAnswer(R"({"ok":"yes","error":5})");
  ASSERT_TRUE(odd);
  EXPECT_FALSE(odd->ok);
  EXPECT_EQ(odd->error, "");
}

TEST(Texts, StatusLinesAndTheBoxCode) {
  EXPECT_EQ(FailedStatus(1), "安装未完成（退出码 1），把下方日志截图发给运维管理员。");
  EXPECT_EQ(CountdownText(4), "完成（4）");
  // BoxCode trims ASCII spaces and the ideographic space U+3000, then upper-cases the rest.
  EXPECT_EQ(BoxCode("  abc-12\u3000"), "ABC-12");
}

}  // namespace
}  // namespace ov::installui
