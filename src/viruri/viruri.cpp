/*
 * Locates and reads the remote-desktop program's files under the ProgramData lydesk folder, and
 * keeps the agent's own records beside them. Every file access first maps the path through
 * platform::drives::HostPath. Records are read with a size cap and decoded so that a half-written
 * file gives an error rather than a throw. Read joins status.json with the file's modification
 * time and the connection password, which it finds by walking PasswordCandidates. The deployment
 * record is replaced atomically, the rendezvous list passes through NormalizeRendezvousServers in
 * both directions, and FixedIDHealer checks an atomic timestamp before sealing a plain digit ID in
 * place.
 */
#include "viruri/viruri.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <set>

#include "base/files.h"
#include "base/gotext.h"
#include "base/timefmt.h"
#include "logx/logx.h"
#include "lysecret/lysecret.h"
#include "platform/drives.h"
#include "platform/knownfolders.h"

namespace ov::viruri {

namespace {

// The folder gets 0755 (rwxr-xr-x) and the record gets 0644 (rw-r--r--). Heal also uses the file
// mode to give a read-only fixed-ID file its write bit back.
constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0644;
// status.json and installed.json are a few hundred bytes; no real one comes near this.
constexpr std::size_t kRecordLimit = 1024 * 1024;
constexpr std::string_view kPasswordFile = "vexo-pwd.txt";
// This is matched against the lower-cased environment value, so it must itself stay in lower case.
constexpr std::string_view kServiceProfile = "system32\\config\\systemprofile";
constexpr std::string_view kLocalServiceProfile = "ServiceProfiles\\LocalService";
// This is the longest plain ID that Heal will seal; longer content is left alone.
constexpr std::size_t kMaxFixedIDDigits = 20;

// Joins dir with each name in turn through files::Join; for example, Dir() with {"config",
// "vexo-rendezvous.cfg"} gives the rendezvous file under the program folder.
std::string join(std::string_view dir, std::initializer_list<std::string_view> names) {
  std::string out(dir);
  for (std::string_view n : names) out = files::Join(out, n);
  return out;
}

// The environment value, trimmed; "" when unset.
std::string envTrimmed(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : gotext::TrimSpace(v);
}

// value with the first occurrence of the service account's profile segment, in any case, replaced by
// the LocalService profile; nullopt when it holds none.
std::optional<std::string> localServiceProfile(const std::string& value) {
  const std::string lower = gotext::ToLowerASCII(value);
  const std::size_t at = lower.find(kServiceProfile);
  if (at == std::string::npos) return std::nullopt;
  // The match is found in the lower-cased copy but replaced in the original; ToLowerASCII keeps
  // the length, so the offset fits both. For example,
  // "C:\Windows\System32\config\systemprofile\AppData\Roaming" becomes
  // "C:\Windows\ServiceProfiles\LocalService\AppData\Roaming".
  std::string out = value;
  out.replace(at, kServiceProfile.size(), kLocalServiceProfile);
  return out;
}

// Reads a small record file; none when it does not exist.
Result<std::optional<std::string>> readRecord(const std::string& path) {
  // A missing file is not an error for callers; any other failure, including a file over
  // kRecordLimit, is passed on.
  Result<std::string> text = files::ReadRegular(platform::drives::HostPath(path), kRecordLimit);
  if (!text) {
    if (text.error().IsKind(ErrKind::NotFound)) return std::optional<std::string>();
    return std::unexpected(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

// Decodes a record, turning anything thrown inside the decoder into the race error.
template <class T>
Result<void> decodeRecord(const std::string& text, T& out) {
  try {
    return json::Unmarshal(text, out);
  } catch (const std::exception& e) {
    return Fail(std::string("状态文件读取竞态(可能只写到一半): ") + e.what());
  }
}

// Returns true for an empty string too, but Heal rejects an empty ID before it gets here.
bool allDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string Dir() {
  return files::Join(platform::knownfolders::Path(platform::knownfolders::Folder::kProgramData), "lydesk");
}
std::string PkgDir() { return files::Join(Dir(), "pkg"); }
std::string DeployPath() { return files::Join(Dir(), "installed.json"); }
std::string StatusPath() { return files::Join(Dir(), "status.json"); }
std::string FixedIDPath() { return files::Join(Dir(), "vexo-fixed-id.txt"); }
std::string RendezvousPath() { return join(Dir(), {"config", "vexo-rendezvous.cfg"}); }

// ---- Status ------------------------------------------------------------------------------------

json::Object Status::ToJSON() const {
  json::Object o;
  o["id"] = id;
  o["version"] = version;
  o["pid"] = pid;
  o["started_at"] = startedAt;
  o["updated_at"] = updatedAt;
  o["relay_ok"] = relayOK;
  o["listen_port"] = listenPort;
  // An absent count or registration flag is written as JSON null rather than 0 or false.
  o["conns"] = conns ? json::Value(*conns) : json::Value(nullptr);
  o["reg_ok"] = regOK ? json::Value(*regOK) : json::Value(nullptr);
  o["reg_reason"] = regReason;
  o["pkg_version"] = pkgVersion;
  o["pwd"] = pwd;
  o["online"] = online;
  o["file_at"] = fileAt;
  o["age_sec"] = ageSec;
  return o;
}

// Decodes only the keys that status.json carries; pwd, online, fileAt and ageSec are left for Read
// to set.
Result<void> FromJSON(const json::Value& v, Status& out) {
  json::ObjectDecoder d(v, "Status");
  d.Field("id", out.id)
      .Field("version", out.version)
      .Field("pid", out.pid)
      .Field("started_at", out.startedAt)
      .Field("updated_at", out.updatedAt)
      .Field("relay_ok", out.relayOK)
      .Field("listen_port", out.listenPort)
      .Field("conns", out.conns)
      .Field("reg_ok", out.regOK)
      .Field("reg_reason", out.regReason)
      .Field("pkg_version", out.pkgVersion);
  return d.Finish();
}

Result<std::optional<Status>> Read(Clock& clock) {
  const std::string path = StatusPath();
  const std::string host = platform::drives::HostPath(path);
  // The stat comes first because its modification time gives the age. If the file vanishes between
  // the stat and the read, readRecord reports it missing and Read returns none.
  struct stat st {};
  if (::stat(host.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<Status>();
    return Fail(SysError("stat", path, errno));
  }
  Result<std::optional<std::string>> text = readRecord(path);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<Status>();
  Status s;
  if (Result<void> r = decodeRecord(**text, s); !r) return std::unexpected(r.error());
  // A file with no id counts as no status at all.
  if (s.id.empty()) return std::optional<Status>();

  // Converts the stat's second-and-nanosecond modification time to a system_clock point so it can
  // be compared with clock.Now().
  const auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  const auto age = clock.Now() - modified;
  s.fileAt = st.st_mtim.tv_sec;
  // Truncates toward zero: an age of 119.9 s gives 119, and a modification time 3.5 s in the
  // future gives -3.
  s.ageSec = std::chrono::duration_cast<std::chrono::seconds>(age).count();
  // With kOnlineWindow at 120 s, an age of exactly 120 s is still online and 121 s is not; any
  // future time is online.
  s.online = age <= kOnlineWindow;
  s.pwd = ConnectionPassword();
  return std::optional<Status>(std::move(s));
}

std::vector<std::string> PasswordCandidates() {
  std::vector<std::string> out;
  // seen holds lower-cased paths, so two spellings that differ only in case are tried once, in the
  // form added first.
  std::set<std::string> seen;
  const auto add = [&](std::string path) {
    if (seen.insert(gotext::ToLowerASCII(path)).second) out.push_back(std::move(path));
  };
  // The program folder's copy always comes first.
  add(join(Dir(), {"config", kPasswordFile}));
  for (const char* name : {"APPDATA", "LOCALAPPDATA"}) {
    const std::string value = envTrimmed(name);
    if (value.empty()) continue;
    add(join(value, {"viruri", "config", kPasswordFile}));
    add(join(value, {"viruri", kPasswordFile}));
    if (std::optional<std::string> local = localServiceProfile(value)) {
      add(join(*local, {"viruri", "config", kPasswordFile}));
      add(join(*local, {"viruri", kPasswordFile}));
    }
  }
  return out;
}

std::string ConnectionPassword() {
  for (const std::string& path : PasswordCandidates()) {
    // Any read failure, whether the file is missing, unreadable or undecodable, just moves on to
    // the next candidate.
    Result<std::string> secret = lysecret::ReadSecretFile(path);
    if (!secret) continue;
    std::string pwd = gotext::TrimSpace(*secret);
    // A file holding only whitespace does not end the search.
    if (!pwd.empty()) return pwd;
  }
  return {};
}

// ---- Deployment record -------------------------------------------------------------------------

json::Object DeployInfo::ToJSON() const {
  json::Object o;
  o["version"] = version;
  o["sha256"] = sha256;
  o["path"] = path;
  o["at"] = at;
  o["heartbeat"] = heartbeat;
  return o;
}

Result<void> FromJSON(const json::Value& v, DeployInfo& out) {
  json::ObjectDecoder d(v, "DeployInfo");
  d.Field("version", out.version)
      .Field("sha256", out.sha256)
      .Field("path", out.path)
      .Field("at", out.at)
      .Field("heartbeat", out.heartbeat);
  return d.Finish();
}

Result<std::optional<DeployInfo>> ReadDeploy() {
  Result<std::optional<std::string>> text = readRecord(DeployPath());
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<DeployInfo>();
  DeployInfo info;
  if (Result<void> r = decodeRecord(**text, info); !r) return std::unexpected(r.error());
  // A record without a version counts as no deployment.
  if (info.version.empty()) return std::optional<DeployInfo>();
  return std::optional<DeployInfo>(std::move(info));
}

Result<void> WriteDeploy(const std::string& version, const std::string& sha256, const std::string& path,
                         std::int64_t at, bool heartbeat) {
  // Creates the folder first so that a fresh machine can take its first record.
  if (Result<void> made = files::MkdirAll(platform::drives::HostPath(Dir()), kDirMode); !made) return made;
  const DeployInfo info{version, sha256, path, at, heartbeat};
  // ReplaceAtomic means a concurrent ReadDeploy sees either the old or the new record, never a
  // partial one.
  return files::ReplaceAtomic(platform::drives::HostPath(DeployPath()), json::Write(info.ToJSON()), kFileMode);
}

// ---- Rendezvous list ---------------------------------------------------------------------------

std::vector<std::string> NormalizeRendezvousServers(const std::vector<std::string>& servers) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& s : servers) {
    std::string entry = gotext::TrimSpace(s);
    // Comments are recognised only after trimming, so "  #x" is dropped too. Repeats are compared
    // exactly, case included.
    if (entry.empty() || entry.starts_with('#')) continue;
    if (seen.insert(entry).second) out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<std::string>> ReadRendezvousCfg() {
  // The strict reader accepts only the sealed form, so a plain file here is returned as an error,
  // not read as a list.
  Result<std::string> text = lysecret::ReadSecretFileStrict(RendezvousPath());
  if (!text) {
    if (text.error().IsKind(ErrKind::NotFound)) return std::vector<std::string>();
    return std::unexpected(text.error());
  }
  std::vector<std::string> lines;
  // Splits on LF only. An empty file gives one empty line, which normalising drops, so the result
  // is empty.
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text->find('\n', start);
    lines.push_back(text->substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return NormalizeRendezvousServers(lines);
}

Result<void> WriteRendezvousCfg(const std::vector<std::string>& servers) {
  const std::vector<std::string> list = NormalizeRendezvousServers(servers);
  // Leaves any existing file untouched, so an empty input cannot erase a stored list.
  if (list.empty()) return {};
  std::string text;
  for (const std::string& s : list) {
    // Entries are joined by LF with no trailing newline, which is the shape ReadRendezvousCfg
    // splits.
    if (!text.empty()) text += '\n';
    text += s;
  }
  return lysecret::WriteSecretFileStrict(RendezvousPath(), text);
}

// ---- Fixed ID ----------------------------------------------------------------------------------

FixedIDHealer::FixedIDHealer(Clock& clock, std::string path) : clock_(clock), path_(std::move(path)) {}

void FixedIDHealer::Heal() {
  // The throttle comes first. With kInterval at 6 h the interval is 21600 s, so after an attempt
  // at 1000 a call at 20000 returns early and a call at 22600 goes ahead.
  const std::int64_t now = timefmt::UnixSeconds(clock_.Now());
  const std::int64_t interval = std::chrono::seconds(kInterval).count();
  std::int64_t last = lastAttempt_.load();
  // compare_exchange_weak reloads last when it fails, so a racing thread checks the interval again
  // against the winner's time and only one thread claims each slot. The slot is taken before the
  // file is read, so a failed attempt also waits the full interval.
  do {
    if (last != INT64_MIN && now - last < interval) return;
  } while (!lastAttempt_.compare_exchange_weak(last, now));

  const std::string host = platform::drives::HostPath(path_.empty() ? FixedIDPath() : path_);
  Result<std::string> content = files::ReadRegular(host, kRecordLimit);
  // A missing, unreadable or empty file leaves nothing to heal, and nothing is logged.
  if (!content || content->empty()) return;
  const std::string id = gotext::TrimSpace(*content);
  // Content already in a secret form is left as it is, so repeated calls change nothing.
  if (id.empty() || id.starts_with(lysecret::kSealedPrefix) || id.starts_with(lysecret::kPlainPrefix)) return;
  // Only 1 to 20 ASCII digits count as a plain ID; any other content is not touched.
  if (id.size() > kMaxFixedIDDigits || !allDigits(id)) return;

  Result<std::string> sealed = lysecret::EncodeSecretStrict(id);
  if (!sealed) {
    logx::Warn("fixed-id 明文加密失败", "err", sealed.error());
    return;
  }
  // The file is written in place, as the program expects; a file without the owner's write bit
  // stands for the read-only attribute, cleared first.
  struct stat st {};
  if (::stat(host.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
    (void)files::Chmod(host, kFileMode);  // the write below tells whether it helped
  }
  // WriteFile writes in place rather than replacing the file. If it fails, the plain file stays
  // and the next attempt comes after kInterval.
  if (Result<void> w = files::WriteFile(host, *sealed, kFileMode); !w) {
    logx::Warn("fixed-id 明文升级写回失败", "err", w.error());
    return;
  }
  logx::Info("fixed-id 明文已升级为 DPAPI 密文");
}

void HealFixedID() {
  // Built on the first call with the real clock and FixedIDPath, and shared by every caller so the
  // throttle applies to the whole process. Initialising a function-local static is thread-safe.
  static FixedIDHealer* healer = new FixedIDHealer();
  healer->Heal();
}

}  // namespace ov::viruri
