// The archives of the task packs: each pack folder is made into its zip archive once for its content,
// on a thread of its own (never the server's), written to a store folder of the data directory and
// sent from there to every client PC that asks, as a file is sent, while it is still being written.
//
// Load model: a café of up to 500 client PCs and a handful of packs, each at most 512 MiB unpacked
// (the task-file cache refuses more; typically tens of MiB), rolled out to every PC at once when the
// PCs boot: hundreds of requests for one pack within seconds, then quiet until the task changes. One
// build per content serves them all. A PC's answer starts at once: the first request of a content
// starts the build and every request, then or later, follows the archive as it grows, each from a
// descriptor of its own, waiting for more bytes without a thread (httpd::GrowingFile). So the time to
// a PC's first byte does not grow with the pack, and the archive is built while it is sent.
//
// Keyed by content: an archive belongs to the folder it was built from, known by its path and stamp
// (device, inode, size and change times). The stamp is checked when the build starts and when it ends
// (together with every folder and file the walk read, see ZipStream::Unchanged), and on every request:
// a folder replaced under the same name (the cache renames a new one into place) has another inode and
// never gets the old archive, but a build of its own; a request whose folder was replaced after it
// opened it gets the archive of the folder at the path now. A pack is served only whole. Before the
// answer's head the build checks what it can cheaply: the folder is still the request's, it holds its
// completion manifest ".ok", every file the manifest lists is there with its size (the walk leaves
// ".ok" out at any depth, so a listed one is not looked for), and the store's disk has room for the
// archive at its largest (ArchiveBound) beside what the builds under way may still write, with
// kSpareSpace left over. A pack that fails that is refused (the gateway answers 404 "not cached") and
// one log line says why; for want of space one line per pack in kShortOfSpaceLines, as each request
// checks again: a full disk costs a request a statvfs and a look at the folder, never a build that
// fills the disk and is cut. A build that then cannot be finished whole (a file that cannot be read, a
// folder that changes meanwhile, a write that fails) cuts the archive: every answer that follows it
// ends without its last chunk, and one log line says why. Each piece of the archive reaches the
// answers once the next one is written, and the last once the archive was found whole, so no answer
// holds every byte of an archive that is cut. A failure is not kept: the next request checks again,
// which costs a look at the pack's files, not a build.
//
// The store: one archive per pack in force, "<sha>-<n>.zip" for the n-th build. It needs no budget of
// its own: each archive is about the size of its pack's deflated files (at most its folder's bytes and
// a few bytes per 64 KiB and per entry), so the store takes at most what the packs in the task folder
// take already, and the task folder is bounded by the packs the center's policy names. So a roll-out
// of every pack the policy names builds each once, however many there are, each on a thread of its
// own from the first request on. An archive goes when a request of its pack finds the folder replaced,
// or (when the policy's packs are known, PackCacheOptions::named) at the next request of any pack once
// the policy names it no more; answers under way keep their descriptors and end as they would have.
// Each request looks at its own folder only (one lstat), and decides under the lock in one step.
// Archives are never reused by a later process (a folder may change while none runs): RemoveLeftovers
// clears the store at start.
//
// Thread-safety: every member may be called from any thread; answers run on the caller's thread or on
// a build thread, with no lock held. One lock guards the table; it is never held during disk work or
// while an answer is given, and never together with another gateway lock; a build's progress
// (httpd::GrowingFile) may be asked inside it, never the other way round. The clock of the options and
// what `named` and `freeSpace` use must outlive the cache.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/blocking.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/threadcheck.h"
#include "clientgw/throttle.h"
#include "clientgw/zipstream.h"
#include "httpd/httpd.h"

namespace ov::clientgw {

// A pack's archive opened for one answer: a descriptor of its own, how far the build has written it
// (and whether it ended whole or cut), and its file in the store (for log lines).
struct PackArchive {
  files::Fd fd;
  std::shared_ptr<httpd::GrowingFile> progress;
  std::string file;
};

struct PackCacheOptions {
  std::string dir;  // the store folder (host path)
  // Builds at once, each on a thread of its own that takes a core while it deflates (the builds share
  // the cores): far more than the packs a policy names (a handful, a few dozen at most), so that every
  // pack's answer starts at once however many are being built. A build beyond them waits for one to
  // end before its answers' heads leave.
  std::size_t buildThreads = 64;
  // The SHAs (lower-case hex) of the packs that the policy in force names; absent: every pack is
  // named. Called on the requests' threads, with no lock of the cache held.
  std::function<std::set<std::string>()> named;
  // The bytes free to the store on its disk (the folder exists); none when unknown, which checks
  // nothing. Unset: files::FreeSpace, so the root reserve stays.
  std::function<std::optional<std::uint64_t>(const std::string& dir)> freeSpace;
  Clock* clock = &Clock::Real();
  // Called on the build thread each time a piece of an archive was told to its answers, with the bytes
  // told so far (the piece before the one just written; at the end, the whole archive).
  std::function<void(std::uint64_t archiveBytes)> buildStepForTesting;
};

// Success when the archive's entries hold every file that the manifest's "files" list names, with its
// size "s" where that is above 0. A listed path is looked up as listed ("/" or "\" between its
// elements); blanks around it decide only whether it is empty, which lists nothing; a listed ".ok" is
// skipped, as the archive leaves it out. A manifest that is no JSON object or lists no files checks
// nothing (as the cache's readiness test reads it).
Result<void> CheckManifest(std::string_view manifest, const std::vector<Archived>& entries);

// The store of the task packs' archives: one archive per pack content, built once on a build thread
// of its own and followed by every answer of that pack as it grows (see the top of this file).
class PackCache {
 public:
  // Called once per request: with the archive, or with the reason there is none.
  using Answer = std::function<void(Result<PackArchive>)>;
  // Left free on the store's disk beside the archives: room for the log, the state files and the
  // games that share the disk.
  static constexpr std::uint64_t kSpareSpace = 64ull << 20;
  // A pack refused for want of space is logged once in this time.
  static constexpr std::chrono::seconds kShortOfSpaceLines{600};

  explicit PackCache(PackCacheOptions o);
  // Closes (see Close).
  ~PackCache();
  PackCache(const PackCache&) = delete;
  PackCache& operator=(const PackCache&) = delete;

  // Removes the store folder with what an earlier process left in it.
  void RemoveLeftovers();

  // The pack of sha in folder, opened at path with stamp (of the open descriptor). answer is called at
  // once, on this thread, with the archive of this content when its build has begun (being written or
  // whole); else on the build's thread once the build has checked the folder: with the archive it has
  // begun to write, or with why the pack is not whole. Drops the archive of another folder at path (a
  // folder replaced) and the other packs' archives that the policy no longer names.
  void Get(const std::string& sha, const std::string& path, files::Fd folder, const Stamp& stamp, Answer answer);

  // Stops the builds (a running one cuts its archive at its next piece), waits for them, answers the
  // requests still waiting with an error and drops the archives. Safe to call more than once.
  void Close();

  // Requests waiting for their build's check, and answers waiting for an archive being written to grow.
  std::size_t Waiting() const;
  // Builds started so far.
  std::uint64_t Builds() const;
  // Archives kept now (being written or whole).
  std::size_t Stored() const;

 private:
  // One build of one folder's content, with the requests that wait for its check. The table holds the
  // build of each pack in force; the build thread holds its own until it ends; an archive's file goes
  // with the last of them (answers keep descriptors of their own).
  struct Build;
  using BuildPtr = std::shared_ptr<Build>;
  // A begun build's archive, opened for one answer; under the lock.
  Result<PackArchive> open(const Build& b) const OV_REQUIRES(mu_);
  // A begun build's archive is still as its build wrote it: growing, or whole at its size on disk.
  bool intactLocked(const Build& b) const OV_REQUIRES(mu_);
  // Takes every build whose pack the policy does not name, but the build of the pack keep, out of the
  // table into dropped.
  void dropUnnamedLocked(const std::string& keep, const std::set<std::string>& named, std::vector<BuildPtr>& dropped)
      OV_REQUIRES(mu_);
  // The bytes the builds in the table may still write.
  std::uint64_t reservedLocked() const OV_REQUIRES(mu_);
  void build(const BuildPtr& b, files::Fd folder);
  // The checks before the answers' heads, and the archive's file; shortOfSpace set when the disk has
  // no room for the archive.
  Result<files::Fd> begin(Build& b, int folder, std::string& manifest, bool& shortOfSpace);
  // Counts the archive's bound against the store's free space and the builds under way.
  Result<void> reserveSpace(Build& b, std::uint64_t bound);
  Result<std::size_t> write(const Build& b, ZipStream& zip, int out, const std::string& manifest);
  // Forgets b when the table still holds it for its pack; the caller lets go of what it returns once
  // the lock is released.
  BuildPtr forgetLocked(const Build& b) OV_REQUIRES(mu_);
  // Lets go of builds the table has forgotten on a build thread: removing a large file takes the disk
  // some milliseconds (a 126 MiB archive about 25), which no request's thread waits for.
  void letGo(std::vector<BuildPtr> builds);

  PackCacheOptions opts_;
  Clock& clock_;
  mutable Mutex mu_;
  std::map<std::string, BuildPtr> builds_ OV_GUARDED_BY(mu_);  // by SHA
  std::uint64_t started_ OV_GUARDED_BY(mu_) = 0;
  Throttle spaceLines_;  // the refusals for want of space, by SHA
  std::atomic<bool> stop_{false};
  BlockingExecutor executor_;  // closed before the table its work touches goes away
};

}  // namespace ov::clientgw
