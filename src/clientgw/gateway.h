// The client gateway's server: the plain-HTTP routes on port 8444 through which the café's client PCs
// fetch their configuration, post snapshots, events and results, wait for commands and download cached
// files and folder packs. It is started once per process and never stopped (Close is for tests).
//
// A pack folder is served as its zip archive, built once for the folder's content on threads of its
// own and kept in the data directory's "clpacks" (packcache.h); every PC that asks is sent the archive
// as a file is sent, from its first bytes on while it is still being built, waiting for more without a
// thread.
//
// The sinks (which send through the center link and may wait there up to its write time-out) and the
// client log's appends run off the threads that serve the sockets: a slow sink delays the answer of its
// own client PC only.
//
// Each of the five kinds of posts (snapshots, event batches, task, command and wallpaper results) has a
// lane of its own (postlane.h): a thread that no other kind can take and a bounded queue of the posts
// that wait for it, in the order they came. While the center reads nothing and every snapshot waits for
// its send, events and results still go on, and so does the decoding of snapshots: one above 16 KiB is
// decoded in a lane of its own that waits on no sink, before its sink's turn; a smaller one on the
// serving thread. A result is written to the client log in a lane of its own, which waits only on the
// disk, before it joins its sink's lane: a result answered 204 is in the client log whatever the link
// does. A PC's snapshot that waits is replaced by its next one, and one whose PC has gone is not sent
// on; events and results are sent on all the same, as records of what happened on the PC. Past a
// lane's bound a post is not sent on, and a warning counts such posts: a snapshot or an event batch is
// answered as if sent, a result once it is journalled. A result waits for room in the client log's
// lane rather than be answered unjournalled; its PC's post fails only when as many again wait there.
// An event batch without events has nothing to send: its sink is called on the serving thread and the
// PC is answered at once. The threads stay within the server's pool and one per lane, whatever the
// number of requests.
//
// What waits on a slow link is bounded in each lane by count (postQueue) and by the bytes of the
// bodies as the PCs sent them (postBytes). Decoded, a post takes more than its body: a snapshot with
// its process list about 4.6 times, an event batch up to 3.2 times, a result about its body (measured
// with the agent's allocator on the bodies of the benchmarks). Sized from the load model, a café of
// 500 client PCs:
//   snapshots  112 MiB: the flood when the center asks for full snapshots, 100 PCs' 1 MB at once
//              (95 MiB), beside a regular snapshot (16 KiB at most) of every other PC; 515 MiB decoded.
//              The link forwards a flood more slowly than it is decoded: with a loopback center that
//              read everything, a bound of 16 MiB sent on only 66 to 97 of the 100 (bench_flood_rss);
//   decoding   128 MiB: the same flood's bodies, which wait there whole before they are decoded (past
//              it a snapshot is decoded on the thread that read it, as before the lane); it waits on
//              no link, only on its own thread;
//   events       8 MiB: a 16 KiB batch of every PC; 26 MiB decoded;
//   results      4 MiB for each of the three kinds: an 8 KiB result of every PC;
//   client log   4 MiB, and as many again waiting for room; it waits only on the disk.
// With the one post each of the seven lanes runs (a body of 1 MiB at most, 4.6 MiB decoded), all that
// the waiting posts hold stays under 750 MiB, where 1,024 posts of 1 MiB could take 4.6 GiB in the
// snapshots' lane alone, and 3.2 GiB in the events' lane.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "clientgw/clientgw.h"

namespace ov::clientgw {

// A cached package: its path and version, or two empty texts.
using PackageFn = std::function<std::pair<std::string, std::string>()>;

// The bytes of the posts' bodies that may wait in each lane, as sized above.
struct PostBytes {
  std::size_t snap = 112u << 20;
  std::size_t decode = 128u << 20;
  std::size_t evt = 8u << 20;
  std::size_t result = 4u << 20;  // for each kind of result
  std::size_t journal = 4u << 20;
};

// Every function may be absent; the route that uses it then answers as if it gave nothing. The
// getters of the policy return the raw members of the `client` section as the policy bridge keeps them
// (null: none); they are called on the serving threads and must return promptly. Each sink is called on
// its lane's thread, one call at a time, but for OnEvt given a batch without events: that one is called
// on a serving thread and must return at once (a sink sends nothing for it). No gateway lock is held
// during either.
struct Options {
  std::int64_t CafeID = 0;
  std::string Listen;  // empty: ":8444"
  std::string Token;   // empty: no token check
  std::function<json::Value()> Metrics;
  std::string DataDir;  // cllog.enc and the legacy files
  std::string FileDir;  // used when FileDirFn is absent or gives empty
  std::function<std::string()> FileDirFn;
  std::function<json::Value()> Rules;
  std::function<json::Value()> Tasks;
  std::function<json::Value()> Wallpapers;
  std::function<std::shared_ptr<const json::Value>()> Seatmap;  // one shared immutable value per policy
  std::function<json::Value()> SuperRules;
  std::function<void(const Snap&)> OnSnap;
  std::function<void(const EvtBatch&)> OnEvt;
  std::function<void(const Rslt&)> OnRslt;
  std::function<void(const CmdRslt&)> OnCmdRslt;
  std::function<void(const WallpaperRslt&)> OnWallpaperRslt;
  PackageFn ZeDeravo;
  PackageFn RemotePkg;

  // Of this build, not of the record above.
  Clock* clock = &Clock::Real();
  int threads = 4;  // the server's pool
  // Posts of one kind that may wait for its sink: twice the 500 PCs of a large café, each with a post of
  // every kind waiting at once while the link is slow (a PC's snapshots replace each other).
  std::size_t postQueue = 1024;
  // The bytes of the bodies that may wait in each lane (see above).
  PostBytes postBytes;
  std::size_t bodyLimit = 1u << 20;  // a longer POST body (either framing) is "bad json"
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  // An answer whose PC takes none of its bytes for this long ends with a reset, and a command it
  // carried goes back to the front of its queue (httpd::Options::progressTimeout, measured on clock).
  // A live PC's system takes bytes into its receive buffer even while its program is busy, so half a
  // minute without one means that the program stopped reading with the window full, or that the PC is
  // gone without a reset, where TCP would hold the connection (and the PC's queue, and the answer's
  // file) for many minutes.
  std::chrono::milliseconds progressTimeout = std::chrono::seconds(30);
  std::function<Result<void>(const std::vector<std::string>&)> netsh;  // empty: platform netsh
  // Called on the build thread after each piece of a pack's archive, with its bytes so far.
  std::function<void(std::uint64_t archiveBytes)> packBuildStepForTesting;
  // Called on the client log's lane before each append of a result.
  std::function<void()> journalStepForTesting;
};

// The running gateway: PushCmd for the dispatcher, the bound port, and Close for tests.
class Running : public Gateway {
 public:
  virtual int Port() const = 0;
  // Long polls waiting for a command now.
  virtual std::size_t ParkedPolls() const = 0;
  // Posted records whose client-log line, sink or (for a large snapshot) decoding is running, waiting
  // or waiting for room in its lane now.
  virtual std::size_t PendingSinks() const = 0;
  // Pack answers waiting now: for their build's check of the folder, or for an archive being built to
  // grow; and the builds started so far.
  virtual std::size_t ParkedPacks() const = 0;
  virtual std::uint64_t PackBuilds() const = 0;
  // The most memory one connection's read buffer has taken since the start, in bytes.
  virtual std::size_t PeakReadBufferForTesting() const = 0;
  // Stops serving, then waits for the sinks that run and drops those still waiting.
  virtual void Close() = 0;
};

// Starts the gateway; the only error is "网关监听失败: <cause>".
Result<std::shared_ptr<Running>> Start(Options opts);

// The firewall rule's two netsh runs (delete, then add); the outcome of the add is logged.
void ensureFirewallRule(const std::function<Result<void>(const std::vector<std::string>&)>& run);

}  // namespace ov::clientgw
