// Test fixtures of the file distribution: zip archives written byte by byte (so that sizes, CRCs and
// entry types can be made wrong on purpose), a scripted download source and a progress recorder.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "filedist/filedist.h"
#include "testutil/testutil.h"

namespace ov::filedist::testing {

std::uint32_t Crc32(std::string_view data);

struct ZipEntry {
  std::string name;
  std::string data;
  bool deflate = false;                         // method 8 (stored deflate blocks), else method 0
  std::uint32_t unixMode = 0;                   // 0: 0100644, or 040755 for a name ending in "/"
  std::optional<std::uint32_t> declaredSize;    // uncompressed size written in the headers
  std::optional<std::uint32_t> crc;             // CRC written in the headers
};

// A zip archive of the entries, in order (no data descriptors, UTF-8 names flagged).
std::string MakeZip(const std::vector<ZipEntry>& entries);

// One scripted answer of a download source.
struct Answer {
  long status = 200;
  std::string body;
  std::int64_t bodySize = -1;        // >= 0: a generated body of this many 'x' bytes instead of body
  bool announceSize = true;          // Content-Length sent
  std::optional<std::int64_t> announced;  // a Content-Length other than the body's size
  std::optional<std::string> failBeforeHead;  // transport failure before any answer
  std::optional<std::size_t> failAfter;       // transport failure after this many body bytes
  std::function<void()> beforeHead;           // runs when the request arrives
};

// The fetch seam over scripted answers, keyed by URL; an unknown URL fails like a refused connection.
class FakeSource {
 public:
  std::map<std::string, Answer> answers;
  std::vector<std::string> requested;
  std::size_t chunk = 256 * 1024;

  decltype(Deps::fetch) Fetch();
};

struct Step {
  std::string stage;
  int percent;
  std::int64_t transferred;
  std::int64_t total;
  std::string message;
};

// Collects every progress report; the callback may run a hook per step.
struct Recorder {
  std::vector<Step> steps;
  std::function<void(const Step&)> onStep;
  Progress Callback();
  std::vector<std::string> Messages(std::string_view stage) const;
};

// A destination folder, an empty platform folder (no console session, no drive table), a scripted
// source, a fake clock and a recorder.
class SendTest : public ::testing::Test {
 protected:
  testutil::TempDir platform_;
  testutil::ScopedEnv platformEnv_{"OV_PLATFORM_DIR", platform_.Path()};
  testutil::TempDir root_;
  std::string dest_ = root_.Join("dest");
  FakeSource source_;
  FakeClock clock_;
  Recorder rec_;

  Deps MakeDeps() {
    Deps d;
    d.fetch = source_.Fetch();
    d.clock = &clock_;
    return d;
  }
  // One source answering body.
  Request Simple(std::string body, std::string name = "a.bin", std::string action = "transfer");
  ov::Result<Result> Send(const Request& req) { return filedist::Run(rec_.Callback(), req, MakeDeps()); }
  ov::Result<Result> Send(const Request& req, const Deps& deps) { return filedist::Run(rec_.Callback(), req, deps); }
  std::string In(const std::string& rel) const { return dest_ + "/" + rel; }
};

}  // namespace ov::filedist::testing
