/*
 * Checks the embedded seat-map assets. Each named icon is read just far enough to check its PNG
 * header fields, lookups by any other name must fail, and the page accessor must return one fixed
 * HTML document from the same storage on every call.
 */
#include "clientgw/seatmap_assets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace ov::clientgw {
namespace {

// Reads four bytes starting at `at` as an unsigned big-endian integer, the byte order PNG uses for
// chunk fields; bytes 00 00 00 D8 give 216. The caller must keep at + 4 within the data.
std::uint32_t BigEndian32(std::string_view bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

struct IconCase {
  std::string_view name;
  std::uint32_t width, height;
};

// Every built-in icon is a PNG of its size, 8-bit RGBA (colour type 6), read from its IHDR chunk.
TEST(SeatmapAssetsTest, EveryIconIsAnRgbaPngOfItsSize) {
  const IconCase cases[] = {{"all", 128, 128},       {"jwt_pconline", 216, 164}, {"jwt_pcoffline", 216, 164},
                            {"letter", 128, 128},    {"myPositon", 200, 200},    {"smoke", 128, 128},
                            {"staircase", 128, 128}, {"toliet", 128, 128}};
  for (const IconCase& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    std::optional<std::string_view> png = BuiltinIcon(c.name);
    ASSERT_TRUE(png.has_value());
    // The signature, IHDR length, type, 13-byte body and CRC take 33 bytes. Requiring more than
    // that keeps every index and substr below inside the data.
    ASSERT_GT(png->size(), 33u);
    EXPECT_EQ(png->substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
    EXPECT_EQ(png->substr(12, 4), "IHDR");
    EXPECT_EQ(BigEndian32(*png, 16), c.width);
    EXPECT_EQ(BigEndian32(*png, 20), c.height);
    EXPECT_EQ(static_cast<unsigned char>((*png)[24]), 8);  // bit depth
    EXPECT_EQ(static_cast<unsigned char>((*png)[25]), 6);  // RGBA
    // IEND is the last chunk and only its four-byte CRC follows the type, so the type starts eight
    // bytes from the end.
    EXPECT_EQ(png->substr(png->size() - 8, 4), "IEND");
  }
}

// Names are matched exactly: no other spelling, suffix or embedded file is an icon.
TEST(SeatmapAssetsTest, OnlyTheEightNamesAreIcons) {
  using namespace std::literals;
  // The sv literals keep an embedded NUL: "smoke\0"sv has length 6, so a lookup that stopped at
  // the NUL would wrongly match "smoke".
  for (std::string_view name : {""sv, "Smoke"sv, "smoke.png"sv, "toilet"sv, "myPosition"sv, "seatmap.html"sv,
                                "smoke "sv, "../smoke"sv, "smoke\0"sv}) {
    EXPECT_FALSE(BuiltinIcon(name).has_value()) << '"' << name << '"';
  }
}

TEST(SeatmapAssetsTest, PageIsTheSameHtmlDocumentEveryTime) {
  std::string_view page = SeatmapPage();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  EXPECT_NE(page.find("<html lang=\"zh-CN\">"), std::string_view::npos);
  EXPECT_NE(page.find("<title>机位图</title>"), std::string_view::npos);
  EXPECT_TRUE(page.ends_with("</html>\n"));
  // Comparing data pointers rather than text shows both calls view the same storage.
  EXPECT_EQ(SeatmapPage().data(), page.data());
}

}  // namespace
}  // namespace ov::clientgw
