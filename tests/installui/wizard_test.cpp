// The wizard's pages on the headless shell with a fake system: the code, the check and its failures,
// the elevation hand-off, the installation with enroll's progress, success and failure.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

#include "base/clock.h"
#include "fake_system.h"
#include "installui/view.h"
#include "testutil/wait.h"
#include "ui/headless.h"

namespace ov::installui {
namespace {

using namespace std::chrono_literals;

ui::Event click(const ui::Rect& r) {
  return ui::Event{ui::Event::Kind::Button, ui::Key::Text, {}, (r.left + r.right) / 2, (r.top + r.bottom) / 2};
}
ui::Event type(std::string text) { return ui::Event{ui::Event::Kind::Key, ui::Key::Text, std::move(text)}; }
ui::Event key(ui::Key k) { return ui::Event{ui::Event::Kind::Key, k}; }
ui::Event tick() { return ui::Event{ui::Event::Kind::Tick}; }

// Pixels of red text on white (antialiased: red well above the other two).
int countReddish(ui::ImageCanvas& f, const ui::Rect& r) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) {
      const ui::Rgb p = f.Pixel(x, y);
      n += p.r > 150 && p.g + 60 < p.r && p.b + 60 < p.r ? 1 : 0;
    }
  }
  return n;
}

int countColour(ui::ImageCanvas& f, const ui::Rect& r, ui::Rgb colour) {
  int n = 0;
  for (int y = r.top; y < r.bottom; ++y) {
    for (int x = r.left; x < r.right; ++x) n += f.Pixel(x, y) == colour ? 1 : 0;
  }
  return n;
}

class WizardTest : public ::testing::Test {
 protected:
  Wizard& make(Options o = {}) {
    wizard_ = std::make_unique<Wizard>(std::move(o), sys(), clock_);
    shell_ = std::make_unique<ui::Headless>(*wizard_, kWidth, kHeight);
    shell_->Paint();
    return *wizard_;
  }
  // Ticks until the check in the background has been taken.
  void settle() {
    ASSERT_TRUE(testutil::WaitUntil([&] {
      shell_->Send(tick());
      return !wizard_->Checking();
    }));
  }
  void verifyCode(const std::string& code) {
    shell_->Send(type(code));
    shell_->Send(click(kVerifyRect));
    settle();
  }
  // Advances the fake clock past the next poll and ticks.
  void poll() {
    clock_.Advance(400ms);
    shell_->Send(tick());
  }
  const Controls& c() const { return wizard_->State(); }
  FakeSystem& sys() { return *sys_; }
  // A new system for the next case of a table (the previous window goes first).
  void fresh() {
    shell_.reset();
    wizard_.reset();
    sys_ = std::make_unique<FakeSystem>();
  }

  std::unique_ptr<FakeSystem> sys_ = std::make_unique<FakeSystem>();
  FakeClock clock_;
  std::unique_ptr<Wizard> wizard_;
  std::unique_ptr<ui::Headless> shell_;
};

TEST_F(WizardTest, AnEmptyBoxAsksForTheCodeAndRunsNothing) {
  make();
  for (const std::string& text : {std::string(), std::string("   ")}) {
    shell_->Send(type(text));
    shell_->Send(click(kVerifyRect));
    EXPECT_TRUE(c().errorShown);
    EXPECT_EQ(c().errorText, "请先粘贴运维中心给的安装码（6 位数字）");
  }
  EXPECT_TRUE(sys().checked.empty());
  EXPECT_TRUE(c().verifyEnabled);
  // The error is drawn in red inside its place.
  EXPECT_GT(countReddish(shell_->Frame(), kErrorRect), 50);
}

TEST_F(WizardTest, TheBoxTakesUpperCaseAndEnterChecksTheTrimmedCode) {
  make();
  shell_->Send(type("ab"));
  shell_->Send(type("c-1x"));
  shell_->Send(key(ui::Key::Backspace));
  EXPECT_EQ(c().code, "ABC-1");
  shell_->Send(type(" "));
  shell_->Send(key(ui::Key::Enter));
  EXPECT_EQ(c().verifyText, "验证中...");
  EXPECT_FALSE(c().verifyEnabled);
  settle();
  ASSERT_EQ(sys().checked, std::vector<std::string>{"ABC-1"});
  EXPECT_EQ(c().verifyText, "验证安装码");
  EXPECT_TRUE(c().verifyEnabled);
  EXPECT_TRUE(c().panelShown);
  EXPECT_EQ(c().panel.cafe, "网吧名称：测试网吧");
  EXPECT_TRUE(c().installShown);
  EXPECT_TRUE(c().installEnabled);
  EXPECT_TRUE(sys().Logged("验证通过：测试网吧 / 游戏主服务器"));
  EXPECT_FALSE(sys().Logged("ABC-1"));
  // The panel's light blue and the green install button are drawn.
  EXPECT_GT(countColour(shell_->Frame(), kPanelRect, kPanelBlue), 10000);
  EXPECT_GT(countColour(shell_->Frame(), kInstallRect, kGreen), 4000);
}

TEST_F(WizardTest, AFailedCheckShowsItsTextAndTheCodeCanBeCheckedAgain) {
  struct Case {
    Result<CheckAnswer> answer;
    std::string shown;
    std::string logged;
  };
  const Case cases[] = {
      {CheckAnswer{.error = "安装码不存在或已使用", .rejected = true}, "安装码不存在或已使用",
       "验证未通过：安装码不存在或已使用"},
      {CheckAnswer{.error = "e", .rejected = true, .blocked = true, .blockedReason = "该服务器仍处于绑定状态"},
       "该服务器仍处于绑定状态\n请先在运维后台这台服务器上点「解绑」，再重新生成安装码。",
       "验证未通过：该服务器仍处于绑定状态"},
      {CheckAnswer{.error = "连接中心失败：超时"},
       "连接中心失败：超时\n常见原因：本机无法访问中心（防火墙/端口映射），先检查网络。",
       "验证未通过：连接中心失败：超时"},
      {CheckAnswer{.error = "安装码格式不对（应为 6 位数字）"},
       "安装码格式不对（应为 6 位数字）\n常见原因：本机无法访问中心（防火墙/端口映射），先检查网络。", "验证未通过"},
      {Fail("fork/exec /x/vexoser.exe: no such file or directory"),
       "验证失败：fork/exec /x/vexoser.exe: no such file or directory", "验证异常"},
      {Fail("unexpected end of JSON input"), "验证失败：unexpected end of JSON input", "验证异常"},
  };
  for (const Case& k : cases) {
    fresh();
    sys().answer = [&](const std::string&) { return k.answer; };
    make();
    verifyCode("12 34");
    EXPECT_TRUE(c().errorShown) << k.shown;
    EXPECT_EQ(c().errorText, k.shown);
    EXPECT_FALSE(c().panelShown);
    EXPECT_FALSE(c().installEnabled);
    EXPECT_TRUE(c().verifyEnabled);
    EXPECT_TRUE(sys().Logged(k.logged)) << k.logged;
    // Checking again with the same code is possible: a check uses nothing up.
    shell_->Send(click(kVerifyRect));
    settle();
    EXPECT_EQ(sys().checked.size(), 2u);
  }
}

TEST_F(WizardTest, WithoutTheRightTheWizardRelaunchesElevatedWithTheHandoffMarker) {
  sys().canRegister = false;
  make();
  verifyCode("590431");
  shell_->Send(click(kInstallRect));
  EXPECT_EQ(sys().elevatedWith, std::vector<std::string>{"590431"});
  EXPECT_TRUE(sys().handoff);
  EXPECT_TRUE(wizard_->Relaunched());
  EXPECT_TRUE(wizard_->Finished());
  EXPECT_EQ(sys().cleaned, 0);
  EXPECT_TRUE(sys().Logged("当前不是管理员，弹 UAC 提权重启向导"));
}

TEST_F(WizardTest, ADeclinedPromptRemovesTheMarkerAndSaysWhy) {
  sys().canRegister = false;
  sys().declineElevation = true;
  make();
  verifyCode("590431");
  shell_->Send(click(kInstallRect));
  EXPECT_FALSE(sys().handoff);
  EXPECT_FALSE(wizard_->Finished());
  EXPECT_FALSE(wizard_->Relaunched());
  EXPECT_EQ(c().errorText, "需要管理员权限才能安装（注册 Windows 服务）。");
  EXPECT_EQ(sys().cleaned, 0);
  // The café panel stays, and the error is drawn under it rather than over its lines.
  EXPECT_TRUE(c().panelShown);
  EXPECT_EQ(countReddish(shell_->Frame(), kPanelRect), 0);
  EXPECT_GT(countReddish(shell_->Frame(), ui::Rect{24, kPanelRect.bottom, 582, kPanelRect.bottom + 70}), 50);
}

TEST_F(WizardTest, AnElevatedInstanceChecksTheHandedCodeAtOnceAndNeverAsksTwice) {
  sys().canRegister = false;
  make(Options{.elevated = true, .code = "590431"});
  wizard_->Shown();
  settle();
  EXPECT_EQ(c().code, "590431");
  EXPECT_EQ(sys().checked, std::vector<std::string>{"590431"});
  ASSERT_TRUE(c().installEnabled);
  shell_->Send(click(kInstallRect));
  EXPECT_TRUE(sys().elevatedWith.empty());
  EXPECT_EQ(c().errorText,
            "已尝试提权，但仍拿不到注册服务的权限（可能被安全软件或组策略拦截）。\n请把 "
            "C:\\ProgramData\\LangyueSetup.state\\ 下的日志发给运维。");
  EXPECT_TRUE(sys().Logged("提权重启后仍无服务注册权限，停止，不再重复弹 UAC"));
  EXPECT_FALSE(wizard_->Finished());
}

TEST_F(WizardTest, TheInstallationFollowsEnrollsLinesAndClosesAfterTheCountdown) {
  make();
  verifyCode("590431");
  shell_->Send(click(kInstallRect));
  ASSERT_TRUE(wizard_->Installing());
  EXPECT_EQ(sys().cleaned, 1);
  EXPECT_EQ(sys().enrolledWith, std::vector<std::string>{"590431"});
  EXPECT_FALSE(c().codeEnabled);
  EXPECT_FALSE(c().verifyEnabled);
  EXPECT_FALSE(c().installEnabled);
  EXPECT_FALSE(c().panelShown);
  EXPECT_TRUE(c().stepsShown);
  EXPECT_TRUE(sys().Logged("enroll 已启动 pid=4242"));
  EXPECT_TRUE(sys().Logged("步骤 ok/ok/pending/pending/pending"));
  FakeRun& run = *sys().run;
  // A step whose result is not written yet is read again, complete, on a later pass.
  run.out =
      "[1/5] 校验运行环境 … 完成（管理员权限）\n[2/5] 核对安装码归属 … 完成\n[3/5] "
      "生成设备密钥（本机生成，私钥不外传） …";
  poll();
  EXPECT_EQ(c().stepLines[2][1].text, "…");
  run.busy = true;
  run.out += " 完成（RSA-2048）\n[4/5] 向中心申请证书 … 完成（设备号 U-1）\n";
  poll();
  EXPECT_EQ(c().stepLines[2][1].text, "…");  // the busy file is read at the next pass
  run.busy = false;
  poll();
  EXPECT_EQ(c().stepLines[2][1].text, "√");
  EXPECT_EQ(c().stepLines[3][1].text, "√");
  EXPECT_EQ(c().stepLines[4][1].text, "…");
  run.out +=
      "[5/5] 注册并启动 Windows 服务 … 完成（已启动）\n\n接入完成。\n  门店    #1001 测试网吧\n  设备    "
      "【服务器】游戏主服务器\n  设备号  U-1";
  run.exit = 0;
  poll();
  EXPECT_FALSE(wizard_->Installing());
  EXPECT_TRUE(wizard_->InstallSucceeded());
  EXPECT_EQ(c().statusText, "接入完成！服务已启动并连上运维中心。");
  EXPECT_EQ(c().statusColor, kGreen);
  ASSERT_EQ(c().stepLines.size(), 7u);
  EXPECT_EQ(c().stepLines[5][0].text, "门店  #1001 测试网吧");
  EXPECT_EQ(c().stepLines[6][0].text, "设备  【服务器】游戏主服务器");
  EXPECT_TRUE(sys().Logged("enroll 退出码 0"));
  EXPECT_EQ(c().installText, "完成（5）");
  for (int left = 4; left >= 1; --left) {
    clock_.Advance(1s);
    shell_->Send(tick());
    EXPECT_EQ(c().installText, "完成（" + std::to_string(left) + "）");
    EXPECT_FALSE(wizard_->Finished());
  }
  clock_.Advance(1s);
  shell_->Send(tick());
  EXPECT_TRUE(wizard_->Finished());
  EXPECT_FALSE(wizard_->Relaunched());
}

// enroll on a machine whose fingerprint cannot be taken (no network card): its warning stands on a
// line of its own before step 4, and every step is drawn done.
TEST_F(WizardTest, AWarningLineBetweenTheStepsMarksNoStepFailed) {
  make();
  verifyCode("590431");
  shell_->Send(click(kInstallRect));
  sys().run->out =
      "[1/5] 校验运行环境 … 完成（管理员权限）\n[2/5] 核对安装码归属 … 完成\n"
      "[3/5] 生成设备密钥（本机生成，私钥不外传） … 完成（RSA-2048）\n"
      "2026-01-01 08:00:00.000 [WARN] 硬件指纹采集失败 err=无法获取任何硬件标识\n"
      "[4/5] 向中心申请证书 … 完成（设备号 U-1）\n[5/5] 注册并启动 Windows 服务 … 完成（已启动）\n\n接入完成。\n";
  sys().run->exit = 0;
  poll();
  ASSERT_TRUE(wizard_->InstallSucceeded());
  EXPECT_TRUE(sys().Logged("步骤 ok/ok/ok/ok/ok"));
  ASSERT_EQ(c().stepLines.size(), 5u);  // no reason under the steps
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(c().stepLines[i][1].text, "√") << i;
  EXPECT_EQ(countReddish(shell_->Frame(), kStepBoxRect), 0);
}

// A canvas whose drawing fails, as a window's refresh may.
class FailingCanvas final : public ui::Canvas {
 public:
  int Width() const override { return kWidth; }
  int Height() const override { return kHeight; }
  void Fill(const ui::Rect&, ui::Rgb) override {}
  void Outline(const ui::Rect&, ui::Rgb) override {}
  void Text(const ui::Rect&, std::string_view, const ui::TextStyle&) override {
    throw std::runtime_error("无法绘制文字");
  }
  int TextWidth(std::string_view, const ui::Font&) override { return 0; }
};

// A failure while enroll runs, in reading its lines or in refreshing the window, is logged and the
// wait goes on: enroll still runs, so the installation is neither failed nor offered again.
TEST_F(WizardTest, AFailureWhileWaitingForEnrollIsLoggedAndTheWaitGoesOn) {
  struct Case {
    const char* name;
    std::function<void()> fail;
    std::string logged;
  };
  const Case cases[] = {
      {"reading the lines",
       [this] {
         sys().run->fault = "读取 enroll-out.log 失败";
         poll();
       },
       "读日志/刷新界面异常（已忽略，继续等 enroll）：读取 enroll-out.log 失败"},
      {"refreshing the window",
       [this] {
         poll();
         FailingCanvas canvas;
         wizard_->Paint(canvas);
       },
       "读日志/刷新界面异常（已忽略，继续等 enroll）：无法绘制文字"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    fresh();
    make();
    verifyCode("590431");
    shell_->Send(click(kInstallRect));
    ASSERT_TRUE(wizard_->Installing());
    sys().run->out = "[3/5] 生成设备密钥（本机生成，私钥不外传） … 完成（RSA-2048）\n";
    k.fail();
    EXPECT_TRUE(sys().Logged(k.logged));
    EXPECT_TRUE(wizard_->Installing());
    EXPECT_FALSE(c().installEnabled);
    EXPECT_FALSE(c().statusShown);
    EXPECT_FALSE(sys().Logged("安装过程异常"));
    // The next pass reads on, and enroll's end is taken as usual.
    sys().run->fault.clear();
    sys().run->out += "[4/5] 向中心申请证书 … 完成（设备号 U-1）\n[5/5] 注册并启动 Windows 服务 … 完成（已启动）\n";
    sys().run->exit = 0;
    poll();
    EXPECT_TRUE(wizard_->InstallSucceeded());
    EXPECT_EQ(c().stepLines[2][1].text, "√");
    EXPECT_EQ(c().statusText, "接入完成！服务已启动并连上运维中心。");
  }
}

TEST_F(WizardTest, TheCountdownButtonClosesAtOnce) {
  make();
  verifyCode("590431");
  shell_->Send(click(kInstallRect));
  sys().run->exit = 0;
  poll();
  ASSERT_TRUE(wizard_->InstallSucceeded());
  shell_->Send(click(kInstallRect));
  EXPECT_TRUE(wizard_->Finished());
}

TEST_F(WizardTest, AFailedEnrollShowsItsReasonsAndTheInstallationCanBeRetried) {
  make();
  verifyCode("590431");
  shell_->Send(click(kInstallRect));
  sys().run->out =
      "[1/5] 校验运行环境 … 完成（管理员权限）\n[2/5] 核对安装码归属 … 完成\n"
      "[3/5] 生成设备密钥（本机生成，私钥不外传） … 完成（RSA-2048）\n[4/5] 向中心申请证书 …  失败\n"
      "  × 安装码已过期\n\n安装码未消耗，问题解决后可用同一安装码重试。\n";
  sys().run->exit = 1;
  poll();
  EXPECT_FALSE(wizard_->InstallSucceeded());
  EXPECT_EQ(c().statusText, "安装未完成（退出码 1），把下方日志截图发给运维管理员。");
  EXPECT_EQ(c().statusColor, kRed);
  ASSERT_EQ(c().stepLines.size(), 7u);
  EXPECT_EQ(c().stepLines[3][1].text, "×");
  EXPECT_EQ(c().stepLines[5][0].text, "× 安装码已过期");
  EXPECT_EQ(c().stepLines[6][0].text, "日志：/state/install-ui.log");
  EXPECT_TRUE(c().installEnabled);
  EXPECT_FALSE(c().verifyEnabled);
  // The status line's red and the step box are drawn.
  EXPECT_GT(countReddish(shell_->Frame(), kStatusRect), 50);
  EXPECT_GT(countColour(shell_->Frame(), kStepBoxRect, kStepBoxBack), 20000);
  // A retry runs the whole installation again with a fresh step list.
  shell_->Send(click(kInstallRect));
  EXPECT_EQ(sys().cleaned, 2);
  EXPECT_EQ(sys().enrolledWith.size(), 2u);
  EXPECT_EQ(c().stepLines.size(), 5u);
  EXPECT_FALSE(c().statusShown);
}

TEST_F(WizardTest, AFailedCopyOrStartEndsTheAttemptWithItsMessage) {
  struct Case {
    Result<void> copy;
    Result<void> start;
    std::string status;
  };
  const Case cases[] = {
      {Fail("主程序校验失败：/x/vexoser.exe 的 SHA-256 是 aa，安装包记录的是 bb"),
       {},
       "安装出错：主程序校验失败：/x/vexoser.exe 的 SHA-256 是 aa，安装包记录的是 bb"},
      {{},
       Fail("fork/exec /data/vexoser.exe: permission denied"),
       "安装出错：fork/exec /data/vexoser.exe: permission denied"},
  };
  for (const Case& k : cases) {
    fresh();
    sys().copy = k.copy;
    sys().startEnroll = k.start;
    make();
    verifyCode("590431");
    shell_->Send(click(kInstallRect));
    EXPECT_FALSE(wizard_->Installing());
    EXPECT_EQ(c().statusText, k.status);
    EXPECT_TRUE(c().installEnabled);
    EXPECT_EQ(c().stepLines.back()[0].text, "日志：/state/install-ui.log");
    EXPECT_TRUE(sys().Logged("安装过程异常"));
    EXPECT_TRUE(sys().Logged(k.copy ? "异常时步骤 ok/ok/pending/pending/pending"
                                    : "异常时步骤 ok/pending/pending/pending/pending"));
  }
}

TEST_F(WizardTest, ExitAndTheCloseRequestEndTheWindowOnEveryPage) {
  // On the first page, after a check, while installing, after a failure.
  for (int page = 0; page < 4; ++page) {
    for (const ui::Event& end : {click(kExitRect), ui::Event{ui::Event::Kind::Close}}) {
      fresh();
      make();
      if (page >= 1) verifyCode("590431");
      if (page >= 2) shell_->Send(click(kInstallRect));
      if (page == 3) {
        sys().run->exit = 3;
        poll();
      }
      shell_->Send(end);
      EXPECT_TRUE(wizard_->Finished()) << page;
      EXPECT_FALSE(wizard_->InstallSucceeded());
      EXPECT_FALSE(wizard_->Relaunched());
    }
  }
}

}  // namespace
}  // namespace ov::installui
