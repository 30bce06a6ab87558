/*
 * Fetch goes through the job's sources in order and calls tryOnce up to the try count for each
 * one. tryOnce streams one GET into the ".part" file through the transport's head and chunk
 * callbacks, hashing and capping the body, and records any failure in a TryOutcome. A callback
 * aborts the transfer by storing the real Failure and returning the shared stop marker, so Fetch
 * reads that Failure instead of the transport's error. A successful try goes to finish for the
 * empty, content and digest checks and then the rename, and the job's Words turns every Failure
 * into text.
 */
#include "download/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/files.h"
#include "base/gotext.h"
#include "base/ossl.h"

namespace ov::download {

namespace {

// Returned from the transport's callbacks to stop a transfer whose outcome is already known.
const Error& stopMarker() {
  // Allocated once and never destroyed, so the returned reference stays valid for the whole
  // process.
  static const Error& marker = *new Error(Error::Sentinel("download stopped"));
  return marker;
}

// These are the failures to receive or store a 200 body that storeFailuresEnd turns into the end
// of the download; Stall is deliberately absent.
bool isStoreStep(Step s) { return s == Step::Create || s == Step::Write || s == Step::Body || s == Step::Close; }

struct TryOutcome {
  std::optional<Failure> failure;
  Fetched fetched;
  std::string start;  // the first kCheckBytes bytes
};

// One GET of one source into the ".part" file.
TryOutcome tryOnce(const Job& job, Transport& transport, const GetOptions& opts, std::size_t source,
                   const std::string& url) {
  TryOutcome out;
  files::Fd file;
  ossl::Sha256Stream sha;
  std::int64_t written = 0;
  std::int64_t total = -1;
  bool headSeen = false;
  bool cut = false;
  // Records the Failure together with the bytes written so far and returns the stop marker, so a
  // callback both aborts and keeps the reason; after the transfer its return value is dropped.
  auto fail = [&](Step step, std::optional<Error> cause, long status = 0) {
    out.failure = Failure{
        .step = step, .cause = std::move(cause), .status = status, .source = source, .url = url, .bytes = written};
    return Fail(stopMarker());
  };

  const OnHead onHead = [&](const Head& head) -> Result<void> {
    headSeen = true;
    if (head.status != 200) return fail(Step::Status, std::nullopt, head.status);
    // The ".part" is opened only for a 200 answer, truncated, and with O_NOFOLLOW so a symbolic
    // link at that path makes the open fail.
    Result<int> opened = files::Open(job.part, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, job.mode);
    if (!opened) return fail(Step::Create, opened.error());
    file.Reset(*opened);
    total = head.contentLength;
    return {};
  };
  const OnChunk onChunk = [&](std::string_view chunk) -> Result<void> {
    // With maxBytes 100, written 90 and a 30-byte chunk, 30 > 10, so only 10 bytes are written and
    // cut is set; the check below then stops the transfer.
    if (job.maxBytes > 0 && static_cast<std::int64_t>(chunk.size()) > job.maxBytes - written) {
      chunk = chunk.substr(0, static_cast<std::size_t>(job.maxBytes - written));
      cut = true;
    }
    if (!chunk.empty()) {
      if (Result<void> w = files::WriteAll(file.Get(), chunk, job.part); !w) return fail(Step::Write, w.error());
      sha.Update(chunk);
      written += static_cast<std::int64_t>(chunk.size());
      if (out.start.size() < kCheckBytes) out.start.append(chunk.substr(0, kCheckBytes - out.start.size()));
      if (job.hooks.progress) job.hooks.progress(written, total);
    }
    // Returns the bare marker rather than calling fail, so out.failure stays empty and the cut
    // body counts as complete.
    if (cut) return Fail(stopMarker());  // the rest of the body is not wanted
    return {};
  };

  Result<Head> got = transport.Get(job.ctx, url, opts, onHead, onChunk);
  // A failure recorded by a callback takes precedence over the error the transport returned.
  if (out.failure) return out;
  // The transport's own errors are sorted by how far the try got: a stall first, then Body if the
  // ".part" was opened (a 200 head arrived), otherwise Request; the abort of a cut body is not a
  // failure.
  if (!got && !cut) {
    if (got.error().Is(ErrStalled())) {
      fail(Step::Stall, got.error());
    } else if (file.Valid()) {
      fail(Step::Body, got.error());
    } else {
      fail(Step::Request, got.error());
    }
    return out;
  }
  if (got && !headSeen) {
    // A transfer that ended without handing over its head: judge the head now (empty body).
    if (!onHead(*got)) return out;
  }
  // Release takes the descriptor out of file so this explicit close can report its error as Close.
  if (::close(file.Release()) != 0) {
    fail(Step::Close, SysError("close", job.part, errno));
    return out;
  }
  out.fetched =
      Fetched{.source = source, .url = url, .size = written, .sha256 = sha.FinalHex(), .cut = cut, .path = job.part};
  return out;
}

// The checks of a complete body and the rename; a failure in job's words.
std::optional<Failure> finish(const Job& job, const TryOutcome& got, Fetched& fetched) {
  // The checks run in a fixed order (empty, content, digest, then rename), and the first refusal
  // decides the step; the target is replaced only by a body that passed them all.
  Failure f{.source = fetched.source, .url = fetched.url, .bytes = fetched.size};
  if (job.refuseEmpty && fetched.size == 0) {
    f.step = Step::Empty;
    return f;
  }
  if (job.checkContent) {
    if (Result<void> ok = job.checkContent(got.start); !ok) {
      f.step = Step::Content;
      f.cause = ok.error();
      return f;
    }
  }
  if (job.sha256 && !SameDigest(*job.sha256, fetched.sha256)) {
    f.step = Step::Digest;
    f.expected = *job.sha256;
    f.actual = fetched.sha256;
    return f;
  }
  if (!job.target.empty()) {
    if (Result<void> moved = files::Rename(job.part, job.target); !moved) {
      f.step = Step::Commit;
      f.cause = moved.error();
      return f;
    }
    // Without a target, fetched.path stays the ".part" path that tryOnce set.
    fetched.path = job.target;
  }
  return std::nullopt;
}

}  // namespace

Error PackageWords(const Failure& f) {
  // Steps that normally carry a cause fall back to a generic error when the cause is missing.
  auto cause = [&] { return f.cause ? *f.cause : Error("unknown error"); };
  switch (f.step) {
    case Step::Request:
    case Step::Stall:
    case Step::Content:
      return cause();
    case Step::Status:
      return Error("下载返回 " + std::to_string(f.status), ErrKind::Rejected, static_cast<int>(f.status));
    case Step::Create:
      return Error::Wrap("创建临时文件失败: ", cause());
    case Step::Write:
    case Step::Body:
      return Error::Wrap("写文件失败: ", cause());
    case Step::Close:
      return Error::Wrap("关闭文件失败: ", cause());
    case Step::Empty:
      return Error("下载到的内容为空");
    case Step::Digest:
      return Error("sha256 不一致（期望 " + f.expected.substr(0, 12) + "，实际 " + f.actual.substr(0, 12) + "）");
    case Step::Commit:
      return Error::Wrap("落盘失败: ", cause());
  }
  // Reached only for a Step value outside the listed enumerators.
  return cause();
}

bool SameDigest(std::string_view a, std::string_view b) { return gotext::EqualFoldASCII(a, b); }

std::expected<Fetched, Failed> Fetch(const Job& job) {
  Transport& transport = job.transport != nullptr ? *job.transport : Curl();
  Clock& clock = job.clock != nullptr ? *job.clock : Clock::Real();
  GetOptions opts = job.get;
  // The job's clock also measures the stall unless the options already name a clock.
  if (opts.clock == nullptr) opts.clock = &clock;
  const Words& words = job.words ? job.words : Words(PackageWords);
  const std::size_t count = job.urls.size();
  // Every source gets at least one try, even when tries is zero or negative.
  const int tries = std::max(job.tries, 1);

  std::optional<Error> last;
  Step lastStep = Step::Request;
  for (std::size_t source = 0; source < count; ++source) {
    if (job.hooks.sourceStart) job.hooks.sourceStart(source, count);
    for (int attempt = 0; attempt < tries; ++attempt) {
      // The pause comes only between two tries of one source, never before a source's first try.
      if (attempt > 0) clock.SleepFor(job.pause, job.ctx.Stop());
      (void)files::Remove(job.part);  // a ".part" left from before, or from the last try; absent is fine
      TryOutcome got = tryOnce(job, transport, opts, source, job.urls[source]);
      if (!got.failure) {
        Fetched fetched = got.fetched;
        if (job.hooks.received) job.hooks.received(fetched);
        // A refusal after a complete body ends the download at once with exhausted false; the
        // remaining sources are not tried.
        if (std::optional<Failure> refused = finish(job, got, fetched)) {
          (void)files::Remove(job.part);  // what failed the checks is never kept
          return std::unexpected(Failed{words(*refused), refused->step, false, count});
        }
        return fetched;
      }
      (void)files::Remove(job.part);  // a failed try keeps nothing
      Error err = words(*got.failure);
      if (job.storeFailuresEnd && isStoreStep(got.failure->step)) {
        return std::unexpected(Failed{std::move(err), got.failure->step, false, count});
      }
      // Only the most recent error is kept; it is what sourceFailed reports and what the final
      // result carries.
      last = std::move(err);
      lastStep = got.failure->step;
    }
    // last is set here: each source ran at least one try, and every try that did not return stored
    // its error.
    if (job.hooks.sourceFailed) job.hooks.sourceFailed(source, count, *last);
  }
  // Reached only when urls is empty, since any source leaves last set.
  if (!last) return std::unexpected(Failed{Error("没有可用的下载源"), Step::Request, true, 0});
  return std::unexpected(Failed{*last, lastStep, true, count});
}

}  // namespace ov::download
