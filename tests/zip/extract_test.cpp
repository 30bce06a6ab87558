// The one extraction against hostile archives: names that climb out or are absolute, links already
// standing inside the target, links and devices in the archive, sizes that lie. Whatever the archive
// holds, nothing outside the target is written; what came before a refused entry stays.
#include "zip/extract.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>

#include "base/files.h"
#include "testutil/testutil.h"
#include "testutil/zipwriter.h"

namespace ov::zip {
namespace {

using testutil::MakeZip;
using testutil::ReadAll;
using testutil::ZipEntry;
using Outcome = std::expected<std::int64_t, ExtractError>;

class ExtractTest : public ::testing::Test {
 protected:
  testutil::TempDir root_;
  std::string target_ = root_.Join("target");
  std::string outside_ = root_.Join("outside");

  void SetUp() override {
    ASSERT_TRUE(files::MkdirAll(outside_, 0755));
    testutil::WriteAll(outside_ + "/victim.txt", "keep");
  }

  // Extracts the archive (written beside the target) into the target, made afresh unless it exists.
  Outcome Run(const std::vector<ZipEntry>& entries, const ExtractOptions& options = {}) {
    testutil::WriteAll(root_.Join("a.zip"), MakeZip(entries));
    Result<Reader> reader = Reader::Open(root_.Join("a.zip"));
    if (!reader) return std::unexpected(ExtractError{.cause = reader.error()});
    Result<files::Fd> folder = OpenTarget(target_, target_);
    if (!folder) return std::unexpected(ExtractError{.cause = folder.error()});
    return Extract(*reader, folder->Get(), target_, options);
  }

  void Reset() { std::filesystem::remove_all(target_); }

  // Everything below the test's folder outside the target and the archive: only the victim.
  void ExpectOutsideUntouched() {
    std::set<std::string> found;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root_.Path())) {
      const std::string rel = std::filesystem::relative(e.path(), root_.Path()).string();
      if (rel != "a.zip" && rel != "target" && !rel.starts_with("target/")) found.insert(rel);
    }
    EXPECT_EQ(found, (std::set<std::string>{"outside", "outside/victim.txt"}));
    EXPECT_EQ(ReadAll(outside_ + "/victim.txt"), "keep");
  }
  std::string In(const std::string& rel) const { return target_ + "/" + rel; }
};

TEST_F(ExtractTest, NamesThatClimbOutOrAreAbsoluteStopTheExtraction) {
  const struct {
    std::string stored;
    Fault fault;
  } cases[] = {
      {"../evil.txt", Fault::Climbs},
      {"a/../../evil.txt", Fault::Climbs},
      {R"(a\..\..\evil.txt)", Fault::Climbs},
      {"../outside/victim.txt", Fault::Climbs},
      {"..", Fault::Climbs},
      {"/../evil.txt", Fault::Climbs},  // the climb is named first
      {"/abs.txt", Fault::Unsafe},
      {R"(\abs.txt)", Fault::Unsafe},
      {"/" + root_.Join("outside/victim.txt"), Fault::Unsafe},
      {R"(C:\evil.txt)", Fault::Unsafe},
      {"c:evil.txt", Fault::Unsafe},
      {"C:/evil.txt", Fault::Unsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Reset();
    Outcome got =
        Run({{.name = "first.txt", .data = "1"}, {.name = c.stored, .data = "bad"}, {.name = "z", .data = "z"}});
    ASSERT_FALSE(got);
    std::string name = c.stored;  // as the reader gives it
    std::replace(name.begin(), name.end(), '\\', '/');
    EXPECT_EQ(got.error().fault, c.fault);
    EXPECT_EQ(got.error().stored, c.stored);
    EXPECT_EQ(got.error().name, name);
    EXPECT_EQ(got.error().files, 1);
    EXPECT_EQ(ReadAll(In("first.txt")), "1");
    EXPECT_FALSE(files::Exists(In("z")));
    ExpectOutsideUntouched();
  }
}

TEST_F(ExtractTest, ColonsAndTheTargetItselfAsTheOptionsSay) {
  const struct {
    ZipEntry entry;
    bool colonsRefused, targetRefused;
    std::optional<Fault> fault;  // nullopt: extracted
  } cases[] = {
      {{.name = "a/b:c.txt", .data = "x"}, false, false, std::nullopt},
      {{.name = "a/b:c.txt", .data = "x"}, true, false, Fault::Unsafe},
      {{.name = "./"}, false, false, std::nullopt},  // a folder naming the target makes nothing
      {{.name = "./"}, false, true, Fault::Unsafe},
      {{.name = "a/./../", .data = ""}, false, true, Fault::Climbs},
      {{.name = ".", .data = "x"}, false, false, Fault::File},  // a file cannot take the target's place
      {{.name = ".", .data = "x"}, false, true, Fault::Unsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry.name + (c.colonsRefused ? " colons refused" : "") +
                 (c.targetRefused ? " target refused" : ""));
    Reset();
    Outcome got = Run({c.entry}, ExtractOptions{.colonsRefused = c.colonsRefused, .targetRefused = c.targetRefused});
    if (!c.fault) {
      ASSERT_TRUE(got) << got.error().cause.Message();
      if (!c.entry.data.empty()) {
        EXPECT_EQ(ReadAll(In(c.entry.name)), c.entry.data);
      }
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fault, *c.fault);
    if (*c.fault == Fault::File) {
      EXPECT_EQ(got.error().cause.Message(), "open " + target_ + ": is a directory");
    }
    ExpectOutsideUntouched();
  }
}

TEST_F(ExtractTest, ALinkAlreadyInsideTheTargetIsNeverWrittenThrough) {
  const struct {
    std::string link;  // below the target
    std::string to;    // below the test's folder
    ZipEntry entry;
    Fault fault;
    std::string cause;  // "" when only the fault is checked
  } cases[] = {
      {"sub",
       "outside",
       {.name = "sub/victim.txt", .data = "overwritten"},
       Fault::Folder,
       "mkdir " + target_ + "/sub: not a directory"},
      {"sub", "outside", {.name = "sub/"}, Fault::Folder, "mkdir " + target_ + "/sub: not a directory"},
      {"a/b",
       "outside",
       {.name = R"(a\b\victim.txt)", .data = "overwritten"},
       Fault::Folder,
       "mkdir " + target_ + "/a/b: not a directory"},
      {"file.txt", "outside/victim.txt", {.name = "file.txt", .data = "overwritten"}, Fault::File, ""},
      {"new.txt", "outside/new.txt", {.name = "new.txt", .data = "planted"}, Fault::File, ""},  // dangling
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " -> " + c.to);
    Reset();
    ASSERT_TRUE(files::MkdirAll(files::Dir(In(c.link)), 0755));
    ASSERT_EQ(::symlink(root_.Join(c.to).c_str(), In(c.link).c_str()), 0);
    Outcome got = Run({c.entry});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fault, c.fault);
    if (!c.cause.empty()) {
      EXPECT_EQ(got.error().cause.Message(), c.cause);
    }
    ExpectOutsideUntouched();
  }
}

TEST_F(ExtractTest, AFileSharingItsContentWithAnotherNameIsReplaced) {
  ASSERT_TRUE(files::MkdirAll(target_, 0755));
  ASSERT_EQ(::link((outside_ + "/victim.txt").c_str(), In("f.txt").c_str()), 0);
  Outcome got = Run({{.name = "f.txt", .data = "new"}});
  ASSERT_TRUE(got) << got.error().cause.Message();
  EXPECT_EQ(ReadAll(In("f.txt")), "new");
  ExpectOutsideUntouched();
}

// A replacement whose data fails (a wrong checksum, found after the bytes were written) takes its new
// file away: both names keep the old bytes, and nothing else is left in the target.
TEST_F(ExtractTest, AReplacementThatFailsLeavesTheSharedFileAsItWas) {
  ASSERT_TRUE(files::MkdirAll(target_, 0755));
  ASSERT_EQ(::link((outside_ + "/victim.txt").c_str(), In("f.txt").c_str()), 0);
  Outcome got = Run({{.name = "f.txt", .data = "0123456789", .crc = 0x12345678}});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().fault, Fault::File);
  EXPECT_EQ(ReadAll(In("f.txt")), "keep");
  EXPECT_EQ(testutil::Names(target_), std::vector<std::string>{"f.txt"});
  ExpectOutsideUntouched();
}

struct Planted {
  const char* what;
  std::function<void(const std::string& at, const std::string& victim)> plant;
  std::string cause;  // the entry's failure after "open <path>: "; "" when the entry is written
};

// What stands at a file entry's name before the extraction: a FIFO (with and without a reader), a
// socket file, a folder, a link, a file with a second name, a file of its own. Only the last two are
// written: the shared one by a new file under the name, so the other name keeps its bytes; the rest
// fail the entry at once and stay as they were. The extraction runs on a thread with a generous
// deadline: a FIFO that it waited on fails the test instead of stopping it.
TEST_F(ExtractTest, WhatStandsAtAFilesNameIsWrittenOnlyWhenItIsARegularFile) {
  std::optional<files::Fd> reader;  // the FIFO's reader in the case that has one
  using Victim = const std::string&;
  const Planted cases[] = {
      {"FIFO", [](const std::string& at, Victim) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "not a regular file"},
      {"FIFO with a reader",
       [&](const std::string& at, Victim) {
         ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
         reader.emplace(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
         ASSERT_TRUE(reader->Valid());
       },
       "not a regular file"},
      {"socket file", [](const std::string& at, Victim) { ASSERT_EQ(::mknod(at.c_str(), S_IFSOCK | 0600, 0), 0); },
       "not a regular file"},
      {"folder", [](const std::string& at, Victim) { ASSERT_TRUE(files::MkdirAll(at + "/inner", 0755)); },
       "is a directory"},
      {"link", [](const std::string& at, Victim victim) { ASSERT_EQ(::symlink(victim.c_str(), at.c_str()), 0); },
       "is a symbolic link"},
      {"file with a second name",
       [](const std::string& at, Victim victim) { ASSERT_EQ(::link(victim.c_str(), at.c_str()), 0); }, ""},
      {"file of its own", [](const std::string& at, Victim) { testutil::WriteAll(at, "old and longer"); }, ""},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    reader.reset();
    ASSERT_TRUE(files::MkdirAll(target_, 0755));
    const std::string at = In("b.txt");
    c.plant(at, outside_ + "/victim.txt");
    struct stat planted {};
    ASSERT_EQ(::lstat(at.c_str(), &planted), 0);

    std::future<Outcome> running = std::async(std::launch::async, [&] {
      return Run({{.name = "a.txt", .data = "1"}, {.name = "b.txt", .data = "new"}, {.name = "c.txt", .data = "3"}});
    });
    if (running.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
      ADD_FAILURE() << "the extraction waits on what stands at the name";
      files::Fd unblock(::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));  // lets a waiting open go on
      running.wait();
      continue;
    }
    const Outcome got = running.get();
    EXPECT_EQ(ReadAll(In("a.txt")), "1");
    struct stat after {};
    ASSERT_EQ(::lstat(at.c_str(), &after), 0);
    if (c.cause.empty()) {
      ASSERT_TRUE(got) << got.error().cause.Message();
      EXPECT_EQ(ReadAll(at), "new");
      EXPECT_EQ(after.st_nlink, 1u);
      EXPECT_EQ(after.st_ino == planted.st_ino, planted.st_nlink == 1) << "a file of its own is written in place";
      EXPECT_EQ(testutil::Names(target_).size(), 3u) << "no temporary is left";
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().fault, Fault::File);
      EXPECT_EQ(got.error().stored, "b.txt");
      EXPECT_EQ(got.error().files, 1);
      EXPECT_EQ(got.error().cause.Message(), "open " + at + ": " + c.cause);
      EXPECT_EQ(after.st_mode, planted.st_mode);
      EXPECT_EQ(after.st_ino, planted.st_ino);
      EXPECT_FALSE(files::Exists(In("c.txt")));
    }
    ExpectOutsideUntouched();
  }
}

TEST_F(ExtractTest, LinksAndDevicesInTheArchiveAreRefusedOrPassedOver) {
  // A link, a character and a block device, a socket (the reader takes a FIFO entry for a plain file).
  const std::uint32_t modes[] = {0120777, 0020644, 0060644, 0140644};
  for (const std::uint32_t mode : modes) {
    for (const Specials specials : {Specials::Refuse, Specials::Skip}) {
      SCOPED_TRACE(::testing::Message() << std::oct << mode << (specials == Specials::Skip ? " skipped" : " refused"));
      Reset();
      // After the link, an entry that would write through it if it had been made.
      Outcome got = Run({{.name = "first.txt", .data = "1"},
                         {.name = "link", .data = "../outside", .unixMode = mode},
                         {.name = "link/victim.txt", .data = "overwritten"}},
                        ExtractOptions{.specials = specials});
      struct stat st {};
      if (specials == Specials::Refuse) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().fault, Fault::Special);
        EXPECT_EQ(got.error().stored, "link");
        EXPECT_NE(::lstat(In("link").c_str(), &st), 0);
      } else {
        ASSERT_TRUE(got) << got.error().cause.Message();
        EXPECT_EQ(*got, 2);
        ASSERT_EQ(::lstat(In("link").c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a real folder, made for the entry after it";
        EXPECT_EQ(ReadAll(In("link/victim.txt")), "overwritten");
      }
      ExpectOutsideUntouched();
    }
  }
}

TEST_F(ExtractTest, SizesThatLie) {
  const std::string big(200000, 'A');
  const struct {
    const char* what;
    std::vector<ZipEntry> entries;
    ExtractOptions options;
    std::optional<Fault> fault;  // at the last entry; nullopt: all extracted
    std::uint64_t mostOnDisk;    // of the last entry's file, when it exists
  } cases[] = {
      {"stored, more data than declared",
       {{.name = "a.bin", .data = "0123456789", .declaredSize = 4}},
       {},
       Fault::File,
       4},
      {"deflated, more data than declared",
       {{.name = "a.bin", .data = big, .deflate = true, .declaredSize = 1000}},
       {},
       Fault::File,
       1000},
      {"a wrong checksum", {{.name = "a.bin", .data = "0123456789", .crc = 0x12345678}}, {}, Fault::File, 10},
      {"the declared total over the cap",
       {{.name = "ok.bin", .data = std::string(600, 'a')},
        {.name = "dir/"},
        {.name = "a.bin", .data = std::string(600, 'b')}},
       {.totalCap = 1000},
       Fault::TooLarge,
       0},
      {"the declared total at the cap",
       {{.name = "ok.bin", .data = std::string(600, 'a')}, {.name = "a.bin", .data = std::string(400, 'b')}},
       {.totalCap = 1000},
       std::nullopt,
       400},
      {"a huge declared size, less data",
       {{.name = "ok.bin", .data = "1"}, {.name = "a.bin", .data = "x", .declaredSize = 0xFFFFFFF0}},
       {.totalCap = 1000},
       Fault::TooLarge,
       0},
      {"one entry over its cap",
       {{.name = "ok.bin", .data = "1"}, {.name = "a.bin", .data = std::string(600, 'b')}},
       {.entryCap = 500},
       Fault::TooLarge,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    Outcome got = Run(c.entries, c.options);
    const std::string last = In("a.bin");
    if (!c.fault) {
      ASSERT_TRUE(got) << got.error().cause.Message();
      EXPECT_EQ(std::filesystem::file_size(last), c.mostOnDisk);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().fault, *c.fault);
    EXPECT_EQ(got.error().stored, "a.bin");
    EXPECT_EQ(got.error().files, static_cast<std::int64_t>(c.entries.size() > 1 ? 1 : 0));
    if (*c.fault == Fault::TooLarge) {
      EXPECT_FALSE(files::Exists(last)) << "refused before anything is written";
    } else {
      EXPECT_LE(std::filesystem::file_size(last), c.mostOnDisk);
    }
  }
}

TEST_F(ExtractTest, EachFileIsAnnouncedWithItsPlaceInTheArchive) {
  std::vector<Extracted> seen;
  const mode_t mask = ::umask(0);
  ::umask(mask);
  Outcome got = Run({{.name = "d/"},
                     {.name = "d//x.txt", .data = "xx"},
                     {.name = "skip", .data = "target", .unixMode = 0120777},
                     {.name = R"(.\e\f.txt)", .data = "fff", .deflate = true}},
                    ExtractOptions{.specials = Specials::Skip, .fileMode = 0640, .onFile = [&](const Extracted& f) {
                                     seen.push_back(f);
                                   }});
  ASSERT_TRUE(got) << got.error().cause.Message();
  EXPECT_EQ(*got, 2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].index, 1);
  EXPECT_EQ(seen[0].path, "d/x.txt");
  EXPECT_EQ(seen[0].stored, "d//x.txt");
  EXPECT_EQ(seen[0].bytes, 2u);
  EXPECT_EQ(seen[1].index, 3);
  EXPECT_EQ(seen[1].path, "e/f.txt");
  EXPECT_EQ(seen[1].stored, R"(.\e\f.txt)");
  EXPECT_EQ(seen[1].bytes, 3u);
  EXPECT_EQ(ReadAll(In("e/f.txt")), "fff");
  EXPECT_EQ(testutil::ModeOf(In("e/f.txt")), 0640 & ~mask);
}

TEST_F(ExtractTest, TheTargetItselfIsNeverALinkOrAFile) {
  ASSERT_EQ(::symlink(outside_.c_str(), target_.c_str()), 0);
  Result<files::Fd> viaLink = OpenTarget(target_, "shown");
  ASSERT_FALSE(viaLink);
  EXPECT_EQ(viaLink.error().Message(), "open shown: not a directory");
  ASSERT_TRUE(files::Remove(target_));
  testutil::WriteAll(target_, "a file");
  Result<files::Fd> overFile = OpenTarget(target_, "shown");
  ASSERT_FALSE(overFile);
  EXPECT_EQ(overFile.error().Message(), "mkdir " + target_ + ": not a directory");
  Result<files::Fd> made = OpenTarget(root_.Join("new/deeper"), "shown");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_TRUE(files::IsDir(root_.Join("new/deeper")));
}

}  // namespace
}  // namespace ov::zip
