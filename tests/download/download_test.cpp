// The download mechanism over the scripted transport: sources, tries and pauses, the ".part" file, the
// cap, the checks, the stall, and the words of each failure.
#include "download/download.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/gotext.h"
#include "base/ossl.h"
#include "download_fake/fake_transport.h"
#include "testutil/testutil.h"

namespace ov::download {
namespace {

using testing::Answer;
using testing::FakeTransport;
using testing::InstantClock;
using testutil::ReadAll;

// Fixture shared by the tests: a temp folder holding pkg.exe and its ".part" path, a scripted
// transport, a clock that records sleeps instead of waiting, and a log of hook calls.
class FetchTest : public ::testing::Test {
 protected:
  testutil::TempDir dir_;
  std::string target_ = dir_.Join("pkg.exe");
  std::string part_ = target_ + ".part";
  FakeTransport transport_;
  InstantClock clock_;
  std::vector<std::string> events_;

  // The hooks log "start s/n", "failed s: <message>" and "received <size>". Tries, pauses, caps
  // and checks keep their Job defaults unless a test sets them.
  Job MakeJob(std::vector<std::string> urls) {
    Job job;
    job.urls = std::move(urls);
    job.part = part_;
    job.target = target_;
    job.transport = &transport_;
    job.clock = &clock_;
    job.hooks.sourceStart = [this](std::size_t s, std::size_t n) {
      events_.push_back("start " + std::to_string(s) + "/" + std::to_string(n));
    };
    job.hooks.sourceFailed = [this](std::size_t s, std::size_t, const Error& e) {
      events_.push_back("failed " + std::to_string(s) + ": " + e.Message());
    };
    job.hooks.received = [this](const Fetched& f) { events_.push_back("received " + std::to_string(f.size)); };
    return job;
  }
};

// a.test answers 503, then fails before the head. Two tries give one 2 s pause between tries of
// the same source and none before b.test. Only one "failed 0" event appears, carrying the last
// try's error. The whole body is renamed to the target, and the part file is gone.
TEST_F(FetchTest, TriesEachSourceWithPausesAndTakesTheFirstWholeBody) {
  // A list of answers is used one per request, in order.
  transport_.answers["http://a.test/x"] = {Answer{.status = 503},
                                           Answer{.failBeforeHead = "Get \"http://a.test\": timeout"}};
  transport_.answers["http://b.test/x"] = Answer{.body = "MZ the build"};
  Job job = MakeJob({"http://a.test/x", "http://b.test/x"});
  job.tries = 2;
  job.pause = std::chrono::seconds(2);
  auto got = Fetch(job);
  ASSERT_TRUE(got) << got.error().err.Message();
  EXPECT_EQ(transport_.requested, (std::vector<std::string>{"http://a.test/x", "http://a.test/x", "http://b.test/x"}));
  EXPECT_EQ(clock_.sleeps, std::vector<Clock::Duration>{std::chrono::seconds(2)});  // none between sources
  EXPECT_EQ(events_, (std::vector<std::string>{"start 0/2", "failed 0: Get \"http://a.test\": timeout", "start 1/2",
                                               "received 12"}));
  EXPECT_EQ(got->source, 1u);
  EXPECT_EQ(got->url, "http://b.test/x");
  EXPECT_EQ(got->size, 12);
  EXPECT_EQ(got->sha256, ossl::Sha256Hex("MZ the build"));
  EXPECT_EQ(got->path, target_);
  EXPECT_EQ(ReadAll(target_), "MZ the build");
  EXPECT_FALSE(files::Exists(part_));
  // Without a rule of its own, every request carries the 60-second stall limit.
  for (const auto& call : transport_.calls) EXPECT_EQ(call.options.stallLimit, std::chrono::seconds(60));
}

// b.test has no scripted answer, and the refusal for it is the error reported, with exhausted set,
// two sources counted, and no query in the text. The 404 from a.test shows up as a status failure
// in its event. An empty URL list fails with a message of its own.
TEST_F(FetchTest, EverySourceFailingGivesTheLastErrorAndTheCount) {
  transport_.answers["http://a.test/x"] = Answer{.status = 404};
  Job job = MakeJob({"http://a.test/x", "http://b.test/x?sig=secret"});
  auto got = Fetch(job);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().exhausted);
  EXPECT_EQ(got.error().sources, 2u);
  EXPECT_EQ(got.error().step, Step::Request);
  EXPECT_EQ(got.error().err.Message(), "Get \"http://b.test\": connection refused");
  EXPECT_EQ(events_[1], "failed 0: 下载返回 404");

  auto none = Fetch(MakeJob({}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().err.Message(), "没有可用的下载源");
}

// storeFailuresEnd makes the first failure final, so each case reports its own step. Texts ending
// in "…" are compared only up to the ellipsis. Afterwards neither path may hold a regular file,
// although folders made by setUp may stay.
TEST_F(FetchTest, TheWordsOfEachStep) {
  const std::string body = "MZ body";
  struct Case {
    std::string name;
    std::function<void(Job&)> setUp;
    Step step;
    std::string text;  // the whole text, or its start when it ends with "…"
  } cases[] = {
      {"status", [&](Job&) { transport_.answers["http://a.test/x"] = Answer{.status = 500}; }, Step::Status,
       "下载返回 500"},
      {"create",
       [&](Job&) {
         transport_.answers["http://a.test/x"] = Answer{.body = body};
         // A folder at the part path makes creating the temp file fail.
         ASSERT_TRUE(files::MkdirAll(part_ + "/inner", 0755));
       },
       Step::Create, "创建临时文件失败: open " + part_ + ": is a directory"},
      {"body", [&](Job&) { transport_.answers["http://a.test/x"] = Answer{.body = body, .failAfter = 3}; }, Step::Body,
       "写文件失败: Get \"http://a.test\": unexpected EOF"},
      {"empty",
       [&](Job& j) {
         transport_.answers["http://a.test/x"] = Answer{};
         j.refuseEmpty = true;
       },
       Step::Empty, "下载到的内容为空"},
      {"content",
       [&](Job& j) {
         transport_.answers["http://a.test/x"] = Answer{.body = "PK not a program"};
         j.checkContent = [](std::string_view start) -> Result<void> {
           if (!start.starts_with("MZ")) return Fail("下载内容不是 Windows 可执行文件");
           return {};
         };
       },
       Step::Content, "下载内容不是 Windows 可执行文件"},
      {"digest",
       [&](Job& j) {
         transport_.answers["http://a.test/x"] = Answer{.body = body};
         // Sixty-four 'a' characters; the message shows the first 12 hex characters of the
         // expected and the actual digest.
         j.sha256 = std::string(64, 'a');
       },
       Step::Digest, "sha256 不一致（期望 aaaaaaaaaaaa，实际 " + ossl::Sha256Hex(body).substr(0, 12) + "）"},
      {"commit",
       [&](Job&) {
         transport_.answers["http://a.test/x"] = Answer{.body = body};
         // Renaming onto a non-empty folder fails, so the commit step fails.
         ASSERT_TRUE(files::MkdirAll(target_ + "/busy", 0755));  // a non-empty folder in the target's place
       },
       Step::Commit, "落盘失败: rename " + part_ + " " + target_ + ": …"},
  };
  for (Case& c : cases) {
    (void)files::RemoveAll(part_);
    (void)files::RemoveAll(target_);
    Job job = MakeJob({"http://a.test/x"});
    job.storeFailuresEnd = true;
    c.setUp(job);
    auto got = Fetch(job);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().step, c.step) << c.name;
    if (c.text.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so its std::string size is used rather than 1.
      const std::string start = c.text.substr(0, c.text.size() - std::string("…").size());
      EXPECT_TRUE(got.error().err.Message().starts_with(start)) << c.name << ": " << got.error().err.Message();
    } else {
      EXPECT_EQ(got.error().err.Message(), c.text) << c.name;
    }
    EXPECT_FALSE(files::Exists(part_) && !files::IsDir(part_)) << c.name << ": a failed download keeps nothing";
    EXPECT_FALSE(files::Exists(target_) && !files::IsDir(target_)) << c.name;
  }
}

TEST_F(FetchTest, StoreFailuresEndTheDownloadOnlyWhenTheJobSaysSo) {
  for (const bool ends : {false, true}) {
    transport_.requested.clear();
    transport_.answers["http://a.test/x"] = Answer{.body = "0123456789", .failAfter = 4};
    transport_.answers["http://b.test/x"] = Answer{.body = "good"};
    Job job = MakeJob({"http://a.test/x", "http://b.test/x"});
    job.storeFailuresEnd = ends;
    auto got = Fetch(job);
    EXPECT_EQ(transport_.requested.size(), ends ? 1u : 2u);
    if (ends) {
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().exhausted);
      EXPECT_EQ(got.error().step, Step::Body);
    } else {
      ASSERT_TRUE(got) << got.error().err.Message();
      EXPECT_EQ(ReadAll(target_), "good");
    }
  }
}

// A stall after three bytes, then a stall before the head, count as two failed tries even with
// storeFailuresEnd on. The third request, to b.test, succeeds.
TEST_F(FetchTest, AStallIsAFailedTryEvenWhereStoreFailuresEnd) {
  transport_.answers["http://a.test/x"] = {Answer{.body = "01234567", .stallAfter = 3},
                                           Answer{.stallBeforeHead = true}};
  transport_.answers["http://b.test/x"] = Answer{.body = "good"};
  Job job = MakeJob({"http://a.test/x", "http://b.test/x"});
  job.tries = 2;
  job.storeFailuresEnd = true;
  auto got = Fetch(job);
  ASSERT_TRUE(got) << got.error().err.Message();
  EXPECT_EQ(transport_.requested, (std::vector<std::string>{"http://a.test/x", "http://a.test/x", "http://b.test/x"}));
  EXPECT_EQ(events_[1], "failed 0: 下载停滞：60 秒没有收到数据");
  EXPECT_EQ(ReadAll(target_), "good");

  // The limit is the job's; alone, a stall is the download's error and leaves nothing behind.
  transport_.answers["http://c.test/x"] = Answer{.body = "01234567", .stallAfter = 8};
  Job one = MakeJob({"http://c.test/x"});
  // The limit appears in the message in the unit it was set in, so 1500 ms is not rounded to
  // seconds.
  one.get.stallLimit = std::chrono::milliseconds(1500);
  auto stalled = Fetch(one);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().step, Step::Stall);
  EXPECT_EQ(stalled.error().err.Message(), "下载停滞：1500 毫秒没有收到数据");
  EXPECT_TRUE(stalled.error().err.Is(ErrStalled()));
  EXPECT_EQ(stalled.error().err.Kind(), ErrKind::Timeout);
  EXPECT_FALSE(files::Exists(part_));
}

// With 4-byte chunks and a 10-byte cap, two whole chunks and 2 bytes of the third are kept. cut is
// set, and the digest covers the 10 bytes. An empty target leaves the result at the part path.
TEST_F(FetchTest, ALongerBodyIsCutAtTheCap) {
  transport_.chunk = 4;
  transport_.answers["http://a.test/x"] = Answer{.body = "0123456789abcdef"};
  Job job = MakeJob({"http://a.test/x"});
  job.maxBytes = 10;
  job.target.clear();  // the caller takes the part
  auto got = Fetch(job);
  ASSERT_TRUE(got) << got.error().err.Message();
  EXPECT_TRUE(got->cut);
  EXPECT_EQ(got->size, 10);
  EXPECT_EQ(got->sha256, ossl::Sha256Hex("0123456789"));
  EXPECT_EQ(got->path, part_);
  EXPECT_EQ(ReadAll(part_), "0123456789");

  // A body within the cap is whole; an expected digest of the full body then fails the cut one.
  job.maxBytes = 16;
  auto whole = Fetch(job);
  ASSERT_TRUE(whole);
  EXPECT_FALSE(whole->cut);
  job.maxBytes = 15;
  job.sha256 = ossl::Sha256Hex("0123456789abcdef");
  auto cut = Fetch(job);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().step, Step::Digest);
  EXPECT_FALSE(files::Exists(part_));
}

// With 3-byte chunks and no announced size, progress is reported after each chunk as 3, 6 and 7
// bytes, with total -1. Content check is given the start of the body, here all seven bytes.
TEST_F(FetchTest, ProgressAndTheStartOfTheBodyForTheCheck) {
  transport_.chunk = 3;
  transport_.answers["http://a.test/x"] = Answer{.body = "MZ-1234", .announceSize = false};
  Job job = MakeJob({"http://a.test/x"});
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  job.hooks.progress = [&](std::int64_t done, std::int64_t total) { progress.emplace_back(done, total); };
  std::string seen;
  job.checkContent = [&](std::string_view start) -> Result<void> {
    seen = start;
    return {};
  };
  ASSERT_TRUE(Fetch(job));
  EXPECT_EQ(progress, (std::vector<std::pair<std::int64_t, std::int64_t>>{{3, -1}, {6, -1}, {7, -1}}));
  EXPECT_EQ(seen, "MZ-1234");
}

// An upper-case expected digest matches. An expected digest set to an empty string is refused at
// the digest step, and the existing target is left as it was.
TEST_F(FetchTest, TheDigestIsComparedWithoutRegardToCaseAndAnEmptyOneNeverMatches) {
  transport_.answers["http://a.test/x"] = Answer{.body = "x"};
  Job job = MakeJob({"http://a.test/x"});
  job.sha256 = gotext::ToUpperASCII(ossl::Sha256Hex("x"));
  EXPECT_TRUE(Fetch(job));
  testutil::WriteAll(target_, "the build before");
  job.sha256 = "";
  auto refused = Fetch(job);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, Step::Digest);
  EXPECT_EQ(ReadAll(target_), "the build before");  // a refused body replaces nothing
  EXPECT_FALSE(files::Exists(part_));
}

}  // namespace
}  // namespace ov::download
