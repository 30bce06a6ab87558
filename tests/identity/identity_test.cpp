#include "identity/identity.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "base/buildinfo.h"
#include "base/files.h"
#include "base/ossl.h"
#include "paths/paths.h"
#include "platform/dataprotect.h"
#include "testutil/certs.h"
#include "testutil/testutil.h"

namespace ov::identity {
namespace {

using testutil::CertSpec;
using testutil::MakeCertPem;
using testutil::ModeOf;
using testutil::SelfSignedCertPem;
using testutil::TestKey;

namespace dp = platform::dataprotect;
using testutil::ReadAll;
using testutil::ScopedEnv;
using testutil::TempDir;
using testutil::WriteAll;

// The device certificate signed by a test CA, followed by the CA certificate.
std::string DeviceChainPem() {
  std::string caPem = SelfSignedCertPem(TestKey(2), CertSpec{.serialHex = "01", .cn = "test ca"});
  std::optional<ossl::PemBlock> block = ossl::FirstPemBlock(caPem);
  ossl::X509Ptr ca = *ossl::ParseCertificateDer(block->bytes);
  return MakeCertPem(TestKey(0), TestKey(2), ca.get(), CertSpec{.serialHex = "0a1b2c"}) + caPem;
}

Record SampleRecord() {
  Record r;
  r.agentUid = "AG-0001";
  r.cafeId = 9007199254740993;  // beyond double precision
  r.cafeName = "星河网咖";
  r.serverType = "game_main";
  r.endpoint = "https://center.example.invalid:8443";
  r.wsUrl = "wss://center.example.invalid:8443/ws";
  r.certPem = DeviceChainPem();
  r.serial = "a1b2c";
  r.expiresAt = *timefmt::ParseRFC3339("2030-01-01T00:00:00Z");
  r.enrolledAt = *timefmt::ParseRFC3339("2025-06-01T10:20:30.123456789+08:00");
  r.fingerprint = std::string(64, 'a');
  r.serverPin = std::string(64, 'b');
  return r;
}

void ExpectSameRecord(const Record& a, const Record& b) {
  EXPECT_EQ(a.agentUid, b.agentUid);
  EXPECT_EQ(a.cafeId, b.cafeId);
  EXPECT_EQ(a.cafeName, b.cafeName);
  EXPECT_EQ(a.serverType, b.serverType);
  EXPECT_EQ(a.endpoint, b.endpoint);
  EXPECT_EQ(a.wsUrl, b.wsUrl);
  EXPECT_EQ(a.certPem, b.certPem);
  EXPECT_EQ(a.serial, b.serial);
  EXPECT_EQ(timefmt::FormatRFC3339Nano(a.expiresAt), timefmt::FormatRFC3339Nano(b.expiresAt));
  EXPECT_EQ(timefmt::FormatRFC3339Nano(a.enrolledAt), timefmt::FormatRFC3339Nano(b.enrolledAt));
  EXPECT_EQ(a.fingerprint, b.fingerprint);
  EXPECT_EQ(a.serverPin, b.serverPin);
}

bool StartsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

class IdentityTest : public ::testing::Test {
 public:
  IdentityTest()
      : dataEnv_("OV_AGENT_DATA_DIR", tmp_.Join("data")), platformEnv_("OV_PLATFORM_DIR", tmp_.Join("platform")) {}
  ~IdentityTest() override { dp::SetFaultForTesting(dp::Fault::None); }

  // A key file holding the given text, protected as the key file is.
  void WriteKeyFileText(std::string_view text) {
    std::filesystem::create_directories(tmp_.Join("data"));
    Result<std::string> blob =
        dp::Protect(text, ossl::Sha256Bytes(build::KeyFileEntropyLabel()), dp::kUIForbidden | dp::kLocalMachine);
    ASSERT_TRUE(blob.has_value());
    WriteAll(paths::KeyFile(), *blob);
  }
  void SaveSample(const Record& r) {
    Result<void> s = Save(TestKey(0), r);
    ASSERT_TRUE(s.has_value()) << s.error().Message();
  }

 protected:
  TempDir tmp_;
  ScopedEnv dataEnv_;
  ScopedEnv platformEnv_;
};

TEST_F(IdentityTest, SaveThenLoadAndPeekGiveTheRecordKeyAndChain) {
  Record rec = SampleRecord();
  SaveSample(rec);

  EXPECT_TRUE(Exists());
  EXPECT_TRUE(StartsWith(ReadAll(paths::IdentityFile()), "LYSJ1:"));
  EXPECT_EQ(ModeOf(paths::IdentityFile()), 0600u);
  EXPECT_EQ(ModeOf(paths::KeyFile()), 0600u);
  EXPECT_EQ(ReadAll(paths::KeyFile()).find("PRIVATE KEY"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(paths::KeyFile() + ".tmp"));

  Result<Identity> id = Load();
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  ExpectSameRecord(id->record, rec);
  EXPECT_EQ(EVP_PKEY_eq(id->key.Get(), TestKey(0).Get()), 1);
  ASSERT_EQ(id->certChain.size(), 2u);
  EXPECT_EQ(X509_check_private_key(id->certChain[0].get(), id->key.Get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(id->certChain[1].get()), TestKey(2).Get()), 1);
  EXPECT_TRUE(StartsWith(id->keyPem, "-----BEGIN RSA PRIVATE KEY-----\n"));

  Result<Record> peeked = Peek();
  ASSERT_TRUE(peeked.has_value()) << peeked.error().Message();
  ExpectSameRecord(*peeked, rec);
}

TEST_F(IdentityTest, AWindowsFormDataDirectoryLivesWhereTheDriveTableSays) {
  std::filesystem::create_directories(tmp_.Join("platform"));
  WriteAll(tmp_.Join("platform/drives.json"), R"({"D": ")" + tmp_.Join("d") + R"("})");
  ScopedEnv noOverride("OV_AGENT_DATA_DIR", std::nullopt);
  ScopedEnv programData("ProgramData", "D:\\PD");
  SaveSample(SampleRecord());
  EXPECT_TRUE(StartsWith(ReadAll(tmp_.Join("d/PD/Langyue/identity.json")), "LYSJ1:"));
  EXPECT_TRUE(std::filesystem::exists(tmp_.Join("d/PD/Langyue/identity.key.enc")));
  EXPECT_TRUE(Exists());
  Result<Identity> id = Load();
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->record.agentUid, SampleRecord().agentUid);
}

TEST_F(IdentityTest, UpdateRecordRewritesOnlyTheRecord) {
  SaveSample(SampleRecord());
  std::string keyBefore = ReadAll(paths::KeyFile());
  Record changed = SampleRecord();
  changed.serial = "ffee";
  ASSERT_TRUE(UpdateRecord(changed).has_value());
  EXPECT_EQ(ReadAll(paths::KeyFile()), keyBefore);
  Result<Identity> id = Load();
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->record.serial, "ffee");
}

TEST_F(IdentityTest, PlainLegacyRecordLoads) {
  SaveSample(SampleRecord());
  WriteAll(paths::IdentityFile(), "\n " + json::Write(ToJSON(SampleRecord())) + "\n");
  Result<Identity> id = Load();
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->record.agentUid, "AG-0001");
  EXPECT_EQ(id->record.cafeName, "星河网咖");
}

TEST_F(IdentityTest, ExistsNeedsBothFiles) {
  std::filesystem::create_directories(tmp_.Join("data"));
  EXPECT_FALSE(Exists());
  WriteAll(paths::IdentityFile(), "{}");
  EXPECT_FALSE(Exists());
  std::filesystem::remove(paths::IdentityFile());
  WriteAll(paths::KeyFile(), "x");
  EXPECT_FALSE(Exists());
  WriteAll(paths::IdentityFile(), "{}");
  EXPECT_TRUE(Exists());
}

TEST_F(IdentityTest, MissingFilesMeanNotEnrolled) {
  Result<Record> peek = Peek();
  ASSERT_FALSE(peek.has_value());
  EXPECT_TRUE(peek.error().Is(ErrNotEnrolled()));
  EXPECT_EQ(peek.error().Message(), "设备尚未接入，请使用安装码执行 enroll");

  Result<Identity> none = Load();
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().Is(ErrNotEnrolled()));

  SaveSample(SampleRecord());
  std::filesystem::remove(paths::KeyFile());
  Result<Identity> noKey = Load();
  ASSERT_FALSE(noKey.has_value());
  EXPECT_TRUE(noKey.error().Is(ErrNotEnrolled()));
  EXPECT_TRUE(Peek().has_value());  // Peek does not need the key
}

TEST_F(IdentityTest, ReadErrorsOtherThanMissingAreReturnedUnchanged) {
  std::filesystem::create_directories(paths::IdentityFile());  // a folder where the file belongs
  Result<Identity> id = Load();
  ASSERT_FALSE(id.has_value());
  EXPECT_FALSE(id.error().Is(ErrNotEnrolled()));
  EXPECT_EQ(id.error().Message(), "read " + paths::IdentityFile() + ": is a directory");

  std::filesystem::remove(paths::IdentityFile());
  SaveSample(SampleRecord());
  std::filesystem::remove(paths::KeyFile());
  std::filesystem::create_directories(paths::KeyFile());
  Result<Identity> key = Load();
  ASSERT_FALSE(key.has_value());
  EXPECT_FALSE(key.error().Is(ErrNotEnrolled()));
  EXPECT_EQ(key.error().Message(), "read " + paths::KeyFile() + ": is a directory");
}

// A link (to /dev/zero, say) or a FIFO in place of either file fails at once, with its own text: it is
// neither read without end nor waited on, nor taken for a missing file.
TEST_F(IdentityTest, SpecialFilesInPlaceOfTheIdentityFailAtOnce) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
    const char* error;
  };
  const Case cases[] = {
      {"link to /dev/zero", [](const std::string& p) { std::filesystem::create_symlink("/dev/zero", p); },
       "is a symbolic link"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
  };
  for (const Case& c : cases) {
    for (const std::string& file : {paths::IdentityFile(), paths::KeyFile()}) {
      SaveSample(SampleRecord());
      std::filesystem::remove(file);
      c.plant(file);
      Result<Identity> id = Load();
      ASSERT_FALSE(id.has_value()) << c.name;
      EXPECT_FALSE(id.error().Is(ErrNotEnrolled())) << c.name;
      EXPECT_EQ(id.error().Message(), "open " + file + ": " + c.error) << c.name;
      std::filesystem::remove(file);
    }
  }
}

TEST_F(IdentityTest, BrokenRecordJSONFailsWithItsOwnTextInPeekAndLoad) {
  SaveSample(SampleRecord());
  for (std::string text : {"{not json", R"({"cafe_id":"twelve"})", R"({"expires_at":"tomorrow"})", "[1]"}) {
    WriteAll(paths::IdentityFile(), text);
    Result<Record> peek = Peek();
    ASSERT_FALSE(peek.has_value()) << text;
    EXPECT_TRUE(StartsWith(peek.error().Message(), "身份文件格式损坏：")) << peek.error().Message();
    Result<Identity> load = Load();
    ASSERT_FALSE(load.has_value()) << text;
    EXPECT_TRUE(StartsWith(load.error().Message(), "身份文件损坏：")) << load.error().Message();
  }
  // The record is checked before the key file is read.
  std::filesystem::remove(paths::KeyFile());
  Result<Identity> load = Load();
  ASSERT_FALSE(load.has_value());
  EXPECT_FALSE(load.error().Is(ErrNotEnrolled()));
}

TEST_F(IdentityTest, SealedRecordOfAnotherMachineFailsToOpen) {
  SaveSample(SampleRecord());
  ScopedEnv otherMachine("OV_PLATFORM_DIR", tmp_.Join("other-platform"));
  Result<Record> peek = Peek();
  ASSERT_FALSE(peek.has_value());
  EXPECT_FALSE(peek.error().Is(ErrNotEnrolled()));
  EXPECT_TRUE(StartsWith(peek.error().Message(), "CryptUnprotectData 失败（换了机器或文件损坏）："))
      << peek.error().Message();
}

TEST_F(IdentityTest, KeyFileFailuresInOrder) {
  std::string otherCert = SelfSignedCertPem(TestKey(1));
  struct Case {
    std::string what;
    std::function<void(IdentityTest&)> setup;
    std::string wantPrefix;  // the whole text when wantExact
    bool wantExact;
  };
  const std::vector<Case> cases = {
      {"empty key file", [](IdentityTest&) { WriteAll(paths::KeyFile(), ""); }, "密文为空", true},
      {"not a protected blob", [](IdentityTest&) { WriteAll(paths::KeyFile(), "garbage bytes"); },
       "CryptUnprotectData 失败（密文不属于本机或已损坏）：", false},
      {"no PEM block", [](IdentityTest& t) { t.WriteKeyFileText("just text"); }, "私钥 PEM 解析失败", true},
      {"bad key DER",
       [](IdentityTest& t) { t.WriteKeyFileText(ossl::EncodePem("RSA PRIVATE KEY", "\x30\x03\x02\x01\x00")); },
       "私钥解析失败：", false},
      {"record without cert_pem",
       [](IdentityTest&) {
         Record r = SampleRecord();
         r.certPem.clear();
         ASSERT_TRUE(UpdateRecord(r).has_value());
       },
       "身份文件不完整，请重新授权接入", true},
      {"record without agent_uid",
       [](IdentityTest&) {
         Record r = SampleRecord();
         r.agentUid.clear();
         ASSERT_TRUE(UpdateRecord(r).has_value());
       },
       "身份文件不完整，请重新授权接入", true},
      {"certificate of another key",
       [&](IdentityTest&) {
         Record r = SampleRecord();
         r.certPem = otherCert;
         ASSERT_TRUE(UpdateRecord(r).has_value());
       },
       "证书与私钥不匹配（可能被篡改）：tls: private key does not match public key", true},
      {"cert_pem without a certificate",
       [](IdentityTest&) {
         Record r = SampleRecord();
         r.certPem = "hello";
         ASSERT_TRUE(UpdateRecord(r).has_value());
       },
       "证书与私钥不匹配（可能被篡改）：tls: failed to find any PEM data in certificate input", true},
      {"cert_pem holding a broken certificate",
       [](IdentityTest&) {
         Record r = SampleRecord();
         r.certPem = ossl::EncodePem("CERTIFICATE", "not der");
         ASSERT_TRUE(UpdateRecord(r).has_value());
       },
       "证书与私钥不匹配（可能被篡改）：", false},
      // A broken key is reported before an incomplete record.
      {"incomplete record and no PEM block",
       [](IdentityTest& t) {
         Record r = SampleRecord();
         r.certPem.clear();
         ASSERT_TRUE(UpdateRecord(r).has_value());
         t.WriteKeyFileText("no block");
       },
       "私钥 PEM 解析失败", true},
  };
  for (const Case& c : cases) {
    SaveSample(SampleRecord());
    c.setup(*this);
    Result<Identity> id = Load();
    ASSERT_FALSE(id.has_value()) << c.what;
    if (c.wantExact) {
      EXPECT_EQ(id.error().Message(), c.wantPrefix) << c.what;
    } else {
      EXPECT_TRUE(StartsWith(id.error().Message(), c.wantPrefix)) << c.what << ": " << id.error().Message();
    }
    EXPECT_FALSE(id.error().Is(ErrNotEnrolled())) << c.what;
  }
}

TEST_F(IdentityTest, KeyFileOfAnotherMachineDoesNotOpen) {
  SaveSample(SampleRecord());
  std::string record = ReadAll(paths::IdentityFile());
  {
    // The other machine seals its own record; our key file was copied over.
    ScopedEnv otherMachine("OV_PLATFORM_DIR", tmp_.Join("other-platform"));
    ASSERT_TRUE(UpdateRecord(SampleRecord()).has_value());
    Result<Identity> id = Load();
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(StartsWith(id.error().Message(), "CryptUnprotectData 失败（密文不属于本机或已损坏）："))
        << id.error().Message();
  }
}

TEST_F(IdentityTest, SaveFailures) {
  // The data directory cannot be made: a file stands where it belongs.
  WriteAll(tmp_.Join("data"), "x");
  Result<void> noDir = Save(TestKey(0), SampleRecord());
  ASSERT_FALSE(noDir.has_value());
  EXPECT_TRUE(StartsWith(noDir.error().Message(), "创建数据目录失败：")) << noDir.error().Message();
  Result<void> noDirUpdate = UpdateRecord(SampleRecord());
  ASSERT_FALSE(noDirUpdate.has_value());
  EXPECT_TRUE(StartsWith(noDirUpdate.error().Message(), "创建数据目录失败："));
  std::filesystem::remove(tmp_.Join("data"));

  // The key file cannot be replaced: a folder stands where it belongs.
  std::filesystem::create_directories(paths::KeyFile() + "/inner");
  Result<void> noKey = Save(TestKey(0), SampleRecord());
  ASSERT_FALSE(noKey.has_value());
  EXPECT_TRUE(StartsWith(noKey.error().Message(), "写私钥失败：")) << noKey.error().Message();
  EXPECT_FALSE(std::filesystem::exists(paths::IdentityFile()));  // the record is not written
  std::filesystem::remove_all(paths::KeyFile());

  // The record cannot be written: the key is, the record is not.
  std::filesystem::create_directories(paths::IdentityFile() + "/inner");
  Result<void> noRecord = Save(TestKey(0), SampleRecord());
  ASSERT_FALSE(noRecord.has_value());
  EXPECT_TRUE(StartsWith(noRecord.error().Message(), "写身份文件失败：")) << noRecord.error().Message();
  EXPECT_TRUE(std::filesystem::is_regular_file(paths::KeyFile()));
}

// A writer killed during Save leaves pending files; whatever state it reached, the next reader finds
// the old identity or the new one whole, never the new key beside the old record.
TEST_F(IdentityTest, AnInterruptedSaveLeavesTheOldOrTheNewIdentity) {
  Record newer = SampleRecord();
  newer.agentUid = "AG-NEW";
  newer.certPem = SelfSignedCertPem(TestKey(1));
  ASSERT_TRUE(Save(TestKey(1), newer).has_value());
  const std::string newKey = ReadAll(paths::KeyFile());
  const std::string newRecord = ReadAll(paths::IdentityFile());

  struct Case {
    const char* state;
    bool keyPending;     // identity.key.enc.new written
    bool keyRenamed;     // identity.key.enc already replaced
    bool recordPending;  // identity.json.new written
    const char* want;
  };
  const Case cases[] = {
      {"killed after the pending key", true, false, false, "AG-0001"},
      {"killed after both pending files", true, false, true, "AG-NEW"},
      {"killed after the key's rename", false, true, true, "AG-NEW"},
  };
  for (const Case& c : cases) {
    SaveSample(SampleRecord());
    if (c.keyPending) WriteAll(paths::KeyFile() + ".new", newKey);
    if (c.keyRenamed) WriteAll(paths::KeyFile(), newKey);
    if (c.recordPending) WriteAll(paths::IdentityFile() + ".new", newRecord);

    Result<Identity> id = Load();
    ASSERT_TRUE(id.has_value()) << c.state << ": " << id.error().Message();
    EXPECT_EQ(id->record.agentUid, c.want) << c.state;
    EXPECT_FALSE(std::filesystem::exists(paths::KeyFile() + ".new")) << c.state;
    EXPECT_FALSE(std::filesystem::exists(paths::IdentityFile() + ".new")) << c.state;
  }
}

TEST_F(IdentityTest, ProtectionFailuresKeepTheFormerFiles) {
  SaveSample(SampleRecord());
  std::string keyBefore = ReadAll(paths::KeyFile());
  std::string recordBefore = ReadAll(paths::IdentityFile());

  dp::SetFaultForTesting(dp::Fault::FailWithCode);
  Result<void> save = Save(TestKey(1), SampleRecord());
  Result<void> update = UpdateRecord(SampleRecord());
  dp::SetFaultForTesting(dp::Fault::None);

  ASSERT_FALSE(save.has_value());
  EXPECT_TRUE(StartsWith(save.error().Message(), "CryptProtectData 失败：")) << save.error().Message();
  ASSERT_FALSE(update.has_value());
  EXPECT_TRUE(StartsWith(update.error().Message(), "写身份文件失败：CryptProtectData 失败："))
      << update.error().Message();
  EXPECT_EQ(ReadAll(paths::KeyFile()), keyBefore);
  EXPECT_EQ(ReadAll(paths::IdentityFile()), recordBefore);
}

TEST(IdentityRecordJSON, KeysInOrderCafeNameOmittedWhenEmptyTimesInRFC3339Nano) {
  Record r;
  r.agentUid = "A-1";
  r.cafeId = 42;
  r.serverType = "billing";
  r.endpoint = "https://c:8443";
  r.wsUrl = "wss://c:8443/ws";
  r.certPem = "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n";
  r.serial = "ff";
  r.expiresAt = *timefmt::ParseRFC3339("2026-03-01T08:00:00.1234+08:00");
  r.fingerprint = "fp";
  r.serverPin = "pin";
  EXPECT_EQ(json::Write(ToJSON(r)),
            R"({"agent_uid":"A-1","cafe_id":42,"server_type":"billing","endpoint":"https://c:8443",)"
            R"("ws_url":"wss://c:8443/ws","cert_pem":"-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n",)"
            R"("serial":"ff","expires_at":"2026-03-01T08:00:00.1234+08:00","enrolled_at":"0001-01-01T00:00:00Z",)"
            R"("fingerprint":"fp","server_pin":"pin"})");
  r.cafeName = "网咖";
  std::string withName = json::Write(ToJSON(r));
  EXPECT_NE(withName.find(R"("cafe_id":42,"cafe_name":"网咖","server_type")"), std::string::npos) << withName;
}

TEST(IdentityRecordJSON, DecodingRules) {
  Record r;
  ASSERT_TRUE(json::Unmarshal(R"({"AGENT_UID":"x","Cafe_Id":7,"unknown":[1],"expires_at":"2030-01-01T00:00:00.5Z",)"
                              R"("enrolled_at":null,"cafe_name":null})",
                              r)
                  .has_value());
  EXPECT_EQ(r.agentUid, "x");
  EXPECT_EQ(r.cafeId, 7);
  EXPECT_EQ(timefmt::FormatRFC3339Nano(r.expiresAt), "2030-01-01T00:00:00.5Z");
  EXPECT_TRUE(r.enrolledAt.IsZero());

  Record missing;
  ASSERT_TRUE(json::Unmarshal(R"({"agent_uid":"x"})", missing).has_value());
  EXPECT_TRUE(missing.expiresAt.IsZero());

  for (std::string bad : {R"({"expires_at":"2030-13-01T00:00:00Z"})", R"({"enrolled_at":12})", R"({"cafe_id":"7"})",
                          R"({"agent_uid":1})"}) {
    Record out;
    EXPECT_FALSE(json::Unmarshal(bad, out).has_value()) << bad;
  }
}

TEST(IdentityParseCert, SerialAndExpiry) {
  struct Case {
    std::string serialHex;
    std::string want;
  };
  const Case cases[] = {
      {"0a1b2c", "a1b2c"}, {"00ff", "ff"},
      {"0", "0"},          {"7FFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFFF", "7fffffffffffffffffffffffffffffffffffffff"},
      {"-5", "-5"},
  };
  for (const Case& c : cases) {
    std::string pem = SelfSignedCertPem(TestKey(0), CertSpec{.serialHex = c.serialHex, .notAfterUnix = 1893456123});
    Result<CertInfo> info = ParseCert(pem);
    ASSERT_TRUE(info.has_value()) << c.serialHex << ": " << info.error().Message();
    EXPECT_EQ(info->serial, c.want) << c.serialHex;
    EXPECT_EQ(timefmt::FormatRFC3339Nano(info->expiresAt), "2030-01-01T00:02:03Z");
  }
  // A GeneralizedTime end of validity (year 2050 and later).
  Result<CertInfo> far = ParseCert(SelfSignedCertPem(TestKey(0), CertSpec{.notAfterUnix = 2556144000}));
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(timefmt::FormatRFC3339Nano(far->expiresAt), "2051-01-01T00:00:00Z");
  // Only the first certificate counts.
  Result<CertInfo> chain = ParseCert(DeviceChainPem());
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ(chain->serial, "a1b2c");
}

TEST(IdentityParseCert, Failures) {
  std::string cert = SelfSignedCertPem(TestKey(0));
  std::string keyPem = *ossl::RsaPrivateKeyPkcs1Pem(TestKey(0));
  struct Case {
    std::string what, pem, want;
  };
  const Case cases[] = {
      {"no PEM", "hello", "证书 PEM 解析失败"},
      {"first block a private key", keyPem + cert, "证书 PEM 解析失败"},
      {"other type", ossl::EncodePem("X509 CERTIFICATE", "abc"), "证书 PEM 解析失败"},
      {"broken DER", ossl::EncodePem("CERTIFICATE", "abc"), "证书解析失败：x509: malformed certificate"},
  };
  for (const Case& c : cases) {
    Result<CertInfo> info = ParseCert(c.pem);
    ASSERT_FALSE(info.has_value()) << c.what;
    EXPECT_EQ(info.error().Message(), c.want) << c.what;
  }
}

TEST(IdentityMakeCSR, SubjectSignatureAndNoExtensions) {
  Result<std::string> pem = MakeCSR(TestKey(0));
  ASSERT_TRUE(pem.has_value()) << pem.error().Message();
  std::optional<ossl::PemBlock> block = ossl::FirstPemBlock(*pem);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->type, "CERTIFICATE REQUEST");
  const auto* p = reinterpret_cast<const unsigned char*>(block->bytes.data());
  ossl::X509ReqPtr req(d2i_X509_REQ(nullptr, &p, static_cast<long>(block->bytes.size())));
  ASSERT_TRUE(req);

  EXPECT_EQ(X509_REQ_verify(req.get(), TestKey(0).Get()), 1);
  EXPECT_EQ(X509_REQ_verify(req.get(), TestKey(1).Get()), 0);
  EXPECT_EQ(X509_REQ_get_version(req.get()), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(req.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(EVP_PKEY_eq(X509_REQ_get0_pubkey(req.get()), TestKey(0).Get()), 1);
  EXPECT_EQ(X509_REQ_get_attr_count(req.get()), 0);

  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  ASSERT_EQ(X509_NAME_entry_count(name), 2);
  auto entry = [&](int i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(e);
    return std::make_pair(OBJ_obj2nid(X509_NAME_ENTRY_get_object(e)),
                          std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                      static_cast<size_t>(ASN1_STRING_length(s))));
  };
  EXPECT_EQ(entry(0), std::make_pair(NID_organizationalUnitName, std::string("didava-ops")));
  EXPECT_EQ(entry(1), std::make_pair(NID_commonName, std::string("ov-agent")));
}

TEST(IdentityDaysLeft, TruncatesTowardZero) {
  using namespace std::chrono;
  const system_clock::time_point now = system_clock::time_point(seconds(1767225600));  // 2026-01-01
  auto at = [&](system_clock::duration d) {
    auto tp = now + d;
    auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
    return timefmt::FromUnix(ns / 1'000'000'000, static_cast<std::int32_t>(ns % 1'000'000'000));
  };
  struct Case {
    std::string what;
    timefmt::Time expires;
    std::int64_t want;
  };
  const Case cases[] = {
      {"29.9 days", at(hours(24 * 29) + minutes(int(0.9 * 24 * 60))), 29},
      {"30 days and 23 hours", at(hours(24 * 30 + 23)), 30},
      {"exactly 30 days", at(hours(24 * 30)), 30},
      {"one nanosecond short of a day", at(hours(24) - nanoseconds(1)), 0},
      {"now", at(seconds(0)), 0},
      {"half a day ago", at(-hours(12)), 0},
      {"one and a half days ago", at(-hours(36)), -1},
      {"zero time (saturates like a Go duration)", timefmt::Time{}, -106751},
  };
  for (const Case& c : cases) {
    Identity id;
    id.record.expiresAt = c.expires;
    EXPECT_EQ(id.DaysLeft(now), c.want) << c.what;
  }
}

TEST(IdentityErrNotEnrolled, IsOneSentinelRecognisedThroughWrapping) {
  Error wrapped = Error::Wrap("启动失败：", ErrNotEnrolled());
  EXPECT_TRUE(wrapped.Is(ErrNotEnrolled()));
  EXPECT_FALSE(Error("设备尚未接入，请使用安装码执行 enroll").Is(ErrNotEnrolled()));
  EXPECT_EQ(&ErrNotEnrolled(), &ErrNotEnrolled());
}

}  // namespace
}  // namespace ov::identity
