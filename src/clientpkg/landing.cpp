// The landing of the client program on the game disk: the folder choice, the pass with its record,
// the copy with the tail, zovurer.ini, the clean-up of a folder given up, and the deploy tip.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/gotext.h"
#include "base/ossl.h"
#include "clientpkg/clientpkg.h"
#include "clientpkg/internal.h"
#include "download/download.h"
#include "logx/logx.h"
#include "platform/drives.h"

namespace ov::clientpkg {

namespace {

constexpr std::string_view kExe = "zovurer.exe";
constexpr std::string_view kIni = "zovurer.ini";

std::string trimBackslashes(std::string s, bool front) {
  while (!s.empty() && s.back() == '\\') s.pop_back();
  if (front) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == '\\') ++i;
    s.erase(0, i);
  }
  return s;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(text.substr(start));
      return out;
    }
    out.emplace_back(text.substr(start, nl - start));
    start = nl + 1;
  }
}

// Removes the token lines of a foreign ini file.
void dropTokenLines(const std::string& path, const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  for (const std::string& line : lines) {
    const std::size_t eq = line.find('=');
    const bool token =
        eq != std::string::npos && eq > 0 && gotext::EqualFoldASCII(gotext::TrimSpace(line.substr(0, eq)), "token");
    if (!token) kept.push_back(line);
  }
  if (kept.size() == lines.size()) return;
  // Best effort: the next landing pass tries again.
  (void)files::ReplaceAtomic(Host(path), gotext::Join(kept, "\n"), 0644);
}

// Writes into fd all of data; false on failure.
Result<void> writeAll(int fd, std::string_view data, const std::string& shown) {
  return files::WriteAll(fd, data, shown);
}

}  // namespace

// zovurer.ini in folder for the LAN address addr: created when absent; a file of only server and port
// lines gets its server lines rewritten; a foreign file only loses its token lines.
void WriteLandingIni(const std::string& folder, const std::string& addr) {
  if (addr.empty()) return;
  const std::string path = files::Join(folder, kIni);
  const int fd = ::open(Host(path).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd >= 0) {
    files::Fd f(fd);
    (void)files::WriteAll(f.Get(), fmt::format("server={}\r\nport={}\r\n", addr, kGatewayPort), path);  // best effort
    return;
  }
  if (errno != EEXIST) return;
  Result<std::string> text = files::ReadRegular(Host(path), 1u << 20);
  if (!text || text->empty()) return;
  std::vector<std::string> lines = splitLines(*text);
  for (const std::string& line : lines) {
    const std::string t = gotext::TrimSpace(line);
    if (t.empty()) continue;
    const std::size_t eq = t.find('=');
    const std::string key = eq != std::string::npos && eq > 0 ? gotext::TrimSpace(t.substr(0, eq)) : t;
    if (key != "server" && key != "port") {
      dropTokenLines(path, lines);
      return;
    }
  }
  const std::string want = "server=" + addr;
  bool changed = false;
  for (std::string& line : lines) {
    const std::string t = gotext::TrimSpace(line);
    if (!gotext::ToLowerASCII(t).starts_with("server=")) continue;
    if (t != want) changed = true;
    line = want + "\r";
  }
  if (changed) (void)files::ReplaceAtomic(Host(path), gotext::Join(lines, "\n"), 0644);  // best effort, as above
}

Landing Keeper::ResolveLanding(const Pkg& p) const {
  if (std::string l = trimBackslashes(gotext::TrimSpace(p.landing), false); !l.empty()) return {l, "ok"};

  std::vector<char> fixed;
  for (const platform::drives::Drive& d : platform::drives::Table()) {
    if (d.type == "fixed" && d.letter >= 'A' && d.letter <= 'Z') fixed.push_back(d.letter);
  }
  std::string sys = deps_.systemDrive();  // the Keeper sets it when the deps leave it out
  if (!sys.empty() && sys.back() == ':') sys.pop_back();
  sys = gotext::ToUpper(sys);
  const auto isSystem = [&](char letter) { return sys.size() == 1 && sys[0] == letter; };

  if (deps_.diskless) {
    const DisklessView view = deps_.diskless(deps_.settings.disklessMaxAge);
    if (auto it = view.gamePaths.find(view.vendor); !view.vendor.empty() && it != view.gamePaths.end()) {
      const std::string game = trimBackslashes(gotext::TrimSpace(it->second), true);
      if (!game.empty()) {
        for (char letter : fixed) {
          if (isSystem(letter)) continue;
          if (files::IsDir(Host(fmt::format("{}:\\{}", letter, game))))
            return {fmt::format("{}:\\zovurer", letter), "ok"};
        }
      }
    }
  }

  std::optional<char> best;
  std::uint64_t bestFree = 0;
  for (char letter : fixed) {
    Result<platform::drives::Space> space = platform::drives::VolumeSpace(letter);
    if (!space) continue;
    if (!best || space->freeBytes > bestFree) {
      best = letter;
      bestFree = space->freeBytes;
    }
  }
  if (best && !isSystem(*best)) return {fmt::format("{}:\\zovurer", *best), "fallback"};
  return {"", "notfound"};
}

bool Keeper::validLanded(const Pkg& p, const std::string& folder, const std::string& tail) const {
  const std::string exe = files::Join(folder, kExe);
  const std::int64_t size = SizeOf(exe);
  const std::int64_t tailSize = static_cast<std::int64_t>(tail.size());
  const std::int64_t body = p.size > 0 ? p.size : size - tailSize;
  if (size < 0 || body < 0 || size != body + tailSize) return false;
  Result<files::RegularFile> f = files::OpenRegular(Host(exe));
  if (!f) return false;
  std::string end(tail.size(), '\0');
  if (::pread(f->fd.Get(), end.data(), end.size(), body) != tailSize || end != tail) return false;
  Result<std::string> h = HashFile(exe, body);
  return h && download::SameDigest(*h, p.sha256);
}

// Copies the staged file with the tail into folder\zovurer.exe. The copy is hashed as it is written
// and checked before it replaces anything, so a staged file changed since its download never lands:
// the program in place stays and the staged file is deleted for a fresh download.
Result<void> Keeper::copyInto(const Pkg& p, const std::string& folder, const std::string& staged,
                              const std::string& tail) {
  if (Result<void> made = files::MkdirAll(Host(folder), 0755); !made) return FailWrap("建落地目录失败: ", made.error());
  const std::string exe = files::Join(folder, kExe);
  const std::string old = exe + ".old";
  const std::string part = exe + ".part";

  Result<files::RegularFile> src = files::OpenRegular(Host(staged));
  if (!src) return FailWrap("读缓存失败: ", src.error());
  Result<int> opened = files::Open(Host(part), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW, 0755);
  if (!opened) return FailWrap("写落地文件失败: ", opened.error());
  files::Fd out(*opened);
  auto fail = [&](Error e) -> Result<void> {
    out.Reset();
    (void)files::Remove(Host(part));  // nothing of a failed copy stays
    return Fail(std::move(e));
  };

  const std::int64_t body = p.size > 0 ? p.size : src->size;
  ossl::Sha256Stream sha;
  std::string buf(1 << 20, '\0');
  for (std::int64_t left = body; left > 0;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(buf.size())));
    const ssize_t n = ::read(src->fd.Get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::Wrap("读缓存失败: ", SysError("read", staged, errno)));
    if (n == 0) return fail(Error("读缓存失败: 缓存文件比包的大小短"));
    const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    sha.Update(chunk);
    if (Result<void> w = writeAll(out.Get(), chunk, part); !w) return fail(Error::Wrap("写落地文件失败: ", w.error()));
    left -= n;
  }
  if (const std::string got = sha.FinalHex(); !download::SameDigest(got, p.sha256)) {
    // The staged copy is damaged: it goes, so that the next pass downloads the program again.
    dropStaged(p, staged);
    return fail(Error("sha256 不一致（期望 " + Head(p.sha256) + "，实际 " + Head(got) + "）"));
  }
  if (Result<void> w = writeAll(out.Get(), tail, part); !w) return fail(Error::Wrap("写落地文件失败: ", w.error()));
  if (::fsync(out.Get()) != 0) return fail(Error::Wrap("写落地文件失败: ", SysError("sync", part, errno)));
  if (::close(out.Release()) != 0) return fail(Error::Wrap("写落地文件失败: ", SysError("close", part, errno)));

  if (files::Exists(Host(exe))) {
    (void)files::Remove(Host(old));  // room for the program moved aside; absent is fine
    if (Result<void> moved = files::Rename(Host(exe), Host(old)); !moved)
      return fail(Error::Wrap("旧版让路失败: ", moved.error()));
  }
  if (Result<void> moved = files::Rename(Host(part), Host(exe)); !moved)
    return fail(Error::Wrap("落地失败: ", moved.error()));
  files::SyncDir(Host(folder));
  return {};
}

void Keeper::land(const Pkg& p) { land(p, std::nullopt, false); }

void Keeper::land(const Pkg& p, const std::optional<Landing>& chosen, bool confirmed) {
  std::unique_lock pass(passMu_, std::try_to_lock);
  if (!pass.owns_lock()) return;  // another pass runs; the next Ensure looks again

  const Landing where = chosen ? *chosen : ResolveLanding(p);
  if (where.folder.empty()) {
    std::optional<Record> gone;
    {
      std::lock_guard lock(stateMu_);
      state_ = LandInfo{"", "notfound", p.version, "", 0};
      gone = std::move(record_);
      record_.reset();
    }
    if (gone) cleanLanding(gone->folder);
    return;
  }

  const std::string tail = ExeTail(p);
  const std::string addr = deps_.primaryIP ? deps_.primaryIP() : std::string();
  const std::string exe = files::Join(where.folder, kExe);
  const LandInfo info{exe, where.state, p.version, fmt::format("{}:{}", addr, kGatewayPort), p.delay};
  std::optional<Record> rec;
  {
    std::lock_guard lock(stateMu_);
    state_ = info;
    rec = record_;
  }
  if (!addr.empty() && rec && rec->folder == where.folder && rec->addr != addr) {
    WriteLandingIni(where.folder, addr);
    std::lock_guard lock(stateMu_);
    if (record_) record_->addr = addr;
  }
  if (rec && rec->folder == where.folder && rec->tail == tail && rec->version == p.version) return;

  if (confirmed || validLanded(p, where.folder, tail)) {
    WriteLandingIni(where.folder, addr);
    std::lock_guard lock(stateMu_);
    record_ = Record{where.folder, tail, p.version, addr};
    return;
  }
  {
    std::lock_guard lock(stateMu_);
    if (auto it = copyFailed_.find(where.folder);
        it != copyFailed_.end() && deps_.clock->Steady() - it->second < deps_.settings.failBackoff) {
      return;
    }
  }

  const bool first = !files::Exists(Host(exe));
  const std::string staged = LocalFileWith(p.version);
  if (Result<void> r = copyInto(p, where.folder, staged, tail); !r) {
    {
      std::lock_guard lock(stateMu_);
      copyFailed_[where.folder] = deps_.clock->Steady();
      LandInfo failed = info;
      failed.state = "fail";
      state_ = failed;
    }
    logx::Warn("客户机端落地游戏盘失败", "err", r.error());
    event("client_land_fail", where.folder + ": " + r.error().Message());
    return;
  }
  {
    std::lock_guard lock(stateMu_);
    record_ = Record{where.folder, tail, p.version, addr};
  }
  WriteLandingIni(where.folder, addr);
  logx::Info("客户机端已落地游戏盘", "version", p.version, "state", where.state);
  event("client_land_ok", fmt::format("zovurer {} 已落地 {}", p.version, exe));
  if (rec && !rec->folder.empty() && !gotext::EqualFoldASCII(rec->folder, where.folder)) cleanLanding(rec->folder);
  if (first) showDeployTip(exe);
  dropStaged(p, staged);  // landed: the staged copy is not kept
}

void Keeper::dropStaged(const Pkg& p, const std::string& staged) {
  (void)files::Remove(Host(staged));  // absent is fine; a copy that stays is checked again before it lands
  std::lock_guard lock(dlMu_);
  verified_.erase(p.version);
}

void Keeper::cleanLanding(const std::string& folder) const {
  // Every step is best effort: what stays is looked at again when the folder is chosen anew.
  const std::string exe = files::Join(folder, kExe);
  if (Result<void> r = files::Remove(Host(exe)); !r && r.error().Kind() != ErrKind::NotFound) {
    (void)files::Rename(Host(exe), Host(exe + ".old"));
  }
  (void)files::Remove(Host(exe + ".old"));
  (void)files::Remove(Host(exe + ".part"));
  (void)files::Remove(Host(files::Join(folder, kIni)));
  (void)files::RemoveAll(Host(files::Join(folder, "tasks")));
  (void)files::Remove(Host(folder));  // only when nothing else is left in it
}

void Keeper::showDeployTip(const std::string& path) {
  {
    std::lock_guard lock(stateMu_);
    const Clock::SteadyTime now = deps_.clock->Steady();
    if (lastTip_ && now - *lastTip_ < deps_.settings.tipEvery) return;
    lastTip_ = now;
  }
  if (!deps_.messageBox) return;
  spawn("clientpkg.deployTip", [this, path] {
    deps_.messageBox("朗月网吧运维", "朗月服务端部署已完成\n请将以下路径加入无盘开机启动项：\n" + path,
                     deps_.settings.tipTimeout);
  });
}

}  // namespace ov::clientpkg
