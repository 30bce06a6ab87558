// Test tool: writes a device identity into the data directory without a center. It makes an RSA key
// and a self-signed client certificate valid for the given number of days, then saves both with
// identity::Save. The certificate runs one hour past the given days, so that the whole days left read
// exactly that number while a test runs. Prints "expires_at=<RFC 3339>" on success.
//
//   ov_make_identity --agent-uid AG-1 --cafe-id 42 --cafe-name 星河 --days 10
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/flag.h"
#include "base/ossl.h"
#include "base/timefmt.h"
#include "identity/identity.h"

namespace {

using ov::Error;
using ov::Fail;
using ov::Result;

struct Options {
  std::string agentUid;
  long long cafeId = 0;
  std::string cafeName;
  std::string serverType;
  std::string endpoint;
  std::string wsUrl;
  std::string fingerprint;
  std::string serverPin;
  long long days = 30;
};

constexpr long kSecondsPerDay = 86400;
constexpr long kSlackSeconds = 3600;

Result<void> addName(X509_NAME* name, const char* field, const char* value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC, reinterpret_cast<const unsigned char*>(value), -1, -1, 0) !=
      1) {
    return Fail(ov::ossl::LastError("X509_NAME_add_entry_by_txt"));
  }
  return {};
}

// A self-signed certificate for the key: CN=ov-agent, OU=didava-ops, valid from an hour ago until
// days (plus the slack) from now.
Result<std::string> selfSignedPem(const ov::ossl::Key& key, long long days) {
  ov::ossl::X509Ptr cert(X509_new());
  if (!cert) return Fail(ov::ossl::LastError("X509_new"));
  X509_set_version(cert.get(), 2);
  ov::Result<std::string> serial = ov::ossl::RandomBytes(8);
  if (!serial) return Fail(serial.error());
  std::uint64_t serialNumber = 0;
  for (unsigned char c : *serial) serialNumber = (serialNumber << 8) | c;
  ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serialNumber >> 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kSlackSeconds);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(days) * kSecondsPerDay + kSlackSeconds);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (Result<void> r = addName(name, "OU", "didava-ops"); !r) return Fail(r.error());
  if (Result<void> r = addName(name, "CN", "ov-agent"); !r) return Fail(r.error());
  if (X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key.Get()) != 1) {
    return Fail(ov::ossl::LastError("X509_set"));
  }
  if (X509_sign(cert.get(), key.Get(), EVP_sha256()) <= 0) return Fail(ov::ossl::LastError("X509_sign"));
  ov::ossl::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return Fail(ov::ossl::LastError("PEM_write_bio_X509"));
  return ov::ossl::BioToString(bio.get());
}

Result<std::string> makeIdentity(const Options& o) {
  Result<ov::ossl::Key> key = ov::ossl::GenerateRsaKey(2048);
  if (!key) return Fail(key.error());
  Result<std::string> certPem = selfSignedPem(*key, o.days);
  if (!certPem) return Fail(certPem.error());
  Result<ov::identity::CertInfo> info = ov::identity::ParseCert(*certPem);
  if (!info) return Fail(info.error());

  ov::identity::Record r;
  r.agentUid = o.agentUid;
  r.cafeId = o.cafeId;
  r.cafeName = o.cafeName;
  r.serverType = o.serverType;
  r.endpoint = o.endpoint;
  r.wsUrl = o.wsUrl;
  r.certPem = *certPem;
  r.serial = info->serial;
  r.expiresAt = info->expiresAt;
  r.enrolledAt = ov::timefmt::FromSystemUTC(std::chrono::system_clock::now());
  r.fingerprint = o.fingerprint;
  r.serverPin = o.serverPin;
  if (Result<void> saved = ov::identity::Save(*key, r); !saved) return Fail(saved.error());
  return ov::timefmt::FormatRFC3339Nano(r.expiresAt);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  ov::flag::FlagSet fs("ov_make_identity", std::cerr);
  fs.String("agent-uid", &o.agentUid, "AG-TEST-0001", "agent_uid");
  fs.Int("cafe-id", &o.cafeId, 1, "cafe_id");
  fs.String("cafe-name", &o.cafeName, "", "cafe_name");
  fs.String("server-type", &o.serverType, "game_main", "server_type");
  fs.String("endpoint", &o.endpoint, "https://127.0.0.1:8443", "endpoint");
  fs.String("ws-url", &o.wsUrl, "wss://127.0.0.1:8443/ws/agent", "ws_url");
  fs.String("fingerprint", &o.fingerprint, std::string(64, 'a'), "fingerprint");
  fs.String("server-pin", &o.serverPin, std::string(64, 'b'), "server_pin");
  fs.Int("days", &o.days, 30, "whole days of certificate validity");
  if (!fs.Parse(std::vector<std::string>(argv + 1, argv + argc))) return 2;

  Result<std::string> expires = makeIdentity(o);
  if (!expires) {
    std::cerr << "ov_make_identity: " << expires.error().Message() << "\n";
    return 1;
  }
  std::cout << "expires_at=" << *expires << "\n";
  return 0;
}
