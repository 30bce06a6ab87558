/*
 * Replaces the running service executable with a new build downloaded from one of several URLs.
 * UpgradeSelf admits one upgrade at a time through UpgradeGate; runUpgrade then locates the
 * executable, puts the remembered source first, downloads and checks the build by SHA-256, writes
 * a batch script from UpgradeScript and starts it detached. The script swaps the files, restarts
 * the service and waits for the boot marker MarkBootOK writes in the new build, rolling back
 * without it. The remembered source is an encrypted URL base written by WriteSrc, read by ReadSrc
 * and sealed by SealSrcOnBoot when found plain.
 */
#include "upgrade/upgrade.h"

#include <fcntl.h>
#include <fmt/format.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/buildinfo.h"
#include "base/files.h"
#include "base/gotext.h"
#include "base/process.h"
#include "base/threadcheck.h"
#include "base/timefmt.h"
#include "clcrypt/clcrypt.h"
#include "download/download.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "platform/cmdexe.h"
#include "platform/drives.h"
#include "platform/process.h"

namespace ov::upgrade {

namespace {

// Used by the script's net stop, net start and sc query.
constexpr std::string_view kServiceName = "OvAgent";
// Download target in the data directory; the script moves it over the executable.
constexpr std::string_view kNewBuildName = "ov-agent.new.exe";
constexpr std::string_view kScriptName = "upgrade.bat";
constexpr std::string_view kUpgradeLogName = "upgrade.log";
// The script deletes this file before the swap and waits for the new build to write it again.
constexpr std::string_view kBootMarkerName = "boot-ok.txt";
constexpr std::string_view kSourceFileName = "upgrade-src.txt";
// upgrade-src.txt holds one sealed URL base; no real one comes near this limit.
constexpr std::size_t kSourceFileLimit = 64 * 1024;
// Per-request timeout of 15 minutes.
constexpr std::chrono::seconds kRequestLimit{900};
constexpr std::chrono::seconds kRetryPause{2};
constexpr int kAttemptsPerSource = 2;

// A file of the data directory, on the host (the directory may be in Windows form).
std::string dataFile(std::string_view name) { return platform::drives::HostPath(files::Join(paths::DataDir(), name)); }

std::string trimmed(std::string_view s) { return gotext::TrimSpace(s); }

// The upgrade runs once at a time; after its script started, the next one waits for the script to end
// (it deletes itself), since the service is about to be replaced.
class UpgradeGate {
 public:
  static UpgradeGate& Instance() {
    static UpgradeGate& gate = *new UpgradeGate;  // never destroyed: tasks may run while the process ends
    return gate;
  }
  // Refuses while another upgrade is inside runUpgrade, or, once a script was started, for as long
  // as that script file exists. Example: after a started upgrade a second request fails until
  // upgrade.bat deletes itself; if the first attempt failed before starting a script, the next
  // enters at once.
  bool TryEnter(const std::string& scriptPath) {
    const std::lock_guard lock(mu_);
    if (busy_ || (scriptStarted_ && files::Exists(scriptPath))) return false;
    busy_ = true;
    return true;
  }
  // scriptStarted_ only ever turns true, so the file check stays in force for every later
  // TryEnter.
  void Leave(bool scriptStarted) {
    const std::lock_guard lock(mu_);
    busy_ = false;
    scriptStarted_ = scriptStarted_ || scriptStarted;
  }

 private:
  Mutex mu_;
  bool busy_ OV_GUARDED_BY(mu_) = false;
  bool scriptStarted_ OV_GUARDED_BY(mu_) = false;
};

// Without a provider the passphrase is empty, which ReadSrc treats as plain text and WriteSrc as
// nothing to write.
std::string passphraseOf(const UpgradeDeps& deps) { return deps.passphrase ? deps.passphrase() : std::string(); }

// Only the URL's base is stored; an empty base or a failed write is ignored.
void markSource(const UpgradeDeps& deps, std::string_view url) {
  const std::string base = UrlBase(url);
  if (base.empty()) return;
  // Remembering the source is an optimisation for the next upgrade.
  (void)WriteSrc(dataFile(kSourceFileName), passphraseOf(deps), base);
}

// Downloads the build into target (through target.part): each source twice, 2 s apart, each attempt's
// error naming the source by its base only; the source that delivered a whole body is recorded. Once a
// 200 answer was taken, a failure to receive or store its body ends the upgrade. The SHA-256 is
// required: an empty one never matches.
Result<std::string> fetchBuild(const UpgradeDeps& deps, const std::vector<std::string>& urls, const std::string& sha256,
                               const std::string& target) {
  download::Job job;
  job.urls = urls;
  job.tries = kAttemptsPerSource;
  job.pause = kRetryPause;
  job.get.timeout = kRequestLimit;
  job.storeFailuresEnd = true;
  job.sha256 = sha256;
  job.part = target + ".part";
  job.target = target;
  // The new build is stored executable by its owner only.
  job.mode = 0700;
  job.transport = deps.transport;
  job.clock = &deps.clock.get();
  // Words each attempt's failure for the download job. A Digest failure with no expected value is
  // reported as the hash missing from the request rather than as a mismatch; store failures pass
  // through unwrapped.
  job.words = [](const download::Failure& f) -> Error {
    using download::Step;
    const Error cause = f.cause ? *f.cause : Error("unknown error");
    switch (f.step) {
      case Step::Request:
      case Step::Stall:
        return Error::Wrap(UrlBase(f.url) + "：", cause);
      case Step::Status:
        return Error::Wrap(UrlBase(f.url) + "：", Error(fmt::format("HTTP {}", f.status)));
      case Step::Digest:
        if (f.expected.empty()) return Error("中心未提供升级包 sha256，已拒绝安装");
        return Error("升级包校验失败（sha256 不匹配），已放弃替换");
      default:
        return cause;  // a failure to store the build: worded by the caller
    }
  };
  // Logged only when count is above one.
  job.hooks.sourceFailed = [&](std::size_t source, std::size_t count, const Error& err) {
    if (count > 1) logx::Warn("升级包下载失败，换下一个源", "url", UrlBase(urls[source]), "err", err);
  };
  // A body received in full records its source for PreferSource on the next upgrade.
  job.hooks.received = [&](const download::Fetched& got) { markSource(deps, got.url); };

  auto got = download::Fetch(job);
  if (got) return got->sha256;
  const download::Failed& failed = got.error();
  // A digest failure keeps its own wording; a failure after every source was tried is wrapped with
  // the number of sources; anything else is a store failure.
  if (failed.step == download::Step::Digest) return Fail(failed.err);
  if (failed.exhausted) return FailWrap(fmt::format("下载升级包失败（已试 {} 个源）：", urls.size()), failed.err);
  return FailWrap("保存升级包失败：", failed.err);
}

// Runs the script through the command interpreter with /c in a new session so stopping the service
// does not end it; only the spawn is checked, not the script's outcome.
Result<void> startScriptDetached(const std::string& script, const std::string& workDir) {
  proc::SpawnOptions so;
  so.argv = {platform::cmdexe::InterpreterPath(), "/c", script};
  so.workDir = workDir;
  so.newSession = true;  // outlives the service, which the script stops
  Result<pid_t> pid = proc::SpawnDetached(so);
  if (!pid) return Fail(pid.error());
  return {};
}

// Lexical normalisation only, without touching the filesystem, so the script names the executable
// without dot segments.
std::string cleanedPath(std::string_view p) { return std::filesystem::path(p).lexically_normal().string(); }

// scriptStarted is set only once the script has been spawned; UpgradeSelf hands it to the gate
// even when this returns an error. The data directory is ensured before anything is written into
// it.
Result<json::Object> runUpgrade(const std::vector<std::string>& givenUrls, const std::string& sha256,
                                const UpgradeDeps& deps, bool& scriptStarted) {
  Result<std::string> self = deps.selfExe ? deps.selfExe() : platform::process::SelfExe();
  if (!self) return FailWrap("定位本程序失败：", self.error());
  const std::string exe = cleanedPath(*self);
  const std::string workDir = files::Dir(exe);
  if (Result<std::string> dir = paths::EnsureDataDir(); !dir) return Fail(dir.error());

  const std::vector<std::string> urls = PreferSource(givenUrls, ReadSrc(dataFile(kSourceFileName), passphraseOf(deps)));
  const std::string target = dataFile(kNewBuildName);
  Result<std::string> digest = fetchBuild(deps, urls, sha256, target);
  if (!digest) return Fail(digest.error());

  const std::string script = dataFile(kScriptName);
  const std::string text = UpgradeScript(exe, target, dataFile(kUpgradeLogName), dataFile(kBootMarkerName));
  if (Result<void> written = files::ReplaceAtomic(script, text, 0600); !written) {
    (void)files::Remove(target);  // nothing is replaced without its script
    return Fail(written.error());
  }
  Result<void> started = deps.startScript ? deps.startScript(script, workDir) : startScriptDetached(script, workDir);
  if (!started) return FailWrap("启动升级脚本失败：", started.error());
  scriptStarted = true;

  // Only the first 12 hex characters of the digest are logged.
  logx::Info("agent.upgrade 已受理：新包 sha256=" + digest->substr(0, 12) + "，稍后自动重启服务");
  json::Object out;
  out["ok"] = true;
  out["note"] = "升级已启动，服务将在数秒内重启";
  return out;
}

}  // namespace

// A non-empty urls array wins; otherwise a single trimmed url string is used. Example: an empty
// urls array with url set to a padded address gives that one address trimmed; a urls value that is
// not an array is ignored.
std::vector<std::string> PayloadURLs(const json::Object& payload) {
  std::vector<std::string> urls;
  if (const auto it = payload.find("urls"); it != payload.end() && it->value().is_array()) {
    urls = json::loose::StrList(payload, "urls");
  }
  if (!urls.empty()) return urls;
  std::string one = trimmed(json::loose::Str(payload, "url"));
  if (!one.empty()) urls.push_back(std::move(one));
  return urls;
}

std::string UrlBase(std::string_view url) { return download::Base(url); }

// Waits about three seconds, stops the service, moves the executable to .old, deletes the boot
// marker, moves the new build in (rolling back at once if that fails) and starts the service. It
// then looks for the marker about every five seconds for 18 rounds, about 90 seconds; without it,
// a running process of that image name or a RUNNING service still counts as success. Rollback
// restores .old and keeps the failed build as .bad, success deletes .bad, and either way the
// script deletes itself.
std::string UpgradeScript(std::string_view exe, std::string_view newFile, std::string_view logFile,
                          std::string_view bootFile) {
  const std::string_view svc = kServiceName;
  const std::string image = files::Base(exe);
  const auto stamp = [&](std::string_view message) {
    return fmt::format("echo [%date% %time%] {} >> \"{}\"", message, logFile);
  };
  const std::vector<std::string> lines = {
      "@echo off",
      "ping -n 4 127.0.0.1 >nul 2>&1",
      fmt::format("net stop {} >> \"{}\" 2>&1", svc, logFile),
      fmt::format("if exist \"{0}.old\" del /q \"{0}.old\" >> \"{1}\" 2>&1", exe, logFile),
      fmt::format("move /y \"{0}\" \"{0}.old\" >> \"{1}\" 2>&1", exe, logFile),
      fmt::format("del /q \"{}\" >> \"{}\" 2>&1", bootFile, logFile),
      fmt::format("move /y \"{}\" \"{}\" >> \"{}\" 2>&1", newFile, exe, logFile),
      "if errorlevel 1 goto rollback",
      fmt::format("net start {} >> \"{}\" 2>&1", svc, logFile),
      "set \"TRY=0\"",
      ":wait",
      "ping -n 6 127.0.0.1 >nul 2>&1",
      fmt::format("if exist \"{}\" goto ok", bootFile),
      "set /a TRY+=1",
      "if %TRY% lss 18 goto wait",
      fmt::format("tasklist /fi \"imagename eq {0}\" | find /i \"{0}\" >nul 2>&1", image),
      "if not errorlevel 1 goto ok",
      fmt::format("sc query \"{}\" | find /i \"RUNNING\" >nul 2>&1", svc),
      "if not errorlevel 1 goto ok",
      stamp("new build neither connected nor RUNNING in 90s, rolling back"),
      fmt::format("sc query \"{}\" >> \"{}\" 2>&1", svc, logFile),
      fmt::format("tasklist /fi \"imagename eq {}\" >> \"{}\" 2>&1", image, logFile),
      ":rollback",
      fmt::format("net stop {} >> \"{}\" 2>&1", svc, logFile),
      // Only with the previous build at hand is the running one moved aside: a failed first move
      // must not leave the service without an executable.
      fmt::format("if exist \"{0}.old\" move /y \"{0}\" \"{0}.bad\" >> \"{1}\" 2>&1", exe, logFile),
      fmt::format("if exist \"{0}.old\" move /y \"{0}.old\" \"{0}\" >> \"{1}\" 2>&1", exe, logFile),
      fmt::format("net start {} >> \"{}\" 2>&1", svc, logFile),
      stamp("rolled back, .bad kept for diagnosis"),
      "goto done",
      ":ok",
      stamp("upgrade ok: new build is up"),
      fmt::format("if exist \"{0}.bad\" del /q \"{0}.bad\" >> \"{1}\" 2>&1", exe, logFile),
      ":done",
      "del \"%~f0\"",
  };
  std::string text;
  // Lines end in CRLF, the line ending cmd.exe expects.
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}

// Gives the decrypted string when a passphrase is set and the content opens as a JSON string, else
// the trimmed content as it stands, so a plain file is still read; an unreadable file gives an
// empty string.
std::string ReadSrc(const std::string& path, std::string_view passphrase) {
  Result<std::string> data = files::ReadRegular(path, kSourceFileLimit);
  if (!data) return {};
  std::string content = trimmed(*data);
  if (!passphrase.empty()) {
    Result<json::Value> opened = clcrypt::DecryptJSON(passphrase, content);
    if (opened && opened->is_string()) return std::string(opened->get_string());
  }
  return content;
}

// Writes nothing without a base or passphrase. ReadSrc returns the same base for a plain file as
// for a sealed one, so a matching base is followed by a second decrypt: only a sealed file is left
// as it is, a plain one is rewritten. Otherwise the base is encrypted and replaced atomically,
// readable by the owner only.
Result<void> WriteSrc(const std::string& path, std::string_view passphrase, std::string_view base) {
  if (base.empty() || passphrase.empty()) return {};
  if (ReadSrc(path, passphrase) == base) {
    Result<std::string> data = files::ReadRegular(path, kSourceFileLimit);
    if (data && clcrypt::DecryptJSON(passphrase, trimmed(*data))) return {};
  }
  Result<std::string> line = clcrypt::EncryptJSON(passphrase, json::Value(std::string(base)));
  if (!line) return Fail(line.error());
  return files::ReplaceAtomic(path, *line, 0600);
}

// Moves the first URL whose base equals the remembered one to the front, keeping the others in
// order; index 0 is skipped as it is already first. Example: three URLs whose second one matches
// come back as second, first, third.
std::vector<std::string> PreferSource(std::vector<std::string> urls, std::string_view remembered) {
  if (urls.size() < 2 || remembered.empty()) return urls;
  for (std::size_t i = 1; i < urls.size(); ++i) {
    if (UrlBase(urls[i]) != remembered) continue;
    std::string chosen = std::move(urls[i]);
    urls.erase(urls.begin() + static_cast<std::ptrdiff_t>(i));
    urls.insert(urls.begin(), std::move(chosen));
    break;
  }
  return urls;
}

// Seals a source file found in plain form; one that already opens with this passphrase is left
// alone, and content with an empty base is not rewritten.
void SealSrcOnBoot(std::string_view passphrase) {
  const std::string path = dataFile(kSourceFileName);
  if (passphrase.empty() || !files::Exists(path)) return;
  Result<std::string> data = files::ReadRegular(path, kSourceFileLimit);
  if (!data) return;
  const std::string content = trimmed(*data);
  if (clcrypt::DecryptJSON(passphrase, content)) return;
  const std::string base = UrlBase(content);
  // Left plain, it is sealed again at the next start.
  if (!base.empty()) (void)WriteSrc(path, passphrase, base);
}

// Leave runs on every path after a successful TryEnter, so a failed run frees the gate; only a
// started script keeps later requests out until the script removes itself.
Result<json::Object> UpgradeSelf(const std::vector<std::string>& urls, const std::string& sha256,
                                 const UpgradeDeps& deps) {
  if (urls.empty()) return Fail("缺少下载地址");
  UpgradeGate& gate = UpgradeGate::Instance();
  if (!gate.TryEnter(dataFile(kScriptName))) return Fail("已有一次升级正在进行，请等它结束后再试");
  bool scriptStarted = false;
  Result<json::Object> out = runUpgrade(urls, sha256, deps, scriptStarted);
  gate.Leave(scriptStarted);
  return out;
}

// The build version and local time to the second, CRLF-terminated.
std::string BootMarkerText(std::chrono::system_clock::time_point now) {
  return fmt::format("{} {}\r\n", build::Version(), timefmt::LocalStampSeconds(now));
}

// Written at most once per process; a failure is only logged, leaving the script to its process
// and service checks.
void MarkBootOK() {
  static std::once_flag once;
  std::call_once(once, [] {
    const Result<void> written =
        files::ReplaceAtomic(dataFile(kBootMarkerName), BootMarkerText(std::chrono::system_clock::now()), 0600);
    if (written) {
      logx::Info("启动成功标记已写入", "file", kBootMarkerName);
    } else {
      logx::Warn("写入启动成功标记失败", "err", written.error());
    }
  });
}

}  // namespace ov::upgrade
