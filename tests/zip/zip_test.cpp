// The central directory as the reader of this module parses it, and the reader's refusal of what is
// no zip archive. Unpacking whole archives is covered by the file distribution's tests.
#include "zip/zip.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/files.h"
#include "testutil/testutil.h"
#include "testutil/zipwriter.h"

namespace ov::zip {
namespace {

using testutil::Put16;
using testutil::Put32;
using testutil::Put64;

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
