#include "clientgw/packcache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/gotext.h"
#include "base/json.h"
#include "logx/logx.h"

namespace ov::clientgw {

namespace {

constexpr std::size_t kManifestLimit = 64u << 20;  // as the cache's readiness test reads it
constexpr std::size_t kPiece = 256 * 1024;         // archive bytes written at a time, at most
constexpr std::size_t kShaShown = 12;              // SHA digits in log lines
constexpr char kBuildThreadName[] = "gw.pack";     // the executor's threads: the builds
constexpr char kClosing[] = "网关正在关闭";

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

// The files a manifest's "files" list names: each with its path as listed, its path as the walk names
// files (none when it climbs out or names the folder itself) and the size it gives (0: none). Blanks
// around a path decide only whether it is empty: the cache unpacks a name as the zip stores it, blanks
// included. Empty when the manifest is no JSON object or lists no files.
struct Listed {
  std::string text;
  std::optional<std::string> name;
  std::int64_t size = 0;
};

std::vector<Listed> listedFiles(std::string_view manifest) {
  std::vector<Listed> out;
  Result<json::Value> parsed = json::Parse(manifest);
  if (!parsed || !parsed->is_object()) return out;
  const json::Value* list = parsed->as_object().if_contains("files");
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& v : list->as_array()) {
    if (!v.is_object()) continue;
    const json::Value* p = v.as_object().if_contains("p");
    if (p == nullptr || !p->is_string()) continue;
    std::string listed(p->as_string());
    if (gotext::TrimSpace(std::string_view(listed)).empty()) continue;
    std::optional<std::string> name = cleanManifestPath(listed);
    if (name && name->empty()) name.reset();
    out.push_back(Listed{std::move(listed), std::move(name), manifestSize(v.as_object())});
  }
  return out;
}

Result<void> checkListed(const std::vector<Listed>& listed, const std::vector<Archived>& entries) {
  std::map<std::string_view, std::uint64_t> archived;
  for (const Archived& a : entries) archived.emplace(a.name, a.size);
  for (const Listed& l : listed) {
    if (!l.name) return Fail("完成标记所列路径越界：" + l.text);
    if (files::Base(*l.name) == ".ok") continue;  // left out of the archive at any depth
    const auto found = archived.find(*l.name);
    if (found == archived.end()) return Fail("包里缺少完成标记所列文件：" + l.text);
    if (l.size > 0 && found->second != static_cast<std::uint64_t>(l.size)) {
      return Fail("包内文件大小与完成标记不符：" + l.text + "（标记 " + std::to_string(l.size) + " 字节，实有 " +
                  std::to_string(found->second) + " 字节）");
    }
  }
  return {};
}

std::string mib(std::uint64_t bytes) { return gotext::FormatFixed(static_cast<double>(bytes) / (1 << 20), 1) + " MiB"; }

// Ends the build's archive cut unless it ended otherwise, however the build ends.
struct CutUnlessEnded {
  httpd::GrowingFile& progress;
  ~CutUnlessEnded() { progress.Cut(); }  // nothing changes once it has ended
};

}  // namespace

Result<void> CheckManifest(std::string_view manifest, const std::vector<Archived>& entries) {
  return checkListed(listedFiles(manifest), entries);
}

struct PackCache::Build {
  std::string sha;
  std::string path;
  Stamp stamp;
  std::string file;  // the archive in the store: "<sha>-<n>.zip" for the cache's n-th build
  // Under the cache's lock:
  std::vector<Answer> waiters;  // until begun
  std::uint64_t bound = 0;      // the most bytes the archive may take, once counted against the disk
  bool begun = false;           // the file is made and the answers follow it: archive and progress are set
  files::Fd archive;            // written by the build thread, duplicated for each answer
  std::shared_ptr<httpd::GrowingFile> progress;

  ~Build() {
    if (begun) (void)files::Remove(file);  // what stays goes at the next start
    // Requests left unanswered: the build was dropped before it ran, as the cache closed.
    for (Answer& a : waiters) {
      try {
        a(Fail(kClosing));
      } catch (const std::exception&) {
        (void)0;  // an answer that fails (memory ran out) drops its own exchange only
      }
    }
  }
};

PackCache::PackCache(PackCacheOptions o)
    : opts_(std::move(o)),
      clock_(*opts_.clock),
      spaceLines_(clock_),
      executor_(opts_.buildThreads, BlockingExecutor::Options{.threadName = kBuildThreadName}) {}

PackCache::~PackCache() { Close(); }

void PackCache::RemoveLeftovers() {
  if (Result<void> removed = files::RemoveAll(opts_.dir); !removed) {
    logx::Warn("任务程序包打包目录清理失败", "dir", opts_.dir, "err", removed.error());
  }
}

Result<PackArchive> PackCache::open(const Build& b) const {
  mu_.AssertHeld();
  const int fd = ::fcntl(b.archive.Get(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Fail(SysError("dup", b.file, errno));
  return PackArchive{files::Fd(fd), b.progress, b.file};
}

bool PackCache::intactLocked(const Build& b) const {
  mu_.AssertHeld();
  const httpd::GrowingFile::State state = b.progress->Now();
  if (state.end == httpd::GrowingFile::End::kGrowing) return true;
  struct stat st {};
  return state.end == httpd::GrowingFile::End::kWhole && ::fstat(b.archive.Get(), &st) == 0 &&
         static_cast<std::uint64_t>(st.st_size) == state.size;
}

PackCache::BuildPtr PackCache::forgetLocked(const Build& b) {
  mu_.AssertHeld();
  const auto it = builds_.find(b.sha);
  if (it == builds_.end() || it->second.get() != &b) return nullptr;
  BuildPtr forgotten = std::move(it->second);
  builds_.erase(it);
  return forgotten;
}

void PackCache::dropUnnamedLocked(const std::string& keep, const std::set<std::string>& named,
                                  std::vector<BuildPtr>& dropped) {
  mu_.AssertHeld();
  for (auto it = builds_.begin(); it != builds_.end();) {
    if (it->first == keep || named.contains(it->first)) {
      ++it;
      continue;
    }
    dropped.push_back(std::move(it->second));
    it = builds_.erase(it);
  }
}

std::uint64_t PackCache::reservedLocked() const {
  mu_.AssertHeld();
  std::uint64_t reserved = 0;
  for (const auto& [sha, b] : builds_) {
    if (b->bound == 0) continue;
    if (!b->begun) {
      reserved += b->bound;
      continue;
    }
    const httpd::GrowingFile::State state = b->progress->Now();
    if (state.end == httpd::GrowingFile::End::kGrowing) reserved += b->bound - std::min(b->bound, state.size);
  }
  return reserved;
}

void PackCache::letGo(std::vector<BuildPtr> builds) {
  if (builds.empty()) return;
  // Dropped without running once the executor is closed: then they go here.
  (void)executor_.Post([held = std::move(builds)]() mutable { held.clear(); });
}

void PackCache::Get(const std::string& sha, const std::string& path, files::Fd folder, const Stamp& stamp,
                    Answer answer) {
  if (stop_.load()) return answer(Fail(kClosing));
  // What takes time first, with no lock held: the folder at path now, and the packs the policy names.
  const std::optional<Stamp> now = stampAt(path);
  const std::optional<std::set<std::string>> named =
      opts_.named ? std::optional<std::set<std::string>>(opts_.named()) : std::nullopt;
  enum class Next { kWaits, kOpened, kBuilds };
  Next next = Next::kBuilds;
  Result<PackArchive> opened = Fail(kClosing);
  std::vector<BuildPtr> unnamed;
  BuildPtr replaced;  // a build of another folder at path, or a whole archive cut on disk
  BuildPtr fresh;
  {
    const std::lock_guard lock(mu_);
    if (named) dropUnnamedLocked(sha, *named, unnamed);
    if (const auto it = builds_.find(sha); it != builds_.end()) {
      Build& b = *it->second;
      // The build answers for the request's folder, or for the one at path now when the request's was
      // replaced after it opened it.
      const bool serves = b.path == path && (b.stamp == stamp || (now && *now == b.stamp));
      if (serves && !b.begun) {
        b.waiters.push_back(std::move(answer));
        next = Next::kWaits;
      } else if (serves && intactLocked(b)) {
        opened = open(b);
        next = Next::kOpened;
      } else {
        // Another folder, or an archive cut on disk: built anew. A build under way goes on for the
        // answers that follow it.
        replaced = std::move(it->second);
        builds_.erase(it);
      }
    }
    if (next == Next::kBuilds) {
      fresh = std::make_shared<Build>();
      fresh->sha = sha;
      fresh->path = path;
      fresh->stamp = stamp;
      fresh->file = files::Join(opts_.dir, sha + "-" + std::to_string(++started_) + ".zip");
      fresh->waiters.push_back(std::move(answer));
      builds_[sha] = fresh;
    }
  }
  for (const BuildPtr& b : unnamed) {
    logx::Info("策略已不含此任务程序包，弃其打包文件", "sha", shortSha(b->sha), "dir", b->path);
  }
  if (replaced) unnamed.push_back(std::move(replaced));
  letGo(std::move(unnamed));
  if (next == Next::kOpened) return answer(std::move(opened));
  if (next == Next::kWaits) return;
  auto shared = std::make_shared<files::Fd>(std::move(folder));
  if (!executor_.Post([this, fresh, shared] { build(fresh, std::move(*shared)); })) {
    std::vector<Answer> waiters;
    {
      const std::lock_guard relock(mu_);
      waiters = std::exchange(fresh->waiters, {});
      (void)forgetLocked(*fresh);
    }
    for (Answer& a : waiters) a(Fail(kClosing));
  }
}

Result<void> PackCache::reserveSpace(Build& b, std::uint64_t bound) {
  std::optional<std::uint64_t> free;
  if (opts_.freeSpace) {
    free = opts_.freeSpace(opts_.dir);
  } else if (Result<std::uint64_t> statvfs = files::FreeSpace(opts_.dir)) {
    free = *statvfs;
  }
  const std::lock_guard lock(mu_);
  if (free) {
    const std::uint64_t others = reservedLocked();
    const std::uint64_t left = *free > others ? *free - others : 0;
    if (left < bound + kSpareSpace) {
      std::string why = "打包目录所在磁盘空间不足：打包文件最多需 " + mib(bound) + "，另须留出 " + mib(kSpareSpace) +
                        "，可用 " + mib(*free);
      if (others > 0) why += "（其中 " + mib(std::min(others, *free)) + " 留给正在打的包）";
      return Fail(why);
    }
  }
  b.bound = bound;
  return {};
}

Result<files::Fd> PackCache::begin(Build& b, int folder, std::string& manifest, bool& shortOfSpace) {
  struct stat st {};
  if (::fstat(folder, &st) != 0 || !(Stamp::Of(st) == b.stamp)) return Fail("打包前任务程序包目录已改动");
  if (Result<void> same = sameFolder(b.path, b.stamp, "打包前"); !same) return Fail(same.error());
  // The completion manifest: a folder without it is not a whole pack (the cache writes it last); and
  // every file it lists must be there with its size.
  Result<files::RegularFile> ok = files::OpenRegularAt(folder, ".ok", ".ok");
  if (!ok) return FailWrap("任务程序包没有完成标记：", ok.error());
  Result<std::string> read = files::ReadRegular(*ok, kManifestLimit, ".ok");
  if (!read) return FailWrap("任务程序包的完成标记读不出：", read.error());
  const Result<std::vector<Archived>> entries = FolderEntries(folder);
  if (!entries) return Fail(entries.error());
  if (Result<void> there = checkListed(listedFiles(*read), *entries); !there) return Fail(there.error());
  manifest = std::move(*read);
  if (Result<void> made = files::MkdirAll(opts_.dir, 0700); !made) return FailWrap("建打包目录失败: ", made.error());
  if (Result<void> room = reserveSpace(b, ArchiveBound(*entries)); !room) {
    shortOfSpace = true;
    return Fail(room.error());
  }
  Result<int> opened = files::Open(b.file, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!opened) return FailWrap("创建打包文件失败: ", opened.error());
  return files::Fd(*opened);
}

void PackCache::build(const BuildPtr& b, files::Fd folder) {
  const Clock::SteadyTime began = clock_.Steady();
  std::string manifest;
  bool shortOfSpace = false;
  Result<files::Fd> out = begin(*b, folder.Get(), manifest, shortOfSpace);
  auto progress = std::make_shared<httpd::GrowingFile>();
  std::vector<Answer> waiters;
  std::vector<Result<PackArchive>> archives;
  {
    const std::lock_guard lock(mu_);
    waiters = std::exchange(b->waiters, {});
    if (out) {
      b->archive = std::move(*out);
      b->progress = progress;
      b->begun = true;
      for (std::size_t i = 0; i < waiters.size(); ++i) archives.push_back(open(*b));
    } else {
      (void)forgetLocked(*b);  // the caller holds it still
    }
  }
  if (!out) {
    // Each request checks again; the disk stays full a while, and one line says so.
    const bool logged = !stop_.load() && (!shortOfSpace || spaceLines_.Allow(b->sha, kShortOfSpaceLines));
    if (logged) {
      logx::Warn("任务程序包打包失败（客户机收到 404）", "sha", shortSha(b->sha), "dir", b->path, "err", out.error());
    }
    for (Answer& a : waiters) a(Fail(out.error()));
    return;
  }
  const CutUnlessEnded cutUnlessEnded{*progress};
  for (std::size_t i = 0; i < waiters.size(); ++i) waiters[i](std::move(archives[i]));
  waiters.clear();

  ZipStream zip(std::move(folder));
  Result<std::size_t> files = write(*b, zip, b->archive.Get(), manifest);
  // The table and the log first, then the answers: what an answer meets next is in step with its end.
  if (files) {
    logx::Info("任务程序包已打包", "sha", shortSha(b->sha), "files", *files, "bytes", progress->Now().size, "ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(clock_.Steady() - began).count());
    progress->Finish();
    return;
  }
  BuildPtr forgotten;
  {
    const std::lock_guard lock(mu_);
    forgotten = forgetLocked(*b);
  }
  if (!stop_.load()) {
    logx::Warn("任务程序包打包失败（跟着它的客户机的传输已断开）", "sha", shortSha(b->sha), "dir", b->path, "err",
               files.error());
  }
  progress->Cut();
}

Result<std::size_t> PackCache::write(const Build& b, ZipStream& zip, int out, const std::string& manifest) {
  httpd::GrowingFile& progress = *b.progress;
  const auto tell = [&](std::uint64_t size) {
    progress.Grew(size);
    if (opts_.buildStepForTesting) opts_.buildStepForTesting(size);
  };
  std::vector<char> piece(kPiece);
  std::uint64_t written = 0;
  // Each piece reaches the answers once the next one is written, and the last once the archive was
  // found whole: an answer that follows the archive to its end (when the end falls where its next chunk
  // ends) would otherwise send every byte of an archive about to be cut, which only its missing last
  // chunk would tell.
  for (;;) {
    if (stop_.load()) return Fail(kClosing);
    const Result<std::size_t> n = zip.Read(piece);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    if (Result<void> w = files::WriteAll(out, std::string_view(piece.data(), *n), b.file); !w) {
      return FailWrap("写打包文件失败: ", w.error());
    }
    if (written > 0) tell(written);
    written += *n;
  }
  if (Result<void> listed = CheckManifest(manifest, zip.Entries()); !listed) return Fail(listed.error());
  if (Result<void> unchanged = zip.Unchanged(); !unchanged) return Fail(unchanged.error());
  if (Result<void> same = sameFolder(b.path, b.stamp, "打包期间"); !same) return Fail(same.error());
  tell(written);
  return zip.Entries().size();
}

void PackCache::Close() {
  stop_ = true;
  executor_.Close();  // a running build cuts its archive at its next piece; the queued ones are dropped
  std::map<std::string, BuildPtr> all;
  {
    const std::lock_guard lock(mu_);
    all.swap(builds_);
  }
  // The builds left answer their waiting requests, and their files go, as they are let go of here.
  all.clear();
}

std::size_t PackCache::Waiting() const {
  const std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [sha, b] : builds_) n += b->begun ? b->progress->Waiting() : b->waiters.size();
  return n;
}

std::uint64_t PackCache::Builds() const {
  const std::lock_guard lock(mu_);
  return started_;
}

std::size_t PackCache::Stored() const {
  const std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& [sha, b] : builds_) n += b->begun ? 1 : 0;
  return n;
}

}  // namespace ov::clientgw
