// The package section, the landing state's JSON, the pure helpers, and the keeper's common parts: its
// background tasks, the event hook and the process's instance.
#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include "base/files.h"
#include "base/gotext.h"
#include "clientpkg/clientpkg.h"
#include "clientpkg/internal.h"
#include "diskless/diskless.h"
#include "gosafe/gosafe.h"
#include "hostip/hostip.h"
#include "logx/logx.h"
#include "paths/paths.h"
#include "platform/drives.h"
#include "platform/terminal.h"

namespace ov::clientpkg {

// Binds each JSON member to its field, and the decoder's Finish gives the outcome. A member of the
// wrong type therefore fails the whole section in ParsePkg.
Result<void> FromJSON(const json::Value& v, Pkg& out) {
  json::ObjectDecoder d(v, "Pkg");
  d.Field("version", out.version)
      .Field("url", out.url)
      .Field("alt_url", out.altURL)
      .Field("urls", out.urls)
      .Field("sha256", out.sha256)
      .Field("size", out.size)
      .Field("landing", out.landing)
      .Field("delay", out.delay)
      .Field("token", out.token);
  return d.Finish();
}

Result<std::optional<Pkg>> ParsePkg(const std::optional<json::Value>& section) {
  // An absent section and a JSON null both mean no package, which is not an error.
  if (!section || section->is_null()) return std::optional<Pkg>();
  Pkg p;
  if (Result<void> r = FromJSON(*section, p); !r) return Fail(r.error());
  return std::optional<Pkg>(std::move(p));
}

std::optional<Pkg> Keeper::Section(const std::optional<json::Value>& section) {
  Result<std::optional<Pkg>> p = ParsePkg(section);
  if (p) {
    sectionWarning_.Clear();
    return *p;
  }
  // Logged once per distinct error: the section comes again with every report.
  if (sectionWarning_.Due(p.error().Message())) {
    logx::Warn("客户机端程序配置无法解析", "err", p.error());
  }
  return std::nullopt;
}

bool Actionable(const Pkg& p) {
  // Only url and alt_url count here, not urls, so a section that gives only a urls list is not
  // acted upon. Size, landing and token may be empty.
  return !p.version.empty() && !p.sha256.empty() && (!p.url.empty() || !p.altURL.empty());
}

json::Object LandInfo::ToJSON() const {
  json::Object o;
  if (!path.empty()) o["path"] = path;
  if (!state.empty()) o["state"] = state;
  if (!ver.empty()) o["ver"] = ver;
  if (!gw.empty()) o["gw"] = gw;
  // A zero delay is left out, as are empty texts, so a default LandInfo writes an empty object.
  if (delay != 0) o["delay"] = delay;
  return o;
}

std::string ExeTail(const Pkg& p) {
  json::Object o;
  o["port"] = kGatewayPort;
  o["delay"] = p.delay;
  // The token appears only when set. A delay of 5 with no token gives the magic followed by an
  // object holding only port 8444 and delay 5.
  if (!p.token.empty()) o["tok"] = p.token;
  return std::string(kTailMagic) + json::Write(o);
}

namespace {

// The three numbers of a version text.
std::array<std::int64_t, 3> versionParts(std::string_view v) {
  // Splits at the first two dots, and the third part is the rest. A non-digit stops the parse and
  // leaves that part and later parts 0. For example, "1.2.3-rc" gives 1,2,0, "v2" gives 0,0,0 and
  // "1..4" gives 1,0,4.
  std::array<std::int64_t, 3> out{0, 0, 0};
  for (std::size_t i = 0; i < 3; ++i) {
    std::string_view part = v;
    if (i < 2) {
      const std::size_t dot = v.find('.');
      part = v.substr(0, dot);
      v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
    }
    std::int64_t n = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return out;
      // Digits past this bound are dropped rather than overflowing int64.
      if (n < (INT64_MAX - 9) / 10) n = n * 10 + (c - '0');
    }
    out[i] = n;
  }
  return out;
}

}  // namespace

// Compares the three numbers in order, so "1.10" is above "1.9" and "1.2" equals "1.2.0".
int CmpVer(std::string_view a, std::string_view b) {
  const auto x = versionParts(a), y = versionParts(b);
  for (std::size_t i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

std::string FileName(std::string_view version) { return "zovurer-" + gotext::TrimSpace(version) + ".exe"; }

bool IsPE(const std::string& path) {
  Result<files::RegularFile> f = files::OpenRegular(platform::drives::HostPath(path));
  if (!f) return false;
  char head[2];
  // A file that fails to open, or is shorter than two bytes, is not PE.
  return ::pread(f->fd.Get(), head, 2, 0) == 2 && head[0] == 'M' && head[1] == 'Z';
}

std::chrono::seconds FetchTimeout(std::int64_t size, const Settings& s) {
  if (size <= 0) return s.minTimeout;
  // A non-positive rate counts as 1 byte per second. With the defaults, 104857600 bytes gives 1024
  // s, while 1000000 bytes gives 9 s, raised to 180.
  const std::int64_t t = size / (s.bytesPerSecond > 0 ? s.bytesPerSecond : 1);
  if (t < s.minTimeout.count()) return s.minTimeout;
  if (t > s.maxTimeout.count()) return s.maxTimeout;
  return std::chrono::seconds(t);
}

Deps SystemDeps() {
  Deps d;
  d.dataDir = paths::DataDir;
  d.diskless = [](std::chrono::nanoseconds maxAge) {
    DisklessView v;
    v.gamePaths = diskless::GamePaths();
    // The detection is asked only when the center's rules give game folders.
    if (!v.gamePaths.empty()) v.vendor = diskless::Cached(maxAge).vendor;
    return v;
  };
  d.primaryIP = [] { return hostip::PrimaryIP(); };
  d.messageBox = [](const std::string& title, const std::string& text, std::chrono::seconds timeout) {
    const std::uint32_t session = platform::terminal::ActiveConsoleSession();
    if (session == platform::terminal::kNoSession) return;
    // Nothing is shown when the box cannot be; the tip is a courtesy.
    (void)platform::terminal::SendMessage(session, title, text, kTipStyle, static_cast<std::uint32_t>(timeout.count()),
                                          true);
  };
  return d;
}

// The Private tag lets only New construct a keeper, so each one is owned by a shared_ptr, which
// shared_from_this in spawn needs.
std::shared_ptr<Keeper> Keeper::New(Deps deps) { return std::make_shared<Keeper>(Private{}, std::move(deps)); }

// Fills the clock, data directory and system drive when unset; the other deps are kept as given.
Keeper::Keeper(Private, Deps deps) : deps_(std::move(deps)) {
  if (deps_.clock == nullptr) deps_.clock = &Clock::Real();
  if (!deps_.dataDir) deps_.dataDir = paths::DataDir;
  if (!deps_.systemDrive) deps_.systemDrive = platform::drives::SystemDrive;
}

void Keeper::SetEventHook(EventHook hook) {
  std::lock_guard lock(hookMu_);
  hook_ = std::move(hook);
}

void Keeper::event(std::string_view stage, std::string_view message) const {
  // The hook is copied under the lock and called outside it, so a slow hook, or one that calls
  // SetEventHook, does not hold hookMu_.
  EventHook hook;
  {
    std::lock_guard lock(hookMu_);
    hook = hook_;
  }
  // The message is lost when the connection is gone; nothing is repeated.
  if (hook) (void)hook(stage, message);
}

std::string Keeper::dataDir() const { return deps_.dataDir(); }

// Runs when the task's function object is destroyed: after it ran, or at once when no thread could be
// started for it.
std::shared_ptr<void> Keeper::onEnd(std::function<void()> fn) {
  // This is a null shared_ptr with a deleter, so fn runs when its last copy is destroyed.
  return std::shared_ptr<void>(nullptr, [fn = std::move(fn)](void*) { fn(); });
}

void Keeper::spawn(std::string name, std::function<void()> fn) {
  {
    std::lock_guard lock(idleMu_);
    // Counted before the thread starts, so WaitIdle cannot see zero while a task is about to run.
    ++running_;
  }
  // The guard holds the keeper, so the keeper outlives every task counted in running_.
  std::shared_ptr<void> done = onEnd([self = shared_from_this()] {
    {
      std::lock_guard lock(self->idleMu_);
      --self->running_;
    }
    self->idleCv_.notify_all();
  });
  // fn and what it holds go first, so that its own end guards have run once the task counts as ended.
  gosafe::Go(std::move(name), [done = std::move(done), fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;
  });
}

bool Keeper::WaitIdle(std::chrono::milliseconds limit) {
  std::unique_lock lock(idleMu_);
  // True only when running_ reached 0 within the limit.
  return idleCv_.wait_for(lock, limit, [this] { return running_ == 0; });
}

Keeper& Default() {
  // The heap shared_ptr is never deleted, so the keeper survives static destruction while its
  // tasks may still run.
  static std::shared_ptr<Keeper>* k = new std::shared_ptr<Keeper>(Keeper::New(SystemDeps()));
  return **k;
}

void SetEventHook(EventHook hook) { Default().SetEventHook(std::move(hook)); }
// A section that does not decode reaches Ensure as nullopt.
void Ensure(const std::optional<json::Value>& section) { Default().Ensure(Default().Section(section)); }
void SyncTaskLand(const std::optional<json::Value>& section) { Default().SyncTaskLand(Default().Section(section)); }
void EnsureFiles(const std::vector<TaskFile>& files) { Default().EnsureFiles(files); }
std::string TaskDir() { return Default().TaskDir(); }
std::string LocalVersion() { return Default().LocalVersion(); }
std::string LocalFile() { return Default().LocalFile(); }
std::optional<LandInfo> Status() { return Default().Status(); }

}  // namespace ov::clientpkg
