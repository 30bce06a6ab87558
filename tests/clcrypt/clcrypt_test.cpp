/*
 * Tests line encryption, where each line is the base64 of a 12-byte nonce followed by the AES-GCM
 * sealing of the value's JSON text. The key is the SHA-256 of the build's key label followed by
 * the passphrase, and OpenByHand rebuilds that opening without the module. The tests cover round
 * trips, the byte layout, fresh nonces, whitespace trimming and the exact error message for each
 * bad input. They also cover decoding into the caller's own types.
 */
#include "clcrypt/clcrypt.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "base/buildinfo.h"
#include "base/encoding.h"
#include "base/ossl.h"

namespace ov::clcrypt {
namespace {

// Prefix shared by every authentication failure; the cipher's own message follows it.
constexpr std::string_view kDecryptFailed = "clcrypt: 解密失败（口令不符或文件损坏）: ";

// Opens a line by the format's own definition, independently of the module.
std::string OpenByHand(std::string_view passphrase, std::string_view line) {
  // Layout: the first 12 bytes are the nonce, and the rest is ciphertext with its tag.
  const std::string bytes = encoding::Base64Decode(line).value();
  // The label and passphrase are joined with no separator before hashing.
  const std::string key = ossl::Sha256Bytes(std::string(build::ClcryptKeyLabel()) + std::string(passphrase));
  return ossl::AesGcmOpen(key, bytes.substr(0, 12), bytes.substr(12)).value();
}

TEST(Clcrypt, LineRoundTrip) {
  // Empty, plain, multi-byte, markup, control characters and a 10000-byte text all have to
  // round-trip.
  for (std::string text : {std::string(), std::string("log line"), std::string("中文 日志 <a&b>"),
                           std::string("line\nbreak\t\"quoted\""), std::string(10000, 'x')}) {
    Result<std::string> line = EncryptLine("passphrase", text);
    ASSERT_TRUE(line) << line.error().Message();
    // No CR or LF in the output, so each sealed value fits on one line of a file.
    EXPECT_EQ(line->find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(DecryptLine("passphrase", *line).value(), text);
  }
}

TEST(Clcrypt, LineFormatIsNonceThenGcmOfTheJson) {
  json::Object o;
  o["b"] = 1;
  o["a"] = "<tag>";
  o["f"] = 2.5;
  const std::string line = EncryptJSON("pw", json::Value(o)).value();
  const std::string bytes = encoding::Base64Decode(line).value();
  const std::string jsonText = R"({"b":1,"a":"\u003ctag\u003e","f":2.5})";
  // Sealed size is 12 nonce bytes, plus the plaintext, plus a 16-byte tag, with no padding.
  EXPECT_EQ(bytes.size(), 12 + jsonText.size() + 16);
  EXPECT_EQ(OpenByHand("pw", line), jsonText);
  // EncryptLine seals the text as a JSON string, with the quotes included.
  EXPECT_EQ(OpenByHand("pw", EncryptLine("pw", "日志").value()), "\"日志\"");
}

// Two sealings of the same text differ, because each draws a fresh nonce.
TEST(Clcrypt, LinesAreRandomised) { EXPECT_NE(EncryptLine("pw", "same").value(), EncryptLine("pw", "same").value()); }

TEST(Clcrypt, WhiteSpaceAroundALineIsIgnored) {
  const std::string line = EncryptLine("pw", "v").value();
  // Leading blanks and a trailing CR LF are trimmed before base64 decoding.
  EXPECT_EQ(DecryptLine("pw", " \t" + line + "\r\n").value(), "v");
}

TEST(Clcrypt, OpeningFailures) {
  const std::string line = EncryptLine("right", "v").value();
  std::string damaged = encoding::Base64Decode(line).value();
  // Byte 14 lies past the 12-byte nonce, so flipping one bit there breaks the tag check.
  damaged[14] = static_cast<char>(damaged[14] ^ 1);
  struct Case {
    const char* name;
    std::string passphrase;
    std::string line;
    std::string want;
  } cases[] = {
      {"wrong passphrase", "wrong", line, std::string(kDecryptFailed) + "cipher: message authentication failed"},
      {"damaged", "right", encoding::Base64Encode(damaged),
       std::string(kDecryptFailed) + "cipher: message authentication failed"},
      {"empty line", "right", "", "clcrypt: 数据过短"},
      {"11 bytes", "right", encoding::Base64Encode(std::string(11, 'n')), "clcrypt: 数据过短"},
      {"12 bytes", "right", encoding::Base64Encode(std::string(12, 'n')),
       std::string(kDecryptFailed) + "cipher: message authentication failed"},
      {"27 bytes", "right", encoding::Base64Encode(std::string(27, 'n')),
       std::string(kDecryptFailed) + "cipher: message authentication failed"},
      {"truncated", "right", encoding::Base64Encode(encoding::Base64Decode(line).value().substr(0, 30)),
       std::string(kDecryptFailed) + "cipher: message authentication failed"},
  };
  // Inputs under 12 bytes are too short; 12 to 27 bytes pass the length check and fail at
  // authentication, so only the nonce length is checked up front (27 = 12 + 15, one short of a
  // tag).
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<json::Value> r = DecryptJSON(c.passphrase, c.line);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    // DecryptLine gives the same message as DecryptJSON for every case.
    Result<std::string> text = DecryptLine(c.passphrase, c.line);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().Message(), c.want);
  }
}

TEST(Clcrypt, Base64ErrorIsReturnedUnchanged) {
  for (std::string bad : {std::string("abc"), std::string("a$bc")}) {
    Result<std::string> decoded = encoding::Base64Decode(bad);
    ASSERT_FALSE(decoded) << bad;
    Result<json::Value> r = DecryptJSON("pw", bad);
    ASSERT_FALSE(r);
    // A base64 error is returned as is, without the decryption prefix.
    EXPECT_EQ(r.error().Message(), decoded.error().Message());
  }
}

TEST(Clcrypt, DecryptLineNeedsAJsonString) {
  const std::string number = EncryptJSON("pw", json::Value(42)).value();
  // The number opens fine, but DecryptLine requires the value to be a JSON string.
  Result<std::string> asText = DecryptLine("pw", number);
  ASSERT_FALSE(asText);
  EXPECT_EQ(asText.error().Message(), "json: cannot unmarshal number into Go value of type string");

  std::int64_t n = 0;
  // The overload that fills a caller variable returns a truthy result on success.
  ASSERT_TRUE(DecryptJSON("pw", number, n));
  EXPECT_EQ(n, 42);
  double d = 0;
  ASSERT_TRUE(DecryptJSON("pw", number, d));
  EXPECT_EQ(d, 42.0);

  // Null is refused as text in the same way as a number.
  Result<std::string> null = DecryptLine("pw", EncryptJSON("pw", json::Value(nullptr)).value());
  ASSERT_FALSE(null);
  EXPECT_EQ(null.error().Message(), "json: cannot unmarshal null into Go value of type string");
}

TEST(Clcrypt, DecryptJSONIntoTheCallersType) {
  json::Object o;
  o["url"] = "https://example.invalid/pkg";
  o["port"] = 8443;
  const std::string line = EncryptJSON("pw", json::Value(o)).value();

  json::Value v = DecryptJSON("pw", line).value();
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.as_object().at("port").to_number<std::int64_t>(), 8443);

  std::map<std::string, json::Value> m;
  ASSERT_TRUE(DecryptJSON("pw", line, m));
  EXPECT_EQ(m.size(), 2u);
  EXPECT_TRUE(m.at("url").is_string());

  std::string s;
  // A type mismatch and a wrong passphrase both make the filling overload fail.
  EXPECT_FALSE(DecryptJSON("pw", line, s));  // an object is no text
  EXPECT_FALSE(DecryptJSON("other", line, m));
}

}  // namespace
}  // namespace ov::clcrypt
