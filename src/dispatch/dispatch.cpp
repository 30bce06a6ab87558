/*
 * Routes tasks sent by the center to the local worker that performs them and turns each worker's
 * answer into a task outcome. BuildTaskHandler builds one Dispatcher and returns a function that
 * calls its run for every task. run looks up the task kind in a fixed table of handler methods.
 * The lock tasks act only on a game main server and report an ignored result elsewhere. A worker
 * that was not supplied gives a failure naming the missing function. The client is held weakly, so
 * the handler does not keep the connection alive.
 */
#include "dispatch/dispatch.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <utility>

#include "base/buildinfo.h"
#include "base/context.h"
#include "base/gotext.h"
#include "dispatch/filesend.h"
#include "gosafe/gosafe.h"
#include "logx/logx.h"
#include "upgrade/upgrade.h"

namespace ov::dispatch {

namespace {

using ClientPtr = std::shared_ptr<link::Client>;
using Outcome = link::TaskOutcome;

constexpr std::string_view kIgnoredMessage = "锁屏仅对游戏主服务器生效，本机已忽略";
// Time limit of the context given to one RenewNow call.
constexpr std::chrono::seconds kRenewLimit{40};

// log.tail's line count: a JSON number above 0 and at most 2000, truncated; 200 otherwise.
int lineCount(const json::Object& o, std::string_view key) {
  // Examples: 150.7 gives 150; 0, a negative number, NaN, 2001 or a missing key all give 200.
  const std::optional<double> n = json::loose::Num(o, key);
  if (!n || !(*n > 0) || *n > 2000) return 200;
  return static_cast<int>(*n);
}

// The failure returned when the worker a task needs was not supplied to BuildTaskHandler.
Outcome missingWorker(std::string_view function) {
  return Outcome::Failed(Error(fmt::format("本机程序尚未包含{}功能，无法执行该任务", function)));
}

json::Object ignoredResult() {
  json::Object o;
  o["ignored"] = true;
  o["message"] = kIgnoredMessage;
  return o;
}

class Dispatcher {
 public:
  // Only the server type "game_main" enables the lock tasks. The collector is built once here from
  // the endpoint and reused by every collect_now.
  Dispatcher(const ClientPtr& client, TaskWorkers workers, std::string serverType, std::string endpoint)
      : client_(client), workers_(std::move(workers)), gameMain_(serverType == "game_main"), ignored_(ignoredResult()) {
    if (workers_.makeCollector) collect_ = workers_.makeCollector(endpoint);
  }

  Outcome run(const link::Task& t) {
    using Handler = Outcome (Dispatcher::*)(const link::Task&);
    // Built once and shared by all dispatchers; std::less<> allows the lookup by the task kind
    // without building a key.
    static const std::map<std::string, Handler, std::less<>> handlers = {
        {"lock.now", &Dispatcher::lockNow},           {"lock.apply", &Dispatcher::lockApply},
        {"lock.unlock", &Dispatcher::lockUnlock},     {"log.tail", &Dispatcher::logTail},
        {"collect_now", &Dispatcher::collectNow},     {"agent.renew", &Dispatcher::agentRenew},
        {"remote.reset", &Dispatcher::remoteReset},   {"agent.upgrade", &Dispatcher::agentUpgrade},
        {"diskless.scan", &Dispatcher::disklessScan}, {"file.send", &Dispatcher::fileSendTask},
        {"file.clean", &Dispatcher::fileCleanTask},
    };
    const auto it = handlers.find(t.kind);
    // An unknown kind fails with the kind quoted in the message.
    if (it == handlers.end()) return Outcome::Failed(Error(fmt::format("不支持任务类型 {}", gotext::Quote(t.kind))));
    return (this->*(it->second))(t);
  }

 private:
  static Outcome fromResult(Result<json::Object> r) {
    if (!r) return Outcome::Failed(std::move(r.error()));
    return Outcome::Ok(std::move(*r));
  }

  const LockWorkers* lockWorkers() const { return workers_.lock.Present() ? &workers_.lock : nullptr; }

  Outcome lockNow(const link::Task&) {
    // Other server types get an Ok outcome carrying the ignored notice, so the center sees the
    // task as done rather than failed.
    if (!gameMain_) return Outcome::Ok(ignored_);
    const LockWorkers* lk = lockWorkers();
    if (lk == nullptr) return missingWorker("锁屏");
    json::Object out;
    out["ok"] = true;
    // An already locked screen is reported with "already" and no command is written.
    if (lk->reallyLocked()) {
      out["already"] = true;
      return Outcome::Ok(std::move(out));
    }
    // The UI processes are counted before the command is written; the UI is started only when none
    // runs, and a failed start is only logged.
    const int running = lk->uiProcessCount();
    lk->setCommand("lock:manual");
    if (running == 0) {
      if (Result<void> started = lk->startUI(); !started)
        logx::Warn("立即锁屏：界面进程未启动", "err", started.error());
    }
    // The watchdog runs asynchronously, so the task answers without waiting for the lock to take
    // effect.
    gosafe::Go("forceLockWatchdog", lk->forceLockWatchdog);
    // ui_alive reflects the count taken before any start attempt.
    out["ui_alive"] = running > 0;
    return Outcome::Ok(std::move(out));
  }

  Outcome lockApply(const link::Task& t) {
    if (!gameMain_) return Outcome::Ok(ignored_);
    const LockWorkers* lk = lockWorkers();
    if (lk == nullptr) return missingWorker("锁屏");
    const json::Object& p = t.payload;
    lock::Config s;
    s.enabled = json::loose::Bool(p, "enabled");
    s.idleMinutes = json::loose::PositiveInt(p, "idle_minutes", 5);
    s.lockText = json::loose::Str(p, "lock_text");
    s.unlockPassword = json::loose::Str(p, "unlock_password");
    s.companyName = json::loose::Str(p, "company_name");
    s.supportPhone = json::loose::Str(p, "support_phone");
    const bool lockNow = json::loose::Bool(p, "lock_now");
    // The configuration is saved before any command; a failed save fails the task with no screen
    // change.
    if (Result<void> saved = lk->save(s); !saved) {
      return Outcome::Failed(Error::Wrap("保存锁屏配置失败：", saved.error()));
    }
    const int running = lk->uiProcessCount();
    json::Object out;
    // Disabling sends unlock only when a UI process is running.
    if (!s.enabled) {
      if (running > 0) {
        lk->setCommand("unlock");
        gosafe::Go("forceUnlockWatchdog", lk->forceUnlockWatchdog);
      }
      out["enabled"] = false;
      out["ui_alive"] = running > 0;
      return Outcome::Ok(std::move(out));
    }
    // A lock command is written only if the screen is not already locked, but the lock watchdog
    // below still starts whenever lock_now is set.
    if (lockNow && !lk->reallyLocked()) lk->setCommand("lock:manual");
    bool uiStarted = false;
    if (running == 0) {
      Result<void> started = lk->startUI();
      // ui_started is true only when this call started the UI.
      uiStarted = started.has_value();
      if (!started) logx::Warn("锁屏界面未启动", "err", started.error());
    }
    if (lockNow) gosafe::Go("forceLockWatchdog", lk->forceLockWatchdog);
    out["enabled"] = true;
    out["ui_started"] = uiStarted;
    out["ui_alive"] = running > 0;
    out["lock_now"] = lockNow;
    return Outcome::Ok(std::move(out));
  }

  Outcome lockUnlock(const link::Task&) {
    if (!gameMain_) return Outcome::Ok(ignored_);
    const LockWorkers* lk = lockWorkers();
    if (lk == nullptr) return missingWorker("锁屏");
    lk->setCommand("unlock");
    // The unlock watchdog runs asynchronously after the command is written.
    gosafe::Go("forceUnlockWatchdog", lk->forceUnlockWatchdog);
    json::Object out;
    out["ok"] = true;
    return Outcome::Ok(std::move(out));
  }

  Outcome logTail(const link::Task& t) {
    if (!workers_.tailLog) return missingWorker("日志读取");
    Result<std::vector<std::string>> lines = workers_.tailLog(lineCount(t.payload, "lines"));
    if (!lines) return Outcome::Failed(std::move(lines.error()));
    json::Object out;
    out["lines"] = json::StringArray(*lines);
    return Outcome::Ok(std::move(out));
  }

  Outcome collectNow(const link::Task&) {
    if (!collect_) return missingWorker("即时采集");
    return Outcome::Ok(collect_());
  }

  Outcome agentRenew(const link::Task&) {
    const ClientPtr c = client_.lock();
    if (!c) return Outcome::Failed(link::ErrNotConnected());
    // A fresh context is used, so the renewal is bounded by kRenewLimit alone.
    const Context ctx = Context().WithTimeout(kRenewLimit);
    return fromResult(c->RenewNow(ctx));
  }

  Outcome remoteReset(const link::Task&) {
    if (!workers_.resetRemote) return missingWorker("远程桌面重置");
    json::Object record = workers_.resetRemote();
    // After a reset the client is asked to report again, if it still exists.
    if (const ClientPtr c = client_.lock()) c->NudgeReport();
    const std::string message = json::loose::Str(record, "message");
    // The task succeeds even when the reset was partial; the record's own ok and message carry the
    // result.
    if (json::loose::Bool(record, "ok")) {
      logx::Info("重置远程完成", "detail", message);
    } else {
      logx::Warn("重置远程未完全成功", "detail", message);
    }
    return Outcome::Ok(std::move(record));
  }

  Outcome agentUpgrade(const link::Task& t) {
    const std::string version = json::loose::Str(t.payload, "version");
    const std::string reinstall = json::loose::Str(t.payload, "reinstall");
    // A request for the running version is skipped unless reinstall is the string "true"; an empty
    // version never skips. This check comes before the worker test.
    if (!version.empty() && version == build::Version() && reinstall != "true") {
      json::Object out;
      out["ok"] = true;
      out["skipped"] = true;
      out["note"] = "已是 " + version + "，跳过一次无谓重启";
      return Outcome::Ok(std::move(out));
    }
    if (!workers_.upgrade) return missingWorker("自我升级");
    return fromResult(workers_.upgrade(upgrade::PayloadURLs(t.payload), json::loose::Str(t.payload, "sha256")));
  }

  Outcome disklessScan(const link::Task&) {
    if (!workers_.disklessRefresh) return missingWorker("无盘识别");
    json::Object out;
    out["diskless"] = workers_.disklessRefresh();
    return Outcome::Ok(std::move(out));
  }

  Outcome fileSendTask(const link::Task& t) {
    const ClientPtr c = client_.lock();
    // The client may already be gone; it is passed on either way, with the injected worker
    // preferred over FileSend.
    return fromResult(workers_.fileSend ? workers_.fileSend(c, t) : FileSend(c, t));
  }

  Outcome fileCleanTask(const link::Task& t) {
    return fromResult(workers_.fileClean ? workers_.fileClean(t) : FileClean(t));
  }

  std::weak_ptr<link::Client> client_;
  TaskWorkers workers_;
  bool gameMain_;
  json::Object ignored_;
  std::function<json::Object()> collect_;
};

}  // namespace

TaskHandler BuildTaskHandler(const ClientPtr& client, TaskWorkers workers, std::string serverType,
                             std::string endpoint) {
  // The Dispatcher is shared, so every copy of the returned handler uses one instance and one
  // collector.
  auto d = std::make_shared<Dispatcher>(client, std::move(workers), std::move(serverType), std::move(endpoint));
  return [d](const link::Task& t) { return d->run(t); };
}

}  // namespace ov::dispatch
