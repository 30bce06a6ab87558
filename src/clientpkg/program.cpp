// The client program's staging: when it counts as current, the download into the staging folder, and
// the staged versions.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "base/files.h"
#include "base/gotext.h"
#include "clientpkg/clientpkg.h"
#include "clientpkg/internal.h"
#include "download/download.h"
#include "logx/logx.h"

namespace ov::clientpkg {

namespace {

// The staged versions: the middle parts of the files zovurer-<v>.exe of the folder, in name order.
std::vector<std::string> stagedVersions(const std::string& dir) {
  namespace fs = std::filesystem;
  // Names are gathered and sorted first and filtered only afterwards, so versions come out in the
  // byte order of their file names, not in version order.
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(Host(dir), ec);
  if (ec) return {};
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    // An entry whose status cannot be read is not taken for a directory, so its name is still
    // considered.
    if (it->status(sec).type() == fs::file_type::directory) continue;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> out;
  constexpr std::string_view kPrefix = "zovurer-", kSuffix = ".exe";
  for (const std::string& n : names) {
    // The length test drops 'zovurer-.exe', whose middle would be empty. For example,
    // 'zovurer-1.4.2.exe' gives '1.4.2'.
    if (n.size() <= kPrefix.size() + kSuffix.size() || !n.starts_with(kPrefix) || !n.ends_with(kSuffix)) continue;
    out.push_back(n.substr(kPrefix.size(), n.size() - kPrefix.size() - kSuffix.size()));
  }
  return out;
}

// Every address is trimmed and blanks are dropped. A non-empty urls list is used alone, so url and
// altURL are read only when urls has no entries at all.
std::vector<std::string> sourcesOf(const Pkg& p) {
  std::vector<std::string> out;
  auto add = [&](std::string_view u) {
    if (std::string t = gotext::TrimSpace(u); !t.empty()) out.push_back(std::move(t));
  };
  if (!p.urls.empty()) {
    for (const std::string& u : p.urls) add(u);
  } else {
    add(p.url);
    add(p.altURL);
  }
  return out;
}

}  // namespace

std::string Keeper::Dir() const { return files::Join(dataDir(), "zovurer"); }

std::string Keeper::LocalVersion() const {
  std::string best;
  bool any = false;
  for (const std::string& v : stagedVersions(Dir())) {
    // The greatest version by CmpVer wins whatever the name order. On a tie the first one met
    // stays, and with no staged file the result is an empty string.
    if (!any || CmpVer(v, best) > 0) best = v;
    any = true;
  }
  return best;
}

std::string Keeper::LocalFile() const {
  const std::string v = LocalVersion();
  return v.empty() ? std::string() : LocalFileWith(v);
}

std::string Keeper::LocalFileWith(std::string_view version) const {
  if (gotext::TrimSpace(version).empty()) return {};
  return files::Join(Dir(), FileName(version));
}

std::optional<LandInfo> Keeper::Status() const {
  // A copy of state_ is taken under stateMu_, the lock land holds whenever it sets state_.
  std::lock_guard lock(stateMu_);
  return state_;
}

void Keeper::Ensure(const std::optional<Pkg>& pkg) {
  if (!pkg || !Actionable(*pkg)) return;
  const Pkg& p = *pkg;
  const Landing where = ResolveLanding(p);
  if (where.folder.empty() && landedInThisRun()) {
    // The folder landed in this run can no longer be chosen: "notfound" is recorded and the folder
    // cleaned up now, not after a download of the staged copy that went with the landing.
    land(p, where, false);
    return;
  }
  // Landed means validLanded has just checked the program in place, so land is told it is
  // confirmed and skips that check. Staged and Recorded leave land to decide.
  if (const Current c = current(p, where); c != Current::No) {
    land(p, where, c == Current::Landed);
    return;
  }
  {
    std::lock_guard lock(dlMu_);
    // Only one download runs at a time for the whole Keeper: a call made while any version is
    // downloading returns at once.
    if (downloading_) return;
    // A version that failed less than failBackoff ago on the steady clock is not tried again yet.
    if (auto it = dlFailed_.find(p.version);
        it != dlFailed_.end() && deps_.clock->Steady() - it->second < deps_.settings.failBackoff) {
      return;
    }
    downloading_ = true;
  }
  // The flag is cleared through onEnd when the last owner of this handle drops it. The task below
  // holds it, and the captured shared_from_this keeps the Keeper alive until then.
  std::shared_ptr<void> clear = onEnd([self = shared_from_this()] {
    std::lock_guard lock(self->dlMu_);
    self->downloading_ = false;
  });
  spawn("clientpkg.download", [this, p, clear = std::move(clear)] {
    if (Result<void> r = download(p); !r) {
      {
        std::lock_guard lock(dlMu_);
        dlFailed_[p.version] = deps_.clock->Steady();
      }
      logx::Warn("客户机端程序预拉取失败", "version", p.version, "err", r.error());
      event("client_download_fail", r.error().Message());
      return;
    }
    afterDownload(p);
  });
}

// land sets record_ after a landing or a confirmed check and clears it when no folder is found, so
// this tells whether something landed since start.
bool Keeper::landedInThisRun() const {
  std::lock_guard lock(stateMu_);
  return record_.has_value();
}

Keeper::Current Keeper::current(const Pkg& p, const Landing& where) {
  const std::string staged = LocalFileWith(p.version);
  // Only the size is compared here, with no hash. copyInto hashes the staged file while copying it
  // and deletes it on a mismatch.
  if (const std::int64_t size = SizeOf(staged); size >= 0 && size == p.size) return Current::Staged;
  const std::string tail = ExeTail(p);
  {
    std::lock_guard lock(stateMu_);
    // Only for the folder chosen now: a moved landing is landed again (and the old folder cleaned).
    if (record_ && state_ && record_->version == p.version && record_->tail == tail &&
        record_->folder == where.folder) {
      return Current::Recorded;
    }
  }
  // With no folder there is nothing to check, so the answer is No and Ensure goes on to download.
  if (!where.folder.empty() && validLanded(p, where.folder, tail)) return Current::Landed;
  return Current::No;
}

bool Keeper::stagedGood(const Pkg& p) {
  const std::string staged = LocalFileWith(p.version);
  const std::int64_t size = SizeOf(staged);
  // With p.size 0, any non-empty file passes this test. With p.size 1000, a staged file of 999
  // bytes fails and is downloaded again.
  if (size <= 0 || (p.size > 0 && size != p.size)) return false;
  std::optional<std::string> remembered;
  {
    std::lock_guard lock(dlMu_);
    if (auto it = verified_.find(p.version); it != verified_.end()) remembered = it->second;
  }
  std::string got;
  // A digest found in verified_ is reused without hashing the file again. dropStaged erases it
  // when the staged file is deleted.
  if (remembered) {
    got = *remembered;
  } else {
    Result<std::string> h = HashFile(staged);
    if (!h) return false;
    got = *h;
  }
  if (!download::SameDigest(got, p.sha256)) {
    logx::Warn("本地 vexocli 与中心 sha 不一致，重新下载", "version", p.version, "expect", Head(p.sha256), "got",
               Head(got));
    return false;
  }
  std::lock_guard lock(dlMu_);
  verified_[p.version] = got;
  return true;
}

Result<void> Keeper::download(const Pkg& p) {
  if (stagedGood(p)) return {};
  const std::string dir = Dir();
  if (Result<void> made = files::MkdirAll(Host(dir), 0755); !made) return FailWrap("建目录失败: ", made.error());
  const std::string staged = LocalFileWith(p.version);
  const std::string part = staged + ".part";
  (void)files::Remove(Host(part));  // a leftover of an earlier run; absent is fine

  download::Job job;
  job.urls = sourcesOf(p);
  job.tries = 2;
  job.pause = deps_.settings.retryPause;
  job.get.timeout = FetchTimeout(p.size, deps_.settings);
  job.maxBytes = deps_.settings.programCap;
  job.storeFailuresEnd = true;
  job.refuseEmpty = true;
  job.checkContent = [](std::string_view start) -> Result<void> {
    // Content must start with the bytes 'M' 'Z', the header of a Windows executable, or the source
    // is refused.
    if (start.size() < 2 || start[0] != 'M' || start[1] != 'Z') return Fail("下载内容不是 Windows 可执行文件");
    return {};
  };
  job.sha256 = p.sha256;
  job.part = Host(part);
  job.target = Host(staged);
  job.transport = deps_.transport;
  job.clock = deps_.clock;
  auto got = download::Fetch(job);
  if (!got) {
    if (got.error().exhausted) {
      return FailWrap(fmt::format("下载失败（已试 {} 个源）: ", got.error().sources), got.error().err);
    }
    return Fail(got.error().err);
  }
  std::lock_guard lock(dlMu_);
  // The digest reported by Fetch is remembered, so the stagedGood check on the next pass does not
  // hash the file.
  verified_[p.version] = got->sha256;
  return {};
}

void Keeper::afterDownload(const Pkg& p) {
  const std::string mine = gotext::TrimSpace(p.version);
  for (const std::string& v : stagedVersions(Dir())) {
    // Every other staged version is removed, newer ones too, so only the version just downloaded
    // stays in Dir().
    if (v == mine) continue;
    (void)files::Remove(Host(files::Join(Dir(), "zovurer-" + v + ".exe")));  // an older staged copy; best effort
  }
  logx::Info("客户机端程序已就绪", "version", p.version);
  event("client_download_ok", fmt::format("zovurer {} 已就绪", p.version));
  land(p);
}

}  // namespace ov::clientpkg
