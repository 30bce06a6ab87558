/*
 * Tests hex and base64 coding. Hex encodes to lower case and decodes either case, and a decode
 * error names the offending byte as a code point, with the character itself when it is printable.
 * Base64 comes in a padded standard alphabet and an unpadded URL alphabet. The decoders skip CR
 * and LF, ignore unused trailing bits and report a failure as an input byte offset. A bit-by-bit
 * reference encoder checks the real encoder at every length up to 300.
 */
#include "base/encoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ov::encoding {
namespace {

TEST(HexEncoding, EncodesLowerCaseAndDecodesEitherCase) {
  // The explicit length 5 keeps the leading NUL byte. "\x10" and "ab" are split so that "ab" is
  // not read as more digits of the hex escape.
  EXPECT_EQ(HexEncode(std::string("\x00\xff\x10"
                                  "ab",
                                  5)),
            "00ff106162");
  EXPECT_EQ(HexEncode(""), "");
  Result<std::string> d = HexDecode("00FFab10");
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // The length 4 keeps the leading NUL byte in the expected value.
  EXPECT_EQ(*d, std::string("\x00\xff\xab\x10", 4));
  EXPECT_EQ(HexDecode("").value(), "");
}

TEST(HexEncoding, GoErrorTexts) {
  // Each case names the first bad byte as U+ and four hex digits. A byte above 0x7F is reported as
  // that single byte's code point, so "\xc2\xa0" gives U+00C2 rather than the decoded character.
  // Quotes and a backslash are shown between quotes without escaping.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"zz1", "encoding/hex: invalid byte: U+007A 'z'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"ab1g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abg", "encoding/hex: invalid byte: U+0067 'g'"},  // the bad last byte wins over the odd length
      {"0\n", "encoding/hex: invalid byte: U+000A"},      // not printable: no quoted character
      {"\xe4", "encoding/hex: invalid byte: U+00E4 'ä'"},
      {"a'", "encoding/hex: invalid byte: U+0027 '''"},
      {"a\"", "encoding/hex: invalid byte: U+0022 '\"'"},
      {"\\0", "encoding/hex: invalid byte: U+005C '\\'"},
      {"\xc2\xa0", "encoding/hex: invalid byte: U+00C2 'Â'"},
  };
  for (const auto& [in, want] : cases) {
    Result<std::string> d = HexDecode(in);
    ASSERT_FALSE(d.has_value()) << in;
    EXPECT_EQ(d.error().Message(), want);
    // Every hex decode failure has kind Invalid.
    EXPECT_EQ(d.error().Kind(), ErrKind::Invalid);
  }
}

TEST(Base64Encoding, StandardAndURLVectors) {
  struct Case {
    std::string raw, std, url;
  };
  // The URL form is the standard form without "=" padding and with "-_" in place of "+/", as the
  // 0xFB 0xFF case shows.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\x00\x00\x00", 3), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.std);
    EXPECT_EQ(Base64URLEncode(c.raw), c.url);
    Result<std::string> s = Base64Decode(c.std);
    ASSERT_TRUE(s.has_value()) << c.std << ": " << s.error().Message();
    EXPECT_EQ(*s, c.raw);
    Result<std::string> u = Base64URLDecode(c.url);
    ASSERT_TRUE(u.has_value()) << c.url << ": " << u.error().Message();
    EXPECT_EQ(*u, c.raw);
  }
}

// A plain bit-by-bit encoder: what the table and vector steps of the real one must agree with.
std::string ReferenceBase64(const std::string& raw, std::string_view alphabet, bool pad) {
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : raw) {
    // Old bits are never cleared; they fall off the top of the 32-bit word. At most 13 bits are
    // pending at any time, so the 0x3F masks keep exactly the six bits wanted.
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out += alphabet[(bits >> held) & 0x3F];
    }
  }
  // A leftover of 2 or 4 bits is filled with zeros on the right to make one last symbol. One byte
  // leaves held at 2 after its first symbol, so it is shifted left by 4.
  if (held > 0) out += alphabet[(bits << (6 - held)) & 0x3F];
  while (pad && out.size() % 4 != 0) out += '=';
  return out;
}

// Every length from 0 to 300 (the vector steps take 24 bytes, from 32 on), with every byte value.
TEST(Base64Encoding, AgreesWithABitByBitEncoderAtEveryLength) {
  const std::string_view std64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string_view url64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::uint32_t seed = 12345;
  for (std::size_t n = 0; n <= 300; ++n) {
    std::string raw(n, '\0');
    for (std::size_t i = 0; i < n; ++i) {
      // A fixed seed keeps the data the same on every run.
      seed = seed * 1664525u + 1013904223u;
      // Every third byte is (n + i) & 0xFF and the others take the top byte of the generator, so
      // both patterned and varied bytes appear at each length.
      raw[i] = static_cast<char>(i % 3 == 0 ? (n + i) & 0xFF : seed >> 24);
    }
    ASSERT_EQ(Base64Encode(raw), ReferenceBase64(raw, std64, true)) << n;
    ASSERT_EQ(Base64URLEncode(raw), ReferenceBase64(raw, url64, false)) << n;
    // Decoding the encoder's own output must give back the raw bytes.
    ASSERT_EQ(Base64Decode(Base64Encode(raw)).value(), raw) << n;
  }
}

TEST(Base64Encoding, LineBreaksAreSkipped) {
  // CR and LF are skipped anywhere, even between the two "=" of the padding.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYg==\n").value(), "foob");
  EXPECT_EQ(Base64Decode("Zg=\n=").value(), "f");
  EXPECT_EQ(Base64Decode("\nZm\n9v").value(), "foo");
  EXPECT_EQ(Base64URLDecode("Zm\r\n8").value(), "fo");
}

TEST(Base64Encoding, UnusedTrailingBitsAreIgnored) {
  // StdEncoding is not the Strict() variant: bits after the last byte need not be zero.
  EXPECT_EQ(Base64Decode("Zh==").value(), "f");
  // The URL decoder ignores the same unused bits without any padding.
  EXPECT_EQ(Base64URLDecode("Zh").value(), "f");
}

TEST(Base64Encoding, GoErrorOffsets) {
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"Zm9v!", 4},                                           // bad symbol
      {"Zg=", 3},                                             // padding cut short
      {"Zg", 0},                                              // padding missing: the quantum's start
      {"Z", 0},         {"Zm9vZ", 4}, {"=", 0}, {"Zm=v", 2},  // "=" must be followed by "="
      {"Zg==Zg==", 4},                                        // data after the padding
      {"Zm9v Zm9v", 4},                                       // blanks are not skipped
  };
  for (const auto& [in, offset] : cases) {
    Result<std::string> d = Base64Decode(in);
    ASSERT_FALSE(d.has_value()) << in;
    // The offset is the byte where decoding fails. When the input stops short, it is the start of
    // the unfinished four-symbol group: 4 for "Zm9vZ", 0 for "Zg".
    EXPECT_EQ(d.error().Message(), "illegal base64 data at input byte " + std::to_string(offset)) << in;
    EXPECT_EQ(d.error().Kind(), ErrKind::Invalid);
  }
}

TEST(Base64Encoding, URLAlphabetRefusesPaddingAndStandardSymbols) {
  // The URL decoder rejects "=" at its own offset (2 in "Zg==") and "+" at offset 0. A lone
  // leftover symbol fails at the start of its group, as in the standard decoder.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"Zg==", 2},
      {"+/8", 0},
      {"Z", 0},
      {"Zm9vZ", 4},
  };
  for (const auto& [in, offset] : cases) {
    Result<std::string> d = Base64URLDecode(in);
    ASSERT_FALSE(d.has_value()) << in;
    EXPECT_EQ(d.error().Message(), "illegal base64 data at input byte " + std::to_string(offset)) << in;
  }
}

}  // namespace
}  // namespace ov::encoding
