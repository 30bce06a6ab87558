/*
 * Tests that the fixed file version is read from portable executable images made by the fixture,
 * and from a file named by a Windows-form path. ReadFixedVersion takes the image bytes, and
 * FormatVersion turns its result into dotted text, which is empty when no version is found.
 * FileVersion maps the drive letter through drives.json in the OV_PLATFORM_DIR folder and then
 * reads that file. The cases cover both optional-header layouts, a list of damaged images that
 * must each give no version, and paths that reach no mapped drive.
 */
#include "peversion/peversion.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "peversion/pe_fixture.h"
#include "testutil/testutil.h"

namespace ov::peversion {
namespace {

using testpe::BuildPe;
using testpe::PeOptions;

TEST(PeVersion, ReadsTheFixedFileVersionOfBothImageKinds) {
  for (const bool plus : {true, false}) {
    PeOptions o;
    o.pe32plus = plus;
    o.ms = 0x00080005;
    o.ls = 0x00000001;
    EXPECT_EQ(FormatVersion(ReadFixedVersion(BuildPe(o))), "8.5.0.1") << plus;
  }
}

TEST(PeVersion, BadImagesGiveNoVersion) {
  struct Case {
    const char* what;
    std::string image;
  };
  PeOptions noRes;
  noRes.resources = false;
  PeOptions shortBlock;
  // This is one byte short of the 52 bytes that the fixed block needs.
  shortBlock.valueLength = 51;
  PeOptions badSig;
  badSig.signature = 0xFEEF04BC;
  PeOptions zero;
  // An all-zero version counts as no version, so it formats as "".
  zero.ms = 0;
  zero.ls = 0;
  const std::string good = BuildPe();
  std::string notMz = good;
  notMz[0] = 'Z';
  std::string farHeader = good;
  // The header offset at 0x3C now points far beyond the end of the image, which is only a few
  // hundred bytes long.
  testpe::put32(farHeader, 0x3C, 0x7FFFFFF0);
  const Case cases[] = {
      {"empty", ""},
      {"not MZ", notMz},
      {"PE header beyond the end", farHeader},
      {"no resources", BuildPe(noRes)},
      {"fixed block under 52 bytes", BuildPe(shortBlock)},
      {"wrong signature", BuildPe(badSig)},
      {"zero version", BuildPe(zero)},
      {"cut in the headers", good.substr(0, 0x100)},
      {"cut in the resource section", good.substr(0, good.size() - 20)},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatVersion(ReadFixedVersion(c.image)), "") << c.what;
}

TEST(PeVersion, ReadsAFileThroughTheDriveTable) {
  testutil::TempDir tmp;
  testutil::ScopedEnv env("OV_PLATFORM_DIR", tmp.Path());
  testutil::WriteAll(tmp.Join("drives.json"), R"({"D": ")" + tmp.Path() + R"("})");
  testutil::WriteAll(tmp.Join("app.exe"), BuildPe());
  // The default options give 0x00030002 and 0x00010005, which format as 3.2 and 1.5.
  EXPECT_EQ(FileVersion("D:\\app.exe"), "3.2.1.5");
  EXPECT_EQ(FileVersion("D:\\missing.exe"), "");
  EXPECT_EQ(FileVersion("D:\\"), "");  // a folder
}

}  // namespace
}  // namespace ov::peversion

namespace ov::peversion {
namespace {

TEST(PeVersion, PathsOnNoMappedDriveAreNotRead) {
  testutil::TempDir tmp;
  testutil::ScopedEnv env("OV_PLATFORM_DIR", tmp.Path());
  testutil::WriteAll(tmp.Join("rel.exe"), BuildPe());
  const std::string cwd = std::filesystem::current_path();
  std::filesystem::current_path(tmp.Path());
  // The file does exist in the working folder, so an empty result here shows that the relative
  // path was refused and not resolved.
  EXPECT_EQ(FileVersion("rel.exe"), "");              // relative: never taken from the working folder
  EXPECT_EQ(FileVersion("\\\\srv\\s\\rel.exe"), "");  // a share
  EXPECT_EQ(FileVersion("Q:\\rel.exe"), "");          // a letter that is not mapped
  std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace ov::peversion
