// The task remote.reset: stop the service, end leftover instances, start it again and wait for a
// status written after the start.
#include <fmt/format.h>

#include <map>

#include "base/timefmt.h"
#include "logx/logx.h"
#include "platform/services.h"
#include "remotepkg/remotepkg.h"
#include "viruri/viruri.h"

namespace ov::remotepkg {

namespace svc = platform::services;

namespace {

// Opens the service as the reset's steps need it.
Result<void> openService() {
  // Connects to the service manager, then opens kServiceName. A failure at either step is wrapped
  // and returned, so the stop and the start never control a service they could not open.
  if (Result<void> c = svc::Connect(); !c) return FailWrap("连不上服务管理器：", c.error());
  if (Result<void> o = svc::Open(kServiceName); !o) {
    return FailWrap(fmt::format("打开服务 {} 失败：", kServiceName), o.error());
  }
  return {};
}

std::optional<svc::State> stateOf() {
  Result<std::optional<svc::State>> s = svc::Query(kServiceName);
  // A failed query and a query that finds no service both give nullopt. That never equals a wanted
  // state, so waitState keeps polling until its limit.
  if (!s || !*s) return std::nullopt;
  return **s;
}

}  // namespace

// The state is queried before the deadline is tested, so even a zero limit gets one query. With
// stopWait 15 s and servicePoll 300 ms, that makes about 51 queries at most.
bool Keeper::waitState(svc::State want, std::chrono::milliseconds limit) {
  const Clock::SteadyTime end = clock().Steady() + limit;
  for (;;) {
    if (stateOf() == want) return true;
    if (clock().Steady() >= end) return false;
    (void)clock().SleepFor(deps_.settings.servicePoll, {});  // the deadline ends the wait either way
  }
}

Result<void> Keeper::stopAndWait() {
  if (Result<void> o = openService(); !o) return o;
  const std::optional<svc::State> now = stateOf();
  // A missing or already stopped service needs no stop and counts as success.
  if (!now || *now == svc::State::Stopped) return {};
  // kErrServiceNotActive is accepted because the service may stop between the query and the
  // control; the wait below then returns at once.
  if (Result<svc::Status> c = svc::Control(kServiceName, svc::Cmd::Stop);
      !c && c.error().SysCode() != svc::kErrServiceNotActive) {
    return FailWrap("停止服务失败：", c.error());
  }
  if (waitState(svc::State::Stopped, deps_.settings.stopWait)) return {};
  return Fail("服务 15 秒内没有停下来（可能正在被占用或卡死）");
}

Result<void> Keeper::startAndWait() {
  if (Result<void> o = openService(); !o) return o;
  // kErrServiceAlreadyRunning is accepted, so only the wait for Running decides the outcome.
  if (Result<void> s = svc::Start(kServiceName); !s && s.error().SysCode() != svc::kErrServiceAlreadyRunning) {
    return FailWrap("启动服务失败：", s.error());
  }
  if (waitState(svc::State::Running, deps_.settings.startWait)) return {};
  return Fail("服务启动后 20 秒没有进入运行状态（安装目录可能损坏）");
}

int Keeper::killServerInstances() {
  Result<std::vector<std::uint32_t>> pids = [&]() -> Result<std::vector<std::uint32_t>> {
    Result<std::string> listed = deps_.tools.listInstances(deps_.settings.listTimeout);
    if (!listed) return std::unexpected(listed.error());
    return ParseInstanceList(*listed);
  }();
  // Without a usable listing, every process of kImageName is ended by image name, including those
  // the listing would have left out. A not-found output means none was running and is not logged.
  if (!pids) {
    const ToolRun r = deps_.tools.taskkill({"/IM", std::string(kImageName), "/T", "/F"});
    if (r.err) {
      if (!TaskkillNotFound(r.output)) {
        logx::Warn("结束被控端进程失败", "name", kImageName, "err", *r.err, "out", r.output);
      }
      return 0;
    }
    const int count = TaskkillSuccessCount(r.output);
    logx::Info("已结束被控端进程", "name", kImageName, "count", count);
    return count;
  }
  int count = 0;
  // Only runs without an error count, so a pid that exited after the listing adds nothing.
  for (std::uint32_t pid : *pids) {
    if (!deps_.tools.taskkill({"/PID", std::to_string(pid), "/T", "/F"}).err) ++count;
  }
  if (count > 0) logx::Info("已结束被控端实例（保留控制端探测点）", "count", count);
  return count;
}

json::Object Keeper::ResetService() {
  // Only a status whose fileAt is at or after startUnix counts as fresh. A status written at
  // second 999 is ignored when the reset began at second 1000.
  const Clock::WallTime startWall = clock().Now();
  const Clock::SteadyTime start = clock().Steady();
  const std::int64_t startUnix = timefmt::UnixSeconds(startWall);
  const ServiceState before = queryService();

  // Members in sorted order, as the center's other records have them.
  std::map<std::string, json::Value> out;
  out["service_exists"] = before.exists;
  out["was_running"] = before.running;
  out["old_pid"] = before.pid;
  // Every return goes through finish, so every result carries ok and message next to the
  // before-values. std::map keeps the members sorted.
  const auto finish = [&out](bool ok, std::string message) {
    out["ok"] = ok;
    out["message"] = std::move(message);
    json::Object o;
    for (auto& [k, v] : out) o[k] = std::move(v);
    return o;
  };

  // Without a service, the stop and start are skipped, but leftovers are still ended and the
  // heartbeat is still awaited.
  if (before.exists) {
    if (Result<void> r = stopAndWait(); !r) return finish(false, "重启被控端服务失败：" + r.error().Message());
  }
  if (const int killed = killServerInstances(); killed > 0) out["killed_leftovers"] = killed;
  if (before.exists) {
    if (Result<void> r = startAndWait(); !r) return finish(false, "重启被控端服务失败：" + r.error().Message());
  }

  // The heartbeat's wait is its own: the stop, the listing and the start above do not eat into it.
  const Clock::SteadyTime end = clock().Steady() + deps_.settings.resetHeartbeatWait;
  std::optional<viruri::Status> last;
  for (;;) {
    // A read error or a missing file just keeps polling. last holds the latest status read, fresh
    // or not, for the failure message.
    if (Result<std::optional<viruri::Status>> s = viruri::Read(clock()); s && *s) {
      last = **s;
      if (last->fileAt >= startUnix) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock().Steady() - start);
        out["new_pid"] = last->pid;
        out["version"] = last->version;
        out["relay_ok"] = last->relayOK;
        out["has_pwd"] = !last->pwd.empty();
        out["waited_ms"] = waited.count();
        // An empty password still counts as a successful restart; has_pwd carries it to the
        // center.
        if (last->pwd.empty()) {
          return finish(true, "被控端已重启，但这台机器上暂时没有可用的连接密码（等它首次连接生成后会自动上报）");
        }
        // Whole seconds, truncated: 2900 ms waited reads as 2.
        const auto secs = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
        return finish(true, fmt::format("被控端已重启（pid {}，用时 {} 秒），可以再连一次远程试试", last->pid, secs));
      }
    }
    if (clock().Steady() >= end) break;
    (void)clock().SleepFor(deps_.settings.resetHeartbeatPoll, {});  // the deadline ends the wait either way
  }
  if (last) {
    return finish(false,
                  fmt::format("被控端已重启，但心跳没有更新（当前心跳已过期 {} 秒），请查看本机日志", last->ageSec));
  }
  return finish(false, "被控端已重启，但 20 秒内没读到心跳文件：它可能起不来（被杀软拦 / 安装目录损坏）");
}

}  // namespace ov::remotepkg
