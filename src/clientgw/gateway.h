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
// serving thread. A PC's snapshot that waits is replaced by its next one; a post whose PC has gone is
// not sent on; past a lane's bound a post is answered as if sent, without being sent, and a warning
// counts such posts. An event batch without events has nothing to send: its sink is called on the
// serving thread and the PC is answered at once. The threads stay within the server's pool and one per
// lane, whatever the number of requests.
#pragma once

#include <chrono>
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
};

// The running gateway: PushCmd for the dispatcher, the bound port, and Close for tests.
class Running : public Gateway {
 public:
  virtual int Port() const = 0;
  // Long polls waiting for a command now.
  virtual std::size_t ParkedPolls() const = 0;
  // Posted records whose client-log line and sink (or, for a large snapshot, its decoding) are running
  // or waiting in their lanes now.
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
