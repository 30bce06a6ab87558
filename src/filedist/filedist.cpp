/*
 * Runs one send, together with the small helpers the stages share. Run checks the request before
 * anything is fetched, makes D, and has Download fill D\N.part and rename it to D\N. For unpacking
 * actions it extracts into D\M through Unzip and deletes the archive. For unzip_run it builds the
 * program path, confirms it stays inside D\M, runs it through RunExec, and then cleans up, except
 * after a start in the user's session. Report is the single place that skips an empty progress
 * callback, so every stage may call it freely.
 */
#include "filedist/filedist.h"

#include <cctype>
#include <climits>
#include <cstdlib>

#include "base/files.h"
#include "base/gotext.h"
#include "filedist/internal.h"
#include "platform/drives.h"

namespace ov::filedist {

namespace detail {

void Report(const Progress& progress, std::string_view stage, int percent, std::int64_t transferred, std::int64_t total,
            std::string_view message) {
  if (progress) progress(stage, percent, transferred, total, message);
}

// The backward scan stops at a separator, so a dot in a folder is never taken: "a.b/c" stays
// whole. "x.tar.zip" gives "x.tar" and ".zip" gives "".
std::string Stem(std::string_view name) {
  for (std::size_t i = name.size(); i > 0; --i) {
    const char c = name[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(name.substr(0, i - 1));
  }
  return std::string(name);
}

// The loop runs to i == size so that the last element is checked too. "a/../b" is refused while
// "a/..b" and "a//b" pass. Any byte below 0x20 refuses the whole value.
bool ExecFileInside(std::string_view execFile) {
  if (execFile.empty() || execFile[0] == '/' || execFile[0] == '\\') return false;
  if (execFile.size() >= 2 && std::isalpha(static_cast<unsigned char>(execFile[0])) != 0 && execFile[1] == ':') {
    return false;
  }
  std::size_t start = 0;
  for (std::size_t i = 0; i <= execFile.size(); ++i) {
    if (i < execFile.size() && static_cast<unsigned char>(execFile[i]) < 0x20) return false;
    if (i == execFile.size() || execFile[i] == '/' || execFile[i] == '\\') {
      if (execFile.substr(start, i - start) == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

std::string ProgramPath(const std::string& folder, std::string_view execFile) {
  // The folder's own separator: what Join puts between the folder and a name.
  const std::string probe = files::Join(folder, "x");
  // Join(folder, "x") ends in separator plus "x", so the second-to-last character is the
  // separator. "C:\D" gives "C:\D\x" and thus '\'. '/' is used if the probe is too short.
  const char sep = probe.size() >= 2 ? probe[probe.size() - 2] : '/';
  std::string rel(execFile);
  for (char& c : rel) {
    if (c == '/' || c == '\\') c = sep;
  }
  return files::Join(folder, rel);
}

bool ResolvesInside(const std::string& folder, const std::string& program) {
  // Either realpath failing, such as for a missing path, leaves inside false. free on a null
  // pointer does nothing, so both frees are unconditional.
  char* f = ::realpath(platform::drives::HostPath(folder).c_str(), nullptr);
  char* p = ::realpath(platform::drives::HostPath(program).c_str(), nullptr);
  bool inside = false;
  if (f != nullptr && p != nullptr) {
    std::string base(f);
    // The trailing '/' keeps "/a/bc" from passing as inside "/a/b". Requiring a longer path
    // excludes the folder itself.
    if (base.back() != '/') base += '/';
    inside = std::string_view(p).starts_with(base) && std::string_view(p).size() > base.size();
  }
  std::free(f);
  std::free(p);
  return inside;
}

}  // namespace detail

std::string ActionText(std::string_view action) {
  if (action == kUnzip) return "传输并解压";
  if (action == kUnzipRun) return "传输解压并执行";
  return "仅传输";
}

json::Object Result::ToJSON() const {
  json::Object o;
  o["saved_path"] = savedPath;
  o["size"] = size;
  o["sha256"] = sha256;
  o["unzip_dir"] = unzipDir;
  o["unzipped_files"] = unzippedFiles;
  o["exit_code"] = exitCode;
  o["exec_output"] = execOutput;
  o["exec_via"] = execVia;
  o["cleaned"] = cleaned.empty() ? json::Value(nullptr) : json::Value(json::StringArray(cleaned));
  return o;
}

ov::Result<Result> Run(const Progress& progress, const Request& req, const Deps& deps) {
  using detail::Report;
  const std::string& n = req.fileName;
  const std::string& d = req.destDir;
  if (req.urls.empty()) return Fail("任务没有携带下载地址");
  if (n.empty()) return Fail("任务没有指定文件名");
  if (d.empty()) return Fail("任务没有指定保存位置");
  // Refusals that need nothing downloaded.
  if (gotext::TrimSpaceView(n).empty())
    return Fail("文件名不合法（不能只有空白）：" + gotext::Quote(n), ErrKind::Invalid);
  if (!IsBareName(n)) return Fail("文件名不合法（只能是不带路径的文件名）：" + gotext::Quote(n), ErrKind::Invalid);
  if (std::optional<std::string> problem = DestDirProblem(d)) return Fail(*problem, ErrKind::Invalid);
  // Any action other than empty or transfer unpacks, so unknown actions behave as unzip.
  const bool unpack = !req.action.empty() && req.action != kTransfer;
  const std::string m = detail::Stem(n);
  // Checked only for unpacking actions. A name like ".zip" leaves no folder name for D\M.
  if (unpack && (m.empty() || m == "." || m == "..")) {
    return Fail("文件名去掉扩展名后为空，无法确定解压目录：" + gotext::Quote(n), ErrKind::Invalid);
  }
  // Both refusals happen before the download. An empty execFile passes here and is refused only
  // after extraction.
  if (req.action == kUnzipRun) {
    if (gotext::TrimSpaceView(req.sha256).empty()) {
      return Fail("选择了「执行」但任务没有提供 sha256，已拒绝", ErrKind::Invalid);
    }
    if (!req.execFile.empty() && !detail::ExecFileInside(req.execFile)) {
      return Fail("要执行的程序不在解压目录内，已拒绝：" + gotext::Quote(req.execFile), ErrKind::Invalid);
    }
  }

  if (auto r = files::MkdirAll(platform::drives::HostPath(d), 0755); !r)
    return FailWrap("创建保存目录失败：", r.error());
  Report(progress, "prepare", 0, 0, 0, "准备接收 " + n);
  const std::string part = files::Join(d, n + ".part");
  const std::string saved = files::Join(d, n);
  auto digest = detail::Download(progress, deps, req, part, saved);
  if (!digest) return Fail(digest.error());
  Result res;
  res.savedPath = saved;
  res.size = digest->size;
  res.sha256 = digest->sha256;

  if (!unpack) {
    Report(progress, "done", 100, res.size, res.size, "已保存到 " + saved);
    return res;
  }

  const std::string folder = files::Join(d, m);
  auto unzipped = detail::Unzip(progress, deps, saved, d, folder);
  if (unzipped.err) return Fail(*unzipped.err);
  res.unzipDir = folder;
  res.unzippedFiles = unzipped.files;
  // The archive is deleted only after a successful extraction. If the removal fails, savedPath
  // still names it and cleaned stays without it.
  if (files::Remove(platform::drives::HostPath(saved))) {
    res.cleaned.push_back(saved);
    res.savedPath.clear();
  }
  if (req.action != kUnzipRun) {
    Report(progress, "done", 100, res.unzippedFiles, res.unzippedFiles,
           "已解压 " + std::to_string(res.unzippedFiles) + " 个文件到 " + folder);
    return res;
  }

  if (req.execFile.empty()) return Fail("选择了「执行」但没有指定要运行的程序");
  const std::string program = detail::ProgramPath(folder, req.execFile);
  // The earlier lexical check cannot see links. realpath resolves them, so a program reached
  // through a link leading outside D\M is refused here.
  if (!files::Exists(platform::drives::HostPath(program))) return Fail("要执行的程序不存在：" + req.execFile);
  if (!detail::ResolvesInside(folder, program)) {
    return Fail("要执行的程序不在解压目录内，已拒绝：" + gotext::Quote(req.execFile), ErrKind::Invalid);
  }
  // Extraction applies no file modes; the program itself must be executable to be started here.
  // The start below reports a program that cannot run.
  (void)files::Chmod(platform::drives::HostPath(program), 0755);
  Report(progress, "run", 100, 0, 0, "开始执行 " + req.execFile);
  auto ran = detail::RunExec(deps, program);
  res.exitCode = ran.exitCode;
  res.execOutput = std::move(ran.output);
  res.execVia = std::move(ran.via);
  // An execution error returns only the error, and the exit code and output copied into res are
  // dropped with it.
  if (ran.err) return Fail(*ran.err);
  if (res.execVia == "user_session") {
    // The program may still be running from D\M: it stays for file.clean to remove later.
    Report(progress, "done", 100, 0, 0, "已在用户会话中启动，临时文件保留");
    return res;
  }
  // Clean's deleted paths follow the archive path already recorded, keeping cleaned in deletion
  // order.
  for (auto& p : Clean(d, n, req.action)) res.cleaned.push_back(std::move(p));
  Report(progress, "done", 100, 0, 0, "执行完成，临时文件已清理");
  return res;
}

}  // namespace ov::filedist
