/*
 * Maps the first command-line word to a command function through a fixed table, and supplies the
 * usage and version texts. Dispatch lowercases only that word in ASCII and passes the remaining
 * arguments unchanged to the matched entry, returning its exit code. An empty argument list or an
 * unmatched word prints the usage text instead.
 */
#include "vexoser/cli.h"

#include <fmt/format.h>

#include <ostream>
#include <string_view>
#include <utility>

#include "base/buildinfo.h"
#include "base/gotext.h"
#include "vexoser/commands.h"

namespace ov::cli {

namespace {

// Shared by version, -v and --version; any arguments after the word are ignored.
int printVersion(const Args& /*args*/, Console& con) {
  con.out << VersionLine();
  return 0;
}

using Command = int (*)(const Args&, Console&);

// Searched in order by Dispatch against the lowered word. All names are lowercase, so "STATUS"
// matches "status" and "--VERSION" matches "--version".
constexpr std::pair<std::string_view, Command> kCommands[] = {
    {"run", CmdRun},         {"enroll", CmdEnroll},       {"enroll-check", CmdEnrollCheck}, {"status", CmdStatus},
    {"install", CmdInstall}, {"uninstall", CmdUninstall}, {"lockscreen", CmdLockScreen},    {"version", printVersion},
    {"-v", printVersion},    {"--version", printVersion},
};

}  // namespace

// Built once, on the first call, as a function-local static and returned by reference, so every
// caller shares one string.
const std::string& UsageText() {
  static const std::string text(
      "ov-agent —— 朗月网吧运维采集代理\n"
      "\n"
      "用法：\n"
      "  ov-agent enroll <安装码> [--endpoint URL] [--yes]\n"
      "      一键接入：核对门店 → 生成密钥 → 申请证书 → 注册服务 → 启动 → 确认上线。\n"
      "      安装码在后台「网吧管理 → 门店 → 服务器 → 添加服务器」生成，一次性使用。\n"
      "      第二步会把码对应的网吧名和服务器类型显示出来，确认无误再输入 y 继续；\n"
      "      确认前取消不消耗安装码，可以换一个码重来。\n"
      "      --yes 跳过这步确认（无人值守安装用）。需要管理员权限。\n"
      "      中心根证书已内置，无需另外提供文件。\n"
      "\n"
      "  ov-agent status\n"
      "      自检：服务状态、设备号、证书剩余天数、最近异常。\n"
      "\n"
      "  ov-agent run\n"
      "      前台运行（排障用）。正常由 Windows 服务拉起，不要手工长期运行。\n"
      "\n"
      "  ov-agent install / uninstall [--purge]\n"
      "      单独安装 / 卸载服务。uninstall 默认保留数据目录（便于事后取日志），\n"
      "      加 --purge 才会连身份和日志一起删除。\n"
      "\n"
      "  ov-agent version\n"
      "\n"
      "示例：\n"
      "  ov-agent enroll 590431\n"
      "  ov-agent status\n");
  return text;
}

std::string VersionLine() {
  return fmt::format("ov-agent {}  {}/{}  endpoint={}\n", build::LongVersion(), build::PlatformOS(),
                     build::PlatformArch(), build::DefaultEndpoint());
}

int Dispatch(const Args& args, Console& con) {
  if (args.empty()) {
    con.out << UsageText();
    return 0;
  }
  std::string word = gotext::ToLowerASCII(args.front());
  Args rest(args.begin() + 1, args.end());
  for (const auto& [name, command] : kCommands) {
    if (word == name) return command(rest, con);
  }
  // An unknown word is not treated as an error: it exits with 0, the same as no argument.
  con.out << UsageText();
  return 0;
}

}  // namespace ov::cli
