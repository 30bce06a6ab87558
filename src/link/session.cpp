// The reconnect loop, dialling, the handshake, the session loop and the password watcher.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <boost/url/parse.hpp>

#include "base/buildinfo.h"
#include "base/encoding.h"
#include "base/files.h"
#include "base/gotext.h"
#include "gosafe/gosafe.h"
#include "link/internal.h"
#include "logx/logx.h"
#include "lysecret/lysecret.h"
#include "neterr/neterr.h"
#include "platform/drives.h"
#include "viruri/viruri.h"

namespace ov::link {
namespace {

using namespace std::chrono_literals;

// The process start, taken when the module is initialised (uptime_sec of hello).
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

constexpr std::chrono::nanoseconds kFirstBackoff = 1s;
constexpr std::chrono::nanoseconds kMaxBackoff = 60s;
constexpr std::chrono::nanoseconds kLongSession = 30s;
constexpr std::int64_t kSkewLimit = 120;

// The members of hello.ack that the link reads.
struct Ack {
  std::string type, nonce;
  std::int64_t serverTime = 0;
  Policy policy;
};

Result<void> FromJSON(const json::Value& v, Ack& out) {
  json::ObjectDecoder d(v, "helloAck");
  d.Field("type", out.type).Field("nonce", out.nonce).Field("server_time", out.serverTime).Field("policy", out.policy);
  return d.Finish();
}

std::string hostName() {
  std::array<char, 256> buf{};
  if (::gethostname(buf.data(), buf.size() - 1) != 0 || buf[0] == '\0') return "unknown";
  return std::string(buf.data());
}

// Duration.Round(time.Millisecond) for non-negative durations: halves away from zero.
std::chrono::nanoseconds roundToMillis(std::chrono::nanoseconds d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d + 500us);
}

// The next tick of a periodic timer that fired at or before now: missed ticks are dropped.
Clock::SteadyTime nextTick(Clock::SteadyTime due, Clock::Duration period, Clock::SteadyTime now) {
  return due + period * (1 + (now - due) / period);
}

// Runs finish when the last owner lets go: when a guarded task's function object is destroyed, after
// the task ended in any way (or could not start).
class TaskEnd {
 public:
  explicit TaskEnd(std::function<void()> finish) : finish_(std::move(finish)) {}
  TaskEnd(const TaskEnd&) = delete;
  TaskEnd& operator=(const TaskEnd&) = delete;
  ~TaskEnd() {
    if (finish_) finish_();
  }

 private:
  std::function<void()> finish_;
};

}  // namespace

// ---- Reconnect loop -------------------------------------------------------------------------------

Result<void> Client::Run(const Context& ctx) {
  std::chrono::nanoseconds backoff = kFirstBackoff;
  while (!ctx.Err()) {
    maybeRenew(ctx);
    const Clock::SteadyTime start = clock().Steady();
    Result<void> r = session(ctx);
    if (!r && (r.error().Is(ErrRevoked()) || r.error().Is(Context::ErrCanceled()))) return r;
    if (ctx.Err()) return {};
    if (clock().Steady() - start > kLongSession) backoff = kFirstBackoff;
    const std::chrono::nanoseconds wait = backoffWait(backoff);
    logx::Warn("连接中断，稍后重连", "err", r ? std::string("<nil>") : r.error().Message(), "retry_in",
               roundToMillis(wait));
    if (!clock().SleepFor(wait, ctx.Stop())) return {};
    backoff = std::min(backoff * 2, kMaxBackoff);
  }
  return {};
}

// The back-off times (0.8 + r/1000), r uniform in 0..399 from the secure random source; the back-off
// itself when that source fails.
std::chrono::nanoseconds Client::backoffWait(std::chrono::nanoseconds backoff) {
  constexpr unsigned kRange = 400;
  constexpr unsigned kLimit = 65536 - 65536 % kRange;  // below it every r is equally likely
  for (int attempt = 0; attempt < 16; ++attempt) {
    Result<std::string> bytes = opts_.random(2);
    if (!bytes || bytes->size() != 2) return backoff;
    const unsigned v = static_cast<unsigned char>((*bytes)[0]) << 8 | static_cast<unsigned char>((*bytes)[1]);
    if (v >= kLimit) continue;
    const double factor = 0.8 + static_cast<double>(v % kRange) / 1000;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(backoff.count()) * factor));
  }
  return backoff;
}

// ---- Dialling --------------------------------------------------------------------------------------

Result<std::shared_ptr<netx::WsConn>> Client::dial(const Context& ctx) {
  const identity::Identity id = Identity();
  const std::string& url = id.record.wsUrl;
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) {
    return FailWrap("中心地址无效：", Error("parse " + gotext::Quote(url) + ": " + parsed.error().message()));
  }
  const std::string scheme = gotext::ToLowerASCII(std::string_view(parsed->scheme()));
  if (scheme != "wss") {
    return FailWrap("中心地址无效：", Error("unsupported scheme " + gotext::Quote(scheme) + " (only wss is allowed)"));
  }
  if (id.record.serverPin.empty()) return Fail("设备身份缺少中心公钥指纹，请重新执行 enroll 接入");

  netx::WsDialOptions opts;
  opts.url = url;
  opts.expectedPin = gotext::ToLowerASCII(id.record.serverPin);
  opts.clientChain = id.certChain;
  opts.clientKey = id.key;
  opts.userAgent = "ov-agent/" + std::string(build::Version());
  opts.threadName = "link.net";
  opts.proxy = netx::ProxyFromEnvironment();
  Result<std::shared_ptr<netx::WsConn>> conn = opts_.dial(ctx, opts);
  if (!conn) {
    if (conn.error().IsKind(ErrKind::Rejected) && conn.error().SysCode() == 401) return Fail(ErrRevoked());
    return Fail(neterr::Explain(conn.error(), id.record.endpoint));
  }
  if (!*conn) return Fail("连接中心失败");
  return conn;
}

// ---- One session -----------------------------------------------------------------------------------

Result<void> Client::session(const Context& ctx) {
  Result<std::shared_ptr<netx::WsConn>> dialled = dial(ctx);
  if (!dialled) return Fail(dialled.error());
  const std::shared_ptr<netx::WsConn> conn = std::move(*dialled);
  struct Release {
    Client* client;
    const std::shared_ptr<netx::WsConn>& conn;
    ~Release() { client->releaseConn(conn); }
  } release{this, conn};

  if (Result<void> r = handshake(conn); !r) return r;
  upkeepAtHandshake();
  opts_.upkeep->Warmup();
  report(/*first=*/true);
  return loop(ctx, conn);
}

// Publishes the connection and writes hello under the write lock, so that hello is the connection's
// first frame; then reads and checks hello.ack and stores the policy.
Result<void> Client::handshake(const std::shared_ptr<netx::WsConn>& conn) {
  const identity::Identity id = Identity();
  Result<std::string> random = opts_.random(16);
  const std::string nonce = random && random->size() == 16 ? encoding::HexEncode(*random) : std::string();

  json::Object hello;
  hello["agent_uid"] = id.record.agentUid;
  hello["agent_version"] = build::Version();
  hello["fingerprint"] = id.record.fingerprint;
  hello["hostname"] = hostName();
  hello["cert_serial"] = id.record.serial;
  hello["ts"] = UnixSeconds(clock().Now());
  hello["nonce"] = nonce;
  hello["uptime_sec"] =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - kProcessStart).count();
  {
    std::unique_lock write(writeMu_);
    {
      std::lock_guard lock(mu_);
      conn_ = conn;
    }
    Result<void> sent = [&]() -> Result<void> {
      try {
        return conn->WriteText(MessageText("hello", hello), kWriteTimeout);
      } catch (const std::exception& e) {
        logx::Error("上报序列化 panic（本轮上报丢弃，进程保住）", "detail", e.what());
        return Fail("上报序列化 panic: " + std::string(e.what()) + "\n" + gosafe::StackText());
      }
    }();
    if (!sent) return sent;
  }

  conn->SetReadDeadline(kAckTimeout);
  conn->SetReadLimit(kAckReadLimit);
  Result<netx::WsMessage> msg = conn->Read();
  if (!msg) return FailWrap("等待中心确认超时：", msg.error());
  if (msg->kind == netx::WsKind::Close) return Fail(CloseError(msg->closeCode, msg->closeReason));
  if (msg->kind != netx::WsKind::Text) return Fail("中心握手响应格式异常");
  Ack ack;
  if (Result<void> r = json::Unmarshal(msg->data, ack); !r) return FailWrap("解析握手响应失败：", r.error());
  if (ack.type != "hello.ack") return Fail("中心未确认身份（" + ack.type + "）");
  if (!ack.nonce.empty() && !gotext::EqualFoldASCII(ack.nonce, nonce)) {
    return Fail("握手响应 nonce 不匹配，可能存在中间人");
  }

  Policy policy = Normalize(std::move(ack.policy));
  {
    std::lock_guard lock(mu_);
    policy_ = policy;
  }
  if (ack.serverTime > 0) {
    const std::int64_t skew = UnixSeconds(clock().Now()) - ack.serverTime;
    if (skew < -kSkewLimit || skew > kSkewLimit) {
      logx::Warn("本机时间与中心相差较大，可能影响任务下发", "skew_sec", skew);
    }
  }
  logx::Info("已连接中心", "agent_uid", id.record.agentUid, "cafe_id", id.record.cafeId, "report_interval",
             policy.reportInterval);
  if (OnPolicy) OnPolicy(policy);
  return {};
}

void Client::upkeepAtHandshake() {
  const Policy policy = CurrentPolicy();
  Upkeep& up = *opts_.upkeep;
  up.SetRemoteEventHook(remoteLogSender());
  // A note to the center, lost when the connection is gone.
  if (!policy.remote) (void)sendRemoteLog("no_target", "中心未下发被控端目标版本");
  up.ApplyRendezvousCfg(policy.relayServers);
  up.EnsureRemote(policy.remote);
  up.SetClientEventHook(remoteLogSender());
  up.EnsureClient(policy.clientPkg);
  up.SyncTaskLand(policy.clientPkg);
  up.EnsureFiles(TaskFilesFromClient(policy.client));
}

void Client::upkeepAtTick() {
  Upkeep& up = *opts_.upkeep;
  std::vector<std::string> relayServers;
  std::optional<json::Value> remote;
  {
    std::lock_guard lock(mu_);
    remote = policy_.remote;
    relayServers = policy_.relayServers;
  }
  up.HealFixedID();
  up.ApplyRendezvousCfg(relayServers);
  up.EnsureRemote(remote);
  std::optional<json::Value> clientPkg, client;
  {
    std::lock_guard lock(mu_);
    clientPkg = policy_.clientPkg;
    client = policy_.client;
  }
  up.EnsureClient(clientPkg);
  up.SyncTaskLand(clientPkg);
  up.EnsureFiles(TaskFilesFromClient(client));
}

// ---- Session loop ------------------------------------------------------------------------------------

Result<void> Client::loop(const Context& ctx, const std::shared_ptr<netx::WsConn>& conn) {
  conn->SetReadLimit(kReadLimit);

  std::stop_source sessionStop;
  std::stop_callback onCancel(ctx.Stop(), [this, &sessionStop] {
    sessionStop.request_stop();
    wake_->Notify();
  });
  const std::shared_ptr<Session> tasks = startTasks(conn, sessionStop.get_token());

  // On every way out: end the watcher, close the connection (which ends the read task), wait for both.
  struct Finish {
    Client* client;
    std::stop_source& stop;
    const std::shared_ptr<netx::WsConn>& conn;
    std::shared_ptr<Session> tasks;
    ~Finish() {
      stop.request_stop();
      client->releaseConn(conn);
      std::unique_lock lock(tasks->mu);
      tasks->cv.wait(lock, [this] { return tasks->readDone && tasks->watchDone; });
    }
  } finish{this, sessionStop, conn, tasks};

  return tickLoop(ctx, conn, *tasks);
}

// Starts the session's guarded tasks, the password watcher (until stop) and the read task. Each marks
// its end in the returned Session and wakes the session loop; an escaped failure of the read task
// leaves its result unset.
std::shared_ptr<Client::Session> Client::startTasks(const std::shared_ptr<netx::WsConn>& conn, std::stop_token stop) {
  auto tasks = std::make_shared<Session>();
  std::shared_ptr<Client> self = shared_from_this();
  auto watchEnd = std::make_shared<TaskEnd>([tasks, self] {
    {
      std::lock_guard lock(tasks->mu);
      tasks->watchDone = true;
    }
    tasks->cv.notify_all();
    self->wake_->Notify();
  });
  auto readResult = std::make_shared<std::optional<Error>>();
  auto readEnd = std::make_shared<TaskEnd>([tasks, self, readResult] {
    {
      std::lock_guard lock(tasks->mu);
      tasks->readDone = true;
      tasks->readErr = readResult->value_or(Error("下行读取任务异常退出"));
    }
    tasks->cv.notify_all();
    self->wake_->Notify();
  });
  // The tasks own their ends from here: each end comes when its task lets go of it.
  gosafe::Go("link.watchPassword", [self, watchEnd = std::move(watchEnd), stop] { self->watchPassword(stop); });
  gosafe::Go("link.readLoop", [self, readEnd = std::move(readEnd), readResult, conn] {
    Result<void> r = self->readLoop(conn);
    *readResult = r ? Error("下行读取任务异常退出") : r.error();
  });
  return tasks;
}

// Waits for the report and ping timers and the signals and handles each, until the run context ends
// (a farewell and the close frame), the read task ends or a ping fails.
Result<void> Client::tickLoop(const Context& ctx, const std::shared_ptr<netx::WsConn>& conn, Session& tasks) {
  std::int64_t interval = CurrentPolicy().reportInterval;
  Clock::Duration reportPeriod = std::chrono::seconds(interval > 0 ? interval : kDefaultReportInterval);
  const Clock::SteadyTime start = clock().Steady();
  Clock::SteadyTime nextReport = start + reportPeriod;
  Clock::SteadyTime nextPing = start + kPingPeriod;
  wake_->Notify();  // a signal raised between sessions is taken at once

  for (;;) {
    wake_->Wait(clock(), std::min(nextReport, nextPing) - clock().Steady());
    if (ctx.Cancelled()) {
      closeSession(conn);
      return {};
    }
    {
      std::lock_guard lock(tasks.mu);
      if (tasks.readDone) return Fail(*tasks.readErr);
    }
    const Clock::SteadyTime now = clock().Steady();
    if (now >= nextReport) reportTick(now, nextReport, reportPeriod);
    if (now >= nextPing) {
      nextPing = nextTick(nextPing, kPingPeriod, now);
      if (Result<void> r = sendPing(conn); !r) return r;
    }
    takeSignals();
  }
}

// The orderly end of a session: the farewell, then the close frame under the write lock.
void Client::closeSession(const std::shared_ptr<netx::WsConn>& conn) {
  (void)Send("bye", {});  // the farewell is a courtesy; the connection closes anyway
  std::unique_lock write(writeMu_);
  // The connection is torn down after this either way.
  (void)conn->WriteClose(1000, "shutdown", kCloseTimeout);
}

// The report timer fired: a changed report_interval restarts the period from now; then the report and
// the upkeep of the tick.
void Client::reportTick(Clock::SteadyTime now, Clock::SteadyTime& nextReport, Clock::Duration& period) {
  std::int64_t current = CurrentPolicy().reportInterval;
  if (current > 0 && std::chrono::seconds(current) != period) {
    period = std::chrono::seconds(current);
    nextReport = now + period;
  } else {
    nextReport = nextTick(nextReport, period, now);
  }
  report(/*first=*/false);
  upkeepAtTick();
}

// The ping; once it is out, the read deadline moves 70 s ahead.
Result<void> Client::sendPing(const std::shared_ptr<netx::WsConn>& conn) {
  json::Object ping;
  ping["ts"] = UnixSeconds(clock().Now());
  if (Result<void> r = Send("ping", std::move(ping)); !r) return r;
  conn->SetReadDeadline(kPingAhead);
  return {};
}

// The report asked for by NudgeReport, and the one a new remote-desktop password calls for.
void Client::takeSignals() {
  if (kickCh_->Take()) {
    logx::Info("收到立即上报指令，提前拍一次");
    report(/*first=*/false);
  }
  if (pwdCh_->Take()) {
    logx::Info("被控端密码已更换，立即上报新密码");
    // A note to the center, lost when the connection is gone.
    (void)sendRemoteLog("pwd_rotated", "被控端已更换临时密码，已立即上报中心");
    report(/*first=*/false);
  }
}

// ---- Password watcher --------------------------------------------------------------------------------

void Client::watchPassword(std::stop_token stop) {
  const std::string path = files::Join(files::Join(viruri::Dir(), "config"), "vexo-pwd.txt");
  const std::string host = platform::drives::HostPath(path);
  bool seen = false;
  struct timespec mtime {};
  off_t size = 0;
  std::string value;
  while (clock().SleepFor(kPasswordPoll, stop)) {
    struct stat st {};
    if (::stat(host.c_str(), &st) != 0) continue;
    if (seen && st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec && st.st_size == size) {
      continue;
    }
    const bool firstSight = !seen;
    seen = true;
    mtime = st.st_mtim;
    size = st.st_size;
    Result<std::string> read = lysecret::ReadSecretFile(path);
    if (firstSight) {
      value = read ? *read : std::string();
      continue;
    }
    if (!read) continue;
    std::string current = gotext::TrimSpace(*read);
    if (!current.empty() && current != value) {
      value = std::move(current);
      pwdCh_->Raise();
      wake_->Notify();
    }
  }
}

}  // namespace ov::link
