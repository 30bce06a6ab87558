/*
 * Builds test keys and PEM certificates with OpenSSL. TestKey keeps up to four RSA-2048 keys
 * behind a mutex and generates each index on its first request. MakeCertPem fills a certificate
 * from a CertSpec, signs it and PEM-encodes it. SelfSignedCertPem passes one key as both subject
 * and signer, with no issuer.
 */
#include "testutil/certs.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/evp.h>

#include <array>
#include <mutex>
#include <optional>

namespace ov::testutil {

const ossl::Key& TestKey(int i) {
  static std::mutex mu;
  static std::array<std::optional<ossl::Key>, 4> keys;
  const std::lock_guard lock(mu);
  // at() throws std::out_of_range for an index outside 0 to 3.
  std::optional<ossl::Key>& key = keys.at(static_cast<std::size_t>(i));
  if (!key) key = *ossl::GenerateRsaKey(2048);
  return *key;
}

std::string MakeCertPem(const ossl::Key& subjectKey, const ossl::Key& signerKey, X509* issuer, const CertSpec& spec) {
  ossl::X509Ptr cert(X509_new());
  // The version field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  BIGNUM* bn = nullptr;
  // Because bn starts as null, BN_hex2bn allocates it. It is freed once its value has been copied
  // into the serial.
  BN_hex2bn(&bn, spec.serialHex.c_str());
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), 1700000000);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(spec.notAfterUnix));
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(spec.cn.c_str()), -1, -1,
                             0);
  // A null issuer makes the certificate name itself as its own issuer.
  X509_set_issuer_name(cert.get(), issuer != nullptr ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(cert.get(), subjectKey.Get());
  EXPECT_GT(X509_sign(cert.get(), signerKey.Get(), EVP_sha256()), 0);
  return ossl::EncodePem("CERTIFICATE", *ossl::CertificateDer(cert.get()));
}

std::string SelfSignedCertPem(const ossl::Key& key, const CertSpec& spec) {
  return MakeCertPem(key, key, nullptr, spec);
}

}  // namespace ov::testutil
