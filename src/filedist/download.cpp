// The download of a send: the sources in order into D\N.part through the download module, in the
// send's words, with its progress reports.
#include "download/download.h"

#include "filedist/internal.h"
#include "platform/drives.h"

namespace ov::filedist::detail {

namespace {

// Read size handed to the download job for each chunk of the body.
constexpr std::size_t kChunk = 256 * 1024;
constexpr std::int64_t kMiB = 1024 * 1024;
// A report that moves the percentage by only one point is still sent once this much time has
// passed since the last report.
constexpr auto kReportEvery = std::chrono::seconds(2);

// With a known size the percentage, else the whole MiB so far; never above 99 while running.
int percentOf(std::int64_t done, std::int64_t total) {
  // With a total, 50 MiB of 200 MiB gives 25. Without one (total 0 or less), 3.5 MiB done gives 3.
  // A finished 200 of 200 gives 100, which is held at 99.
  const std::int64_t v = total > 0 ? done * 100 / total : done / kMiB;
  return v > 99 ? 99 : static_cast<int>(v);
}

// Turns the step that failed into the send's texts. A missing cause becomes "unknown error".
// Status carries the HTTP code as a Rejected error. Digest ignores the cause. Stall, Empty and
// Content fall through and return the cause unchanged.
Error words(const download::Failure& f) {
  using download::Step;
  const Error cause = f.cause ? *f.cause : Error("unknown error");
  switch (f.step) {
    case Step::Request:
      return Error::Wrap("下载失败：", cause);
    case Step::Status:
      return Error("下载失败：HTTP " + std::to_string(f.status), ErrKind::Rejected, static_cast<int>(f.status));
    case Step::Create:
      return Error::Wrap("创建临时文件失败：", cause);
    case Step::Write:
    case Step::Close:
      return Error::Wrap("写入文件失败：", cause);
    case Step::Body:
      return Error::Wrap("读取下载数据失败：", cause);
    case Step::Digest:
      return Error("文件校验失败（sha256 不一致），已丢弃");
    case Step::Commit:
      return Error::Wrap("保存文件失败：", cause);
    case Step::Stall:
    case Step::Empty:
    case Step::Content:
      break;
  }
  return cause;
}

}  // namespace

ov::Result<Digest> Download(const Progress& progress, const Deps& deps, const Request& req, const std::string& part,
                            const std::string& saved) {
  Clock& clock = deps.clock != nullptr ? *deps.clock : Clock::Real();
  // Starts at -1 so that any percentage from 0 to 99 counts as a change.
  int last = -1;
  Clock::SteadyTime lastAt = clock.Steady();

  download::Job job;
  job.urls = req.urls;
  job.get.timeout = deps.downloadTimeout;
  job.get.stallLimit = deps.stallLimit;
  job.get.chunkSize = kChunk;
  if (!req.sha256.empty()) job.sha256 = req.sha256;
  job.part = platform::drives::HostPath(part);
  job.target = platform::drives::HostPath(saved);
  job.words = words;
  job.transport = deps.transport;
  job.clock = &clock;
  // Resets pacing for each source. Only sources after index 0 get a fallback note, numbered from
  // 1.
  job.hooks.sourceStart = [&](std::size_t source, std::size_t count) {
    last = -1;  // every source reports from its own start
    lastAt = clock.Steady();
    if (source == 0) return;
    Report(progress, "download", 0, 0, 0,
           "主地址失败，改用备用地址（第 " + std::to_string(source + 1) + "/" + std::to_string(count) + " 个源）");
  };
  job.hooks.progress = [&](std::int64_t done, std::int64_t total) {
    const int pct = percentOf(done, total);
    const auto now = clock.Steady();
    // An unknown total reports every change of the MiB count. A known one needs a jump of more
    // than one point or a pause longer than kReportEvery. From last = -1, a first 1 goes out
    // because 1-(-1)=2, but a first 0 waits 2 seconds.
    if (pct != last && (total <= 0 || pct - last > 1 || now - lastAt > kReportEvery)) {
      Report(progress, "download", pct, done, total, "");
      last = pct;
      lastAt = now;
    }
  };
  // A download through a fallback source is first marked complete at 100. Then the verify stage
  // reports 99, with the size as both counts.
  job.hooks.received = [&](const download::Fetched& got) {
    if (got.source > 0) Report(progress, "download", 100, 0, 0, "已通过备用地址下载完成");
    Report(progress, "verify", 99, got.size, got.size, "校验文件完整性");
  };

  auto got = download::Fetch(job);
  if (!got) {
    const download::Failed& failed = got.error();
    // A failure that did not exhaust the sources, or a single source, returns the worded error as
    // is. Only several exhausted sources get the count prefix.
    if (!failed.exhausted || failed.sources <= 1) return Fail(failed.err);
    return FailWrap("下载失败（已试 " + std::to_string(failed.sources) + " 个地址）：", failed.err);
  }
  return Digest{got->size, got->sha256};
}

}  // namespace ov::filedist::detail
