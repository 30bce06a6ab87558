// A scripted download transport for the tests of every module that downloads: per URL a list of
// answers (consumed in order, the last one repeating), each a status, a body handed over in chunks, a
// transport failure before the head or after some bytes, or a stall. Unknown URLs are refused like a
// closed port. Every request is recorded with its options.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "download/transport.h"

namespace ov::download::testing {

struct Answer {
  long status = 200;
  std::string body;
  std::int64_t bodySize = -1;                 // >= 0: a generated body of this many 'x' bytes instead of body
  bool announceSize = true;                   // a Content-Length is given
  std::optional<std::int64_t> announced;      // a Content-Length other than the body's size
  std::optional<std::string> failBeforeHead;  // transport failure (this text) before any answer
  std::optional<std::size_t> failAfter;       // `Get "<base>": unexpected EOF` after this many body bytes
  std::function<void()> beforeHead;           // runs when the request arrives
  // No byte after this many body bytes: the try ends as the transport's stall limit says (a stall
  // without a limit would hang; the fake fails the test instead). With stallBeforeHead the stall
  // comes before the head.
  std::optional<std::size_t> stallAfter;
  bool stallBeforeHead = false;
};

// The answers of one URL: one, or several in order (the last one repeats).
struct Script {
  std::vector<Answer> answers;
  Script() = default;
  Script(Answer a) : answers{std::move(a)} {}  // NOLINT: one answer reads as a script
  Script(std::initializer_list<Answer> list) : answers(list) {}
};

struct Call {
  std::string url;
  GetOptions options;
};

class FakeTransport final : public Transport {
 public:
  std::map<std::string, Script> answers;
  std::vector<std::string> requested;  // the URLs, in order
  std::vector<Call> calls;             // the same with their options
  std::size_t chunk = 256 * 1024;      // largest chunk handed over (also bounded by the options)
  std::function<void(const Call&)> onCall;
  std::function<void(std::string_view chunk)> beforeChunk;  // runs before each chunk is handed over

  Result<Head> Get(const Context& ctx, std::string_view url, const GetOptions& opts, const OnHead& onHead,
                   const OnChunk& onChunk) override;
};

// A clock whose waits return at once; the waits asked for are recorded (for the pauses between tries).
class InstantClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  SteadyTime Steady() const override { return std::chrono::steady_clock::now(); }
  bool SleepFor(Duration d, std::stop_token) override {
    sleeps.push_back(d);
    return true;
  }
  std::vector<Duration> sleeps;
};

}  // namespace ov::download::testing
