// The archives of the task packs: each pack folder is made into its zip archive once for its content,
// on threads of its own (never the server's), kept in a store folder of the data directory and sent
// from there to every client PC that asks, as a file is sent.
//
// Load model: a café of up to 500 client PCs and a handful of packs (at most 512 MiB unpacked each,
// typically tens of MiB) that are rolled out to every PC at once when the PCs boot: hundreds of
// requests for one pack within seconds, then quiet until the task changes. One build per content
// serves them all; requests that come while it runs wait for it without holding a thread.
//
// Keyed by content: an archive belongs to the folder it was built from, known by its path and stamp
// (device, inode, size and change times). The stamp is checked when the build starts and when it ends
// (together with every folder and file the walk read, see ZipStream::Unchanged), and on every request
// before the stored archive is sent: a folder replaced under the same name (the cache renames a new
// one into place) has another inode and never gets the old archive. A request that finds a new folder
// while the old one's build runs starts the build of the new one, which answers the old build's
// requests too (the old build gives up); a request whose folder was replaced after it opened it gets
// what is at the path now. A pack is served only whole: a folder without its completion manifest
// ".ok", one whose files differ from what the manifest lists, one that cannot be read whole and one
// that changes during the build fail the build; its requests get the error (the gateway answers 404
// "not cached") and one log line names why. The failure stands for that folder, unchanged, for
// failureHold, so a damaged pack does not cost a build per request.
//
// The store: each archive is written to "<sha>-<n>.zip.tmp" and renamed to "<sha>-<n>.zip" once
// whole; it is kept open, and every answer sends from a descriptor of its own, so an archive dropped
// while PCs download it stays whole for them. Archives are never reused by a later process (a folder
// may change while none runs): RemoveLeftovers clears the store at start, temporaries of a crash
// included. Bounded by maxBytes and maxEntries: when a new archive is kept, the least recently served
// others are dropped until both hold. An archive larger than maxBytes by itself (a pack that the
// task-file cache unpacked, at most 512 MiB from a download of at most 256 MiB, stays far below 1 GiB)
// is outside the bound and evicts nothing: it serves its burst, the requests that come within
// burstHold of the one before, and goes after it. An archive whose folder is gone or changed is
// dropped by a sweep that the cache's own thread runs every sweepEvery, and by one before every build
// ends.
//
// Thread-safety: every member may be called from any thread; answers run on the caller's thread or on
// a build thread, with no lock held. One lock guards the table; it is never held during disk work or
// while an answer is given, and never together with another gateway lock. Sweeps run on the build
// threads and on the sweeper thread (gw.packsweep), started when the first archive is kept. The clock
// of the options must outlive the cache.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/blocking.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/files.h"
#include "base/threadcheck.h"
#include "clientgw/zipstream.h"

namespace ov::clientgw {

// A stored archive opened for one answer: a descriptor of its own, the archive's size and its file in
// the store (for log lines).
struct PackArchive {
  files::Fd fd;
  std::uint64_t size = 0;
  std::string file;
};

struct PackCacheOptions {
  std::string dir;                      // the store folder (host path)
  std::uint64_t maxBytes = 1ull << 30;  // the archives kept, together
  std::size_t maxEntries = 16;
  std::chrono::seconds failureHold{30};  // a failed build of an unchanged folder is not tried again within this
  std::chrono::seconds burstHold{30};    // an archive above maxBytes serves the requests that come within this
  std::chrono::seconds sweepEvery{60};   // how often the store is looked over for archives of gone folders
  std::size_t buildThreads = 2;          // builds at once: each takes one core while it deflates
  Clock* clock = &Clock::Real();
  // Called on the build thread after each piece of an archive was written, with the bytes so far.
  std::function<void(std::uint64_t archiveBytes)> buildStepForTesting;
};

// Success when the archive's entries hold every file that the manifest's "files" list names, with its
// size "s" where that is above 0. A manifest that is no JSON object or lists no files checks nothing
// (as the cache's readiness test reads it).
Result<void> CheckManifest(std::string_view manifest, const std::vector<Archived>& entries);

class PackCache {
 public:
  // Called once per request: with the archive, or with the reason there is none.
  using Answer = std::function<void(Result<PackArchive>)>;

  explicit PackCache(PackCacheOptions o);
  // Closes (see Close).
  ~PackCache();
  PackCache(const PackCache&) = delete;
  PackCache& operator=(const PackCache&) = delete;

  // Removes the store folder with what an earlier process left in it.
  void RemoveLeftovers();

  // The pack of sha in folder, opened at path with stamp (of the open descriptor). answer is called at
  // once, on this thread, with the stored archive of this content or the standing failure of its build;
  // else when the build that this or an earlier request started ends, on its thread.
  void Get(const std::string& sha, const std::string& path, files::Fd folder, const Stamp& stamp, Answer answer);

  // Stops the sweeper and the builds (a running one gives up at its next piece), waits for them,
  // answers the requests still waiting with an error and drops the archives. Safe to call more than
  // once.
  void Close();

  // Requests waiting for a build now.
  std::size_t Waiting() const;
  // Builds started so far.
  std::uint64_t Builds() const;
  // Archives kept now, and their bytes.
  std::size_t Stored() const;
  std::uint64_t StoredBytes() const;

 private:
  enum class State { Building, Ready, Failed };
  struct Slot {
    State state = State::Building;
    std::uint64_t gen = 0;  // the build that made the slot
    std::string path;
    Stamp stamp;
    std::vector<Answer> waiters;  // Building
    files::Fd archive;            // Ready
    std::uint64_t size = 0;
    std::string file;
    std::uint64_t lastUse = 0;
    bool overBound = false;          // larger than maxBytes: outside the bound, kept for its burst
    Clock::SteadyTime lastUsedAt{};  // overBound: when it last answered a request
    Error why{""};                   // Failed
    Clock::SteadyTime failedAt{};
  };
  struct Dropped {
    std::string sha;
    std::uint64_t size = 0;
    std::string file;
  };
  struct Built {
    files::Fd fd;
    std::uint64_t size = 0;
    std::size_t files = 0;
    std::string file;
  };

  // A descriptor of the slot's archive for one answer; under the lock.
  Result<PackArchive> open(Slot& slot) OV_REQUIRES(mu_);
  void build(const std::string& sha, std::uint64_t gen, const std::string& path, files::Fd folder, const Stamp& stamp);
  Result<Built> write(const std::string& sha, std::uint64_t gen, const std::string& path, files::Fd folder,
                      const Stamp& stamp);
  void finish(const std::string& sha, std::uint64_t gen, const std::string& path, Result<Built> built);
  // The build gen is still the one of sha's slot: no request for a newer folder and no Close came.
  bool current(const std::string& sha, std::uint64_t gen) const;
  // Starts the sweeper thread, once: when the first archive is kept.
  void startSweeper();
  // An archive above the bound whose burst is over: no request within burstHold.
  bool burstOverLocked(const Slot& slot, Clock::SteadyTime now) const OV_REQUIRES(mu_);
  // Drops archives over the caps, the least recently served first, sparing keep; their files are the
  // caller's to remove once the lock is released.
  std::vector<Dropped> evictLocked(const std::string& keep) OV_REQUIRES(mu_);
  void sweep();

  PackCacheOptions opts_;
  Clock& clock_;
  mutable Mutex mu_;
  std::map<std::string, Slot> slots_ OV_GUARDED_BY(mu_);  // by SHA
  std::uint64_t gens_ OV_GUARDED_BY(mu_) = 0;
  std::uint64_t uses_ OV_GUARDED_BY(mu_) = 0;
  std::uint64_t builds_ OV_GUARDED_BY(mu_) = 0;
  std::atomic<bool> stop_{false};
  BlockingExecutor executor_;  // closed before the table its work touches goes away
  std::once_flag sweeperOnce_;
  std::jthread sweeper_;  // set once, under sweeperOnce_
};

}  // namespace ov::clientgw
