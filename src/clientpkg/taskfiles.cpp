// The task-file cache: the landing root of the task folder, readiness of files and packs, the fetches
// and the reconcile passes.
#include <fmt/format.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "base/files.h"
#include "base/gotext.h"
#include "clientpkg/clientpkg.h"
#include "clientpkg/internal.h"
#include "download/download.h"
#include "logx/logx.h"

namespace ov::clientpkg {

namespace {

constexpr std::size_t kManifestLimit = 64u << 20;

// Returns true for exactly 64 hex digits in either case, the form of a sha256 name in the cache.
bool isHex64(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A path inside dir from a "/" or "\" separated relative path; nullopt when it would leave dir.
std::optional<std::string> inside(const std::string& dir, std::string_view rel) {
  std::string out = dir;
  bool any = false;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last element, which has no separator after it,
  // is handled too.
  for (std::size_t i = 0; i <= rel.size(); ++i) {
    if (i < rel.size() && rel[i] != '/' && rel[i] != '\\') continue;
    const std::string_view el = rel.substr(start, i - start);
    start = i + 1;
    // An element of '..', or any element containing ':', makes the whole path refused rather than
    // skipped, e.g. 'a/../b' or 'C:'.
    if (el == ".." || el.find(':') != std::string_view::npos) return std::nullopt;
    // Empty and '.' elements are skipped, so 'a//./b' becomes dir/a/b.
    if (el.empty() || el == ".") continue;
    out = files::Join(out, el);
    any = true;
  }
  // A path with no real element, such as '' or './', is refused instead of naming dir itself.
  if (!any) return std::nullopt;
  return out;
}

// What keeps the pack's folder from being complete by its manifest, in words that name the file;
// nullopt when it is complete. A listed path (and the main program) counts when it is not empty
// after trimming, and is looked up as listed: blanks at its ends are part of the name.
std::optional<std::string> packProblem(const std::string& folder, const std::string& entry, std::size_t checks) {
  const std::string ok = files::Join(folder, ".ok");
  // The .ok marker is the last thing an unpack writes into its temporary folder before that folder
  // is renamed into place, so its absence means the unpack never finished.
  if (!IsFile(ok)) return "缺少完成标记 .ok";
  if (!gotext::TrimSpaceView(entry).empty()) {
    const std::optional<std::string> main = inside(folder, entry);
    if (!main || !IsFile(*main)) return "缺少主程序 " + gotext::Quote(entry);
  }
  Result<std::string> text = files::ReadRegular(Host(ok), kManifestLimit);
  if (!text) return "读不到完成标记 .ok";
  Result<json::Value> parsed = json::Parse(*text);
  // A manifest that is not a JSON object, or that has no non-empty files array, adds no checks:
  // .ok and the main program are then enough.
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::Value* list = parsed->as_object().if_contains("files");
  if (list == nullptr || !list->is_array() || list->as_array().empty()) return std::nullopt;
  std::size_t seen = 0;
  for (const json::Value& v : list->as_array()) {
    // Only the first checks entries are looked at, counting the ones skipped below. With checks 3,
    // entries 0 to 2 are examined.
    if (seen++ >= checks) break;
    if (!v.is_object()) continue;
    const json::Value* p = v.as_object().if_contains("p");
    if (p == nullptr || !p->is_string()) continue;
    const std::string_view listed(p->as_string());
    if (gotext::TrimSpaceView(listed).empty()) continue;
    const std::optional<std::string> path = inside(folder, listed);
    // A listed path that inside refuses is reported as missing.
    const std::int64_t size = path ? SizeOf(*path) : -1;
    if (size < 0) return "缺少 " + gotext::Quote(listed);
    const json::Value* s = v.as_object().if_contains("s");
    std::int64_t want = 0;
    // The size may come as a signed or an unsigned JSON integer. An unsigned one above INT64_MAX
    // is clamped to INT64_MAX.
    if (s != nullptr && s->is_int64()) want = s->as_int64();
    if (s != nullptr && s->is_uint64())
      want = static_cast<std::int64_t>(std::min<std::uint64_t>(s->as_uint64(), INT64_MAX));
    // A size of zero, a negative one or none at all skips the size test, so only presence is
    // checked.
    if (want > 0 && size != want) {
      return fmt::format("{} 大小不符（清单记 {} 字节，实有 {} 字节）", gotext::Quote(listed), want, size);
    }
  }
  return std::nullopt;
}

bool packReady(const std::string& folder, const std::string& entry, std::size_t checks) {
  return !packProblem(folder, entry, checks);
}

bool fileReady(const std::string& path, std::int64_t want) {
  const std::int64_t size = SizeOf(path);
  // A missing or empty file is never ready. want 0 accepts any size, while want 100 refuses a file
  // of 99 bytes.
  return size > 0 && (want <= 0 || size == want);
}

bool isPack(const TaskFile& f) { return f.pack == "zip"; }

std::string transferNote(std::int64_t bytes, std::chrono::nanoseconds took) {
  const auto secs = std::chrono::round<std::chrono::seconds>(took);
  double s = std::chrono::duration<double>(took).count();
  // A zero or negative duration counts as 1 ms so the rate never divides by zero. For example, 2
  // MiB in 4 s gives '2.0MB' and 512KB/s.
  if (s <= 0) s = 0.001;
  return fmt::format("已传 {:.1f}MB，耗时 {}，平均 {:.0f}KB/s", static_cast<double>(bytes) / 1048576.0,
                     gotext::FormatDuration(secs), static_cast<double>(bytes) / 1024.0 / s);
}

}  // namespace

// ---- Root -------------------------------------------------------------------------------------------

void Keeper::SyncTaskLand(const std::optional<Pkg>& pkg) {
  if (!pkg) return;
  {
    std::lock_guard lock(rootMu_);
    const Clock::SteadyTime now = deps_.clock->Steady();
    // At most one resolve runs per syncEvery. lastSync_ is stamped before resolving, so a pass
    // that finds nothing new still waits out the interval.
    if (lastSync_ && now - *lastSync_ < deps_.settings.syncEvery) return;
    lastSync_ = now;
  }
  std::string folder = ResolveLanding(*pkg).folder;
  while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  std::lock_guard lock(rootMu_);
  // The comparison is exact, so a change of case alone still moves root_, though it adds no
  // history entry and no warning.
  if (folder == root_) return;
  const std::string old = root_;
  root_ = folder;
  if (!folder.empty()) {
    bool known = false;
    // history_ keeps every root used, compared without case, so TaskDirs can still reach their
    // task folders for reconcile.
    for (const std::string& h : history_) known = known || gotext::EqualFoldASCII(h, folder);
    if (!known) history_.push_back(folder);
  }
  if (!old.empty() && !gotext::EqualFoldASCII(old, folder)) {
    logx::Warn("任务程序落地盘变更，旧目录稍后对账清理", "from", old, "to", folder);
  }
}

std::string Keeper::TaskDir() const {
  std::lock_guard lock(rootMu_);
  return root_.empty() ? files::Join(dataDir(), "clfiles") : files::Join(root_, "tasks");
}

std::vector<std::string> Keeper::TaskDirs() const {
  // The order is the current folder, each past root's tasks folder, then clfiles. Duplicates are
  // dropped by lowercased host path without a trailing '/', keeping the first, so the current root
  // listed again in history_ appears once.
  std::vector<std::string> all{TaskDir()};
  {
    std::lock_guard lock(rootMu_);
    for (const std::string& h : history_) all.push_back(files::Join(h, "tasks"));
  }
  all.push_back(files::Join(dataDir(), "clfiles"));
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& d : all) {
    std::string key = gotext::ToLowerASCII(Host(d));
    while (key.size() > 1 && key.back() == '/') key.pop_back();
    if (seen.insert(key).second) out.push_back(d);
  }
  return out;
}

// ---- Ensure -----------------------------------------------------------------------------------------

void Keeper::EnsureFiles(const std::vector<TaskFile>& list) {
  std::set<std::string> wanted;
  for (const TaskFile& f : list) {
    // wanted covers every listed sha of 64 characters, including those without a url, so reconcile
    // keeps them even though none of them is fetched.
    if (f.sha.size() == 64) wanted.insert(gotext::ToLowerASCII(f.sha));
  }
  const std::string dir = TaskDir();
  std::vector<TaskFile> fetch;
  std::vector<bool> damaged;
  {
    std::lock_guard lock(fetchMu_);
    const Clock::SteadyTime now = deps_.clock->Steady();
    for (TaskFile f : list) {
      // Only the length of sha is tested here. It is lowercased so that it matches the cache name
      // and the wanted set.
      if (f.url.empty() || f.sha.size() != 64) continue;
      f.sha = gotext::ToLowerASCII(f.sha);
      const std::string path = files::Join(dir, f.sha);
      const bool ready = isPack(f) ? packReady(path, f.entry, deps_.settings.manifestChecks) : fileReady(path, f.size);
      if (ready) continue;
      // broken marks something on disk that is not ready, either a pack folder or a non-empty
      // file, and drives the repair warning below.
      const bool broken = isPack(f) ? files::IsDir(Host(path)) : SizeOf(path) > 0;
      // A sha already being fetched, or one that failed less than failBackoff ago, is left for a
      // later call.
      if (inFlight_.contains(f.sha)) continue;
      if (auto it = fetchFailed_.find(f.sha);
          it != fetchFailed_.end() && now - it->second < deps_.settings.failBackoff) {
        continue;
      }
      // The sha is claimed in inFlight_ under the same lock as the tests above, so two calls
      // cannot both start it.
      inFlight_.insert(f.sha);
      fetch.push_back(std::move(f));
      damaged.push_back(broken);
    }
  }
  for (std::size_t i = 0; i < fetch.size(); ++i) {
    if (!damaged[i]) continue;
    logx::Warn("任务程序不完整，正在重新拉取", "sha", Head(fetch[i].sha));
    event("client_taskfile_repair", "任务程序 " + Head(fetch[i].sha) + " 不完整，正在从中心重新拉取");
  }
  for (TaskFile& f : fetch) {
    // Out of flight when the task ends, also when it could not be started.
    std::shared_ptr<void> release = onEnd([self = shared_from_this(), sha = f.sha] {
      std::lock_guard lock(self->fetchMu_);
      self->inFlight_.erase(sha);
    });
    spawn("clientpkg.fetchTaskFile", [this, f = std::move(f), release = std::move(release)] {
      Result<void> r = fetchTaskFile(f);
      if (!r) {
        {
          std::lock_guard lock(fetchMu_);
          fetchFailed_[f.sha] = deps_.clock->Steady();
        }
        logx::Warn("任务程序文件预拉取失败", "sha", Head(f.sha), "err", r.error());
        event("client_taskfile_fail", r.error().Message());
        return;
      }
      logx::Info("任务程序文件已就绪", "sha", Head(f.sha), "pack", f.pack);
      event("client_taskfile_ok", "任务程序 " + Head(f.sha) + " 已缓存");
    });
  }
  // A reconcile task is spawned on every call, but reconcile itself returns early within
  // reconcileEvery.
  spawn("clientpkg.reconcileTaskFiles", [this, wanted = std::move(wanted)] { reconcile(wanted); });
}

// ---- Fetch ------------------------------------------------------------------------------------------

Result<void> Keeper::fetchTaskFile(const TaskFile& f) {
  const std::string dir = TaskDir();
  if (Result<void> made = files::MkdirAll(Host(dir), 0755); !made) return FailWrap("建目录失败: ", made.error());
  const std::string target = files::Join(dir, f.sha);
  const std::string part = target + ".part";
  (void)files::Remove(Host(part));  // a leftover of an earlier run; absent is fine

  std::vector<std::string> urls = f.urls.empty() ? std::vector<std::string>{f.url} : f.urls;
  // A task whose urls list is empty and whose url is empty has nothing to fetch.
  if (urls.empty() || (urls.size() == 1 && urls[0].empty())) return Fail("任务没有携带下载地址");

  Clock& clock = *deps_.clock;
  // sourceStart resets started at each source, so transferNote reports the bytes and time of the
  // source that failed.
  Clock::SteadyTime started = clock.Steady();
  download::Job job;
  job.urls = std::move(urls);
  job.get.timeout = FetchTimeout(f.size, deps_.settings);
  job.maxBytes = deps_.settings.taskFileCap;
  job.storeFailuresEnd = true;
  job.refuseEmpty = true;
  job.sha256 = f.sha;
  job.part = Host(part);
  job.transport = deps_.transport;
  job.clock = &clock;
  job.words = [&](const download::Failure& fl) {
    // Write and body failures are reworded with the amount moved and the time taken. Every other
    // step keeps the wording of PackageWords.
    if (fl.step == download::Step::Write || fl.step == download::Step::Body) {
      const Error cause = fl.cause ? *fl.cause : Error("unknown error");
      return Error::Wrap("写文件失败（" + transferNote(fl.bytes, clock.Steady() - started) + "）: ", cause);
    }
    return download::PackageWords(fl);
  };
  job.hooks.sourceStart = [&](std::size_t, std::size_t) { started = clock.Steady(); };
  job.hooks.sourceFailed = [this](std::size_t source, std::size_t count, const Error&) {
    // source counts from 0, so with two addresses a failed source 0 names the first address and
    // the fetch moves on. The last source sends no retry event.
    if (source + 1 < count)
      event("client_taskfile_retry", fmt::format("第 {} 个下载地址不通，改用备用地址", source + 1));
  };
  auto got = download::Fetch(job);
  if (!got) {
    if (got.error().exhausted) {
      return FailWrap(fmt::format("下载失败（已试 {} 个地址）: ", got.error().sources), got.error().err);
    }
    return Fail(got.error().err);
  }

  if (isPack(f)) {
    const std::string tmp = target + ".tmp";
    const std::string old = target + ".old";
    auto drop = [&] {
      (void)files::RemoveAll(Host(tmp));  // best effort: a later reconcile pass removes what stays
      (void)files::Remove(Host(part));
    };
    (void)files::RemoveAll(Host(tmp));  // a partial unpack of an earlier try
    // The archive unpacks into target.tmp, never straight into target, so a failed unpack leaves
    // the ready copy as it was.
    Result<std::vector<OkEntry>> unpacked = SafeUnzip(part, tmp, deps_.settings.unpackCap);
    if (!unpacked) {
      drop();
      return FailWrap("解压失败: ", unpacked.error());
    }
    if (!f.entry.empty()) {
      const std::optional<std::string> main = inside(tmp, f.entry);
      if (!main || !IsFile(*main)) {
        drop();
        return Fail("包里没有主程序 " + f.entry);
      }
    }
    json::Array list;
    // The manifest lists the path and size of each unpacked entry, which packProblem later
    // compares against the disk.
    for (const OkEntry& e : *unpacked) list.push_back(json::Object{{"p", e.p}, {"s", e.s}});
    json::Object manifest;
    manifest["sha"] = f.sha;
    manifest["files"] = std::move(list);
    if (Result<void> w = files::WriteFile(Host(files::Join(tmp, ".ok")), json::Write(manifest), 0644); !w) {
      drop();
      return FailWrap("写完成标记失败: ", w.error());
    }
    // A pack that its own readiness test would refuse is a failed fetch, held like any other, never
    // fetched again at every pass.
    if (std::optional<std::string> problem = packProblem(tmp, f.entry, deps_.settings.manifestChecks)) {
      drop();
      return Fail("解压后检查不通过: " + *problem);
    }
    // When the old pack folder cannot be removed, it is moved to .old. If that also fails, target
    // stays and the rename below reports the failure.
    if (files::Exists(Host(target)) && !files::RemoveAll(Host(target))) {
      (void)files::RemoveAll(Host(old));             // room for the copy moved aside
      (void)files::Rename(Host(target), Host(old));  // when this fails too, the rename below says so
    }
    // On success the pack sits whole in target with its .ok, and the download file and any .old
    // copy are then removed.
    if (Result<void> moved = files::Rename(Host(tmp), Host(target)); !moved) {
      drop();
      return FailWrap("落盘失败: ", moved.error());
    }
    (void)files::Remove(Host(part));    // done with; absent is fine
    (void)files::RemoveAll(Host(old));  // the copy moved aside, when there was one
    return {};
  }

  // A plain file is kept only when it is a wallpaper or when IsPE accepts it. A folder left under
  // the same name is removed first.
  if (f.kind == "wallpaper" || IsPE(part)) {
    if (files::IsDir(Host(target))) (void)files::RemoveAll(Host(target));  // the rename below says when it stays
    if (Result<void> moved = files::Rename(Host(part), Host(target)); !moved) {
      (void)files::Remove(Host(part));
      return FailWrap("落盘失败: ", moved.error());
    }
    return {};
  }
  (void)files::Remove(Host(part));  // what is not kept is removed
  return Fail("下载内容不是 Windows 可执行文件");
}

// ---- Reconcile --------------------------------------------------------------------------------------

void Keeper::reconcile(const std::set<std::string>& wanted) {
  {
    std::lock_guard lock(reconcileMu_);
    const Clock::SteadyTime now = deps_.clock->Steady();
    // At most one pass runs per reconcileEvery, stamped before cleaning, however many EnsureFiles
    // calls spawn one.
    if (lastReconcile_ && now - *lastReconcile_ < deps_.settings.reconcileEvery) return;
    lastReconcile_ = now;
  }
  for (const std::string& dir : TaskDirs()) cleanTaskDir(dir, wanted);
}

void Keeper::cleanTaskDir(const std::string& dir, const std::set<std::string>& wanted) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(Host(dir), ec);
  if (ec) return;
  std::vector<std::pair<std::string, bool>> names;  // name, is a folder
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error while listing abandons this folder for the pass, so nothing in it is removed.
    if (ec) return;
    std::error_code sec;
    // symlink_status makes a link to a folder count as a file, so the link takes the file branch
    // below rather than RemoveAll.
    const bool folder = it->symlink_status(sec).type() == fs::file_type::directory;
    names.emplace_back(it->path().filename().string(), folder);
  }
  std::set<std::string> busy;
  {
    std::lock_guard lock(fetchMu_);
    // This is a snapshot of inFlight_: a sha being fetched keeps its file, folder and leftovers
    // for this pass.
    busy = inFlight_;
  }
  const auto now = deps_.clock->Now();
  for (const auto& [name, folder] : names) {
    const std::string path = files::Join(dir, name);
    // Leftovers of an unpack or a replacement: ours, and of no use once their fetch is over.
    std::string_view rest = name;
    bool leftover = false, part = false;
    // Any name ending in .tmp or .old, whether file or folder, is a leftover and is removed even
    // when its sha is wanted.
    for (std::string_view suffix : {".tmp", ".old"}) {
      if (endsWith(rest, suffix)) {
        rest.remove_suffix(suffix.size());
        leftover = true;
        break;
      }
    }
    // Only a file can be a download part, meaning a name of 64 hex digits followed by .part.
    if (!leftover && !folder && endsWith(rest, ".part")) {
      rest.remove_suffix(5);
      part = true;
    }
    // Names that are not 64 hex digits once the suffix is taken off are never touched, so other
    // files in the folder stay.
    if (!isHex64(rest) || busy.contains(std::string(rest))) continue;
    if (part) {
      struct stat st {};
      if (::lstat(Host(path).c_str(), &st) == 0) {
        const auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)) +
                           std::chrono::duration_cast<std::chrono::system_clock::duration>(
                               std::chrono::nanoseconds(st.st_mtim.tv_nsec));
        // A part younger than partGrace, measured by wall clock against its mtime, may be a
        // download in progress, so it stays. When lstat fails, removal is tried anyway.
        if (now - mtime < deps_.settings.partGrace) continue;
      }
    }
    // Entries of a wanted sha stay, while leftovers and parts are removed whatever wanted holds.
    if (!leftover && !part && wanted.contains(std::string(rest))) continue;
    if (folder) {
      (void)files::Remove(Host(path + ".part"));  // a download beside it; absent is fine
      if (Result<void> r = files::RemoveAll(Host(path)); !r) {
        logx::Warn("任务程序包清理失败（下一轮对账再试）", "dir", path, "err", r.error());
        continue;
      }
      logx::Info("任务程序包已清理", "dir", path);
      event("client_taskfile_gc", "已清理任务程序包 " + Head(name));
      continue;
    }
    if (Result<void> r = files::Remove(Host(path)); !r) {
      // An entry already gone is not reported, and other failures are tried again at the next
      // reconcile.
      if (r.error().Kind() != ErrKind::NotFound) {
        logx::Warn("任务程序文件清理失败（下一轮对账再试）", "file", path, "part", part, "err", r.error());
      }
      continue;
    }
    logx::Info("任务程序文件已清理", "file", path, "part", part);
    event("client_taskfile_gc", "已清理任务程序 " + Head(name));
  }
}

}  // namespace ov::clientpkg
