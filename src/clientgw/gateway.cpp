#include "clientgw/gateway.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <optional>
#include <set>
#include <vector>

#include "base/files.h"
#include "base/gotext.h"
#include "base/memory.h"
#include "clientgw/cllog.h"
#include "clientgw/config.h"
#include "clientgw/intake.h"
#include "clientgw/packcache.h"
#include "clientgw/postlane.h"
#include "clientgw/queue.h"
#include "clientgw/seatmap.h"
#include "clientgw/throttle.h"
#include "httpd/httpd.h"
#include "logx/logx.h"
#include "platform/drives.h"
#include "platform/netsh.h"

namespace ov::clientgw {

namespace {

using namespace std::chrono_literals;
using httpd::ExchangePtr;

constexpr std::string_view kDefaultListen = ":8444";
constexpr std::string_view kFilePrefix = "/api/file/";
constexpr std::string_view kPackStore = "clpacks";  // the pack archives, in the data directory
constexpr std::string_view kFirewallRuleName = "Langyue OvAgent 客户机网关";
constexpr std::size_t kLoggedValueLimit = 128;  // bytes of a client PC's value in a log line
constexpr std::chrono::seconds kDenyWindow{600};
constexpr std::chrono::seconds kArrivalWindow{300};
constexpr std::chrono::seconds kNoMacWindow{600};
constexpr std::chrono::seconds kPostsFullWindow{60};

// A value a client PC sent, as a log line carries it (the log escapes control characters).
std::string logged(std::string_view v) { return std::string(v.substr(0, kLoggedValueLimit)); }

httpd::Response jsonAnswer(int status, const json::Object& body) {
  return httpd::Response{status, {{"Content-Type", "application/json"}}, json::Write(body) + "\n"};
}

httpd::Response cmdAnswer(const Cmd& cmd) {
  json::Object o;
  o["cmd"] = ToJSON(cmd);
  return jsonAnswer(200, o);
}

httpd::Response noContent() { return httpd::Response{204, {}, {}}; }

// A command taken for the PC of key, as the answer that carries it: delivered once the system took the
// answer's bytes, as a command reaches its PC once, without an acknowledgement. A PC whose sending side
// has ended before the answer (it closed, or shut that side down) takes no command: it gets instead (a
// snapshot's 204) or nothing (a poll). Whenever the answer was not written (so, or the PC had gone,
// took none of it for the progress time-out, or the write failed) the command goes back to the front
// of the queue. Either way a waiting poll is woken for what waits now: a poll that looked while the
// command was on its way found nothing.
void replyCmd(const ExchangePtr& ex, CmdQueue& cmds, Waiters& waiters, const std::string& key, Cmd cmd,
              std::optional<httpd::Response> instead) {
  httpd::Response answer = cmdAnswer(cmd);
  ex->ReplyWritten(std::move(answer), std::move(instead),
                   [&cmds, &waiters, key, cmd = std::move(cmd)](bool delivered) mutable {
                     if (delivered) {
                       if (!cmds.Delivered(key)) return;  // nothing more waits
                     } else {
                       // Dropped instead when a later command of its action waits: that one stands.
                       (void)cmds.PutBack(key, std::move(cmd));
                     }
                     waiters.Signal(key);
                   });
}

// What a name in the file folder holds, opened once without following a link at the name: a regular
// file (with its size) or a pack folder (with its stamp). A link, a FIFO or a device is none of them: a
// link would serve what lies outside the folder, and the others could block a server thread or never
// end.
struct Cached {
  files::Fd fd;
  bool folder = false;
  std::uint64_t size = 0;  // a file's length; 0 for a folder
  Stamp stamp;
};

std::optional<Cached> openCached(const std::string& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  } while (raw < 0 && errno == EINTR);
  files::Fd fd(raw);
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return Cached{std::move(fd), true, 0, Stamp::Of(st)};
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return Cached{std::move(fd), false, static_cast<std::uint64_t>(st.st_size), {}};
}

// The listen address with the port the system bound: ":0" names the free port it picked.
std::string boundAddress(std::string_view listen, int port) {
  return std::string(listen.substr(0, listen.rfind(':'))) + ":" + std::to_string(port);
}

void fail(const ExchangePtr& ex, int status, std::string_view text) { ex->Reply(httpd::TextError(status, text)); }

// The kinds of posted records, each in a lane of its own with a thread of its own; the decoding of
// large snapshots, in a lane that never waits on a sink; and the client log's appends of the results,
// in a lane that waits only on the disk.
enum class PostKind : std::size_t { kSnap, kEvt, kRslt, kCmdRslt, kWallpaperRslt, kSnapDecode, kJournal };
constexpr std::size_t kPostKinds = static_cast<std::size_t>(PostKind::kJournal) + 1;
constexpr std::size_t index(PostKind kind) { return static_cast<std::size_t>(kind); }
// Each lane's thread, and the kind as the warning of a full lane names it.
constexpr std::array<const char*, kPostKinds> kPostThreads{
    "gw.post.snap", "gw.post.evt", "gw.post.rslt", "gw.post.cmd", "gw.post.wall", "gw.post.decode", "gw.post.log"};
constexpr std::array<const char*, kPostKinds> kPostNames{"snap",           "evt",  "rslt", "cmd_rslt",
                                                         "wallpaper_rslt", "snap", "cllog"};
// A snapshot is a state that the PC's next one replaces: one whose PC has gone is dropped. Events and
// results are records of what happened on the PC: they go on whether or not it is still there (a
// duplicate at the center is harmless, a lost result is not).
constexpr bool isState(PostKind kind) { return kind == PostKind::kSnap || kind == PostKind::kSnapDecode; }
// The largest snapshot decoded on the thread that read it (Impl::snap).
constexpr std::size_t kDecodeWhereRead = 16 * 1024;

// Work that answers the exchange itself; should it throw, the exchange is dropped.
void answerOrDrop(const ExchangePtr& ex, const std::function<void()>& work) {
  try {
    work();
  } catch (...) {
    ex->Drop();
  }
}

// A pack's archive, sent with sendfile in chunks without a length as a pack is answered, from its
// first bytes on while its build still writes it. The stream is cut (no last chunk; for HTTP/1.0 a
// reset) when the build cannot finish it whole, which the build logs, and when the file gives fewer
// bytes than were written or cannot be read, which is logged here: a PC never takes a short archive
// for a whole one.
void replyArchive(const ExchangePtr& ex, PackArchive archive) {
  ex->ReplyGrowingFile(200, {{"Content-Type", "application/zip"}, {"X-LY-Pack", "zip"}}, archive.fd.Release(),
                       archive.progress, [file = archive.file, progress = archive.progress](const Error& why) {
                         logx::Warn("任务程序包打包文件读不全（客户机的传输已断开）", "file", file, "bytes",
                                    progress->Now().size, "err", why);
                       });
}

// A line through its cap: nothing while the cap leaves it out; else the line, with the count of the
// lines left out before it as `suppressed` when there were any.
template <class Log, class... Pairs>
void logCapped(LineCap& cap, const Log& log, std::string_view message, const Pairs&... pairs) {
  const std::optional<std::uint64_t> leftOut = cap.Take();
  if (!leftOut) return;
  if (*leftOut == 0) {
    log(message, pairs...);
  } else {
    log(message, pairs..., "suppressed", *leftOut);
  }
}

// The SHAs of the tasks of the policy's client section (lower case): the packs it names among them.
std::set<std::string> taskShas(const json::Value& tasks) {
  std::set<std::string> shas;
  if (!tasks.is_array()) return shas;
  for (const json::Value& t : tasks.as_array()) {
    const json::Value* sha = t.is_object() ? t.as_object().if_contains("sha") : nullptr;
    if (sha == nullptr || !sha->is_string()) continue;
    if (std::optional<std::string> normal = normalSha(std::string_view(sha->as_string()))) shas.insert(*normal);
  }
  return shas;
}

PackCacheOptions packOptions(const Options& o) {
  PackCacheOptions p;
  p.dir = files::Join(o.DataDir, kPackStore);
  if (o.Tasks) p.named = [tasks = o.Tasks] { return taskShas(tasks()); };
  p.clock = o.clock;
  p.buildStepForTesting = o.packBuildStepForTesting;
  return p;
}

// A posted record as PendingSinks counts it: from the moment its first lane took it to the end of its
// last one. Shared by the lanes a record passes through, so that one handing it on to the next never
// counts it twice; counted only once a lane has it, so that a count says the lanes hold what it counts.
class PendingPost {
 public:
  explicit PendingPost(std::atomic<std::size_t>& count) : count_(count) {}
  ~PendingPost() {
    if (counted_.load()) count_.fetch_sub(1);
  }
  PendingPost(const PendingPost&) = delete;
  PendingPost& operator=(const PendingPost&) = delete;
  // Once a lane has taken the record; again: nothing.
  void Count() {
    if (!counted_.exchange(true)) count_.fetch_add(1);
  }

 private:
  std::atomic<std::size_t>& count_;
  std::atomic<bool> counted_{false};
};

// A post on its way through its lane. The PC's answer follows the send; when the lane is full it is
// answered at once in the send's stead.
struct PostWork {
  std::shared_ptr<PendingPost> pending;  // the record's count, from a lane before; none: a new one
  std::string key;                       // a PC's snapshot: its MAC, so that its next one replaces it while it waits
  std::size_t bytes = 0;                 // its body as the PC sent it, against its lane's byte bound
  std::function<void()> send;            // at the post's turn; for a snapshot, skipped when the PC has gone by then
  std::function<void()> answer;          // the PC's answer (none: the send sees to it)
  std::function<void()> replaced;        // the PC's answer when a newer post of its key took the post's place
};

std::size_t laneBytes(const PostBytes& b, PostKind kind) {
  switch (kind) {
    case PostKind::kSnap:
      return b.snap;
    case PostKind::kEvt:
      return b.evt;
    case PostKind::kRslt:
    case PostKind::kCmdRslt:
    case PostKind::kWallpaperRslt:
      return b.result;
    case PostKind::kSnapDecode:
      return b.decode;
    case PostKind::kJournal:
      return b.journal;
  }
  return 0;
}

std::vector<std::unique_ptr<PostLane>> makeLanes(const Options& o) {
  std::vector<std::unique_ptr<PostLane>> lanes;
  for (std::size_t i = 0; i < kPostKinds; ++i) {
    const auto kind = static_cast<PostKind>(i);
    // Once a burst's posts are over and the lane's thread ends, what the burst freed goes back. A
    // result waits for room in the client log's lane rather than be answered unjournalled.
    lanes.push_back(std::make_unique<PostLane>(PostLane::Options{.capacity = o.postQueue,
                                                                 .byteCapacity = laneBytes(o.postBytes, kind),
                                                                 .waitForRoom = kind == PostKind::kJournal,
                                                                 .threadName = kPostThreads[i],
                                                                 .onQuiet = memory::GiveBack,
                                                                 .clock = o.clock}));
  }
  return lanes;
}

class Impl;

// One long poll: its steps all run on its exchange's strand (the first in the handler, the others
// through the exchange's timers), so a wake-up and the deadline never take two commands. The deadline
// is on the steady clock of those timers (the server's), which wake it at the deadline: one clock.
struct Poll : std::enable_shared_from_this<Poll> {
  Impl* gw = nullptr;
  ExchangePtr ex;
  std::string key;
  std::chrono::steady_clock::time_point deadline;
  std::uint64_t id = 0;
  void Step();
};

// Any thread may call; the serving threads run the routes, the lanes' threads the posts. The clock
// of the options must outlive the gateway.
class Impl final : public Running {
 public:
  explicit Impl(Options o)
      : opts_(std::move(o)),
        clock_(*opts_.clock),
        log_(opts_.DataDir, clientLogPassphrase(opts_.Token, opts_.Listen), clock_),
        stages_(clock_),
        denyLines_(clock_),
        arrivalLines_(clock_),
        noMacLines_(clock_),
        seatmap_(SeatmapDeps{opts_.CafeID, &clock_, opts_.Seatmap, opts_.Metrics, [this] { return fileDir(); }}),
        packs_(packOptions(opts_)),
        posts_(makeLanes(opts_)) {}
  ~Impl() override { Close(); }

  bool PushCmd(const std::string& mac, std::int64_t id, const std::string& action, const std::string& peerId,
               const std::string& ver, const std::string& sha, const std::vector<std::string>& urls) override {
    const std::string key = macKey(mac);
    if (key.empty() || id == 0) return false;
    if (!cmds_.Push(key, Cmd{id, action, peerId, ver, sha, urls})) return false;
    logx::Info("客户机指令入队", "mac", logged(key), "action", action, "id", id);
    waiters_.Signal(key);
    return true;
  }
  int Port() const override { return server_ ? server_->Port() : 0; }
  std::size_t PeakReadBufferForTesting() const override { return server_ ? server_->PeakReadBufferForTesting() : 0; }
  std::size_t ParkedPolls() const override { return waiters_.Waiting(); }
  std::size_t PendingSinks() const override { return pending_.load(); }
  std::size_t ParkedPacks() const override { return packs_.Waiting(); }
  std::uint64_t PackBuilds() const override { return packs_.Builds(); }
  void Close() override {
    // The server first, so that no request posts more work; then the work, which touches the tables.
    if (server_) server_->Close();
    packs_.Close();
    for (const auto& lane : posts_) lane->Close();
  }

  Result<void> Listen();
  ClientLog& log() { return log_; }
  PackCache& packs() { return packs_; }
  const Options& opts() const { return opts_; }
  std::string fileDir() const {
    if (opts_.FileDirFn) {
      std::string dir = opts_.FileDirFn();
      if (!dir.empty()) return dir;
    }
    return opts_.FileDir;
  }

  CmdQueue cmds_;
  Waiters waiters_;

 private:
  bool tokenOK(const httpd::Request& r) const {
    return opts_.Token.empty() || equalConstantTime(r.HeaderValue("X-LY-Token"), opts_.Token);
  }
  void markClientStage(std::string_view stage, std::string_view mac, std::string_view detail) {
    const std::string key = macKey(mac);
    if (key.empty() || !stages_.Allow("stage|" + key + "|" + std::string(stage), kArrivalWindow)) return;
    logCapped(
        arrivalLines_, [](const auto&... a) { logx::Info(a...); }, "客户机到达", "stage", stage, "mac", logged(key),
        "detail", logged(detail));
  }
  void denied(const ExchangePtr& ex, std::string_view message) {
    const std::string mac = ex->request().Query("mac");
    if (stages_.Allow("deny|" + mac, kDenyWindow)) {
      logCapped(
          denyLines_, [](const auto&... a) { logx::Warn(a...); }, message, "mac", logged(mac), "ip",
          ex->request().remote);
    }
    fail(ex, 403, "forbidden");
  }
  // Work that may block (a sink, the client log) on the thread of its kind's lane, then the PC's answer,
  // which the exchange posts back to the connection's strand. A snapshot whose PC goes away while it
  // waits is taken out of the lane, and one whose PC has gone when its turn comes is not sent on;
  // events and results are sent on all the same. A full lane answers the PC at once without the send,
  // and a throttled warning counts such posts; a result finds the client log's lane full only when as
  // many again wait for room there, and its PC then sees its post fail. Work that cannot be run (the
  // lane is closed) or that throws drops the exchange.
  void offload(const ExchangePtr& ex, PostKind kind, PostWork work) {
    PostLane& lane = *posts_[index(kind)];
    auto w = std::make_shared<PostWork>(std::move(work));
    if (!w->pending) w->pending = std::make_shared<PendingPost>(pending_);
    PostLane::Post post{.key = w->key, .bytes = w->bytes, .run = [ex, w, state = isState(kind)] {
                          answerOrDrop(ex, [&] {
                            if (state && ex->Ended()) return;
                            if (w->send) w->send();
                            if (w->answer) w->answer();
                          });
                        }};
    if (w->replaced) post.replaced = [ex, w] { answerOrDrop(ex, w->replaced); };
    const PostLane::Ticket ticket = lane.Add(std::move(post));
    if (ticket.added == PostLane::Added::Queued || ticket.added == PostLane::Added::Parked) w->pending->Count();
    switch (ticket.added) {
      case PostLane::Added::Queued:
        if (isState(kind)) ex->OnGone([&lane, id = ticket.id] { lane.Forget(id); });
        return;
      case PostLane::Added::Parked:
        // Nothing was promised to a PC that gives up before its post found room.
        ex->OnGone([&lane, id = ticket.id] { lane.ForgetParked(id); });
        return;
      case PostLane::Added::Full:
        if (kind == PostKind::kJournal) return ex->Drop();
        if (kind != PostKind::kSnapDecode) postsFull(kind);
        if (w->answer) answerOrDrop(ex, w->answer);
        return;
      case PostLane::Added::Closed:
        ex->Drop();
        return;
    }
  }
  // A post answered without being sent on, as its lane was full: one warning a minute per kind, with
  // the count of such posts since the last.
  void postsFull(PostKind kind) {
    std::atomic<std::uint64_t>& count = postsFull_[index(kind)];
    count.fetch_add(1);
    if (!stages_.Allow(std::string("postsfull|") + kPostNames[index(kind)], kPostsFullWindow)) return;
    logx::Warn("客户机上报排队已满，未转给中心", "kind", kPostNames[index(kind)], "count", count.exchange(0));
  }
  // A POST route: method, token, body within the limit, then the body.
  httpd::Handler post(std::function<void(const ExchangePtr&, std::string body)> then) {
    return [this, then = std::move(then)](const ExchangePtr& ex) {
      if (ex->request().method != "POST") return fail(ex, 405, "method");
      if (!tokenOK(ex->request())) return fail(ex, 403, "forbidden");
      ex->ReadBody(opts_.bodyLimit, [ex, then](Result<std::string> body) {
        if (!body) return fail(ex, 400, "bad json");
        then(ex, std::move(*body));
      });
    };
  }

  // A result route: the record decoded, journalled in the client log, handed to its sink; 204. The
  // append runs in the client log's lane, which waits only on the disk, and then the result goes to its
  // sink's lane: past that lane's bound it is answered journalled, its sink skipped. So a result
  // answered 204 is in the client log (unless the write itself failed), whatever the link does.
  template <class R>
  httpd::Handler journalled(PostKind kind, Result<R> (*decode)(std::string_view),
                            json::Object (*record)(const R&, Clock::WallTime), std::function<void(const R&)> sink) {
    return post([this, kind, decode, record, sink](const ExchangePtr& ex, const std::string& body) {
      Result<R> r = decode(body);
      if (!r) return fail(ex, 400, "bad json");
      auto posted = std::make_shared<const R>(std::move(*r));
      const std::size_t bytes = body.size();
      auto pending = std::make_shared<PendingPost>(pending_);
      offload(ex, PostKind::kJournal,
              {.pending = pending, .bytes = bytes, .send = [this, ex, kind, record, sink, posted, bytes, pending] {
                 if (opts_.journalStepForTesting) opts_.journalStepForTesting();
                 (void)log_.Append(record(*posted, clock_.Now()));  // a lost journal line changes no answer
                 offload(ex, kind,
                         {.pending = pending,
                          .bytes = bytes,
                          .send =
                              [sink, posted] {
                                if (sink) sink(*posted);
                              },
                          .answer = [ex] { ex->Reply(noContent()); }});
               }});
    });
  }

  void cfg(const ExchangePtr& ex);
  void superRules(const ExchangePtr& ex);
  void snap(const ExchangePtr& ex, std::string body);
  void takeSnap(const ExchangePtr& ex, const std::string& body, std::shared_ptr<PendingPost> pending = {});
  void answerSnap(const ExchangePtr& ex, const std::string& key);
  void evt(const ExchangePtr& ex, const std::string& body);
  void cmdWait(const ExchangePtr& ex);
  void file(const ExchangePtr& ex);
  void package(const ExchangePtr& ex, const PackageFn& fn, std::string_view none);

  Options opts_;
  Clock& clock_;
  ClientLog log_;
  Throttle stages_;
  LineCap denyLines_;
  LineCap arrivalLines_;
  LineCap noMacLines_;
  Seatmap seatmap_;
  PackCache packs_;  // its builds answer exchanges: closed after the server, before the tables go
  std::atomic<std::uint64_t> pollIds_{0};
  std::atomic<std::size_t> pending_{0};  // PendingSinks; before the lanes, whose posts count in it
  // A lane per kind of post, by PostKind. After the tables their work touches: they end before them.
  std::vector<std::unique_ptr<PostLane>> posts_;
  std::array<std::atomic<std::uint64_t>, kPostKinds> postsFull_{};  // posts answered unsent since the last warning
  std::unique_ptr<httpd::Server> server_;  // last: closed before the work and tables it serves go away
};

void Poll::Step() {
  gw->waiters_.Disarm(key, id);
  for (;;) {
    if (ex->Ended()) return;
    if (std::optional<Cmd> cmd = gw->cmds_.Take(key)) {
      replyCmd(ex, gw->cmds_, gw->waiters_, key, std::move(*cmd), std::nullopt);
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ex->Reply(noContent());
      return;
    }
    const std::weak_ptr<Poll> weak = weak_from_this();
    const bool waiting = gw->waiters_.Arm(key, id, [weak] {
      if (const std::shared_ptr<Poll> self = weak.lock()) {
        self->ex->After(0ms, [self] { self->Step(); });
      }
    });
    if (waiting) return;
    // A pending signal was consumed: look at the queue again.
  }
}

void Impl::cfg(const ExchangePtr& ex) {
  const httpd::Request& r = ex->request();
  if (!tokenOK(r)) return denied(ex, "客户机拉配置被拒：X-LY-Token 与本店策略不一致");
  const std::string mac = gotext::TrimSpace(r.Query("mac"));
  const std::string ip = gotext::TrimSpace(r.Query("ip"));
  if (mac.empty()) return fail(ex, 400, "mac required");
  markClientStage("cfg", mac, "hn=" + r.Query("hn") + " ip=" + ip + " ver=" + r.Query("ver"));
  PolicyView view;
  view.cafeId = opts_.CafeID;
  if ((view.haveMetrics = static_cast<bool>(opts_.Metrics))) view.metrics = opts_.Metrics();
  if ((view.haveRules = static_cast<bool>(opts_.Rules))) view.rules = opts_.Rules();
  if ((view.haveTasks = static_cast<bool>(opts_.Tasks))) view.tasks = opts_.Tasks();
  if ((view.haveWallpapers = static_cast<bool>(opts_.Wallpapers))) view.wallpapers = opts_.Wallpapers();
  ex->Reply(jsonAnswer(200, BuildConfig(view, ip, fileDir())));
}

void Impl::superRules(const ExchangePtr& ex) {
  if (!tokenOK(ex->request())) return denied(ex, "客户机拉超管规则被拒：X-LY-Token 与本店策略不一致");
  markClientStage("superrules", ex->request().Query("mac"), "");
  ex->Reply(jsonAnswer(200, BuildSuperRules(opts_.SuperRules ? opts_.SuperRules() : json::Value())));
}

// A large snapshot is decoded in its lane, not on the serving thread: a full one's thousands of
// members, and the seat map's record of it, are then allocated and freed in the lane thread's heap, and
// the serving threads' heaps stay small and whole. Giving memory back after a burst (memory::GiveBack)
// holds each heap's lock while it trims that heap: with 100 full snapshots decoded on the serving
// threads each of their heaps held some 60 MiB, and an /api/cfg during the trim waited up to 160 ms
// for its thread's heap, 13 ms now (bench/flood_rss.cpp). The decoding lane waits on no sink, so a
// PC's snapshot reaches the seat map as soon as before. A small one, the snapshot a PC posts every
// few seconds, is decoded where it was read: its members take about what the body's read did, and
// the hop to the lane cost more than the decoding.
void Impl::snap(const ExchangePtr& ex, std::string body) {
  if (body.size() <= kDecodeWhereRead) return answerOrDrop(ex, [&] { takeSnap(ex, body); });
  // Past the decoding lane's bound it is decoded here, as a small one is: nothing is lost.
  auto shared = std::make_shared<const std::string>(std::move(body));
  auto pending = std::make_shared<PendingPost>(pending_);
  offload(ex, PostKind::kSnapDecode,
          {.pending = pending, .bytes = shared->size(), .answer = [this, ex, shared, pending] {
             takeSnap(ex, *shared, pending);
           }});
}

void Impl::takeSnap(const ExchangePtr& ex, const std::string& body, std::shared_ptr<PendingPost> pending) {
  Result<Snap> s = DecodeSnap(body);
  if (!s) return fail(ex, 400, "bad json");
  seatmap_.RecordSnap(*s);
  if (gotext::TrimSpace(s->mac).empty() && stages_.Allow("nomac|" + gotext::TrimSpace(s->hostname), kNoMacWindow)) {
    logCapped(
        noMacLines_, [](const auto&... a) { logx::Warn(a...); },
        "客户机快照没有 MAC，中心会整条丢弃（查虚拟网卡/无盘屏蔽）", "hostname", logged(s->hostname), "ip",
        logged(s->ip));
  }
  // The command is taken after the sink has returned, as the PC's answer waits for both. A snapshot
  // replaced by the PC's next one while it waited is answered without one: its PC has posted again,
  // and the newer snapshot's answer carries the command.
  std::string key = macKey(s->mac);
  auto snapshot = std::make_shared<const Snap>(std::move(*s));
  offload(ex, PostKind::kSnap,
          {.pending = std::move(pending),
           .key = key,
           .bytes = body.size(),
           .send =
               [this, snapshot] {
                 if (opts_.OnSnap) opts_.OnSnap(*snapshot);
               },
           .answer = [this, ex, key] { answerSnap(ex, key); },
           .replaced = [ex] { ex->Reply(noContent()); }});
}

// The oldest command queued for the PC of key, or 204; a PC gone by now takes none, nor one whose
// sending side has ended (it gets the 204).
void Impl::answerSnap(const ExchangePtr& ex, const std::string& key) {
  if (ex->Ended()) return;
  if (std::optional<Cmd> cmd = cmds_.Take(key)) {
    return replyCmd(ex, cmds_, waiters_, key, std::move(*cmd), noContent());
  }
  ex->Reply(noContent());
}

void Impl::evt(const ExchangePtr& ex, const std::string& body) {
  Result<EvtBatch> b = DecodeEvtBatch(body);
  if (!b) return fail(ex, 400, "bad json");
  // A batch without events gives the sink nothing to send: it is called here and the PC answered at
  // once, however long the link makes the other posts wait.
  if (b->events.empty()) {
    return answerOrDrop(ex, [&] {
      if (opts_.OnEvt) opts_.OnEvt(*b);
      ex->Reply(noContent());
    });
  }
  auto batch = std::make_shared<const EvtBatch>(std::move(*b));
  offload(ex, PostKind::kEvt,
          {.bytes = body.size(),
           .send =
               [this, batch] {
                 if (opts_.OnEvt) opts_.OnEvt(*batch);
               },
           .answer = [ex] { ex->Reply(noContent()); }});
}

void Impl::cmdWait(const ExchangePtr& ex) {
  const httpd::Request& r = ex->request();
  if (!tokenOK(r)) return fail(ex, 403, "forbidden");
  const std::string mac = gotext::TrimSpace(r.Query("mac"));
  if (mac.empty()) return fail(ex, 400, "mac required");
  const std::chrono::seconds wait(pollWait(r.Query("wait")));
  auto poll = std::make_shared<Poll>();
  poll->gw = this;
  poll->ex = ex;
  poll->key = macKey(mac);
  poll->deadline = std::chrono::steady_clock::now() + wait;
  poll->id = ++pollIds_;
  // A PC that closes its poll (or resets it) ends the poll at once, without an answer.
  ex->OnSendingEnd([poll] {
    poll->gw->waiters_.Disarm(poll->key, poll->id);
    poll->ex->Drop();
  });
  ex->After(wait, [poll] { poll->Step(); });
  poll->Step();
}

void Impl::file(const ExchangePtr& ex) {
  if (!tokenOK(ex->request())) return fail(ex, 403, "forbidden");
  const std::optional<std::string> sha = normalSha(std::string_view(ex->request().path).substr(kFilePrefix.size()));
  if (!sha) return fail(ex, 400, "bad sha");
  const std::string dir = fileDir();
  if (dir.empty()) return fail(ex, 404, "not cached");
  const std::string path = files::Join(platform::drives::HostPath(dir), *sha);
  std::optional<Cached> cached = openCached(path);
  if (!cached) return fail(ex, 404, "not cached");
  if (cached->folder) {
    if (Result<void> zipOK = ZipAvailable(); !zipOK) return fail(ex, 500, zipOK.error().Message());
    // The cache logs why a pack has no archive; the PC sees "not cached", as for a missing name.
    packs_.Get(*sha, path, std::move(cached->fd), cached->stamp, [ex](Result<PackArchive> archive) {
      if (!archive) return fail(ex, 404, "not cached");
      replyArchive(ex, std::move(*archive));
    });
    return;
  }
  ex->ReplyFile(200, {{"Content-Type", "application/octet-stream"}}, cached->fd.Release(),
                {{.offset = 0, .length = cached->size}});
}

void Impl::package(const ExchangePtr& ex, const PackageFn& fn, std::string_view none) {
  if (!fn) return fail(ex, 404, "not available");
  const auto [path, version] = fn();
  if (path.empty()) return fail(ex, 404, none);
  // A regular file only, a link at the name not followed.
  Result<files::RegularFile> file = files::OpenRegular(platform::drives::HostPath(path));
  if (!file) return fail(ex, 404, "not cached");
  std::vector<httpd::Header> headers{{"Content-Type", "application/octet-stream"}};
  if (!version.empty()) headers.push_back({"X-LY-Version", version});
  ex->ReplyFile(200, std::move(headers), file->fd.Release(),
                {{.offset = 0, .length = static_cast<std::uint64_t>(file->size)}});
}

Result<void> Impl::Listen() {
  auto mux = std::make_shared<httpd::Mux>();
  mux->Handle("/api/cfg", [this](const ExchangePtr& ex) { cfg(ex); });
  mux->Handle("/api/superrules", [this](const ExchangePtr& ex) { superRules(ex); });
  mux->Handle("/api/snap", post([this](const ExchangePtr& ex, std::string body) { snap(ex, std::move(body)); }));
  mux->Handle("/api/evt", post([this](const ExchangePtr& ex, const std::string& body) { evt(ex, body); }));
  mux->Handle("/api/rslt", journalled<Rslt>(PostKind::kRslt, DecodeRslt, taskRecord, opts_.OnRslt));
  mux->Handle("/api/cmd/rslt", journalled<CmdRslt>(PostKind::kCmdRslt, DecodeCmdRslt, cmdRecord, opts_.OnCmdRslt));
  mux->Handle("/api/wallpaper/rslt", journalled<WallpaperRslt>(PostKind::kWallpaperRslt, DecodeWallpaperRslt,
                                                               wallpaperRecord, opts_.OnWallpaperRslt));
  mux->Handle("/api/cmd/wait", [this](const ExchangePtr& ex) { cmdWait(ex); });
  mux->Handle(std::string(kFilePrefix), [this](const ExchangePtr& ex) { file(ex); });
  mux->Handle("/api/zovurer",
              [this](const ExchangePtr& ex) { package(ex, opts_.ZeDeravo, "no client package cached yet"); });
  mux->Handle("/api/viruri",
              [this](const ExchangePtr& ex) { package(ex, opts_.RemotePkg, "no remote package cached yet"); });
  seatmap_.Register(*mux);

  httpd::Options so;
  so.listen = opts_.Listen;
  so.threads = opts_.threads;
  so.threadName = "gw.http";
  so.headerTimeout = opts_.headerTimeout;
  so.bodyTimeout = opts_.bodyTimeout;
  so.progressTimeout = opts_.progressTimeout;
  so.clock = opts_.clock;
  // Serving ends only through Close (not told) or an accept failure that waiting cannot mend.
  so.onStopped = [](const Error& err) { logx::Warn("客户机网关退出", "err", err); };
  Result<std::unique_ptr<httpd::Server>> server = httpd::Listen(so, [mux](const ExchangePtr& ex) { (*mux)(ex); });
  if (!server) return std::unexpected(server.error());
  server_ = std::move(*server);
  return {};
}

}  // namespace

void ensureFirewallRule(const std::function<Result<void>(const std::vector<std::string>&)>& run) {
  const std::string name = "name=" + std::string(kFirewallRuleName);
  (void)run({"advfirewall", "firewall", "delete", "rule", name});  // absent before the first start
  const Result<void> added =
      run({"advfirewall", "firewall", "add", "rule", name, "dir=in", "action=allow", "protocol=TCP", "localport=8444"});
  if (!added) {
    logx::Warn("客户机网关防火墙规则创建失败（客户机入站可能被拦）", "err", added.error());
  } else {
    logx::Info("客户机网关防火墙规则已就绪");
  }
}

Result<std::shared_ptr<Running>> Start(Options opts) {
  if (opts.Listen.empty()) opts.Listen = std::string(kDefaultListen);
  if (opts.FileDir.empty() && !opts.FileDirFn) opts.FileDir = files::Join(opts.DataDir, "clfiles");
  auto gw = std::make_shared<Impl>(std::move(opts));

  if (const std::string dir = gw->fileDir(); !dir.empty()) {
    if (Result<void> made = files::MkdirAll(platform::drives::HostPath(dir), 0755); !made) {
      logx::Warn("任务程序目录创建失败（exe 任务暂不可用）", "dir", dir, "err", made.error());
    }
  }
  gw->log().PurgeLegacy();
  gw->packs().RemoveLeftovers();  // archives are never reused by a later process
  if (Result<void> pruned = gw->log().Prune(); !pruned) logx::Warn("客户机流水清理失败", "err", pruned.error());

  if (Result<void> listening = gw->Listen(); !listening) {
    return std::unexpected(Error::Wrap("网关监听失败: ", listening.error()));
  }
  ensureFirewallRule(gw->opts().netsh ? gw->opts().netsh : platform::netsh::Run);
  logx::Info("客户机网关已启动", "cafe_id", gw->opts().CafeID, "listen", boundAddress(gw->opts().Listen, gw->Port()));
  return std::shared_ptr<Running>(gw);
}

}  // namespace ov::clientgw
