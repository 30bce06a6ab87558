// OpenSSL 3 in RAII form, and the few primitives the formats need: SHA-256 (of data and of a regular
// file), HMAC-SHA-256, secure random bytes, AES-256-GCM, RSA keys in PKCS#1 PEM, and a PEM block
// scanner with Go's encoding/pem rules.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ov::ossl {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct X509ReqFree {
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using X509ReqPtr = std::unique_ptr<X509_REQ, X509ReqFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// A shared reference to a key (EVP_PKEY is reference counted); copies are cheap.
class Key {
 public:
  Key() = default;
  explicit Key(PkeyPtr p);
  EVP_PKEY* Get() const { return p_.get(); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  std::shared_ptr<EVP_PKEY> p_;
};

// The queued OpenSSL errors as one text (and clears the queue); "unknown error" when none.
std::string LastErrorText();
// An Error "<what>: <LastErrorText>".
Error LastError(std::string_view what);

using Sha256Digest = std::array<unsigned char, 32>;
Sha256Digest Sha256(std::string_view data);
std::string Sha256Bytes(std::string_view data);                       // the 32 digest bytes as a string
std::string Sha256Hex(std::string_view data);                         // lower-case hex
std::string HmacSha256(std::string_view key, std::string_view data);  // 32 bytes
// Incremental SHA-256 for streamed data; Final returns the digest and starts a new one.
class Sha256Stream {
 public:
  Sha256Stream();
  void Update(std::string_view data);
  Sha256Digest Final();
  std::string FinalHex();  // Final as lower-case hex

 private:
  MdCtxPtr ctx_;
};

// The lower-case hex SHA-256 of a regular file, streamed: opened as files::OpenRegular does (never
// through a link, never a FIFO or a device; its errors), read errors "read <path>: ...". With a limit,
// only the first limit bytes (fewer when the file is shorter).
Result<std::string> Sha256FileHex(std::string_view path, std::optional<std::uint64_t> limit = std::nullopt);

// Bytes from the secure random source.
Result<std::string> RandomBytes(std::size_t n);

// AES-256-GCM with a 12-byte nonce and a 16-byte tag, no additional data. Seal returns ciphertext
// followed by the tag. Open fails when the data is shorter than the tag or does not authenticate; no
// plaintext is returned unless the tag checked.
Result<std::string> AesGcmSeal(std::string_view key32, std::string_view nonce12, std::string_view plain);
Result<std::string> AesGcmOpen(std::string_view key32, std::string_view nonce12, std::string_view sealed);
// The same with additional authenticated data.
Result<std::string> AesGcmSeal(std::string_view key32, std::string_view nonce12, std::string_view plain,
                               std::string_view aad);
Result<std::string> AesGcmOpen(std::string_view key32, std::string_view nonce12, std::string_view sealed,
                               std::string_view aad);

// RSA keys.
Result<Key> GenerateRsaKey(int bits);
// PKCS#1 "RSA PRIVATE KEY" PEM text of a private key (the traditional form).
Result<std::string> RsaPrivateKeyPkcs1Pem(const Key& key);
// Parses the DER bytes of a PKCS#1 RSA private key.
Result<Key> ParseRsaPrivateKeyPkcs1Der(std::string_view der);
// The DER of a key's SubjectPublicKeyInfo.
Result<std::string> PublicKeyInfoDer(EVP_PKEY* key);

// Certificates.
Result<X509Ptr> ParseCertificateDer(std::string_view der);
Result<std::string> CertificateDer(X509* cert);

// A PEM block as Go's pem.Decode finds it: the type after "-----BEGIN " and the decoded bytes; headers
// are skipped; a block whose base64 does not decode is not a block (scanning goes on after it).
struct PemBlock {
  std::string type;
  std::string bytes;
};
// The first block of text and the rest after it.
std::optional<PemBlock> FirstPemBlock(std::string_view text, std::string_view* rest = nullptr);
std::vector<PemBlock> AllPemBlocks(std::string_view text);
// "-----BEGIN <type>-----\n" + base64 in 64-column lines + "-----END <type>-----\n" (pem.Encode).
std::string EncodePem(std::string_view type, std::string_view bytes);

// Reads everything a memory BIO holds.
std::string BioToString(BIO* bio);

}  // namespace ov::ossl
