#include "clientgw/packcache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <system_error>
#include <utility>

#include "base/gotext.h"
#include "base/json.h"
#include "base/threadname.h"
#include "logx/logx.h"

namespace ov::clientgw {

namespace {

constexpr std::size_t kManifestLimit = 64u << 20;              // as the cache's readiness test reads it
constexpr std::size_t kPiece = 256 * 1024;                     // archive bytes written at a time
constexpr std::size_t kShaShown = 12;                          // SHA digits in log lines
constexpr std::string_view kBuildThreadName = "gw.pack";       // the executor's threads: the builds
constexpr std::string_view kSweepThreadName = "gw.packsweep";  // the store's periodic sweep
constexpr char kReplaced[] = "任务程序包目录已换新";           // a build that the request for a newer folder took over

std::string shortSha(const std::string& sha) { return sha.substr(0, kShaShown); }

// A manifest path as the walk names files: "/" between the elements, "." and empty elements dropped;
// nullopt when it climbs out.
std::optional<std::string> cleanManifestPath(std::string_view p) {
  std::string out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/' && p[i] != '\\') continue;
    const std::string_view el = p.substr(start, i - start);
    start = i + 1;
    if (el == "..") return std::nullopt;
    if (el.empty() || el == ".") continue;
    if (!out.empty()) out += '/';
    out += el;
  }
  return out;
}

std::int64_t manifestSize(const json::Object& entry) {
  const json::Value* s = entry.if_contains("s");
  if (s == nullptr) return 0;
  if (s->is_int64()) return s->as_int64();
  if (s->is_uint64()) return static_cast<std::int64_t>(std::min<std::uint64_t>(s->as_uint64(), INT64_MAX));
  return 0;
}

std::optional<Stamp> stampAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp::Of(st);
}

// The folder at path is still the one the request opened.
Result<void> sameFolder(const std::string& path, const Stamp& stamp, std::string_view when) {
  const std::optional<Stamp> now = stampAt(path);
  if (!now) return Fail(std::string(when) + "任务程序包目录已不在");
  if (!(*now == stamp)) return Fail(std::string(when) + "任务程序包目录已被替换或改动");
  return {};
}

}  // namespace

Result<void> CheckManifest(std::string_view manifest, const std::vector<Archived>& entries) {
  Result<json::Value> parsed = json::Parse(manifest);
  if (!parsed || !parsed->is_object()) return {};
  const json::Value* list = parsed->as_object().if_contains("files");
  if (list == nullptr || !list->is_array()) return {};
  std::map<std::string_view, std::uint64_t> archived;
  for (const Archived& a : entries) archived.emplace(a.name, a.size);
  for (const json::Value& v : list->as_array()) {
    if (!v.is_object()) continue;
    const json::Value* p = v.as_object().if_contains("p");
    if (p == nullptr || !p->is_string()) continue;
    const std::string listed = gotext::TrimSpace(std::string_view(p->as_string()));
    if (listed.empty()) continue;
    const std::optional<std::string> name = cleanManifestPath(listed);
    if (!name || name->empty()) return Fail("完成标记所列路径越界：" + listed);
    const auto found = archived.find(*name);
    if (found == archived.end()) return Fail("包里缺少完成标记所列文件：" + listed);
    const std::int64_t want = manifestSize(v.as_object());
    if (want > 0 && found->second != static_cast<std::uint64_t>(want)) {
      return Fail("包内文件大小与完成标记不符：" + listed + "（标记 " + std::to_string(want) + " 字节，实有 " +
                  std::to_string(found->second) + " 字节）");
    }
  }
  return {};
}

PackCache::PackCache(PackCacheOptions o) : opts_(std::move(o)), clock_(*opts_.clock), executor_(opts_.buildThreads) {}

PackCache::~PackCache() { Close(); }

void PackCache::RemoveLeftovers() {
  if (Result<void> removed = files::RemoveAll(opts_.dir); !removed) {
    logx::Warn("任务程序包打包目录清理失败", "dir", opts_.dir, "err", removed.error());
  }
}

Result<PackArchive> PackCache::open(Slot& slot) {
  mu_.AssertHeld();
  const int fd = ::fcntl(slot.archive.Get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("dup", slot.file, errno));
  slot.lastUse = ++uses_;
  slot.lastUsedAt = clock_.Steady();
  return PackArchive{files::Fd(fd), slot.size, slot.file};
}

bool PackCache::burstOverLocked(const Slot& slot, Clock::SteadyTime now) const {
  mu_.AssertHeld();
  return slot.overBound && now - slot.lastUsedAt >= opts_.burstHold;
}

void PackCache::Get(const std::string& sha, const std::string& path, files::Fd folder, const Stamp& stamp,
                    Answer answer) {
  std::unique_lock lock(mu_);
  auto it = slots_.find(sha);
  // The folder at path now, looked up when the request's and the slot's differ.
  std::optional<Stamp> now;
  if (it != slots_.end() && !(it->second.path == path && it->second.stamp == stamp)) {
    lock.unlock();
    now = stampAt(path);
    lock.lock();
    it = slots_.find(sha);
  }
  std::vector<Answer> moved;  // the requests of a build that this one replaces
  std::string dropped;
  if (it != slots_.end()) {
    Slot& slot = it->second;
    // The slot answers for the request's folder, or for the one at path now when the request's was
    // replaced after it opened it.
    const bool serves = slot.path == path && (slot.stamp == stamp || (now && *now == slot.stamp));
    const Clock::SteadyTime t = clock_.Steady();
    if (serves && slot.state == State::Building) {
      slot.waiters.push_back(std::move(answer));
      return;
    }
    if (serves && slot.state == State::Failed && t - slot.failedAt < opts_.failureHold) {
      const Error why = slot.why;
      lock.unlock();
      return answer(Fail(why));
    }
    if (serves && slot.state == State::Ready && !burstOverLocked(slot, t)) {
      struct stat st {};
      if (::fstat(slot.archive.Get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == slot.size) {
        Result<PackArchive> archive = open(slot);
        lock.unlock();
        return answer(std::move(archive));
      }
    }
    // Another folder, a failure whose hold has passed, a burst that is over or a stored file that was
    // cut: built anew. A build of another folder gives up, and its requests wait for this one.
    if (slot.state == State::Building) moved = std::exchange(slot.waiters, {});
    if (slot.state == State::Ready) dropped = slot.file;
    slots_.erase(it);
  }
  const std::uint64_t gen = ++gens_;
  Slot& slot = slots_[sha];
  slot.gen = gen;
  slot.path = path;
  slot.stamp = stamp;
  slot.waiters = std::move(moved);
  slot.waiters.push_back(std::move(answer));
  ++builds_;
  lock.unlock();
  if (!dropped.empty()) (void)files::Remove(dropped);  // answers under way keep their own descriptors
  auto shared = std::make_shared<files::Fd>(std::move(folder));
  const bool posted = executor_.Post([this, sha, gen, path, shared, stamp] {
    SetThreadName(kBuildThreadName);
    build(sha, gen, path, std::move(*shared), stamp);
  });
  if (!posted) finish(sha, gen, path, Fail("网关正在关闭"));
}

void PackCache::startSweeper() {
  try {
    std::call_once(sweeperOnce_, [this] {
      sweeper_ = std::jthread([this](std::stop_token stop) {
        SetThreadName(kSweepThreadName);
        while (clock_.SleepFor(opts_.sweepEvery, stop)) sweep();
      });
    });
  } catch (const std::system_error& e) {
    // Tried again when the next archive is kept; until then only the builds sweep.
    logx::Warn("任务程序包打包目录的清扫线程启动失败", "err", e.what());
  }
}

bool PackCache::current(const std::string& sha, std::uint64_t gen) const {
  const std::lock_guard lock(mu_);
  const auto it = slots_.find(sha);
  return it != slots_.end() && it->second.gen == gen;
}

void PackCache::build(const std::string& sha, std::uint64_t gen, const std::string& path, files::Fd folder,
                      const Stamp& stamp) {
  const Clock::SteadyTime began = clock_.Steady();
  Result<Built> built = write(sha, gen, path, std::move(folder), stamp);
  if (built) {
    logx::Info("任务程序包已打包", "sha", shortSha(sha), "files", built->files, "bytes", built->size, "ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Steady() - began).count());
  } else if (!stop_.load() && current(sha, gen)) {
    logx::Warn("任务程序包打包失败（等它的客户机收到 404）", "sha", shortSha(sha), "dir", path, "err", built.error());
  } else if (!stop_.load()) {
    logx::Info("任务程序包目录已换新，旧目录的打包作废", "sha", shortSha(sha), "dir", path);
  }
  sweep();  // archives whose folder is gone go before live ones are evicted for this one
  finish(sha, gen, path, std::move(built));
}

Result<PackCache::Built> PackCache::write(const std::string& sha, std::uint64_t gen, const std::string& path,
                                          files::Fd folder, const Stamp& stamp) {
  if (!current(sha, gen)) return Fail(kReplaced);
  struct stat st {};
  if (::fstat(folder.Get(), &st) != 0 || !(Stamp::Of(st) == stamp)) return Fail("打包前任务程序包目录已改动");
  if (Result<void> same = sameFolder(path, stamp, "打包前"); !same) return Fail(same.error());
  // The completion manifest: a folder without it is not a whole pack (the cache writes it last).
  Result<files::RegularFile> ok = files::OpenRegularAt(folder.Get(), ".ok", ".ok");
  if (!ok) return FailWrap("任务程序包没有完成标记：", ok.error());
  Result<std::string> manifest = files::ReadRegular(*ok, kManifestLimit, ".ok");
  if (!manifest) return FailWrap("任务程序包的完成标记读不出：", manifest.error());

  if (Result<void> made = files::MkdirAll(opts_.dir, 0700); !made) return FailWrap("建打包目录失败: ", made.error());
  const std::string final = files::Join(opts_.dir, sha + "-" + std::to_string(gen) + ".zip");
  const std::string tmp = final + ".tmp";
  Result<int> opened = files::Open(tmp, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!opened) return FailWrap("创建临时文件失败: ", opened.error());
  files::Fd out(*opened);
  const auto failed = [&](Error e) -> Result<Built> {
    (void)files::Remove(tmp);  // a half archive is never kept; a failed removal goes at the next start
    return Fail(std::move(e));
  };

  ZipStream zip(std::move(folder));
  std::vector<char> piece(kPiece);
  std::uint64_t size = 0;
  for (;;) {
    if (stop_.load()) return failed(Error("网关正在关闭"));
    if (!current(sha, gen)) return failed(Error(kReplaced));
    const Result<std::size_t> n = zip.Read(piece);
    if (!n) return failed(n.error());
    if (*n == 0) break;
    if (Result<void> w = files::WriteAll(out.Get(), std::string_view(piece.data(), *n), tmp); !w) {
      return failed(Error::Wrap("写打包文件失败: ", w.error()));
    }
    size += *n;
    if (opts_.buildStepForTesting) opts_.buildStepForTesting(size);
  }
  if (Result<void> listed = CheckManifest(*manifest, zip.Entries()); !listed) return failed(listed.error());
  if (Result<void> unchanged = zip.Unchanged(); !unchanged) return failed(unchanged.error());
  if (Result<void> same = sameFolder(path, stamp, "打包期间"); !same) return failed(same.error());
  // Kept open for every answer and never reused by a later process, so it needs no flush to the disk.
  if (Result<void> moved = files::Rename(tmp, final); !moved) return failed(Error::Wrap("落盘失败: ", moved.error()));
  return Built{std::move(out), size, zip.Entries().size(), final};
}

void PackCache::finish(const std::string& sha, std::uint64_t gen, const std::string& path, Result<Built> built) {
  std::vector<Answer> waiters;
  std::vector<Result<PackArchive>> archives;
  std::vector<Dropped> dropped;
  bool kept = false, overBound = false;
  {
    const std::lock_guard lock(mu_);
    const auto it = slots_.find(sha);
    if (it == slots_.end() || it->second.gen != gen) {
      // Replaced by the build of a newer folder, or closed meanwhile: nobody waits for this archive.
      if (built) dropped.push_back(Dropped{sha, built->size, built->file});
    } else if (!built) {
      Slot& slot = it->second;
      waiters = std::exchange(slot.waiters, {});
      slot.state = State::Failed;
      slot.why = built.error();
      slot.failedAt = clock_.Steady();
    } else {
      Slot& slot = it->second;
      kept = true;
      waiters = std::exchange(slot.waiters, {});
      slot.state = State::Ready;
      slot.archive = std::move(built->fd);
      slot.size = built->size;
      slot.file = built->file;
      slot.overBound = overBound = slot.size > opts_.maxBytes;
      slot.lastUsedAt = clock_.Steady();
      for (std::size_t i = 0; i < waiters.size(); ++i) archives.push_back(open(slot));
      if (!overBound) dropped = evictLocked(sha);
    }
  }
  for (std::size_t i = 0; i < waiters.size(); ++i) {
    if (built) {
      waiters[i](std::move(archives[i]));
    } else {
      waiters[i](Fail(built.error()));
    }
  }
  if (overBound) {
    logx::Warn("任务程序包打包文件超过存放上限，只留给这一阵的请求", "sha", shortSha(sha), "dir", path, "bytes",
               built->size);
  }
  for (const Dropped& d : dropped) {
    if (d.sha != sha) {
      logx::Info("任务程序包打包文件超出存放上限，弃最久未用的", "sha", shortSha(d.sha), "bytes", d.size);
    }
    (void)files::Remove(d.file);  // answers under way keep their own descriptors; what stays goes at the next start
  }
  if (kept) startSweeper();
}

std::vector<PackCache::Dropped> PackCache::evictLocked(const std::string& keep) {
  mu_.AssertHeld();
  std::vector<Dropped> dropped;
  for (;;) {
    std::size_t count = 0;
    std::uint64_t bytes = 0;
    auto oldest = slots_.end();
    for (auto it = slots_.begin(); it != slots_.end(); ++it) {
      if (it->second.state != State::Ready || it->second.overBound) continue;
      ++count;
      bytes += it->second.size;
      if (it->first != keep && (oldest == slots_.end() || it->second.lastUse < oldest->second.lastUse)) oldest = it;
    }
    if ((count <= opts_.maxEntries && bytes <= opts_.maxBytes) || oldest == slots_.end()) return dropped;
    dropped.push_back(Dropped{oldest->first, oldest->second.size, oldest->second.file});
    slots_.erase(oldest);
  }
}

void PackCache::sweep() {
  struct Kept {
    std::string sha;
    std::uint64_t gen;
    std::string path;
    Stamp stamp;
    std::string file;
  };
  std::vector<Kept> kept;
  std::vector<std::string> over;  // the files of archives above the bound whose burst is over
  {
    const std::lock_guard lock(mu_);
    const Clock::SteadyTime t = clock_.Steady();
    for (auto it = slots_.begin(); it != slots_.end();) {
      const Slot& s = it->second;
      if (s.state == State::Failed && t - s.failedAt >= opts_.failureHold) {
        it = slots_.erase(it);
        continue;
      }
      if (s.state == State::Ready && burstOverLocked(s, t)) {
        over.push_back(s.file);
        it = slots_.erase(it);
        continue;
      }
      if (s.state == State::Ready) kept.push_back(Kept{it->first, s.gen, s.path, s.stamp, {}});
      ++it;
    }
  }
  std::vector<Kept> gone;
  for (Kept& k : kept) {
    if (sameFolder(k.path, k.stamp, "")) continue;
    gone.push_back(std::move(k));
  }
  std::vector<Kept> dropped;
  {
    const std::lock_guard lock(mu_);
    for (Kept& k : gone) {
      const auto it = slots_.find(k.sha);
      if (it == slots_.end() || it->second.gen != k.gen || it->second.state != State::Ready) continue;
      k.file = it->second.file;
      dropped.push_back(std::move(k));
      slots_.erase(it);
    }
  }
  for (const Kept& k : dropped) {
    logx::Info("任务程序包目录已不在或已变，弃其打包文件", "sha", shortSha(k.sha), "dir", k.path);
    (void)files::Remove(k.file);  // answers under way keep their own descriptors; what stays goes at the next start
  }
  for (const std::string& file : over) (void)files::Remove(file);  // as above
}

void PackCache::Close() {
  stop_ = true;
  executor_.Close();  // no build ends after it, so no sweeper starts
  std::call_once(sweeperOnce_, [] {});
  sweeper_.request_stop();
  if (sweeper_.joinable()) sweeper_.join();
  std::vector<Answer> waiters;
  std::vector<std::string> removed;
  {
    const std::lock_guard lock(mu_);
    for (auto& [sha, slot] : slots_) {
      for (Answer& a : slot.waiters) waiters.push_back(std::move(a));
      if (slot.state == State::Ready) removed.push_back(slot.file);
    }
    slots_.clear();
  }
  for (Answer& a : waiters) a(Fail("网关正在关闭"));
  for (const std::string& file : removed) (void)files::Remove(file);  // what stays goes at the next start
}

std::size_t PackCache::Waiting() const {
  const std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [sha, slot] : slots_) n += slot.waiters.size();
  return n;
}

std::uint64_t PackCache::Builds() const {
  const std::lock_guard lock(mu_);
  return builds_;
}

std::size_t PackCache::Stored() const {
  const std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [sha, slot] : slots_) n += slot.state == State::Ready ? 1 : 0;
  return n;
}

std::uint64_t PackCache::StoredBytes() const {
  const std::lock_guard lock(mu_);
  std::uint64_t n = 0;
  for (const auto& [sha, slot] : slots_) n += slot.state == State::Ready ? slot.size : 0;
  return n;
}

}  // namespace ov::clientgw
