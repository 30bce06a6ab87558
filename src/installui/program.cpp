/*
 * Runs the wizard's start-up on the main thread and parses its switches. Startup loads the UI
 * library, logs the environment, and checks that the agent is present and the system is new
 * enough. It then builds the Wizard and either paints it once for the self-test or runs the
 * window, calling Closing after a normal close. A fatal condition throws FatalExit, which unwinds
 * to run(), where it is logged and shown in a message box. Any other exception is only logged with
 * the stage reached. Every failure returns 1.
 */
#include "installui/program.h"

#include <exception>

#include "base/gotext.h"

namespace ov::installui {

namespace {

// Ends the start-up with the fatal box.
struct FatalExit {
  std::string text;
};

// The text logged for flags.
std::string yesNo(bool b) { return b ? "True" : "False"; }

std::string lower(std::string_view s) { return gotext::ToLowerASCII(s); }

// The start-up checks, on the program's main thread; what it is given must outlive it.
class Startup {
 public:
  Startup(const Switches& sw, const Build& b, const Facts& f, System& sys, Clock& clock, Hooks& hooks)
      : sw_(sw), build_(b), facts_(f), sys_(sys), clock_(clock), hooks_(hooks) {}

  // Only FatalExit shows a box. Other exceptions are logged with stage_, the last stage entered,
  // so the log tells where start-up stopped.
  int run() {
    try {
      return steps();
    } catch (const FatalExit& fatal) {
      sys_.Log("[FATAL] " + fatal.text);
      hooks_.messageBox(std::string(kBoxTitle), fatal.text);
      return 1;
    } catch (const std::exception& ex) {
      sys_.Log("未捕获异常（阶段 " + stage_ + "）\n异常：" + ex.what());
      return 1;
    } catch (...) {
      sys_.Log("未捕获异常（阶段 " + stage_ + "）\n异常：unknown exception");
      return 1;
    }
  }

 private:
  int steps() {
    stage_ = "load-winforms";
    if (Result<void> ui = hooks_.loadUi(); !ui) {
      sys_.Log("WinForms 加载失败：\n异常：" + ui.error().Message());
      throw FatalExit{std::string(kUiLibraryMissing)};
    }
    sys_.Log("WinForms / Drawing 程序集加载成功");

    stage_ = "env";
    const OsVersion os = hooks_.reportedVersion();
    sys_.Log("=== 安装向导启动（构建 " + build_.tag + "）===");
    sys_.Log("系统 " + std::to_string(os.major) + "." + std::to_string(os.minor) + "." + std::to_string(os.build) +
             " / PowerShell -");
    const bool admin = sys_.CanRegisterServices();
    sys_.Log("身份 " + facts_.userName + " / 管理员 " + yesNo(admin));
    sys_.Log("权限探测：可注册服务=" + yesNo(admin) + " / IsInRole=" + yesNo(facts_.tokenElevated) +
             " / 已提权重启=" + yesNo(sw_.elevated));
    sys_.Log("脚本 " + facts_.scriptPath);
    sys_.Log("主程序 " + facts_.agentPath + "（存在 " + yesNo(facts_.agentExists) + "）");
    if (sw_.code) sys_.Log("提权带入安装码");

    // The self-test skips both the agent check and the version check, so it runs without the
    // agent.
    if (!facts_.agentExists && !sw_.selftest) throw FatalExit{std::string(kMissingAgent)};
    if (!sw_.selftest) checkVersion();

    stage_ = "form-build";
    sys_.Log("开始建窗体（加载 WinForms 可能要几秒）");
    Options o;
    o.elevated = sw_.elevated;
    o.code = sw_.code;
    Wizard wizard(o, sys_, clock_);
    // The self-test paints one frame, prints SELFTEST_OK and returns before any window or Closing.
    if (sw_.selftest) {
      hooks_.paintOnce(wizard);
      hooks_.writeStdout("SELFTEST_OK\n");
      return 0;
    }

    stage_ = "form-show";
    sys_.Log("窗体已建好，准备显示");
    sys_.Log("ShowDialog 即将调用（PS -）");
    stage_ = "dialog";
    sys_.Log("进入消息循环，等待用户操作");
    // wizard.Shown() is handed to the window hook as its shown callback. A failure to show the
    // window becomes a fatal box.
    if (Result<void> shown = hooks_.runWindow(wizard, [&wizard] { wizard.Shown(); }); !shown) {
      throw FatalExit{"安装向导窗口无法显示：" + shown.error().Message()};
    }
    sys_.Log("窗体已关闭，向导正常退出");
    sys_.Closing(wizard.InstallSucceeded(), wizard.Relaunched());
    return 0;
  }

  void checkVersion() {
    stage_ = "version-check";
    OsVersion v = hooks_.registryVersion();
    // A major version of 0 from the registry is treated as no answer, and the reported version is
    // used instead.
    if (v.major == 0) v = hooks_.reportedVersion();
    if (v.major >= build_.minOsMajor) return;
    // With minOsMajor 10 and a kernel of 6.1, the check fails with the Windows 10 text. A
    // minOsMajor below 10 picks the Windows 7 text.
    const std::string need =
        build_.minOsMajor < 10 ? "Windows 7 SP1 / Server 2008 R2 及以上" : "Windows 10 / Server 2016 及以上";
    throw FatalExit{"当前系统 Windows 内核 " + std::to_string(v.major) + "." + std::to_string(v.minor) +
                    "，这个安装包要求 " + need +
                    "。\n通用包与 Win7 专用包不能混用：Win7 机器请取「Win7 专用包」，Win10 及以上请用门户通用包。"};
  }

  const Switches& sw_;
  const Build& build_;
  const Facts& facts_;
  System& sys_;
  Clock& clock_;
  Hooks& hooks_;
  std::string stage_ = "init";
};

}  // namespace

// Switch names match in any case, but the code keeps the case it was given: "-CODE:ab12" gives
// "ab12". A trailing "-code" with no value is ignored, a later code replaces an earlier one, and
// an empty code counts as none.
Switches ParseSwitches(const std::vector<std::string>& args) {
  Switches sw;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string a = lower(args[i]);
    if (a == "-selftest") {
      sw.selftest = true;
    } else if (a == "-elevated") {
      sw.elevated = true;
    } else if (a == "-code" && i + 1 < args.size()) {
      sw.code = args[++i];
    } else if (a.starts_with("-code:")) {
      sw.code = args[i].substr(6);
    }
  }
  if (sw.code && sw.code->empty()) sw.code.reset();
  return sw;
}

std::string WindowTitle(const Build& build) { return std::string(kWindowTitle) + build.tag; }

int RunProgram(const Switches& sw, const Build& build, const Facts& facts, System& sys, Clock& clock, Hooks& hooks) {
  return Startup(sw, build, facts, sys, clock, hooks).run();
}

}  // namespace ov::installui
