// The removal of what a send left under D (file.clean, and the end of an unzip_run that ran through).
#include <cctype>

#include "base/files.h"
#include "base/gotext.h"
#include "filedist/internal.h"
#include "platform/drives.h"

namespace ov::filedist {

namespace {

// Absolute in the forms the center sends: "X:\..." / "X:/...", or a host path "/...".
bool isAbsolute(std::string_view d) {
  if (!d.empty() && d[0] == '/') return true;
  return d.size() >= 3 && std::isalpha(static_cast<unsigned char>(d[0])) != 0 && d[1] == ':' &&
         (d[2] == '\\' || d[2] == '/');
}

bool isDrivePrefixed(std::string_view d) {
  return d.size() >= 2 && std::isalpha(static_cast<unsigned char>(d[0])) != 0 && d[1] == ':';
}

}  // namespace

std::optional<std::string> DestDirProblem(std::string_view d) {
  if (d.find('\0') != std::string_view::npos) return "保存位置不合法（含有空字符）：" + gotext::Quote(d);
  if (d.starts_with("\\\\") || d.starts_with("//") || d.starts_with("\\/") || d.starts_with("/\\")) {
    return "保存位置不合法（不支持网络路径）：" + gotext::Quote(d);
  }
  if (!isAbsolute(d)) return "保存位置不合法（必须是绝对路径）：" + gotext::Quote(d);
  // A letter outside the drive table is a missing drive: say so before anything fails on it.
  if (isDrivePrefixed(d) && !platform::drives::IsMapped(d[0])) {
    return "目标盘符 " + std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(d[0])))) + ": 不存在";
  }
  return std::nullopt;
}

bool IsBareName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return false;  // also keeps a NUL from cutting the path
    if (std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) return false;
  }
  return true;
}

std::vector<std::string> Clean(std::string_view dir, std::string_view name, std::string_view action) {
  std::string d = gotext::TrimSpace(dir);
  while (!d.empty() && (d.back() == '\\' || d.back() == '/')) d.pop_back();
  const std::string n = gotext::TrimSpace(name);
  std::vector<std::string> removed;
  if (d.empty() || DestDirProblem(d) || d.find("..") != std::string::npos) return removed;
  if (!IsBareName(n)) return removed;

  for (const std::string& path : {files::Join(d, n + ".part"), files::Join(d, n)}) {
    if (files::Remove(platform::drives::HostPath(path))) removed.push_back(path);
  }
  if (action.empty() || action == kTransfer) return removed;
  // A name whose stem is empty would name D itself, which is never removed.
  const std::string m = detail::Stem(n);
  if (m.empty() || m == "." || m == "..") return removed;
  const std::string folder = files::Join(d, m);
  const std::string host = platform::drives::HostPath(folder);
  if (files::IsDir(host) && files::RemoveAll(host)) removed.push_back(folder);
  return removed;
}

}  // namespace ov::filedist
