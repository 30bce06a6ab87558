#include "housekeeping/housekeeping.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "base/buildinfo.h"
#include "base/files.h"
#include "base/timefmt.h"
#include "identity/identity.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "platform/drives.h"
#include "upgrade/upgrade.h"

namespace ov::housekeeping {

namespace {

constexpr std::string_view kLegacySubFolder = "ov-agent";
constexpr std::string_view kLegacyPlainLog = "ov-agent.log";
constexpr std::string_view kIdentityName = "identity.json";
// The old data folder holds state files of some KiB and logs that rotated at 4 MiB; a larger file, or
// anything but a regular file, is not lifted.
constexpr std::size_t kLegacyFileLimit = 64 * 1024 * 1024;

// Names of the entries of a folder that are not folders themselves; empty when it cannot be listed.
std::vector<std::string> fileNamesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return names;
  for (const std::filesystem::directory_entry& entry : it) {
    std::error_code typeEc;
    if (entry.is_directory(typeEc)) continue;
    names.push_back(entry.path().filename().string());
  }
  return names;
}

// Writes data to a file that must not exist yet (mode 0600). A partial copy is removed again.
bool writeNewFile(const std::string& path, const std::string& data) {
  Result<int> fd = files::Open(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (!fd) return false;
  files::Fd file(*fd);
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(file.Get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      file.Reset();
      (void)files::Remove(path);  // best effort: an empty copy is retried at the next start
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int copyMissingFiles(const std::string& from, const std::string& to) {
  int copied = 0;
  for (const std::string& name : fileNamesIn(from)) {
    Result<std::string> data = files::ReadRegular(files::Join(from, name), kLegacyFileLimit);
    if (!data) continue;
    if (writeNewFile(files::Join(to, name), *data)) ++copied;
  }
  return copied;
}

}  // namespace

void MigrateLegacyDataDir() {
  std::string dataDir = paths::DataDir();
  std::string legacy = files::Join(dataDir, kLegacySubFolder);
  const std::string hostDir = platform::drives::HostPath(dataDir);
  const std::string hostLegacy = platform::drives::HostPath(legacy);
  if (!files::Exists(files::Join(hostLegacy, kIdentityName))) return;
  if (files::Exists(files::Join(hostDir, kIdentityName))) return;

  int copied = copyMissingFiles(hostLegacy, hostDir);
  if (copied == 0) return;
  std::string line = fmt::format("{} 旧数据目录迁移：上提 {} 个文件 {} -> {}\n",
                                 timefmt::LocalStampSeconds(std::chrono::system_clock::now()), copied, legacy, dataDir);
  // The lift is silent by design; a lost note is no harm.
  (void)files::AppendFile(platform::drives::HostPath(paths::LogFile()), line, 0600);
}

void SetupLogSecret() {
  Result<identity::Identity> id = identity::Load();
  if (!id) return;
  const std::string passphrase = PassphraseFor(id->record.agentUid);
  logx::SetSecret(passphrase);
  SealLegacyLogs();
  upgrade::SealSrcOnBoot(passphrase);
}

std::string PassphraseFor(std::string_view agentUid) {
  return agentUid.empty() ? std::string() : std::string(build::LogPassphraseLabel()) + std::string(agentUid);
}

std::string LogPassphrase() {
  Result<identity::Record> record = identity::Peek();
  return record ? PassphraseFor(record->agentUid) : std::string();
}

void SealLegacyLogs() {
  std::string name(kLegacyPlainLog);
  Result<int> sealed = logx::SealFile(files::Join(paths::DataDir(), name));
  if (!sealed) {
    logx::Warn("历史明文日志加密失败", "file", name, "err", sealed.error());
    return;
  }
  if (*sealed > 0) logx::Info("历史明文日志已就地加密", "file", name, "lines", *sealed);
}

}  // namespace ov::housekeeping
