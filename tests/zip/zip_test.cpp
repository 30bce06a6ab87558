// The central directory as the reader of this module parses it, the names the reader gives (as the
// archive stores them, in any locale: UTF-8, an older Windows tool's code page, the Unicode path
// field), and the reader's refusal of what is no zip archive or disagrees with itself. Unpacking whole
// archives is covered by the extraction's and the file distribution's tests.
#include "zip/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/files.h"
#include "testutil/testutil.h"
#include "testutil/zipwriter.h"

namespace ov::zip {
namespace {

using testutil::MakeZip;
using testutil::Put16;
using testutil::Put32;
using testutil::Put64;
using testutil::ZipEntry;

struct Record {
  std::string name;
  std::uint64_t size;
  std::uint64_t offset;
};

// An archive of only a central directory and its end record, after `lead` bytes of padding: enough
// for the directory reader, which never looks at local headers. Sizes or offsets that do not fit 32
// bits go into a zip64 extra field.
std::string Directory(const std::vector<Record>& records, std::size_t lead = 64) {
  std::string out(lead, '\0');
  std::string cd;
  for (const Record& r : records) {
    const bool bigSize = r.size >= 0xFFFFFFFF;
    const bool bigOffset = r.offset >= 0xFFFFFFFF;
    std::string extra;
    if (bigSize || bigOffset) {
      std::string values;
      if (bigSize) {
        Put64(values, r.size);  // uncompressed
        Put64(values, r.size);  // compressed
      }
      if (bigOffset) Put64(values, r.offset);
      Put16(extra, 0x0001);
      Put16(extra, static_cast<std::uint32_t>(values.size()));
      extra += values;
    }
    Put32(cd, 0x02014b50);
    Put16(cd, 45);
    Put16(cd, 45);
    Put16(cd, 0);
    Put16(cd, 0);
    Put32(cd, 0);
    Put32(cd, 0);
    Put32(cd, bigSize ? 0xFFFFFFFF : static_cast<std::uint32_t>(r.size));
    Put32(cd, bigSize ? 0xFFFFFFFF : static_cast<std::uint32_t>(r.size));
    Put16(cd, static_cast<std::uint32_t>(r.name.size()));
    Put16(cd, static_cast<std::uint32_t>(extra.size()));
    Put16(cd, 0);
    Put16(cd, 0);
    Put16(cd, 0);
    Put32(cd, 0);
    Put32(cd, bigOffset ? 0xFFFFFFFF : static_cast<std::uint32_t>(r.offset));
    cd += r.name;
    cd += extra;
  }
  const auto cdOffset = static_cast<std::uint32_t>(out.size());
  out += cd;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<std::uint32_t>(records.size()));
  Put16(out, static_cast<std::uint32_t>(records.size()));
  Put32(out, static_cast<std::uint32_t>(cd.size()));
  Put32(out, cdOffset);
  Put16(out, 0);
  return out;
}

std::optional<std::vector<DirEntry>> Read(const std::string& bytes) {
  testutil::TempDir dir;
  testutil::WriteAll(dir.Join("a.zip"), bytes);
  auto fd = files::Open(dir.Join("a.zip"), O_RDONLY);
  EXPECT_TRUE(fd);
  files::Fd owner(*fd);
  return ReadDirectory(owner.Get());
}

TEST(ZipDirectory, NamesAsStoredAndSizesInTheOrderOfTheLocalHeaders) {
  const auto got = Read(Directory({{R"(b\second.txt)", 20, 40}, {"a/", 0, 0}, {"a/first.txt", 10, 10}}));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].name, "a/");
  EXPECT_EQ((*got)[1].name, "a/first.txt");
  EXPECT_EQ((*got)[1].size, 10u);
  EXPECT_EQ((*got)[2].name, R"(b\second.txt)");
  EXPECT_EQ((*got)[2].size, 20u);
  EXPECT_EQ(DeclaredTotal(*got), 30u);
}

TEST(ZipDirectory, Zip64SizesAndOffsetsAreRead) {
  constexpr std::uint64_t kFiveGiB = 5ull << 30;
  const auto got = Read(Directory({{"late.bin", 7, 0x1'0000'0000ull}, {"huge.bin", kFiveGiB, 5}}));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].name, "huge.bin");
  EXPECT_EQ((*got)[0].size, kFiveGiB);
  EXPECT_EQ((*got)[1].name, "late.bin");
  EXPECT_EQ(DeclaredTotal(*got), kFiveGiB + 7);
}

TEST(ZipDirectory, TheTotalSaturatesInsteadOfWrapping) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(DeclaredTotal({{"a", max - 5}, {"b", 10}}), max);
  EXPECT_EQ(DeclaredTotal({}), 0u);
}

TEST(ZipDirectory, WhatIsNoDirectoryGivesNothing) {
  for (const std::string& bytes : {std::string(), std::string("PK\x05\x06 too short"), std::string(200, 'x')}) {
    EXPECT_FALSE(Read(bytes)) << bytes.size();
  }
  std::string beyond = Directory({{"a.txt", 1, 0}});
  beyond[beyond.size() - 3] = '\x7f';  // the end record places the directory beyond the file's end
  EXPECT_FALSE(Read(beyond));
  std::string damaged = Directory({{"a.txt", 1, 0}});
  damaged[64] = 'X';  // no central record where the end record says one starts
  EXPECT_FALSE(Read(damaged));
  EXPECT_EQ(Read(Directory({})), std::vector<DirEntry>{});
}

// An Info-ZIP Unicode path field for a stored name: version 1, the CRC-32 of the stored bytes (or
// the one given), the UTF-8 name.
std::string UnicodePath(std::string_view stored, std::string_view name, std::optional<std::uint32_t> crc = {}) {
  std::string body = "\x01";
  Put32(body, crc.value_or(testutil::Crc32(stored)));
  body += name;
  std::string out;
  Put16(out, 0x7075);
  Put16(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

// Every entry the reader gives, up to its first failure.
struct Listing {
  std::vector<Entry> entries;
  std::optional<std::string> error;
};
Listing Entries(const std::string& bytes) {
  testutil::TempDir dir;
  testutil::WriteAll(dir.Join("a.zip"), bytes);
  Listing out;
  Result<Reader> reader = Reader::Open(dir.Join("a.zip"));
  if (!reader) return {{}, reader.error().Message()};
  for (;;) {
    Result<std::optional<Entry>> next = reader->Next();
    if (!next) return {std::move(out.entries), next.error().Message()};
    if (!*next) return out;
    out.entries.push_back(std::move(**next));
  }
}

TEST(ZipReader, NamesAreTheStoredOnesInAnyLocale) {
  const std::string gbk = "\xD6\xD0\xCE\xC4.txt";  // 中文.txt, as a Chinese Windows tool writes it
  const struct {
    const char* what;
    ZipEntry entry;
    std::string name, stored;  // stored empty: the same as name
    EntryType type = EntryType::File;
  } cases[] = {
      {"UTF-8, flagged", {.name = "中文.txt", .data = "x"}, "中文.txt", ""},
      {"UTF-8 beyond the first plane", {.name = "emoji 🎮.txt", .data = "x"}, "emoji 🎮.txt", ""},
      {"UTF-8 folder without a folder's mode", {.name = "目录/", .unixMode = 0100644}, "目录/", "", EntryType::Folder},
      {"code page 936", {.name = gbk, .data = "x", .flags = 0}, "中文.txt", ""},
      {"code page 936 with a backslash",
       {.name = "\xC4\xBF\xC2\xBC\\\xCE\xC4\xBC\xFE.txt", .data = "x", .flags = 0},
       "目录/文件.txt",
       "目录\\文件.txt"},
      {"a second byte 0x5C is no separator", {.name = "\xBB\x5C.txt", .data = "x", .flags = 0}, "籠.txt", ""},
      {"the euro sign of code page 936", {.name = "\x80.txt", .data = "x", .flags = 0}, "€.txt", ""},
      {"a user-area character", {.name = "\xAA\xA1.txt", .data = "x", .flags = 0}, "\uE000.txt", ""},
      {"ASCII without the flag", {.name = "plain.txt", .data = "x", .flags = 0}, "plain.txt", ""},
      {"a Unicode path field",
       {.name = "??.txt", .data = "x", .flags = 0, .extra = UnicodePath("??.txt", "中文.txt")},
       "中文.txt",
       ""},
      {"a Unicode path field of another name",
       {.name = gbk, .data = "x", .flags = 0, .extra = UnicodePath(gbk, "旧名.txt", 0x12345678)},
       "中文.txt",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Listing got = Entries(MakeZip({c.entry}));
    ASSERT_FALSE(got.error) << *got.error;
    ASSERT_EQ(got.entries.size(), 1u);
    EXPECT_FALSE(got.entries[0].unreadable);
    EXPECT_EQ(got.entries[0].name, c.name);
    EXPECT_EQ(got.entries[0].stored, c.stored.empty() ? c.name : c.stored);
    EXPECT_EQ(got.entries[0].type, c.type);
  }
}

TEST(ZipReader, ANameThatIsNoTextIsUnreadableAndShownQuoted) {
  const struct {
    ZipEntry entry;
    std::string shown;
  } cases[] = {
      {{.name = "bad\xFF.txt", .data = "x", .flags = 0}, R"("bad\xff.txt")"},  // in no code page 936 table
      {{.name = "\xD6\xD0.txt", .data = "x"}, R"("\xd6\xd0.txt")"},            // flagged, yet not UTF-8
      {{.name = std::string("a\0b.txt", 7), .data = "x"}, R"("a\x00b.txt")"},  // a NUL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    const Listing got = Entries(MakeZip({c.entry, {.name = "after.txt", .data = "y"}}));
    ASSERT_FALSE(got.error) << *got.error;
    ASSERT_EQ(got.entries.size(), 2u);
    EXPECT_TRUE(got.entries[0].unreadable);
    EXPECT_EQ(got.entries[0].name, "");
    EXPECT_EQ(got.entries[0].stored, c.shown);
    EXPECT_EQ(got.entries[1].name, "after.txt");
  }
}

TEST(ZipReader, TheDirectoryAndTheLocalHeadersMustAgree) {
  const std::string zip = MakeZip({{.name = "a.txt", .data = "1"}, {.name = "b.txt", .data = "22"}});
  const std::size_t cd = zip.find("PK\x01\x02");
  ASSERT_NE(cd, std::string::npos);
  const std::size_t second = zip.find("PK\x01\x02", cd + 4);
  ASSERT_NE(second, std::string::npos);

  // The directory names the second local header with another name: refused at that entry.
  std::string renamed = zip;
  renamed.replace(renamed.rfind("b.txt"), 5, "c.txt");
  Listing got = Entries(renamed);
  ASSERT_EQ(got.entries.size(), 1u);
  EXPECT_EQ(got.entries[0].name, "a.txt");
  EXPECT_EQ(got.error, "zip: 中央目录与文件头不一致");

  // Two records of one local header: one entry, as the archive library hands it out, and the next
  // entry keeps its own name.
  const std::size_t end = zip.find("PK\x05\x06");
  std::string twice = zip.substr(0, end) + zip.substr(cd, second - cd);
  Put32(twice, 0x06054b50);
  Put32(twice, 0);  // this disk, the directory's disk
  Put16(twice, 3);  // records on this disk
  Put16(twice, 3);  // records in all
  Put32(twice, static_cast<std::uint32_t>(twice.size() - 12 - cd));
  Put32(twice, static_cast<std::uint32_t>(cd));
  Put16(twice, 0);
  got = Entries(twice);
  ASSERT_FALSE(got.error) << *got.error;
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].name, "a.txt");
  EXPECT_EQ(got.entries[1].name, "b.txt");
}

TEST(ZipReader, BehindAProgramTheNamesAreTheLibrarys) {
  // A program before the archive, its offsets not moved: the directory cannot be read here, the
  // library finds the entries.
  const std::string behind = "MZ" + std::string(98, '\0');
  Listing got = Entries(behind + MakeZip({{.name = "plain.txt", .data = "1"},
                                          {.name = "\xD6\xD0\xCE\xC4.txt", .data = "2", .flags = 0}}));
  ASSERT_FALSE(got.error) << *got.error;
  ASSERT_EQ(got.entries.size(), 2u);
  EXPECT_EQ(got.entries[0].name, "plain.txt");
  EXPECT_EQ(got.entries[1].name, "中文.txt");
  // A flagged name the locale cannot hold: the library has none to give.
  got = Entries(behind + MakeZip({{.name = "中文.txt", .data = "1"}}));
  EXPECT_EQ(got.entries.size(), 0u);
  EXPECT_EQ(got.error, "zip: 条目名称无法读取");
}

TEST(ZipReader, RefusesWhatIsNoZipArchive) {
  testutil::TempDir dir;
  testutil::WriteAll(dir.Join("text.zip"), "just some text, no archive");
  auto reader = Reader::Open(dir.Join("text.zip"));
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().Message(), "zip: not a valid zip file");
  auto missing = Reader::Open(dir.Join("missing.zip"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + dir.Join("missing.zip") + ": no such file or directory");
}

}  // namespace
}  // namespace ov::zip
