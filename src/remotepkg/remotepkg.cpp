// The package upkeep: the run that downloads, verifies, installs and checks the service, the
// rendezvous list, the package folder's contents.
#include "remotepkg/remotepkg.h"

#include <fmt/format.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/gotext.h"
#include "base/threadcheck.h"
#include "base/timefmt.h"
#include "download/download.h"
#include "gosafe/gosafe.h"
#include "logx/logx.h"
#include "platform/drives.h"
#include "platform/services.h"
#include "viruri/viruri.h"

namespace ov::remotepkg {

namespace svc = platform::services;

namespace {

// Package files are recognised by this prefix, both when LocalVersion picks the newest cached
// version and when cleanupPackages decides which files to remove.
constexpr std::string_view kPrefix = "vexo-remote-";
// Fetch writes into the target name plus this suffix. cleanupPackages removes any file with this
// suffix, so partial downloads left from earlier tries go away.
constexpr std::string_view kPartSuffix = ".part";
// A failed install's detail keeps only the last 300 bytes of the trimmed installer output.
constexpr std::size_t kDetailBytes = 300;
constexpr std::size_t kShortHash = 12;

// Log form of a digest: its first 12 characters, or the whole text when it is shorter.
std::string shortHash(std::string_view h) { return std::string(h.substr(0, kShortHash)); }

// The host form of a path that may be in Windows form.
std::string host(const std::string& path) { return platform::drives::HostPath(path); }

// The regular files of a folder (names only); empty when it cannot be read.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // An error opening or advancing the iterator quietly ends the listing, so an unreadable folder
  // yields whatever was gathered so far.
  for (std::filesystem::directory_iterator it(host(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code typeErr;
    // is_regular_file follows links, so the is_symlink test is what keeps links to regular files
    // out of the list.
    if (it->is_regular_file(typeErr) && !it->is_symlink(typeErr)) out.push_back(it->path().filename().string());
  }
  return out;
}

std::string lastBytes(const std::string& text, std::size_t n) {
  // Keeps the tail, for example a 500-byte text with n = 300 gives bytes 200 to 499.
  return text.size() <= n ? text : text.substr(text.size() - n);
}

bool nonEmptyFile(const std::string& path) {
  // A missing or unreadable file and a zero-length file both count as not usable.
  Result<std::int64_t> size = files::FileSize(host(path));
  return size && *size > 0;
}

}  // namespace

// ---- Names and the package folder ------------------------------------------------------------------

std::string FileName(std::string_view version) { return fmt::format("{}{}.exe", kPrefix, gotext::TrimSpace(version)); }

// The path is kept in the PkgDir form and is mapped to the host form with host() only where a file
// is actually touched.
std::string LocalPath(std::string_view version) { return files::Join(viruri::PkgDir(), FileName(version)); }

// Returns the largest version text among cached packages, or empty when there is none. The
// comparison is byte-wise, so "1.2" ranks above "1.10".
std::string LocalVersion() {
  std::string best;
  for (const std::string& name : filesIn(viruri::PkgDir())) {
    if (!name.starts_with(kPrefix) || !name.ends_with(".exe")) continue;
    // Strips the prefix and the 4 characters of ".exe". A bare "vexo-remote-.exe" leaves an empty
    // middle, which is skipped.
    const std::string middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - 4);
    if (!middle.empty() && middle > best) best = middle;
  }
  return best;
}

// Maps the JSON field names onto Pkg members. Any decode problem is reported by Finish, not at the
// Field call that met it.
Result<void> FromJSON(const json::Value& v, Pkg& out) {
  json::ObjectDecoder d(v, "Pkg");
  d.Field("version", out.version)
      .Field("url", out.url)
      .Field("urls", out.urls)
      .Field("sha256", out.sha256)
      .Field("size", out.size)
      .Field("rendezvous", out.rendezvous)
      .Field("key", out.key)
      .Field("auto_install", out.autoInstall);
  return d.Finish();
}

// ---- The keeper ------------------------------------------------------------------------------------

struct Keeper::State {
  mutable Mutex mu;
  std::condition_variable_any idle;
  // Set under mu by Ensure before the task is handed to start, and cleared only by the done
  // callback. This allows at most one run at a time and lets the destructor wait on idle.
  bool running OV_GUARDED_BY(mu) = false;
  // Steady time of the last failed download for each trimmed version. Ensure skips that version
  // until downloadBackoff has passed.
  std::map<std::string, Clock::SteadyTime> downloadFailed OV_GUARDED_BY(mu);  // by version
  // Version → SHA-256 of the cached file.
  std::map<std::string, std::string> verified OV_GUARDED_BY(mu);
  // Steady time of the last failed install for each version. ensureService refuses to retry it
  // within installBackoff.
  std::map<std::string, Clock::SteadyTime> installFailed OV_GUARDED_BY(mu);  // by version
  // Set by markSettled after each run that reaches a deployed or installed state. ensureService
  // installs nothing within settleWindow of it.
  std::optional<Clock::SteadyTime> settledAt OV_GUARDED_BY(mu);

  // The hook has its own mutex, so send never calls it while holding mu.
  Mutex hookMu;
  EventHook hook OV_GUARDED_BY(hookMu);
  logx::RepeatedWarning sectionWarning;  // a section that does not decode
};

// Each tool left unset in deps is filled from RealTools, so a test can replace any subset. Without
// a start function, each run goes to a background task named "remotepkg.run".
Keeper::Keeper(Deps deps) : deps_(std::move(deps)), st_(std::make_unique<State>()) {
  Tools real = RealTools();
  Tools& t = deps_.tools;
  if (!t.netstat) t.netstat = real.netstat;
  if (!t.listInstances) t.listInstances = real.listInstances;
  if (!t.taskkill) t.taskkill = real.taskkill;
  if (!t.runInstaller) t.runInstaller = real.runInstaller;
  if (!t.secureFolder) t.secureFolder = real.secureFolder;
  if (!t.hashFile) t.hashFile = real.hashFile;
  if (!deps_.start) {
    deps_.start = [](std::function<void()> fn) { gosafe::Go("remotepkg.run", std::move(fn)); };
  }
}

Keeper::~Keeper() {
  // Blocks until no run is in progress, because the started task captures this keeper and its
  // State.
  std::unique_lock lock(st_->mu);
  st_->idle.wait(lock, [this] { return !st_->running; });
}

// Uses the injected clock when one is given, else the real one. Every timing check here goes
// through it.
Clock& Keeper::clock() const { return deps_.clock != nullptr ? *deps_.clock : Clock::Real(); }

bool Keeper::Running() const {
  std::lock_guard lock(st_->mu);
  return st_->running;
}

void Keeper::SetEventHook(EventHook hook) {
  std::lock_guard lock(st_->hookMu);
  st_->hook = std::move(hook);
}

// The hook is copied under hookMu and called after the lock is released. A hook that calls
// SetEventHook therefore does not deadlock, and a slow hook does not block replacing it.
void Keeper::send(std::string_view stage, const std::string& message) {
  EventHook hook;
  {
    std::lock_guard lock(st_->hookMu);
    hook = st_->hook;
  }
  if (hook) (void)hook(stage, message);  // a message lost with its connection is not retried
}

// An empty normalised list leaves the stored config alone. A list equal to the stored one causes
// no write and no event. A failed read falls through to a write.
void Keeper::ApplyRendezvousCfg(const std::vector<std::string>& servers) {
  const std::vector<std::string> list = viruri::NormalizeRendezvousServers(servers);
  if (list.empty()) return;
  if (Result<std::vector<std::string>> stored = viruri::ReadRendezvousCfg(); stored && *stored == list) return;
  if (Result<void> w = viruri::WriteRendezvousCfg(list); !w) {
    logx::Warn("主备中继配置写入失败", "err", w.error());
    send("relay_cfg_fail", "主备中继配置写入失败（不影响远程）");
    return;
  }
  logx::Info("主备中继配置已更新", "count", list.size());
  send("relay_cfg_ok", fmt::format("主备中继配置已更新（{} 个地址）", list.size()));
}

void Keeper::Ensure(const std::optional<json::Value>& section) {
  // An absent or null section means nothing to do, not an error.
  if (!section || section->is_null()) return;
  Pkg p;
  if (Result<void> r = json::Decode(*section, p); !r) {
    // Logged once per distinct error: the section comes again with every report.
    if (st_->sectionWarning.Due(r.error().Message())) {
      logx::Warn("被控端目标版本解析失败，本轮忽略", "err", r.error());
    }
    return;
  }
  // Clearing after a good decode means the same error, if it returns later, is logged again.
  st_->sectionWarning.Clear();
  Ensure(std::optional<Pkg>(std::move(p)));
}

void Keeper::Ensure(const std::optional<Pkg>& pkg) {
  // url is required even when urls is given, and version and sha256 must be non-empty.
  if (!pkg || pkg->url.empty() || pkg->version.empty() || pkg->sha256.empty()) return;
  const std::string version = gotext::TrimSpace(pkg->version);
  {
    std::lock_guard lock(st_->mu);
    // Both checks and the claim of running happen under one lock, so two concurrent Ensure calls
    // cannot both start a run.
    if (st_->running) return;
    if (auto it = st_->downloadFailed.find(version);
        it != st_->downloadFailed.end() && clock().Steady() - it->second < deps_.settings.downloadBackoff) {
      return;
    }
    st_->running = true;
  }
  // Captures the State pointer rather than this. The destructor keeps State alive until running is
  // cleared.
  const auto done = [st = st_.get()] {
    std::lock_guard lock(st->mu);
    st->running = false;
    st->idle.notify_all();
  };
  try {
    deps_.start([this, p = *pkg, done] {
      // The destructor of Clear runs done even when run throws, so running is never left set.
      struct Clear {
        decltype(done) fn;
        ~Clear() { fn(); }
      } clear{done};
      run(p);
    });
  } catch (const std::exception& e) {
    logx::Warn("被控端检查任务启动失败", "err", e.what());
    done();
  }
}

void Keeper::run(const Pkg& p) {
  const std::string version = gotext::TrimSpace(p.version);
  const std::string path = LocalPath(version);
  // Already deployed: the local package is fetched again if missing and the heartbeat is reported,
  // but nothing is installed.
  if (deployed(p)) {
    if (!files::Exists(host(path))) {
      if (Result<std::string> got = download(p); !got) {
        logx::Warn("被控端包补拉失败（客户机远程暂时不可用）", "err", got.error());
        send("pkg_refill_fail", got.error().Message());
      } else {
        logx::Info("被控端包已补回本地（供客户机局域网分发）", "version", version);
        send("pkg_refill_ok", fmt::format("{} 已补回本地包", version));
      }
    }
    if (online()) {
      cleanupPackages(version);
      send("svc_ok", fmt::format("{} 已部署且心跳正常", version));
    } else {
      logx::Warn("被控端已部署但心跳超时", "version", version);
      send("svc_no_heartbeat", fmt::format("{} 已部署但心跳超时", version));
    }
    markSettled();
    return;
  }
  Result<std::string> got = download(p);
  if (!got) {
    {
      std::lock_guard lock(st_->mu);
      st_->downloadFailed[version] = clock().Steady();
    }
    logx::Warn("被控端安装包预拉取失败", "version", version, "err", got.error());
    send("download_fail", got.error().Message());
    return;
  }
  logx::Info("被控端安装包已就绪", "version", version);
  send("download_ok", fmt::format("{} 已就绪（{}）", version, *got));
  ensureService(p, *got);
}

// The deploy record must name the same version, ignoring case and surrounding spaces. Digests are
// compared only when both are non-empty, and the service must exist.
bool Keeper::deployed(const Pkg& p) {
  Result<std::optional<viruri::DeployInfo>> info = viruri::ReadDeploy();
  if (!info || !*info) return false;
  const viruri::DeployInfo& d = **info;
  if (!gotext::EqualFoldASCII(gotext::TrimSpace(d.version), gotext::TrimSpace(p.version))) return false;
  if (!d.sha256.empty() && !p.sha256.empty() && !gotext::EqualFoldASCII(d.sha256, p.sha256)) return false;
  return queryService().exists;
}

bool Keeper::online() {
  Result<std::optional<viruri::Status>> s = viruri::Read(clock());
  return s && *s && (*s)->online;
}

void Keeper::markSettled() {
  std::lock_guard lock(st_->mu);
  st_->settledAt = clock().Steady();
}

Result<std::string> Keeper::download(const Pkg& p) {
  const std::string version = gotext::TrimSpace(p.version);
  const std::string path = LocalPath(version);
  const std::string target = host(path);
  // A cached file is reused only if it is non-empty and, when p.size is positive, exactly that
  // size. A size of 0 or less skips the size check.
  if (Result<std::int64_t> size = files::FileSize(target); size && *size > 0 && (p.size <= 0 || *size == p.size)) {
    std::string remembered;
    {
      std::lock_guard lock(st_->mu);
      if (auto it = st_->verified.find(version); it != st_->verified.end()) remembered = it->second;
    }
    // A remembered digest of this version avoids hashing the file again on every report.
    if (!remembered.empty() && download::SameDigest(remembered, p.sha256)) return path;
    // If hashing fails, the code falls through to a fresh download instead of failing.
    if (Result<std::string> got = deps_.tools.hashFile(target); got) {
      if (download::SameDigest(*got, p.sha256)) {
        std::lock_guard lock(st_->mu);
        st_->verified[version] = *got;
        return path;
      }
      logx::Info("本地包与中心 sha 不一致，重新下载", "version", version, "expect", shortHash(p.sha256), "got",
                 shortHash(*got));
    }
  }
  const std::string dir = host(viruri::PkgDir());
  if (Result<void> made = files::MkdirAll(dir, 0755); !made) return FailWrap("建目录失败: ", made.error());
  const std::string part = target + std::string(kPartSuffix);
  (void)files::Remove(part);  // a leftover of an earlier try; usually there is none

  download::Job job;
  // urls takes precedence, and the single url is used only when urls is empty.
  job.urls = p.urls.empty() ? std::vector<std::string>{p.url} : p.urls;
  job.tries = 1;
  job.get.timeout = deps_.settings.downloadTimeout;
  job.get.stallLimit = std::chrono::milliseconds(0);
  job.maxBytes = deps_.settings.maxBytes;
  job.refuseEmpty = true;
  job.checkContent = [](std::string_view start) -> Result<void> {
    // Rejects a body whose first bytes are not the "MZ" executable signature before it is kept.
    if (!start.starts_with("MZ")) return Fail("下载内容不是 Windows 可执行文件");
    return {};
  };
  job.sha256 = p.sha256;
  job.part = part;
  job.target = target;
  job.mode = 0644;
  job.transport = deps_.transport;
  job.clock = deps_.clock;
  auto got = download::Fetch(job);
  if (!got) {
    // When every address was tried, the error names how many there were, for example "已试 2 个地址"
    // for two URLs.
    if (got.error().exhausted) {
      return FailWrap(fmt::format("下载失败（已试 {} 个地址）: ", job.urls.size()), got.error().err);
    }
    return Fail(got.error().err);
  }
  std::lock_guard lock(st_->mu);
  // Records the digest Fetch reports, so the next download call can reuse the file without
  // hashing.
  st_->verified[version] = got->sha256;
  return path;
}

// Whether a remote session is in progress through the running service (or that cannot be told).
bool Keeper::busy() {
  const ServiceState s = queryService();
  // No service, a stopped service or an unknown pid means no session can be in progress.
  if (!s.exists || !s.running || s.pid == 0) return false;
  Result<std::string> table = deps_.tools.netstat(s.pid);
  // A failed netstat counts as busy, so an install is postponed rather than risked during a
  // session.
  return !table || NetstatHasEstablished(*table, s.pid);
}

void Keeper::ensureService(const Pkg& p, const std::string& path) {
  const std::string version = gotext::TrimSpace(p.version);
  const Settings& set = deps_.settings;
  // Only an explicit false stops the install; an absent auto_install allows it.
  if (p.autoInstall && !*p.autoInstall) return;
  if (deployed(p)) {
    if (online()) {
      cleanupPackages(version);
      markSettled();
      send("svc_ok", fmt::format("{} 已部署且心跳正常", version));
      return;
    }
    markSettled();
    send("svc_no_heartbeat",
         fmt::format("{} 已部署但心跳超时（约 {} 秒无上报）", version, viruri::kOnlineWindow.count()));
    logx::Warn("被控端已部署但心跳超时", "version", version);
    return;
  }
  // The gates run in this order: non-empty package file, install back-off, settle window, busy
  // check, then the re-hash in verifyBeforeRun.
  if (!nonEmptyFile(path)) return;
  {
    std::lock_guard lock(st_->mu);
    const Clock::SteadyTime now = clock().Steady();
    if (auto it = st_->installFailed.find(version);
        it != st_->installFailed.end() && now - it->second < set.installBackoff) {
      return;
    }
    if (st_->settledAt && now - *st_->settledAt < set.settleWindow) return;
  }
  if (busy()) {
    logx::Info("被控端有新版本待装，但当前有远程会话，稍后重试", "version", version);
    send("svc_busy", "有远程会话进行中，暂缓安装/升级");
    return;
  }
  if (std::optional<std::string> refused = verifyBeforeRun(p, path)) {
    installFailed(version, *refused);
    return;
  }

  send("svc_install", fmt::format("开始安装 {}（{}）", version, path));
  Result<InstallerRun> ran =
      deps_.tools.runInstaller(host(path), {"--install-service", "--silent"}, set.installTimeout);
  const std::string output = ran ? lastBytes(gotext::TrimSpace(ran->output), kDetailBytes) : std::string();
  // Success needs an exit status of exactly 0 and no time-out. A run with no status counts as
  // failed.
  const bool ok = ran && ran->status && *ran->status == 0 && !ran->timedOut;
  if (!ok) {
    std::string detail;
    if (ran && ran->timedOut) {
      detail = "安装超时（3 分钟）";
    } else if (!ran) {
      detail = fmt::format("{}：{}", ran.error().Message(), output);
    } else {
      detail = fmt::format("{}：{}", ran->status ? gotext::ExitStatusText(*ran->status) : std::string("not started"),
                           output);
    }
    installFailed(version, detail);
    return;
  }

  // The deploy record is written whether or not a heartbeat came, with the flag saying which. A
  // write failure is only logged.
  const bool heartbeat = waitOnline(set.heartbeatWait, set.heartbeatPoll);
  if (Result<void> w = viruri::WriteDeploy(version, p.sha256, path, timefmt::UnixSeconds(clock().Now()), heartbeat);
      !w) {
    logx::Warn("写被控端部署标记失败", "err", w.error());
  }
  if (heartbeat) {
    logx::Info("被控端服务已就绪，可以被远程", "version", version);
    send("svc_ok", fmt::format("{} 服务已安装并上报心跳", version));
    cleanupPackages(version);
  } else {
    logx::Warn("被控端服务已安装但未上报心跳，请检查中继地址", "version", version);
    send("svc_no_heartbeat", fmt::format("已安装但 45 秒内无心跳，请检查中继连通性（版本 {}）", version));
  }
  markSettled();
}

// The package runs as the service's account: its folder is made writable by the service alone and
// the file is hashed again from there right before it runs. A mismatch removes it, so that the next
// run downloads it again. The refusal's detail, or none.
std::optional<std::string> Keeper::verifyBeforeRun(const Pkg& p, const std::string& path) {
  const std::string version = gotext::TrimSpace(p.version);
  // The folder is secured before hashing, so the file that is hashed is the one the installer then
  // runs from there.
  if (Result<void> r = deps_.tools.secureFolder(host(viruri::PkgDir())); !r) {
    return fmt::format("安装包目录不安全：{}", r.error().Message());
  }
  Result<std::string> got = deps_.tools.hashFile(host(path));
  if (!got) return fmt::format("安装包读取失败：{}", got.error().Message());
  if (download::SameDigest(*got, p.sha256)) return std::nullopt;
  {
    std::lock_guard lock(st_->mu);
    // The remembered digest is dropped along with the file, so the next download call hashes or
    // fetches again.
    st_->verified.erase(version);
  }
  (void)files::Remove(host(path));  // refused: the next run fetches it again
  return fmt::format("sha256 不一致（期望 {}，实际 {}）", shortHash(p.sha256), shortHash(*got));
}

void Keeper::installFailed(const std::string& version, const std::string& detail) {
  logx::Warn("被控端服务安装失败", "version", version, "detail", detail);
  send("svc_fail", "安装失败：" + detail);
  std::lock_guard lock(st_->mu);
  // Recorded last, after logging and the event, under mu for the back-off check in ensureService.
  st_->installFailed[version] = clock().Steady();
}

bool Keeper::waitOnline(std::chrono::milliseconds limit, std::chrono::milliseconds poll) {
  const Clock::SteadyTime end = clock().Steady() + limit;
  // online is checked before the deadline test, so a zero limit still checks once. With limit 45 s
  // and poll 3 s there are about 16 checks. A SleepFor that returns false ends the wait early with
  // false.
  for (;;) {
    if (online()) return true;
    if (clock().Steady() >= end) return false;
    if (!clock().SleepFor(poll, {})) return false;
  }
}

void Keeper::cleanupPackages(const std::string& keep) {
  const std::string kept = FileName(keep);
  const std::string dir = viruri::PkgDir();
  for (const std::string& name : filesIn(dir)) {
    // Keeps the current version's package. Removes every other prefixed file and every ".part"
    // file, including a partial download of the kept version.
    if (name == kept || !(name.starts_with(kPrefix) || name.ends_with(kPartSuffix))) continue;
    const std::string path = files::Join(dir, name);
    if (files::Remove(host(path))) logx::Info("已清理被控端旧安装包", "file", path);
  }
}

ServiceState Keeper::queryService() {
  ServiceState s;
  // A failed connect or open means no service. A failed status query still reports it as existing,
  // with running false and pid 0.
  if (!svc::Connect() || !svc::Open(kServiceName)) return s;
  s.exists = true;
  if (Result<svc::RuntimeStatus> st = svc::QueryStatus(kServiceName); st) {
    s.running = st->status.state == svc::State::Running;
    s.pid = static_cast<std::uint32_t>(st->pid);
  }
  return s;
}

// ---- The process's keeper --------------------------------------------------------------------------

Keeper& Default() {
  // Allocated once and never destroyed, so the destructor's wait does not run at process exit.
  static Keeper* k = new Keeper();
  return *k;
}
// These free functions forward to the single process-wide keeper.
void SetEventHook(EventHook hook) { Default().SetEventHook(std::move(hook)); }
void ApplyRendezvousCfg(const std::vector<std::string>& servers) { Default().ApplyRendezvousCfg(servers); }
void Ensure(const std::optional<json::Value>& section) { Default().Ensure(section); }
json::Object ResetService() { return Default().ResetService(); }

}  // namespace ov::remotepkg
