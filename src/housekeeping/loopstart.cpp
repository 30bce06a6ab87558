/*
 * Start-up housekeeping that seals leftover plain secret files and deletes legacy folders.
 * MigratePlainSecrets walks a fixed list built from DataDir and its "ov-agent" sub-folder. It asks
 * sealed::NeedsMigration before each sealed::MigrateFile, so files that do not need it are left
 * alone and not logged. CleanLegacyJunk checks that each folder exists before removing it; the
 * overload with a RemoveTreeFn lets the caller supply the removal.
 */
#include "housekeeping/loopstart.h"

#include <array>
#include <string>

#include "base/files.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "platform/drives.h"
#include "sealed/sealed.h"

namespace ov::housekeeping {

namespace {

constexpr std::string_view kLegacySubFolder = "ov-agent";
constexpr std::array<std::string_view, 2> kLegacyFolders = {"zederavo", "zovurer"};

// The files that older versions kept in plain, in the order they are sealed.
std::array<std::string, 5> plainSecretFiles() {
  const std::string dataDir = paths::DataDir();
  const std::string legacy = files::Join(dataDir, kLegacySubFolder);
  return {files::Join(dataDir, "identity.json"), files::Join(dataDir, "identity.json.bak"),
          files::Join(dataDir, "lock.json"), files::Join(legacy, "identity.json"), files::Join(legacy, "lock.json")};
}

}  // namespace

void MigratePlainSecrets() {
  for (const std::string& path : plainSecretFiles()) {
    if (!sealed::NeedsMigration(path)) continue;
    // Logs carry only the base name, so both identity.json entries appear under the same name.
    const std::string name = files::Base(path);
    if (Result<void> r = sealed::MigrateFile(path); r) {
      logx::Info("已封存历史明文文件", "file", name);
    } else {
      logx::Warn("明文文件封存失败（保持原样，不影响运行）", "file", name, "err", r.error());
    }
  }
}

void CleanLegacyJunk() {
  CleanLegacyJunk([](std::string_view path) { return files::RemoveAll(path); });
}

void CleanLegacyJunk(const RemoveTreeFn& removeTree) {
  // The existence check and the removal both use the HostPath form of the data directory.
  const std::string dataDir = platform::drives::HostPath(paths::DataDir());
  for (const std::string_view name : kLegacyFolders) {
    const std::string path = files::Join(dataDir, name);
    // A missing folder gets no removal call and no log line.
    if (!files::Exists(path)) continue;
    if (Result<void> r = removeTree(path); r) {
      logx::Info("已清理历史遗留", "path", std::string(name));
    } else {
      logx::Warn("遗留文件清理失败（下次启动再试）", "path", std::string(name), "err", r.error());
    }
  }
}

}  // namespace ov::housekeeping
