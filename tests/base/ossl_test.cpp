#include "base/ossl.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "testutil/testutil.h"

namespace ov::ossl {
namespace {

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

std::string Unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(OsslDigest, Sha256KnownVectors) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256Bytes("abc")), Sha256Hex("abc"));
  Sha256Digest d = Sha256("abc");
  EXPECT_EQ(Hex(std::string_view(reinterpret_cast<const char*>(d.data()), d.size())), Sha256Hex("abc"));
}

TEST(OsslDigest, StreamMatchesOneShotAndRestarts) {
  Sha256Stream s;
  s.Update("hello ");
  s.Update("");
  s.Update("world");
  EXPECT_EQ(s.Final(), Sha256("hello world"));
  s.Update("abc");
  EXPECT_EQ(s.Final(), Sha256("abc"));
}

// The file's digest against the one of its bytes, across the reading buffer's edge, with and
// without a limit.
TEST(OsslFileDigest, TheWholeFileOrItsFirstBytes) {
  testutil::TempDir dir;
  std::string big;
  for (std::size_t i = 0; big.size() < (3u << 20) + 7; ++i) big += std::to_string(i * 7919) + ",";
  const struct {
    std::string content;
    std::optional<std::uint64_t> limit;
    std::size_t hashed;  // how many leading bytes the digest covers
  } cases[] = {
      {"", std::nullopt, 0},
      {"abc", std::nullopt, 3},
      {"abc", 0, 0},
      {"abcdef", 4, 4},
      {"abc", 100, 3},  // a limit beyond the end reads to the end
      {big, std::nullopt, big.size()},
      {big, (1u << 20) + 1, (1u << 20) + 1},
      {big, big.size() - 1, big.size() - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.content.size() << " bytes, limit " << c.limit.value_or(~0ull));
    testutil::WriteAll(dir.Join("f"), c.content);
    Result<std::string> got = Sha256FileHex(dir.Join("f"), c.limit);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, Sha256Hex(std::string_view(c.content).substr(0, c.hashed)));
  }
}

TEST(OsslFileDigest, OnlyARegularFileNeverThroughALink) {
  testutil::TempDir dir;
  testutil::WriteAll(dir.Join("real"), "content");
  ASSERT_EQ(::symlink(dir.Join("real").c_str(), dir.Join("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Join("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Join("folder").c_str(), 0755), 0);
  const struct {
    std::string name;
    std::string error;
    ErrKind kind;
  } cases[] = {
      {"link", "open " + dir.Join("link") + ": is a symbolic link", ErrKind::Invalid},
      {"fifo", "open " + dir.Join("fifo") + ": not a regular file", ErrKind::Invalid},  // and no wait for a writer
      {"folder", "read " + dir.Join("folder") + ": is a directory", ErrKind::Other},
      {"missing", "open " + dir.Join("missing") + ": no such file or directory", ErrKind::NotFound},
  };
  for (const auto& c : cases) {
    Result<std::string> got = Sha256FileHex(dir.Join(c.name), 10);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), c.error);
    if (c.kind != ErrKind::Other) {
      EXPECT_TRUE(got.error().IsKind(c.kind)) << c.name;
    }
  }
}

TEST(OsslDigest, HmacSha256KnownVectors) {
  // RFC 4231 test case 2, and the HMAC of empty key and empty message.
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HmacSha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(OsslRandom, BytesHaveTheSizeAndDiffer) {
  Result<std::string> a = RandomBytes(32);
  Result<std::string> b = RandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(RandomBytes(0).value(), "");
}

TEST(OsslAesGcm, KnownVectorsOfAes256) {
  // GCM test cases 13 and 14 (AES-256, zero key and nonce).
  const std::string key(32, '\0');
  const std::string nonce(12, '\0');
  EXPECT_EQ(Hex(AesGcmSeal(key, nonce, "").value()), "530f8afbc74536b9a963b4f1c4cb738b");
  EXPECT_EQ(Hex(AesGcmSeal(key, nonce, std::string(16, '\0')).value()),
            "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(AesGcmOpen(key, nonce, Unhex("cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919")).value(),
            std::string(16, '\0'));
}

TEST(OsslAesGcm, RoundTripWithAndWithoutAdditionalData) {
  const std::string key = Sha256Bytes("k");
  const std::string nonce = "0123456789ab";
  for (std::string plain : {std::string(), std::string("x"), std::string(1000, 'z')}) {
    Result<std::string> sealed = AesGcmSeal(key, nonce, plain);
    ASSERT_TRUE(sealed);
    EXPECT_EQ(sealed->size(), plain.size() + 16);
    EXPECT_EQ(AesGcmOpen(key, nonce, *sealed).value(), plain);

    Result<std::string> withAad = AesGcmSeal(key, nonce, plain, "aad");
    ASSERT_TRUE(withAad);
    EXPECT_EQ(AesGcmOpen(key, nonce, *withAad, "aad").value(), plain);
    EXPECT_FALSE(AesGcmOpen(key, nonce, *withAad, "aaD"));
    EXPECT_FALSE(AesGcmOpen(key, nonce, *withAad));
  }
}

TEST(OsslAesGcm, EveryAlteredByteFailsAuthentication) {
  const std::string key = Sha256Bytes("k");
  const std::string nonce = "0123456789ab";
  const std::string sealed = AesGcmSeal(key, nonce, "secret text").value();
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string bad = sealed;
    bad[i] = static_cast<char>(bad[i] ^ 0x01);
    Result<std::string> r = AesGcmOpen(key, nonce, bad);
    ASSERT_FALSE(r) << "byte " << i;
    EXPECT_EQ(r.error().Message(), "cipher: message authentication failed");
  }
  EXPECT_FALSE(AesGcmOpen(Sha256Bytes("other"), nonce, sealed));
  EXPECT_FALSE(AesGcmOpen(key, "0123456789ac", sealed));
}

TEST(OsslAesGcm, BadSizesFail) {
  const std::string key = Sha256Bytes("k");
  struct Case {
    std::string key, nonce, sealed, want;
  } cases[] = {
      {key, "0123456789ab", std::string(15, 'x'), "cipher: message authentication failed"},
      {key, "0123456789ab", "", "cipher: message authentication failed"},
      {"short", "0123456789ab", std::string(20, 'x'), "crypto/aes: invalid key size 5"},
      {key, "0123", std::string(20, 'x'), "crypto/cipher: incorrect nonce length given to GCM"},
  };
  for (const Case& c : cases) {
    Result<std::string> r = AesGcmOpen(c.key, c.nonce, c.sealed);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  ASSERT_FALSE(AesGcmSeal("short", "0123456789ab", "x"));
  EXPECT_EQ(AesGcmSeal("short", "0123456789ab", "x").error().Message(), "crypto/aes: invalid key size 5");
}

TEST(OsslErrors, LastErrorTextDrainsTheQueue) {
  ERR_clear_error();
  EXPECT_EQ(LastErrorText(), "unknown error");
  EXPECT_FALSE(ParseCertificateDer("not a certificate"));
  EXPECT_EQ(LastErrorText(), "unknown error");  // failures leave no queued errors behind
  EXPECT_EQ(LastError("x").Message(), "x: unknown error");
}

class OsslRsa : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key_ = new Key(GenerateRsaKey(2048).value()); }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }
  static Key* key_;
};
Key* OsslRsa::key_ = nullptr;

TEST_F(OsslRsa, Pkcs1PemRoundTrip) {
  Result<std::string> pem = RsaPrivateKeyPkcs1Pem(*key_);
  ASSERT_TRUE(pem);
  EXPECT_TRUE(pem->starts_with("-----BEGIN RSA PRIVATE KEY-----\n")) << *pem;
  EXPECT_TRUE(pem->ends_with("-----END RSA PRIVATE KEY-----\n"));
  std::optional<PemBlock> block = FirstPemBlock(*pem);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "RSA PRIVATE KEY");
  Result<Key> parsed = ParseRsaPrivateKeyPkcs1Der(block->bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(PublicKeyInfoDer(parsed->Get()).value(), PublicKeyInfoDer(key_->Get()).value());
  EXPECT_EQ(EVP_PKEY_get_bits(parsed->Get()), 2048);
  // The PEM text is what pem.Encode writes for the same bytes.
  EXPECT_EQ(EncodePem("RSA PRIVATE KEY", block->bytes), *pem);
}

TEST_F(OsslRsa, ParseRefusesOtherForms) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), key_->Get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  std::optional<PemBlock> pkcs8 = FirstPemBlock(BioToString(bio.get()));
  ASSERT_TRUE(pkcs8);
  EXPECT_EQ(pkcs8->type, "PRIVATE KEY");
  EXPECT_FALSE(ParseRsaPrivateKeyPkcs1Der(pkcs8->bytes));
  EXPECT_FALSE(ParseRsaPrivateKeyPkcs1Der(""));
  EXPECT_FALSE(ParseRsaPrivateKeyPkcs1Der("garbage"));
  std::string der = FirstPemBlock(RsaPrivateKeyPkcs1Pem(*key_).value())->bytes;
  EXPECT_FALSE(ParseRsaPrivateKeyPkcs1Der(der + "x"));
  EXPECT_FALSE(ParseRsaPrivateKeyPkcs1Der(der.substr(0, der.size() - 1)));
  EXPECT_FALSE(RsaPrivateKeyPkcs1Pem(Key()));
}

TEST_F(OsslRsa, CertificateDerRoundTrip) {
  X509Ptr cert(X509_new());
  ASSERT_TRUE(cert);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key_->Get());
  ASSERT_GT(X509_sign(cert.get(), key_->Get(), EVP_sha256()), 0);

  Result<std::string> der = CertificateDer(cert.get());
  ASSERT_TRUE(der);
  Result<X509Ptr> parsed = ParseCertificateDer(*der);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(CertificateDer(parsed->get()).value(), *der);
  EXPECT_EQ(PublicKeyInfoDer(X509_get0_pubkey(parsed->get())).value(), PublicKeyInfoDer(key_->Get()).value());
  EXPECT_FALSE(ParseCertificateDer(*der + "x"));
  EXPECT_FALSE(ParseCertificateDer(der->substr(0, 10)));
}

TEST(OsslPem, ScannerFollowsGoRules) {
  // "aGVsbG8=" is "hello", "d29ybGQ=" is "world".
  struct Case {
    const char* name;
    std::string text;
    bool found;
    std::string type, bytes, rest;
  } cases[] = {
      {"plain", "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", true, "X", "hello", ""},
      {"text before and after", "junk\n-----BEGIN A B-----\naGVsbG8=\n-----END A B-----\ntail", true, "A B", "hello",
       "tail"},
      {"headers skipped", "-----BEGIN X-----\nProc-Type: 4,ENCRYPTED\nK: v\n\naGVsbG8=\n-----END X-----\n", true, "X",
       "hello", ""},
      {"crlf and trailing blanks", "-----BEGIN X-----  \r\naGVs\r\nbG8=\r\n-----END X-----\t\r\nnext", true, "X",
       "hello", "next"},
      {"blanks and tabs inside the body", "-----BEGIN X-----\naG Vs\tbG8=\n-----END X-----\n", true, "X", "hello", ""},
      {"empty body", "-----BEGIN X-----\n-----END X-----\nrest", true, "X", "", "rest"},
      {"no block", "nothing here", false, "", "", "nothing here"},
      {"begin not at line start", "x-----BEGIN X-----\naGVsbG8=\n-----END X-----\n", false, "", "", ""},
      {"end of other type", "-----BEGIN X-----\naGVsbG8=\n-----END Y-----\n", false, "", "", ""},
      {"junk after end line", "-----BEGIN X-----\naGVsbG8=\n-----END X----- junk\n", false, "", "", ""},
      {"type line without dashes", "-----BEGIN X\naGVsbG8=\n-----END X-----\n", false, "", "", ""},
      {"missing end", "-----BEGIN X-----\naGVsbG8=\n", false, "", "", ""},
      {"bad base64 skipped, next block found",
       "-----BEGIN X-----\n!!!!\n-----END X-----\n-----BEGIN Y-----\nd29ybGQ=\n-----END Y-----\nz", true, "Y", "world",
       "z"},
      {"unpadded base64 is no block", "-----BEGIN X-----\naGVsbG8\n-----END X-----\n", false, "", "", ""},
      {"data after padding is no block", "-----BEGIN X-----\naGVsbG8=aGVs\n-----END X-----\n", false, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view rest = "unset";
    std::optional<PemBlock> b = FirstPemBlock(c.text, &rest);
    ASSERT_EQ(b.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(b->type, c.type);
      EXPECT_EQ(b->bytes, c.bytes);
      EXPECT_EQ(rest, c.rest);
    } else {
      EXPECT_EQ(rest, c.text);  // nothing found: the rest is the whole input
    }
  }
}

TEST(OsslPem, AllBlocksAndEncode) {
  std::string text = EncodePem("CERTIFICATE", "hello") + "between\n" + EncodePem("CERTIFICATE", "") +
                     EncodePem("OTHER", std::string(100, '\x01'));
  std::vector<PemBlock> blocks = AllPemBlocks(text);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].bytes, "hello");
  EXPECT_EQ(blocks[1].bytes, "");
  EXPECT_EQ(blocks[2].type, "OTHER");
  EXPECT_EQ(blocks[2].bytes, std::string(100, '\x01'));

  EXPECT_EQ(EncodePem("X", "hello"), "-----BEGIN X-----\naGVsbG8=\n-----END X-----\n");
  EXPECT_EQ(EncodePem("X", ""), "-----BEGIN X-----\n-----END X-----\n");
  // 48 bytes fill exactly one 64-column line, 49 start a second.
  std::string line;
  for (int i = 0; i < 16; ++i) line += "YWFh";  // 48 bytes fill exactly one 64-column line
  EXPECT_EQ(EncodePem("X", std::string(48, 'a')), "-----BEGIN X-----\n" + line + "\n-----END X-----\n");
  std::string two = EncodePem("X", std::string(49, 'a'));
  EXPECT_EQ(two.substr(18 + 64, 1), "\n");
  EXPECT_EQ(FirstPemBlock(two)->bytes, std::string(49, 'a'));
}

}  // namespace
}  // namespace ov::ossl
