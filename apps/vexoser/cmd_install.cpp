#include <fmt/format.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "base/files.h"
#include "base/flag.h"
#include "console/console.h"
#include "housekeeping/housekeeping.h"
#include "identity/identity.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "platform/drives.h"
#include "vexoser/commands.h"
#include "winsvc/winsvc.h"

namespace ov::cli {

namespace {

// A drive root in Windows form: "C:", "C:\", "C:/".
bool isDriveRoot(std::string_view path) {
  if (path.size() < 2 || path[1] != ':') return false;
  const char letter = path[0];
  if (!((letter >= 'A' && letter <= 'Z') || (letter >= 'a' && letter <= 'z'))) return false;
  return path.find_first_not_of("\\/", 2) == std::string_view::npos;
}

// The data directory may be deleted whole unless it is empty or a filesystem root, in either form:
// a wrong setting must never take the machine with it.
Result<void> checkPurgeTarget(const std::string& dir) {
  if (dir.empty()) return Fail("数据目录未设置");
  // After cleaning, a root is nothing but separators ("//" stays "//" when cleaned).
  auto isRoot = [](const std::string& p) {
    const std::string cleaned = std::filesystem::path(p).lexically_normal().string();
    return cleaned.find_first_not_of('/') == std::string::npos;
  };
  if (isDriveRoot(dir) || isRoot(dir) || isRoot(platform::drives::HostPath(dir))) {
    return Fail("拒绝删除根目录 " + dir);
  }
  return {};
}

Result<void> purgeDataDir(const std::string& dir) {
  if (auto ok = checkPurgeTarget(dir); !ok) return ok;
  return files::RemoveAll(platform::drives::HostPath(dir));
}

}  // namespace

// install takes no flags; its arguments are ignored.
int CmdInstall(const Args& /*args*/, Console& con) {
  logx::Init(true);
  housekeeping::SetupLogSecret();
  if (!identity::Exists()) {
    con.out << "本机尚未接入。请先执行：ov-agent enroll <安装码>\n";
    return 1;
  }
  Result<std::string> exe = winsvc::SelfExe();
  if (!exe) {
    console::Fatal(con.out, "定位自身路径失败", exe.error());
    return 1;
  }
  if (Result<void> installed = winsvc::Install(*exe); !installed) {
    if (!installed.error().Is(winsvc::ErrAlreadyInstalled())) {
      console::Fatal(con.out, "安装服务失败", installed.error());
      return 1;
    }
    con.out << "服务已存在，正在尝试启动…\n";
  }
  if (Result<void> started = winsvc::Start(); !started) {
    console::Fatal(con.out, "启动服务失败", started.error());
    return 1;
  }
  con.out << "服务已安装并启动。\n";
  return 0;
}

// uninstall [--purge]: removes the service; the data directory stays unless --purge is given. It
// opens no log (the data directory may be about to go).
int CmdUninstall(const Args& args, Console& con) {
  bool purge = false;
  flag::FlagSet fs("uninstall", con.err);
  fs.Bool("purge", &purge, false, "同时删除数据目录（日志与身份）");
  if (!fs.Parse(args)) return 2;
  if (Result<void> removed = winsvc::Uninstall(); !removed) {
    console::Fatal(con.out, "卸载服务失败", removed.error());
    return 1;
  }
  con.out << "服务已卸载。\n";
  const std::string dir = paths::DataDir();
  if (!purge) {
    con.out << fmt::format("数据目录保留在 {}（加 --purge 可一并删除）\n", dir);
    return 0;
  }
  if (Result<void> purged = purgeDataDir(dir); !purged) {
    con.out << "数据目录清理失败：" << purged.error().Message() << "\n";
    return 1;
  }
  con.out << "数据目录已删除。\n";
  return 0;
}

}  // namespace ov::cli
