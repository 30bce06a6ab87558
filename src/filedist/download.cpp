// The download of a send: one source streamed into D\N.part, the fallback over the sources, and the
// digest of the result.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/ossl.h"
#include "filedist/internal.h"
#include "platform/drives.h"

namespace ov::filedist::detail {

namespace {

constexpr std::size_t kChunk = 256 * 1024;
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr auto kReportEvery = std::chrono::seconds(2);

// With a known size the percentage, else the whole MiB so far; never above 99 while running.
int percentOf(std::int64_t done, std::int64_t total) {
  const std::int64_t v = total > 0 ? done * 100 / total : done / kMiB;
  return v > 99 ? 99 : static_cast<int>(v);
}

ov::Result<void> download(const Progress& progress, const Deps& deps, const std::string& url,
                          const std::string& part) {
  Clock& clock = deps.clock != nullptr ? *deps.clock : Clock::Real();
  httpget::Options opts;
  opts.timeout = deps.downloadTimeout;
  opts.chunkSize = kChunk;

  std::optional<Error> own;  // a failure of ours inside the callbacks, returned as it is
  files::Fd out;
  std::int64_t done = 0;
  std::int64_t total = -1;
  int last = -1;
  Clock::SteadyTime lastAt = clock.Steady();

  const httpget::OnHead onHead = [&](const httpget::Head& head) -> ov::Result<void> {
    if (head.status != 200) {
      own = Error("下载失败：HTTP " + std::to_string(head.status), ErrKind::Rejected, static_cast<int>(head.status));
      return Fail(*own);
    }
    auto opened = files::Open(platform::drives::HostPath(part), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
    if (!opened) {
      own = Error::Wrap("创建临时文件失败：", opened.error());
      return Fail(*own);
    }
    out.Reset(*opened);
    total = head.contentLength;
    return {};
  };
  const httpget::OnChunk onChunk = [&](std::string_view chunk) -> ov::Result<void> {
    if (auto w = files::WriteAll(out.Get(), chunk, part); !w) {
      own = Error::Wrap("写入文件失败：", w.error());
      return Fail(*own);
    }
    done += static_cast<std::int64_t>(chunk.size());
    const int pct = percentOf(done, total);
    const auto now = clock.Steady();
    if (pct != last && (total <= 0 || pct - last > 1 || now - lastAt > kReportEvery)) {
      Report(progress, "download", pct, done, total, "");
      last = pct;
      lastAt = now;
    }
    return {};
  };

  auto got = deps.fetch ? deps.fetch(Context(), url, opts, onHead, onChunk)
                        : httpget::Get(Context(), url, opts, onHead, onChunk);
  if (own) return Fail(*own);
  if (!got) {
    // Once the head was taken, a transport failure is one of reading the body.
    if (out.Valid()) return FailWrap("读取下载数据失败：", got.error());
    return FailWrap("下载失败：", got.error());
  }
  if (!out.Valid()) {
    // A fetch that ended without handing over its head: judge the head now (empty body).
    if (auto r = onHead(*got); !r) return r;
  }
  if (::close(out.Release()) != 0) return FailWrap("写入文件失败：", SysError("close", part, errno));
  return {};
}

}  // namespace

ov::Result<void> DownloadAny(const Progress& progress, const Deps& deps, const std::vector<std::string>& urls,
                             const std::string& part) {
  std::optional<Error> last;
  const int n = static_cast<int>(urls.size());
  for (int i = 0; i < n; ++i) {
    if (i > 0) {
      (void)files::Remove(platform::drives::HostPath(part));
      Report(progress, "download", 0, 0, 0,
             "主地址失败，改用备用地址（第 " + std::to_string(i + 1) + "/" + std::to_string(n) + " 个源）");
    }
    auto r = download(progress, deps, urls[static_cast<std::size_t>(i)], part);
    if (r) {
      if (i > 0) Report(progress, "download", 100, 0, 0, "已通过备用地址下载完成");
      return {};
    }
    last = r.error();
  }
  if (!last) return Fail("任务没有携带下载地址");
  if (n == 1) return Fail(*last);
  return FailWrap("下载失败（已试 " + std::to_string(n) + " 个地址）：", *last);
}

ov::Result<Digest> HashFile(const std::string& path) {
  auto opened = files::Open(platform::drives::HostPath(path), O_RDONLY | O_NOFOLLOW);
  if (!opened) return Fail(opened.error());
  files::Fd fd(*opened);
  ossl::Sha256Stream sha;
  Digest d;
  std::string buf(kChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SysError("read", path, errno));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    d.size += n;
  }
  d.sha256 = sha.FinalHex();
  return d;
}

}  // namespace ov::filedist::detail
