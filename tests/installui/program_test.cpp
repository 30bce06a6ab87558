// The wizard's program: switches, the checks before the window with their fatal boxes, the self-test,
// the window's end and the closing steps, with recording hooks.
#include "installui/program.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "fake_system.h"

namespace ov::installui {
namespace {

TEST(Switches, ReadAsTheScriptsParameters) {
  struct Case {
    std::vector<std::string> args;
    bool selftest, elevated;
    std::optional<std::string> code;
  };
  // Switch names match regardless of case. -code takes the next argument or a value after a colon,
  // and a missing or empty value gives no code. Unknown words are ignored.
  const Case cases[] = {
      {{}, false, false, std::nullopt},
      {{"-selftest"}, true, false, std::nullopt},
      {{"-SelfTest"}, true, false, std::nullopt},
      {{"-elevated", "-code", "@/s/elev-code-1-0"}, false, true, "@/s/elev-code-1-0"},
      {{"-Code:590431"}, false, false, "590431"},
      {{"-code"}, false, false, std::nullopt},
      {{"-code", ""}, false, false, std::nullopt},
      {{"extra", "-other"}, false, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const Switches sw = ParseSwitches(c.args);
    EXPECT_EQ(sw.selftest, c.selftest);
    EXPECT_EQ(sw.elevated, c.elevated);
    EXPECT_EQ(sw.code, c.code);
  }
}

class ProgramTest : public ::testing::Test {
 public:
  // The hooks record their calls instead of drawing. runWindow calls onShown first, then returns
  // the window_ failure, throws, or sends a Close event and succeeds, as each test sets.
  ProgramTest() {
    facts_.scriptPath = "/x/install-ui";
    facts_.agentPath = "/x/vexoser.exe";
    facts_.agentExists = true;
    facts_.userName = "root";
    hooks_.loadUi = [this]() -> Result<void> { return ui_; };
    hooks_.runWindow = [this](Wizard& w, const std::function<void()>& onShown) -> Result<void> {
      ++windows_;
      onShown();
      if (!window_) return window_;
      if (throwInWindow_) throw std::runtime_error("boom");
      w.Handle(ui::Event{ui::Event::Kind::Close});
      return {};
    };
    hooks_.paintOnce = [this](Wizard&) { ++paints_; };
    hooks_.messageBox = [this](const std::string& title, const std::string& text) { boxes_.push_back({title, text}); };
    hooks_.writeStdout = [this](const std::string& text) { stdout_ += text; };
    hooks_.registryVersion = [this] { return registry_; };
    // The reported version is fixed at 10.0.19045, which the start log shows. registryVersion
    // returns registry_, which tests change.
    hooks_.reportedVersion = [] { return OsVersion{10, 0, 19045}; };
  }
  int run(Switches sw = {}) { return RunProgram(sw, build_, facts_, sys_, clock_, hooks_); }

  FakeSystem sys_;
  FakeClock clock_;
  Build build_;
  Facts facts_;
  Hooks hooks_;
  Result<void> ui_;
  Result<void> window_;
  bool throwInWindow_ = false;
  OsVersion registry_{10, 0, 0};
  int windows_ = 0, paints_ = 0;
  std::vector<std::pair<std::string, std::string>> boxes_;
  std::string stdout_;
};

TEST_F(ProgramTest, TheSelfTestBuildsTheWindowAndShowsNothing) {
  facts_.agentExists = false;      // not needed for the self-test
  registry_ = OsVersion{6, 1, 0};  // nor is the version checked
  // The self-test skips both the agent check and the version check. It prints SELFTEST_OK, paints
  // once, never opens the window and never runs the closing steps.
  EXPECT_EQ(run(Switches{.selftest = true}), 0);
  EXPECT_EQ(stdout_, "SELFTEST_OK\n");
  EXPECT_EQ(paints_, 1);
  EXPECT_EQ(windows_, 0);
  EXPECT_TRUE(boxes_.empty());
  EXPECT_FALSE(sys_.closing);
}

TEST_F(ProgramTest, ANormalRunLogsItsStartShowsTheWindowAndRunsTheClosingSteps) {
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(windows_, 1);
  ASSERT_TRUE(sys_.closing);
  EXPECT_EQ(*sys_.closing, std::make_pair(false, false));
  // The whole start log is compared in order, including the build's default version and the
  // identity from facts_.
  const std::vector<std::string> expected = {
      "WinForms / Drawing 程序集加载成功",
      "=== 安装向导启动（构建 0.0-dev）===",
      "系统 10.0.19045 / PowerShell -",
      "身份 root / 管理员 True",
      "权限探测：可注册服务=True / IsInRole=False / 已提权重启=False",
      "脚本 /x/install-ui",
      "主程序 /x/vexoser.exe（存在 True）",
      "开始建窗体（加载 WinForms 可能要几秒）",
      "窗体已建好，准备显示",
      "ShowDialog 即将调用（PS -）",
      "进入消息循环，等待用户操作",
      "窗体已关闭，向导正常退出",
  };
  EXPECT_EQ(sys_.logs, expected);
  EXPECT_EQ(WindowTitle(build_), "朗月网吧服务器端 - 安装向导 v0.0-dev");
}

TEST_F(ProgramTest, FailuresBeforeTheWindowEndWithTheFatalBox) {
  struct Case {
    std::function<void(ProgramTest&)> setUp;
    std::string text;
  };
  const Case cases[] = {
      {[](ProgramTest& t) { t.facts_.agentExists = false; },
       "当前目录找不到 vexoser.exe。\n请把本文件和 vexoser.exe 放在同一个文件夹里。"},
      {[](ProgramTest& t) { t.ui_ = Fail("界面库不可用：libcairo.so.2: cannot open shared object file"); },
       std::string(kUiLibraryMissing)},
      {[](ProgramTest& t) {
         t.registry_ = OsVersion{6, 1, 0};
       },
       "当前系统 Windows 内核 6.1，这个安装包要求 Windows 10 / Server 2016 及以上。\n"
       "通用包与 Win7 专用包不能混用：Win7 机器请取「Win7 专用包」，Win10 及以上请用门户通用包。"},
      {[](ProgramTest& t) {
         t.registry_ = OsVersion{5, 2, 0};
         t.build_.minOsMajor = 6;
       },
       "当前系统 Windows 内核 5.2，这个安装包要求 Windows 7 SP1 / Server 2008 R2 及以上。\n"
       "通用包与 Win7 专用包不能混用：Win7 机器请取「Win7 专用包」，Win10 及以上请用门户通用包。"},
      {[](ProgramTest& t) { t.window_ = Fail("无法连接显示 :9"); }, "安装向导窗口无法显示：无法连接显示 :9"},
  };
  // Every value a case may change is reset first, so no case inherits a failure. Each case must
  // show exactly one box with the fixed title, log its text after [FATAL] and never log the
  // window-closed line.
  for (const Case& c : cases) {
    ProgramTest& t = *this;
    sys_.logs.clear();
    boxes_.clear();
    facts_.agentExists = true;
    ui_ = {};
    window_ = {};
    registry_ = OsVersion{10, 0, 0};
    build_ = Build{};
    c.setUp(t);
    EXPECT_EQ(run(), 1) << c.text;
    ASSERT_EQ(boxes_.size(), 1u) << c.text;
    EXPECT_EQ(boxes_[0].first, "朗月网吧服务器端");
    EXPECT_EQ(boxes_[0].second, c.text);
    EXPECT_TRUE(sys_.Logged("[FATAL] " + c.text));
    EXPECT_FALSE(sys_.Logged("窗体已关闭"));
  }
  // No failing case reaches the closing steps.
  EXPECT_FALSE(sys_.closing);
}

TEST_F(ProgramTest, TheRegistryWithoutAVersionFallsBackToTheReportedOne) {
  // A registry version of 0.0.0 counts as absent, so the reported 10.0.19045 is checked instead
  // and passes.
  registry_ = OsVersion{0, 0, 0};
  EXPECT_EQ(run(), 0);
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(ProgramTest, AnUncaughtErrorIsLoggedWithItsStageAndExitsOne) {
  throwInWindow_ = true;
  EXPECT_EQ(run(), 1);
  // The log names the stage and the exception's message, and no box is shown.
  EXPECT_TRUE(sys_.Logged("未捕获异常（阶段 dialog）\n异常：boom"));
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(ProgramTest, AHandedCodeIsLoggedWithoutItself) {
  // The handed code is checked once when the window is shown, but never written to the log.
  EXPECT_EQ(run(Switches{.elevated = true, .code = "590431"}), 0);
  EXPECT_TRUE(sys_.Logged("提权带入安装码"));
  EXPECT_TRUE(sys_.Logged("已提权重启=True"));
  EXPECT_FALSE(sys_.Logged("590431"));
  EXPECT_EQ(sys_.checked, std::vector<std::string>{"590431"});  // checked at once when shown
}

}  // namespace
}  // namespace ov::installui
