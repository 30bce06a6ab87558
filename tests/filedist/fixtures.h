// Test fixtures of the file distribution: zip archives written byte by byte (so that sizes, CRCs and
// entry types can be made wrong on purpose), the scripted download transport and a progress recorder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "download_fake/fake_transport.h"
#include "filedist/filedist.h"
#include "testutil/testutil.h"
#include "testutil/zipwriter.h"

namespace ov::filedist::testing {

using testutil::Crc32;
using testutil::MakeZip;
using testutil::ZipEntry;

using download::testing::Answer;
using download::testing::FakeTransport;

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
  FakeTransport source_;
  FakeClock clock_;
  Recorder rec_;

  Deps MakeDeps() {
    Deps d;
    d.transport = &source_;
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
