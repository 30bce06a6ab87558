// The download half of a send: sources and their fallback, progress, digest and its check.
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/ossl.h"
#include "filedist/fixtures.h"

namespace ov::filedist::testing {
namespace {

using testutil::ReadAll;

TEST_F(SendTest, TransferSavesTheFileAndReportsEveryStage) {
  auto r = Send(Simple("hello world"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(In("a.bin")), "hello world");
  EXPECT_FALSE(files::Exists(In("a.bin.part")));
  EXPECT_EQ(r->savedPath, In("a.bin"));
  EXPECT_EQ(r->size, 11);
  EXPECT_EQ(r->sha256, ossl::Sha256Hex("hello world"));
  EXPECT_EQ(json::Write(r->ToJSON()),
            R"({"saved_path":")" + In("a.bin") + R"(","size":11,"sha256":")" + ossl::Sha256Hex("hello world") +
                R"(","unzip_dir":"","unzipped_files":0,"exit_code":0,"exec_output":"","exec_via":"","cleaned":null})");

  ASSERT_EQ(rec_.steps.size(), 4u);
  EXPECT_EQ(rec_.steps[0].stage, "prepare");
  EXPECT_EQ(rec_.steps[0].message, "准备接收 a.bin");
  // One chunk of all 11 bytes: 100 percent, capped while running.
  EXPECT_EQ(rec_.steps[1].stage, "download");
  EXPECT_EQ(rec_.steps[1].percent, 99);
  EXPECT_EQ(rec_.steps[1].transferred, 11);
  EXPECT_EQ(rec_.steps[1].total, 11);
  EXPECT_EQ(rec_.steps[1].message, "");
  EXPECT_EQ(rec_.steps[2].stage, "verify");
  EXPECT_EQ(rec_.steps[2].percent, 99);
  EXPECT_EQ(rec_.steps[2].transferred, 11);
  EXPECT_EQ(rec_.steps[2].total, 11);
  EXPECT_EQ(rec_.steps[2].message, "校验文件完整性");
  EXPECT_EQ(rec_.steps[3].stage, "done");
  EXPECT_EQ(rec_.steps[3].percent, 100);
  EXPECT_EQ(rec_.steps[3].transferred, 11);
  EXPECT_EQ(rec_.steps[3].total, 11);
  EXPECT_EQ(rec_.steps[3].message, "已保存到 " + In("a.bin"));
}

TEST_F(SendTest, ADownloadMayTakeThirtyMinutesInChunksOf256KiB) {
  ASSERT_TRUE(Send(Simple("x")));
  ASSERT_EQ(source_.calls.size(), 1u);
  const download::GetOptions& seen = source_.calls[0].options;
  EXPECT_EQ(seen.timeout, std::chrono::minutes(30));
  EXPECT_EQ(seen.chunkSize, 262144u);
}

TEST_F(SendTest, ReplacesAnEarlierFileAndALeftOverPart) {
  ASSERT_TRUE(files::MkdirAll(dest_, 0755));
  testutil::WriteAll(In("a.bin"), "old content, longer than the new one");
  testutil::WriteAll(In("a.bin.part"), "stale");
  auto r = Send(Simple("new"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(In("a.bin")), "new");
  EXPECT_FALSE(files::Exists(In("a.bin.part")));
}

TEST_F(SendTest, FallsBackOverThreeSourcesRestartingThePartEachTime) {
  const std::string part = In("a.bin.part");
  std::vector<bool> partExistedAtRequest;
  auto watch = [&] { partExistedAtRequest.push_back(files::Exists(part)); };
  source_.answers["http://one.test/f"] = Answer{.body = "first bytes that break", .failAfter = 5, .beforeHead = watch};
  source_.answers["http://two.test/f"] = Answer{.status = 503, .beforeHead = watch};
  source_.answers["http://three.test/f"] = Answer{.body = "good", .beforeHead = watch};
  Request req{
      .urls = {"http://one.test/f", "http://two.test/f", "http://three.test/f"}, .fileName = "a.bin", .destDir = dest_};
  // After the broken first source, its bytes lay in the part file.
  rec_.onStep = [&](const Step& s) {
    if (s.message == "主地址失败，改用备用地址（第 2/3 个源）") {
      EXPECT_FALSE(files::Exists(part));
    }
  };
  auto r = Send(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(In("a.bin")), "good");
  EXPECT_EQ(source_.requested, req.urls);
  EXPECT_EQ(partExistedAtRequest, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(rec_.Messages("download"),
            (std::vector<std::string>{"主地址失败，改用备用地址（第 2/3 个源）",
                                      "主地址失败，改用备用地址（第 3/3 个源）", "已通过备用地址下载完成"}));
  for (const Step& s : rec_.steps) {
    if (s.message == "已通过备用地址下载完成") {
      EXPECT_EQ(s.percent, 100);
      EXPECT_EQ(s.transferred, 0);
    }
  }
}

TEST_F(SendTest, TheFirstSourceThatWorksEndsTheDownloadWithoutSwitching) {
  source_.answers["http://one.test/f"] = Answer{.body = "ok"};
  source_.answers["http://two.test/f"] = Answer{.body = "never asked"};
  auto r = Send(Request{.urls = {"http://one.test/f", "http://two.test/f"}, .fileName = "a.bin", .destDir = dest_});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(source_.requested, (std::vector<std::string>{"http://one.test/f"}));
  EXPECT_TRUE(rec_.Messages("download").empty());
}

TEST_F(SendTest, FailingSourcesGiveTheirOwnErrorOrTheCountAndTheLastOne) {
  source_.answers["http://404.test/f"] = Answer{.status = 404};
  source_.answers["http://broken.test/f"] = Answer{.body = "0123456789", .failAfter = 4};
  source_.answers["http://dns.test/f"] = Answer{.failBeforeHead = "Get \"http://dns.test\": no such host"};
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"http://404.test/f"}, "下载失败：HTTP 404"},
      {{"http://broken.test/f"}, "读取下载数据失败：Get \"http://broken.test\": unexpected EOF"},
      {{"http://dns.test/f"}, "下载失败：Get \"http://dns.test\": no such host"},
      {{"http://refused.test/f"}, "下载失败：Get \"http://refused.test\": connection refused"},
      {{"http://broken.test/f", "http://dns.test/f", "http://404.test/f"},
       "下载失败（已试 3 个地址）：下载失败：HTTP 404"},
      {{"http://404.test/f", "http://dns.test/f", "http://broken.test/f"},
       "下载失败（已试 3 个地址）：读取下载数据失败：Get \"http://broken.test\": unexpected EOF"},
  };
  for (const auto& [urls, want] : cases) {
    auto r = Send(Request{.urls = urls, .fileName = "a.bin", .destDir = dest_});
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_FALSE(files::Exists(In("a.bin.part"))) << want;
    EXPECT_FALSE(files::Exists(In("a.bin"))) << want;
  }
}

TEST_F(SendTest, MissingSourceNameOrFolderFailBeforeAnything) {
  const std::pair<Request, std::string> cases[] = {
      {Request{.fileName = "a.bin", .destDir = dest_}, "任务没有携带下载地址"},
      {Request{.urls = {"http://src.test/1"}, .destDir = dest_}, "任务没有指定文件名"},
      {Request{.urls = {"http://src.test/1"}, .fileName = "a.bin"}, "任务没有指定保存位置"},
  };
  for (const auto& [req, want] : cases) {
    auto r = Send(req);
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().Message(), want);
  }
  EXPECT_TRUE(source_.requested.empty());
  EXPECT_TRUE(rec_.steps.empty());
}

TEST_F(SendTest, AFolderThatCannotBeCreatedFailsTheSend) {
  testutil::WriteAll(root_.Join("file"), "x");
  Request req = Simple("body");
  req.destDir = root_.Join("file") + "/sub";
  auto r = Send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "创建保存目录失败：mkdir " + root_.Join("file") + ": not a directory");
}

TEST_F(SendTest, APartThatCannotBeCreatedFailsWithItsText) {
  ASSERT_TRUE(files::MkdirAll(In("a.bin.part/inner"), 0755));  // a folder in the part's place
  auto r = Send(Simple("body"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "创建临时文件失败：open " + In("a.bin.part") + ": is a directory");
}

TEST_F(SendTest, ExpectedDigestIsComparedWithoutRegardToCase) {
  Request req = Simple("payload");
  req.sha256 = gotext::ToUpperASCII(ossl::Sha256Hex("payload"));
  auto r = Send(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->sha256, ossl::Sha256Hex("payload"));  // lower case in the result
}

TEST_F(SendTest, ADigestMismatchDiscardsTheDownload) {
  Request req = Simple("payload");
  req.sha256 = ossl::Sha256Hex("something else");
  auto r = Send(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "文件校验失败（sha256 不一致），已丢弃");
  EXPECT_FALSE(files::Exists(In("a.bin.part")));
  EXPECT_FALSE(files::Exists(In("a.bin")));
}

TEST_F(SendTest, ARenameThatFailsDiscardsThePart) {
  ASSERT_TRUE(files::MkdirAll(In("a.bin/busy"), 0755));  // a non-empty folder in the file's place
  auto r = Send(Simple("body"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("保存文件失败：rename ")) << r.error().Message();
  EXPECT_FALSE(files::Exists(In("a.bin.part")));
}

std::vector<int> downloadPercents(const Recorder& rec) {
  std::vector<int> out;
  for (const Step& s : rec.steps) {
    if (s.stage == "download" && s.message.empty()) out.push_back(s.percent);
  }
  return out;
}

TEST_F(SendTest, UnknownSizeReportsWholeMiBNeverAbove99) {
  constexpr std::int64_t kMiB = 1024 * 1024;
  source_.answers["http://src.test/big"] = Answer{.bodySize = 101 * kMiB + 5, .announceSize = false};
  auto r = Send(Request{.urls = {"http://src.test/big"}, .fileName = "big.bin", .destDir = dest_});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->size, 101 * kMiB + 5);
  std::vector<int> want;
  for (int i = 0; i <= 99; ++i) want.push_back(i);
  EXPECT_EQ(downloadPercents(rec_), want);
  for (const Step& s : rec_.steps) {
    if (s.stage == "download" && s.message.empty()) {
      EXPECT_EQ(s.total, -1);
    }
  }
}

TEST_F(SendTest, KnownSizeReportsAboutEveryTwoPointsWhileTheClockStands) {
  constexpr std::int64_t kSize = 64 * 1024 * 1024;  // 256 chunks of 256 KiB
  source_.answers["http://src.test/big"] = Answer{.bodySize = kSize};
  auto r = Send(Request{.urls = {"http://src.test/big"}, .fileName = "big.bin", .destDir = dest_});
  ASSERT_TRUE(r) << r.error().Message();
  const auto pcts = downloadPercents(rec_);
  EXPECT_LE(pcts.size(), 50u);
  EXPECT_GE(pcts.size(), 40u);
  for (std::size_t i = 1; i < pcts.size(); ++i) EXPECT_GE(pcts[i] - pcts[i - 1], 2) << i;
  ASSERT_FALSE(pcts.empty());
  EXPECT_EQ(pcts.back(), 99);  // the last chunk gives 100, capped
  for (const Step& s : rec_.steps) {
    if (s.stage == "download" && s.message.empty()) {
      EXPECT_EQ(s.total, kSize);
    }
  }
}

TEST_F(SendTest, KnownSizeReportsEveryChangeOnceTwoSecondsHavePassed) {
  constexpr std::int64_t kSize = 100 * 256 * 1024;  // one percent per chunk
  source_.answers["http://src.test/big"] = Answer{.bodySize = kSize};
  source_.beforeChunk = [&](std::string_view) { clock_.Advance(std::chrono::milliseconds(2001)); };
  auto r = Send(Request{.urls = {"http://src.test/big"}, .fileName = "big.bin", .destDir = dest_});
  ASSERT_TRUE(r) << r.error().Message();
  std::vector<int> want;
  for (int i = 1; i <= 99; ++i) want.push_back(i);
  EXPECT_EQ(downloadPercents(rec_), want);  // 100 is capped to 99, which was reported already
}

TEST_F(SendTest, AnnouncedSizeSmallerThanTheBodyStillStopsAt99) {
  source_.answers["http://src.test/f"] = Answer{.bodySize = 3 * 256 * 1024, .announced = 1000};
  Deps deps = MakeDeps();
  auto r = Send(Request{.urls = {"http://src.test/f"}, .fileName = "f.bin", .destDir = dest_}, deps);
  ASSERT_TRUE(r) << r.error().Message();
  for (int p : downloadPercents(rec_)) EXPECT_LE(p, 99);
}

TEST_F(SendTest, AStalledSourceGivesWayToTheNextAfterAMinuteWithoutData) {
  source_.answers["http://slow.test/f"] = Answer{.body = "first bytes, then nothing", .stallAfter = 5};
  source_.answers["http://good.test/f"] = Answer{.body = "good"};
  auto r = Send(Request{.urls = {"http://slow.test/f", "http://good.test/f"}, .fileName = "a.bin", .destDir = dest_});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ReadAll(In("a.bin")), "good");
  ASSERT_EQ(source_.calls.size(), 2u);
  EXPECT_EQ(source_.calls[0].options.stallLimit, std::chrono::seconds(60));
  EXPECT_EQ(rec_.Messages("download"),
            (std::vector<std::string>{"主地址失败，改用备用地址（第 2/2 个源）", "已通过备用地址下载完成"}));

  // A source that stalls alone fails the send with the stall's own text; so does the last of several.
  auto alone = Send(Request{.urls = {"http://slow.test/f"}, .fileName = "b.bin", .destDir = dest_});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().Message(), "下载停滞：60 秒没有收到数据");
  EXPECT_FALSE(files::Exists(In("b.bin.part")));
  source_.answers["http://quiet.test/f"] = Answer{.stallBeforeHead = true};
  auto both =
      Send(Request{.urls = {"http://good.test/missing", "http://quiet.test/f"}, .fileName = "b.bin", .destDir = dest_});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().Message(), "下载失败（已试 2 个地址）：下载停滞：60 秒没有收到数据");
}

TEST(FileDistActionText, NamesTheThreeActions) {
  EXPECT_EQ(ActionText("unzip"), "传输并解压");
  EXPECT_EQ(ActionText("unzip_run"), "传输解压并执行");
  EXPECT_EQ(ActionText("transfer"), "仅传输");
  EXPECT_EQ(ActionText(""), "仅传输");
  EXPECT_EQ(ActionText("Unzip"), "仅传输");
}

TEST(FileDistResult, WritesTheNineKeysInOrderWithTheCleanedList) {
  Result r{.savedPath = "",
           .size = 5'000'000'000,
           .sha256 = "ab",
           .unzipDir = R"(D:\dist\pkg)",
           .unzippedFiles = 2,
           .exitCode = -1,
           .execOutput = "已在用户会话中启动，进程 PID 7",
           .execVia = "user_session",
           .cleaned = {R"(D:\dist\pkg.zip)"}};
  EXPECT_EQ(json::Write(r.ToJSON()),
            R"({"saved_path":"","size":5000000000,"sha256":"ab","unzip_dir":"D:\\dist\\pkg","unzipped_files":2,)"
            R"("exit_code":-1,"exec_output":"已在用户会话中启动，进程 PID 7","exec_via":"user_session",)"
            R"("cleaned":["D:\\dist\\pkg.zip"]})");
}

}  // namespace
}  // namespace ov::filedist::testing
