// The install wizard's logic: the texts it shows, the reading of the agent's enroll-check answer and
// of enroll's progress lines, the five steps and their drawing as text, and the hand-off files shared
// with the installer and the elevated instance. The window itself (view.h) is drawn through the uiview
// interfaces; what the wizard does to the machine goes through the System interface (system.h), so
// that the whole flow runs in tests on the headless shell with a fake system.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "uiview/canvas.h"

namespace ov::installui {

// ---- Texts -----------------------------------------------------------------------------------------

inline constexpr std::string_view kWindowTitle = "朗月网吧服务器端 - 安装向导 v";
inline constexpr std::string_view kBrand = "朗月网吧服务器端 · 安装向导";
inline constexpr std::string_view kBoxTitle = "朗月网吧服务器端";
inline constexpr std::string_view kTip =
    "安装码在运维后台「网吧管理 - 门店 - 服务器 - 添加服务器」里生成，一个码只能用一次。";
inline constexpr std::string_view kCodeLabel = "安装码：";
inline constexpr std::string_view kVerify = "验证安装码";
inline constexpr std::string_view kVerifying = "验证中...";
inline constexpr std::string_view kInstall = "开始安装";
inline constexpr std::string_view kExit = "退出";
inline constexpr std::string_view kEmptyCode = "请先粘贴运维中心给的安装码（6 位数字）";
inline constexpr std::string_view kUnbindAdvice = "请先在运维后台这台服务器上点「解绑」，再重新生成安装码。";
inline constexpr std::string_view kNetworkAdvice = "常见原因：本机无法访问中心（防火墙/端口映射），先检查网络。";
inline constexpr std::string_view kConfirmHint = "确认是本店本机后，点下方「开始安装」";
inline constexpr std::string_view kElevatedStillNoRight =
    "已尝试提权，但仍拿不到注册服务的权限（可能被安全软件或组策略拦截）。\n"
    "请把 C:\\ProgramData\\LangyueSetup.state\\ 下的日志发给运维。";
inline constexpr std::string_view kNeedAdmin = "需要管理员权限才能安装（注册 Windows 服务）。";
inline constexpr std::string_view kSucceeded = "接入完成！服务已启动并连上运维中心。";
inline constexpr std::string_view kMissingAgent =
    "当前目录找不到 vexoser.exe。\n请把本文件和 vexoser.exe 放在同一个文件夹里。";
inline constexpr std::string_view kUiLibraryMissing =
    "这台机器的 .NET Framework 组件不完整，界面库加载失败。\n"
    "请在「控制面板 - 程序 - 启用或关闭 Windows 功能」里勾选 .NET Framework 3.5 后重试。\n"
    "\n"
    "详细信息见安装目录下的 install-ui.log。";

// "安装未完成（退出码 N），把下方日志截图发给运维管理员。"
std::string FailedStatus(int exitCode);
// "完成（N）"
std::string CountdownText(int left);

// ---- The five steps ---------------------------------------------------------------------------------

enum class StepState { Pending, Ok, Fail };
inline constexpr int kSteps = 5;
inline constexpr std::array<std::string_view, kSteps> kStepLabels = {
    "清理旧版本残留", "复制程序到安全目录", "生成设备密钥", "向中心申请证书", "注册并启动服务"};

// "pending", "ok", "fail".
std::string_view StateWord(StepState s);

// What enroll's output has told so far.
struct Progress {
  std::array<StepState, kSteps> steps{};  // all pending
  std::vector<std::string> reasons;       // the agent's "×" lines
  std::string cafeLine;
  std::string deviceLine;
  // The five states joined by "/", e.g. "ok/ok/pending/pending/pending".
  std::string StatesText() const;
};

// Reads one line of enroll's output into the progress; true when it changed what is drawn.
//  A step line is read by its mark, the agent's closing after the header "[n/5] label …" (blanks
//  first): "[n/5] label … 完成…" sets step n ok when n >= 3; a closing with "失败" in it sets step n
//  (n >= 3), else step 3, failed; a header followed by anything else (a log entry printed into the
//  open line) changes nothing. "  × reason" adds a reason; "设备号 ..." is ignored; "门店  X" and
//  "设备  X" set the café and device lines. Every other line is ignored.
bool ProcessEnrollLine(std::string_view line, Progress& progress);

// The columns of a text in a fixed-width font: a character above U+00FF counts 2, others 1.
int Columns(std::string_view text);
// The text cut into pieces of at most maxColumns columns each (at least one character per piece), as
// the step box wraps a long line.
std::vector<std::string> WrapColumns(std::string_view text, int maxColumns);
// The label padded with blanks to 18 columns.
std::string PadLabel(std::string_view label);

// One line of the step box: its pieces, each in its colour.
struct Piece {
  std::string text;
  ui::Rgb color;
};
using StepLine = std::vector<Piece>;
inline constexpr ui::Rgb kStepText{51, 51, 51};
inline constexpr ui::Rgb kGreen{40, 167, 69};
inline constexpr ui::Rgb kRed{200, 40, 40};
inline constexpr ui::Rgb kGrey{150, 150, 150};
// The step box's lines: "[n/5] label<pad>  " and the mark (√ green, × red, … grey) per step, a red
// "× reason" per reason, then "门店  ..." and "设备  ..." when set.
std::vector<StepLine> RenderSteps(const Progress& progress);

// Hands the complete lines of a growing file to a reader: every line ended by a line break after those
// handed over before. A last line without its break is kept back until it is complete, or until Final.
class LineFeeder {
 public:
  // The lines of content that are new since the previous call.
  std::vector<std::string> Complete(std::string_view content);
  // The new lines, the last one included even without its break.
  std::vector<std::string> Final(std::string_view content);
  std::size_t Handled() const { return handled_; }

 private:
  std::vector<std::string> take(std::string_view content, bool all);
  std::size_t handled_ = 0;
};

// ---- enroll-check --------------------------------------------------------------------------------

// The members of enroll-check's JSON line that the wizard uses.
struct CheckAnswer {
  bool ok = false;
  std::string error;
  bool rejected = false;
  bool blocked = false;
  std::string blockedReason;
  std::string cafeName;
  std::string serverTypeLabel;
  std::string expiresAt;
  std::string note;
};

// Decodes the output as one JSON object (other keys ignored; a member of another type reads as
// empty). Errors: output that is not one JSON object.
Result<CheckAnswer> ParseCheckAnswer(std::string_view output);

// The error text of a failed check: the blocked reason with the unbinding advice, the error with the
// network advice when the center did not refuse it, else the error alone.
std::string CheckFailureText(const CheckAnswer& a);

// The café panel's three lines.
struct CafePanel {
  std::string cafe, type, expiry;
};
CafePanel PanelOf(const CheckAnswer& a);

// The code as the box gives it to the check: trimmed and in upper case.
std::string BoxCode(std::string_view text);

}  // namespace ov::installui
