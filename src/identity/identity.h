// The device identity: the record the center issued (identity.json, sealed) and the RSA private key
// (identity.key.enc, data-protected), the signing request for the key, and the checks that make both
// into the TLS client credential of the center link.
#pragma once

#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/ossl.h"
#include "base/timefmt.h"

namespace ov::identity {

// The record stored in identity.json.
struct Record {
  std::string agentUid;      // agent_uid: the device number; required
  std::int64_t cafeId = 0;   // cafe_id
  std::string cafeName;      // cafe_name, left out when empty
  std::string serverType;    // server_type
  std::string endpoint;      // endpoint: the center's https base URL
  std::string wsUrl;         // ws_url: the center link's WebSocket URL
  std::string certPem;       // cert_pem: client certificate, then the issuing CA's when sent; required
  std::string serial;        // serial: lower-case hex
  timefmt::Time expiresAt;   // expires_at
  timefmt::Time enrolledAt;  // enrolled_at
  std::string fingerprint;   // fingerprint: 64 lower-case hex digits
  std::string serverPin;     // server_pin: lower-case hex SHA-256 of the center's public key info
};

// The record as a JSON object, keys in the file's order.
json::Object ToJSON(const Record& r);
// Decodes a record (Go's rules: unknown keys ignored, keys matched without regard to case, times as
// RFC 3339 texts, a missing time reads as the zero time).
Result<void> FromJSON(const json::Value& v, Record& out);

using X509Shared = std::shared_ptr<X509>;

// The loaded identity: the record, the key and the TLS client credential built from them.
struct Identity {
  Record record;
  ossl::Key key;
  // Every certificate of cert_pem in its order; the first is the device's own and matches the key.
  std::vector<X509Shared> certChain;
  // The key's PEM text ("RSA PRIVATE KEY"), for building the TLS context.
  std::string keyPem;

  // Whole days until expiresAt, truncated toward zero.
  std::int64_t DaysLeft() const;
  std::int64_t DaysLeft(std::chrono::system_clock::time_point now) const;
};

// The certificates of a PEM text in their order, as a TLS client credential with the key: the first
// must carry the key's public half. Errors read like Go's tls.X509KeyPair (kind Certificate).
Result<std::vector<X509Shared>> PairCertificates(std::string_view certPem, const ossl::Key& key);

// The PKCS#10 signing request for the key as PEM ("CERTIFICATE REQUEST"): SHA-256 with RSA, subject
// OU=didava-ops, CN=ov-agent, no extensions.
Result<std::string> MakeCSR(const ossl::Key& key);

// Writes the key file, then the record.
Result<void> Save(const ossl::Key& key, const Record& record);
// Rewrites identity.json only.
Result<void> UpdateRecord(const Record& record);
// True when both identity.json and identity.key.enc exist.
bool Exists();
// Reads identity.json alone.
Result<Record> Peek();
// Reads and checks both files.
Result<Identity> Load();

// Serial (lower-case hex) and end of validity (UTC) of the first certificate in a PEM text.
struct CertInfo {
  std::string serial;
  timefmt::Time expiresAt;
};
Result<CertInfo> ParseCert(std::string_view pem);

// The error of Peek and Load when the identity files are missing; recognised by Is().
const Error& ErrNotEnrolled();

}  // namespace ov::identity
