#include "identity/identity.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <sys/file.h>

#include <cmath>
#include <ctime>
#include <limits>

#include "base/buildinfo.h"
#include "base/files.h"
#include "base/gotext.h"
#include "paths/paths.h"
#include "platform/dataprotect.h"
#include "platform/drives.h"
#include "sealed/sealed.h"

namespace ov::identity {
namespace {

namespace dp = platform::dataprotect;

constexpr unsigned kKeyFileFlags = dp::kUIForbidden | dp::kLocalMachine;
// The sealed record with its certificate chain is some KiB of hex, the protected PEM text of a
// 2048-bit RSA key about 2 KiB; no real file comes near these limits.
constexpr std::size_t kRecordFileLimit = 1024 * 1024;
constexpr std::size_t kKeyFileLimit = 64 * 1024;

std::string KeyFileEntropy() { return ossl::Sha256Bytes(build::KeyFileEntropyLabel()); }

// The identity's files on the host (the data directory may be in Windows form).
std::string identityFile() { return platform::drives::HostPath(paths::IdentityFile()); }
std::string keyFile() { return platform::drives::HostPath(paths::KeyFile()); }
std::string dataDir() { return platform::drives::HostPath(paths::DataDir()); }

Result<void> WriteRecord(const Record& record) {
  if (Result<std::string> dir = paths::EnsureDataDir(); !dir) return FailWrap("创建数据目录失败：", dir.error());
  if (Result<void> w = sealed::WriteFile(identityFile(), json::Write(ToJSON(record))); !w) {
    return FailWrap("写身份文件失败：", w.error());
  }
  return {};
}

// Reads and opens identity.json (sealed, or plain from older versions). Only the read itself tells a
// missing file: a failure to open the content is never taken for one.
Result<std::string> ReadRecordText() {
  Result<std::string> content = files::ReadRegular(identityFile(), kRecordFileLimit);
  if (!content) {
    if (content.error().Kind() == ErrKind::NotFound) return Fail(ErrNotEnrolled());
    return Fail(content.error());
  }
  return sealed::Open(*content);
}

// The key file's PEM text, opened.
Result<std::string> ReadKeyPem() {
  Result<std::string> blob = files::ReadRegular(keyFile(), kKeyFileLimit);
  if (!blob) {
    if (blob.error().Kind() == ErrKind::NotFound) return Fail(ErrNotEnrolled());
    return Fail(blob.error());
  }
  if (blob->empty()) return Fail("密文为空");
  Result<std::string> pem = dp::Unprotect(*blob, KeyFileEntropy(), kKeyFileFlags);
  if (!pem) return FailWrap("CryptUnprotectData 失败（密文不属于本机或已损坏）：", pem.error());
  return pem;
}

Result<ossl::Key> ParseKeyPem(std::string_view pem) {
  std::optional<ossl::PemBlock> block = ossl::FirstPemBlock(pem);
  if (!block) return Fail("私钥 PEM 解析失败");
  Result<ossl::Key> key = ossl::ParseRsaPrivateKeyPkcs1Der(block->bytes);
  if (!key) return FailWrap("私钥解析失败：", key.error());
  return key;
}

// A serial number as Go's big.Int prints it in base 16: lower case, no leading zeros, "-" when negative.
std::string SerialText(const ASN1_INTEGER* serial) {
  if (serial == nullptr) return "<nil>";
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(ASN1_INTEGER_to_BN(serial, nullptr), BN_free);
  if (!bn) return "<nil>";
  std::unique_ptr<char, void (*)(char*)> hex(BN_bn2hex(bn.get()), [](char* p) { OPENSSL_free(p); });
  if (!hex) return "<nil>";
  std::string_view digits(hex.get());
  bool negative = digits.starts_with('-');
  if (negative) digits.remove_prefix(1);
  size_t first = digits.find_first_not_of('0');
  digits = first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
  std::string out = negative && digits != "0" ? "-" : "";
  out += gotext::ToLowerASCII(digits);
  return out;
}

// Days from 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Result<timefmt::Time> AsnTimeUTC(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) {
    ERR_clear_error();
    return Fail("x509: malformed validity", ErrKind::Invalid);
  }
  std::int64_t days =
      DaysFromCivil(tm.tm_year + 1900LL, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday));
  return timefmt::FromUnix(days * 86400 + tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec);
}

// a - b in nanoseconds, saturated to the int64 range as time.Time.Sub does.
std::int64_t SubNanos(const timefmt::Time& a, std::int64_t bSeconds, std::int64_t bNanos) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t seconds = a.unixSeconds - bSeconds;  // both far inside the int64 range
  std::int64_t nanos = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &nanos)) return seconds < 0 ? kMin : kMax;
  std::int64_t sum = 0;
  if (__builtin_add_overflow(nanos, a.nanos - bNanos, &sum)) return seconds < 0 ? kMin : kMax;
  return sum;
}

// ---- Saving key and record as one step ---------------------------------------------------------------
// Save writes identity.key.enc.new and identity.json.new completely, then renames the key and then the
// record over the old files. A process killed in between leaves one of these states, which the next
// reader or writer settles: only a pending key → the save never reached its commit point: remove it
// (the old pair stays); a pending record → roll forward (rename the pending key if it is still there,
// then the record). So an interrupted save leaves the old identity or the new one, never a mix.
// An advisory lock on identity.lock keeps a reader's recovery out of a save in progress.

std::string PendingKeyFile() { return keyFile() + ".new"; }
std::string PendingRecordFile() { return identityFile() + ".new"; }

class SaveLock {
 public:
  static SaveLock Acquire(bool wait) {
    SaveLock lock;
    Result<files::RegularFile> file =
        files::OpenRegular(files::Join(dataDir(), "identity.lock"), O_RDWR | O_CREAT, 0600);
    if (!file) return lock;
    files::Fd held = std::move(file->fd);
    if (flock(held.Get(), LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) return lock;
    lock.fd_ = std::move(held);
    return lock;
  }
  bool Held() const { return fd_.Valid(); }

 private:
  files::Fd fd_;  // closing it releases the lock
};

void RecoverInterruptedSave() {
  bool pendingKey = files::Exists(PendingKeyFile());
  if (!files::Exists(PendingRecordFile())) {
    // An orphan of an interrupted save; the next save replaces it.
    if (pendingKey) (void)files::Remove(PendingKeyFile());
    return;
  }
  if (pendingKey && !files::Rename(PendingKeyFile(), keyFile())) return;
  if (files::Rename(PendingRecordFile(), identityFile())) files::SyncDir(dataDir());
}

// Readers settle an interrupted save only when no save is running (and the data directory exists).
void RecoverIfIdle() {
  if (!files::Exists(PendingKeyFile()) && !files::Exists(PendingRecordFile())) return;
  SaveLock lock = SaveLock::Acquire(/*wait=*/false);
  if (lock.Held()) RecoverInterruptedSave();
}

}  // namespace

Result<std::vector<X509Shared>> PairCertificates(std::string_view certPem, const ossl::Key& key) {
  std::vector<X509Shared> chain;
  std::vector<std::string> skipped;
  for (ossl::PemBlock& block : ossl::AllPemBlocks(certPem)) {
    if (block.type != "CERTIFICATE") {
      skipped.push_back(std::move(block.type));
      continue;
    }
    Result<ossl::X509Ptr> cert = ossl::ParseCertificateDer(block.bytes);
    if (!cert) return Fail(cert.error());
    chain.emplace_back(cert->release(), X509_free);
  }
  if (chain.empty()) {
    if (skipped.empty()) return Fail("tls: failed to find any PEM data in certificate input", ErrKind::Certificate);
    if (skipped.size() == 1 && skipped.front().ends_with("PRIVATE KEY")) {
      return Fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; "
          "PEM inputs may have been switched",
          ErrKind::Certificate);
    }
    std::string types;
    for (const std::string& t : skipped) types += (types.empty() ? "" : " ") + t;
    return Fail(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks "
        "of the following types: [" +
            types + "]",
        ErrKind::Certificate);
  }
  EVP_PKEY* pub = X509_get0_pubkey(chain.front().get());
  const int eq = pub == nullptr || !key ? -1 : EVP_PKEY_eq(pub, key.Get());
  ERR_clear_error();
  if (eq < 0) return Fail("tls: private key type does not match public key type", ErrKind::Certificate);
  if (eq == 0) return Fail("tls: private key does not match public key", ErrKind::Certificate);
  return chain;
}

const Error& ErrNotEnrolled() {
  static const Error err = Error::Sentinel("设备尚未接入，请使用安装码执行 enroll");
  return err;
}

json::Object ToJSON(const Record& r) {
  json::Object o;
  o["agent_uid"] = r.agentUid;
  o["cafe_id"] = r.cafeId;
  if (!r.cafeName.empty()) o["cafe_name"] = r.cafeName;
  o["server_type"] = r.serverType;
  o["endpoint"] = r.endpoint;
  o["ws_url"] = r.wsUrl;
  o["cert_pem"] = r.certPem;
  o["serial"] = r.serial;
  o["expires_at"] = timefmt::FormatRFC3339Nano(r.expiresAt);
  o["enrolled_at"] = timefmt::FormatRFC3339Nano(r.enrolledAt);
  o["fingerprint"] = r.fingerprint;
  o["server_pin"] = r.serverPin;
  return o;
}

Result<void> FromJSON(const json::Value& v, Record& out) {
  json::ObjectDecoder d(v, "Record");
  d.Field("agent_uid", out.agentUid)
      .Field("cafe_id", out.cafeId)
      .Field("cafe_name", out.cafeName)
      .Field("server_type", out.serverType)
      .Field("endpoint", out.endpoint)
      .Field("ws_url", out.wsUrl)
      .Field("cert_pem", out.certPem)
      .Field("serial", out.serial)
      .Field("fingerprint", out.fingerprint)
      .Field("server_pin", out.serverPin)
      .Field("expires_at", out.expiresAt)
      .Field("enrolled_at", out.enrolledAt);
  return d.Finish();
}

std::int64_t Identity::DaysLeft() const { return DaysLeft(std::chrono::system_clock::now()); }

std::int64_t Identity::DaysLeft(std::chrono::system_clock::time_point now) const {
  auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t nowSeconds = sinceEpoch / 1'000'000'000;
  std::int64_t nowNanos = sinceEpoch % 1'000'000'000;
  std::int64_t d = SubNanos(record.expiresAt, nowSeconds, nowNanos);
  // Duration.Hours(), then a conversion that truncates toward zero.
  constexpr std::int64_t kHour = 3'600'000'000'000;
  double hours = static_cast<double>(d / kHour) + static_cast<double>(d % kHour) / 3.6e12;
  return static_cast<std::int64_t>(std::trunc(hours / 24));
}

Result<std::string> MakeCSR(const ossl::Key& key) {
  if (!key) return Fail("x509: no key", ErrKind::Invalid);
  ossl::X509ReqPtr req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return Fail(ossl::LastError("x509: request"));
  // Subject fields in the order Go's pkix.Name writes them: OU before CN, as PrintableString.
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  auto add = [&](int nid, std::string_view value) {
    return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_PRINTABLESTRING,
                                      reinterpret_cast<const unsigned char*>(value.data()),
                                      static_cast<int>(value.size()), -1, 0) == 1;
  };
  if (!add(NID_organizationalUnitName, "didava-ops") || !add(NID_commonName, "ov-agent")) {
    return Fail(ossl::LastError("x509: subject"));
  }
  if (X509_REQ_set_pubkey(req.get(), key.Get()) != 1) return Fail(ossl::LastError("x509: public key"));
  if (X509_REQ_sign(req.get(), key.Get(), EVP_sha256()) <= 0) return Fail(ossl::LastError("x509: signing request"));
  unsigned char* der = nullptr;
  int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return Fail(ossl::LastError("x509: encoding request"));
  std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return ossl::EncodePem("CERTIFICATE REQUEST", bytes);
}

Result<void> Save(const ossl::Key& key, const Record& record) {
  if (Result<std::string> dir = paths::EnsureDataDir(); !dir) return FailWrap("创建数据目录失败：", dir.error());
  Result<std::string> pem = ossl::RsaPrivateKeyPkcs1Pem(key);
  if (!pem) return Fail(pem.error());
  Result<std::string> blob = dp::Protect(*pem, KeyFileEntropy(), kKeyFileFlags);
  if (!blob) return FailWrap("CryptProtectData 失败：", blob.error());

  SaveLock lock = SaveLock::Acquire(/*wait=*/true);
  RecoverInterruptedSave();
  // Phase 1: both new files complete beside the old ones. Nothing the readers use has changed yet.
  if (Result<void> w = files::ReplaceAtomic(PendingKeyFile(), *blob, 0600); !w) {
    return FailWrap("写私钥失败：", w.error());
  }
  if (Result<void> w = sealed::WriteFile(PendingRecordFile(), json::Write(ToJSON(record))); !w) {
    (void)files::Remove(PendingKeyFile());  // best effort: the save fails with the write error
    return FailWrap("写身份文件失败：", w.error());
  }
  // Phase 2: the pending record is the commit point; from here a crash rolls forward.
  if (Result<void> r = files::Rename(PendingKeyFile(), keyFile()); !r) {
    (void)files::Remove(PendingKeyFile());     // best effort: the save fails with the rename error
    (void)files::Remove(PendingRecordFile());  // best effort: the save fails with the rename error
    return FailWrap("写私钥失败：", r.error());
  }
  if (Result<void> r = files::Rename(PendingRecordFile(), identityFile()); !r) {
    (void)files::Remove(PendingRecordFile());  // best effort: the save fails with the rename error
    return FailWrap("写身份文件失败：", r.error());
  }
  files::SyncDir(dataDir());
  return {};
}

Result<void> UpdateRecord(const Record& record) { return WriteRecord(record); }

bool Exists() {
  RecoverIfIdle();
  return files::Exists(identityFile()) && files::Exists(keyFile());
}

Result<Record> Peek() {
  RecoverIfIdle();
  Result<std::string> text = ReadRecordText();
  if (!text) return Fail(text.error());
  Record record;
  if (Result<void> r = json::Unmarshal(*text, record); !r) return FailWrap("身份文件格式损坏：", r.error());
  return record;
}

Result<Identity> Load() {
  RecoverIfIdle();
  Result<std::string> text = ReadRecordText();
  if (!text) return Fail(text.error());
  Identity id;
  if (Result<void> r = json::Unmarshal(*text, id.record); !r) return FailWrap("身份文件损坏：", r.error());
  Result<std::string> keyPem = ReadKeyPem();
  if (!keyPem) return Fail(keyPem.error());
  Result<ossl::Key> key = ParseKeyPem(*keyPem);
  if (!key) return Fail(key.error());
  if (id.record.agentUid.empty() || id.record.certPem.empty()) return Fail("身份文件不完整，请重新授权接入");
  Result<std::vector<X509Shared>> chain = PairCertificates(id.record.certPem, *key);
  if (!chain) return FailWrap("证书与私钥不匹配（可能被篡改）：", chain.error());
  id.key = std::move(*key);
  id.certChain = std::move(*chain);
  id.keyPem = std::move(*keyPem);
  return id;
}

Result<CertInfo> ParseCert(std::string_view pem) {
  std::optional<ossl::PemBlock> block = ossl::FirstPemBlock(pem);
  if (!block || block->type != "CERTIFICATE") return Fail("证书 PEM 解析失败");
  Result<ossl::X509Ptr> cert = ossl::ParseCertificateDer(block->bytes);
  if (!cert) return FailWrap("证书解析失败：", cert.error());
  Result<timefmt::Time> notAfter = AsnTimeUTC(X509_get0_notAfter(cert->get()));
  if (!notAfter) return FailWrap("证书解析失败：", notAfter.error());
  return CertInfo{.serial = SerialText(X509_get0_serialNumber(cert->get())), .expiresAt = *notAfter};
}

}  // namespace ov::identity
