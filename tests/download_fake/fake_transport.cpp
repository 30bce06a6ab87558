/*
 * Answers each Get from the script of its URL: records the URL and options, takes the front answer
 * (the last one stays and repeats), may fail or stall before the head, reports the head through
 * onHead, then hands the body to onChunk in pieces no larger than `chunk` or the requested chunk
 * size. A failAfter or stallAfter mark cuts the body short and ends the call with an
 * unexpected-EOF error or a stall error.
 */
#include "download_fake/fake_transport.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace ov::download::testing {

namespace {

// A stall ends as the Stalled error at the request's limit; with a zero or negative limit a real
// transport would wait forever, so the test is failed and a plain error still ends the call.
Error stall(const GetOptions& opts, std::string_view url) {
  if (opts.stallLimit.count() <= 0) {
    ADD_FAILURE() << "the body from " << url << " stalls and the request has no stall limit: it would hang";
    return Error("fake: stalled without a stall limit");
  }
  return Stalled(opts.stallLimit);
}

}  // namespace

Result<Head> FakeTransport::Get(const Context&, std::string_view url, const GetOptions& opts, const OnHead& onHead,
                                const OnChunk& onChunk) {
  // Recorded before the lookup, so refused URLs show up in `requested` and `calls` too.
  requested.emplace_back(url);
  calls.push_back(Call{std::string(url), opts});
  if (onCall) onCall(calls.back());
  const auto it = answers.find(std::string(url));
  if (it == answers.end() || it->second.answers.empty()) {
    return Fail("Get \"" + Base(url) + "\": connection refused", ErrKind::Refused);
  }
  std::vector<Answer>& list = it->second.answers;
  // A copy: the erase below would destroy the front element. A single remaining answer is never
  // erased, which makes it repeat.
  const Answer a = list.front();
  if (list.size() > 1) list.erase(list.begin());

  if (a.beforeHead) a.beforeHead();
  if (a.failBeforeHead) return Fail(*a.failBeforeHead);
  if (a.stallBeforeHead) return Fail(stall(opts, url));
  const std::int64_t size = a.bodySize >= 0 ? a.bodySize : static_cast<std::int64_t>(a.body.size());
  // Content-Length is -1 when announceSize is off; otherwise `announced` overrides the real size.
  const Head head{.status = a.status, .contentLength = a.announceSize ? a.announced.value_or(size) : -1};
  if (onHead) {
    if (Result<void> r = onHead(head); !r) return Fail(r.error());
  }
  // Example: chunk 262144 with opts.chunkSize 0 gives 262144, with 1000 gives 1000; the max keeps
  // a zero `chunk` from looping forever.
  const std::size_t step = std::max<std::size_t>(1, std::min(chunk, opts.chunkSize == 0 ? chunk : opts.chunkSize));
  // One step of 'x' is enough: every generated piece is a prefix of it.
  const std::string filler(a.bodySize >= 0 ? step : 0, 'x');
  auto piece = [&](std::int64_t at, std::size_t n) {
    return a.bodySize >= 0 ? std::string_view(filler).substr(0, n)
                           : std::string_view(a.body).substr(static_cast<std::size_t>(at), n);
  };
  // The body stops short with a failure before its end, or stalls (at its end too: the response never
  // ends), whichever comes first.
  const bool fails = a.failAfter && static_cast<std::int64_t>(*a.failAfter) < size;
  // Example: size 10, failAfter 4, stallAfter 6 gives a failure at 4; stallAfter 4 would stall
  // instead. A stall at exactly the body's size counts, a failure there does not.
  const bool stalls =
      a.stallAfter && static_cast<std::int64_t>(*a.stallAfter) <= size && (!fails || *a.stallAfter <= *a.failAfter);
  std::int64_t end = size;
  if (stalls) {
    end = static_cast<std::int64_t>(*a.stallAfter);
  } else if (fails) {
    end = static_cast<std::int64_t>(*a.failAfter);
  }
  // Steps of `step` bytes with a shorter last piece; `end` of 0 hands over nothing.
  for (std::int64_t sent = 0; sent < end;) {
    const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(step), end - sent));
    if (beforeChunk) beforeChunk(piece(sent, n));
    if (onChunk) {
      if (Result<void> r = onChunk(piece(sent, n)); !r) return Fail(r.error());
    }
    sent += static_cast<std::int64_t>(n);
  }
  if (stalls) return Fail(stall(opts, url));
  if (fails) return Fail("Get \"" + Base(url) + "\": unexpected EOF");
  return head;
}

}  // namespace ov::download::testing
