// Test certificates made with OpenSSL: a certificate for a key, self-signed or signed by another.
#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <string>

#include "base/ossl.h"

namespace ov::testutil {

// RSA-2048 keys made once per test binary, each on its first use: TestKey(0), TestKey(1), ... up to
// TestKey(3).
const ossl::Key& TestKey(int i);

struct CertSpec {
  std::string serialHex = "1001";          // BN_hex2bn form, "-" for negative
  std::int64_t notAfterUnix = 1893456000;  // 2030-01-01T00:00:00Z
  std::string cn = "device";
};

// A version-3 certificate for subjectKey with the spec's serial, subject CN and end of validity
// (valid from 2023-11-14), signed by signerKey with SHA-256. Its issuer is the issuer certificate's
// subject, or its own subject when issuer is null. A failed signature is a test failure.
std::string MakeCertPem(const ossl::Key& subjectKey, const ossl::Key& signerKey, X509* issuer, const CertSpec& spec);
// The same, self-signed.
std::string SelfSignedCertPem(const ossl::Key& key, const CertSpec& spec = {});

}  // namespace ov::testutil
