#include "clientgw/cllog.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "base/buildinfo.h"
#include "base/files.h"
#include "base/gotext.h"
#include "base/timefmt.h"
#include "logx/logx.h"

namespace ov::clientgw {

namespace {

std::string cut(std::string_view s, std::size_t n) { return std::string(s.substr(0, n)); }

std::string localStamp(Clock::WallTime now) { return timefmt::FormatRFC3339(timefmt::FromSystemLocal(now)); }

// now minus 30 days of the local calendar (the same wall-clock time, daylight saving respected).
Clock::WallTime cutoffOf(Clock::WallTime now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  tm.tm_mday -= 30;
  tm.tm_isdst = -1;
  const std::time_t back = std::mktime(&tm);
  return std::chrono::system_clock::from_time_t(back) + (now - std::chrono::system_clock::from_time_t(t));
}

}  // namespace

std::string clientLogPassphrase(std::string_view token, std::string_view listen) {
  std::string p(build::ClientLogLabel());
  p += token;
  p += build::ClientLogSeparator();
  p += listen.empty() ? std::string_view(":8444") : listen;
  return p;
}

// Keys in byte order, as a JSON writer orders the keys of a map.
json::Object taskRecord(const Rslt& r, Clock::WallTime now) {
  json::Object o;
  o["code"] = r.code;
  o["hn"] = r.hostname;
  o["mac"] = r.mac;
  o["out"] = cut(r.out, 2000);
  o["rev"] = r.rev;
  o["status"] = r.status;
  o["task"] = r.taskId;
  o["ts"] = localStamp(now);
  return o;
}

json::Object cmdRecord(const CmdRslt& r, Clock::WallTime now) {
  json::Object o;
  o["action"] = r.action;
  o["cmd"] = r.id;
  o["hn"] = r.hostname;
  o["mac"] = r.mac;
  o["reason"] = cut(r.reason, 300);
  o["state"] = r.state;
  o["ts"] = localStamp(now);
  return o;
}

json::Object wallpaperRecord(const WallpaperRslt& r, Clock::WallTime now) {
  json::Object o;
  o["hn"] = r.hostname;
  o["id"] = r.id;
  o["ip"] = r.ip;
  o["kind"] = "wallpaper";
  o["mac"] = r.mac;
  o["reason"] = cut(r.reason, 300);
  o["rev"] = r.rev;
  o["sha"] = cut(r.sha, 64);
  o["state"] = r.state;
  o["ts"] = localStamp(now);
  return o;
}

ClientLog::ClientLog(std::string dataDir, std::string_view passphrase, Clock& clock, std::uint64_t cap)
    : dataDir_(std::move(dataDir)),
      path_(files::Join(dataDir_, kClientLogName)),
      sealer_(passphrase),
      clock_(clock),
      cap_(cap) {}

Result<void> ClientLog::Append(const json::Object& record) {
  const std::lock_guard lock(mu_);
  Result<std::string> line = sealer_.EncryptJSON(record);
  if (!line) return std::unexpected(line.error());
  line->push_back('\n');
  // As the state files are opened: a link, a FIFO or a device in its place is refused at once, never
  // written through or waited on with the lock held.
  Result<files::RegularFile> file = files::OpenRegular(path_, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!file) return std::unexpected(file.error());
  // Whole or not at all: what a full disk took of the line is cut off again, so that the next record
  // starts a line of its own instead of being glued onto this one.
  if (Result<void> written = files::AppendWhole(file->fd.Get(), *line, path_); !written) return written;
  struct stat st {};
  const bool big = ::fstat(file->fd.Get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > cap_;
  file->fd.Reset();
  if (big) return files::Remove(path_);
  return {};
}

Result<void> ClientLog::Prune() {
  const std::lock_guard lock(mu_);
  Result<std::string> content = files::ReadRegular(path_, 4 * cap_);
  if (!content) return {};
  const Clock::WallTime cutoff = cutoffOf(clock_.Now());
  std::string kept;
  std::size_t start = 0;
  while (start <= content->size()) {
    std::size_t end = content->find('\n', start);
    if (end == std::string::npos) end = content->size();
    const std::string line = gotext::TrimSpace(std::string_view(*content).substr(start, end - start));
    start = end + 1;
    if (line.empty()) continue;
    Result<json::Value> v = sealer_.DecryptJSON(line);
    if (!v || !v->is_object()) continue;
    const json::Value* ts = v->as_object().if_contains("ts");
    if (ts == nullptr || !ts->is_string()) continue;
    Result<timefmt::Time> when = timefmt::ParseRFC3339(std::string_view(ts->as_string()));
    if (!when || when->ToSystem() <= cutoff) continue;
    kept += line;
    kept.push_back('\n');
  }
  if (kept.empty()) {
    Result<void> removed = files::Remove(path_);
    if (!removed && !removed.error().IsKind(ErrKind::NotFound)) return removed;
    return {};
  }
  // Through cllog.enc.tmp, opened as the state files are; it is removed when the write fails.
  return files::ReplaceAtomic(path_, kept, 0600);
}

void ClientLog::PurgeLegacy() {
  for (const char* name : {"clstore.enc", "clstore.enc.tmp"}) {
    Result<void> removed = files::Remove(files::Join(dataDir_, name));
    if (!removed && !removed.error().IsKind(ErrKind::NotFound)) {
      logx::Warn("旧去重库清理失败（不影响运行）", "file", name, "err", removed.error());
    }
  }
  if (!files::Exists(files::Join(dataDir_, "clstore.enc"))) logx::Info("旧去重库已清除");
}

}  // namespace ov::clientgw
