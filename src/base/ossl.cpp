// Only OpenSSL 3 interfaces are used here; the deprecated ones stay out of this file.
#define OPENSSL_NO_DEPRECATED 1

#include "base/ossl.h"

#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <string>

#include "base/files.h"

namespace ov::ossl {

namespace {

// AES-256-GCM sizes. CheckGcmParams enforces the key and nonce lengths, and the tag length fixes
// where the tag sits at the end of a sealed text.
constexpr std::size_t kGcmNonceSize = 12;
constexpr std::size_t kGcmTagSize = 16;
constexpr std::size_t kAes256KeySize = 32;

// These reinterpret string bytes as the unsigned char pointers that OpenSSL takes, without
// copying.
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// OpenSSL takes int lengths in the cipher calls.
bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

// The DER bytes that an i2d function writes for obj; its failure as LastError(what).
template <class T>
Result<std::string> derOf(const T* obj, int (*i2d)(const T*, unsigned char**), std::string_view what) {
  // With *out null, the i2d function allocates the buffer itself. The bytes are copied into a
  // std::string and the buffer is released with OPENSSL_free.
  unsigned char* out = nullptr;
  const int len = i2d(obj, &out);
  if (len <= 0) return Fail(LastError(what));
  std::string der(reinterpret_cast<const char*>(out), static_cast<std::size_t>(len));
  OPENSSL_free(out);
  return der;
}

// Each byte becomes two lower-case digits, high nibble first: 0xa5 gives "a5".
std::string HexLower(const unsigned char* p, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[p[i] >> 4]);
    out.push_back(kDigits[p[i] & 0x0f]);
  }
  return out;
}

// AesGcmOpen returns this same error for input shorter than a tag, oversized input, and any failed
// decrypt or tag check.
Error AuthFailed() { return Error("cipher: message authentication failed", ErrKind::Invalid); }

// The key must be exactly 32 bytes, so AES-128 and AES-192 keys are refused. The nonce must be
// exactly 12 bytes.
Result<void> CheckGcmParams(std::string_view key, std::string_view nonce) {
  if (key.size() != kAes256KeySize) {
    return Fail(Error("crypto/aes: invalid key size " + std::to_string(key.size()), ErrKind::Invalid));
  }
  if (nonce.size() != kGcmNonceSize) {
    return Fail(Error("crypto/cipher: incorrect nonce length given to GCM", ErrKind::Invalid));
  }
  return {};
}

// --- PEM scanning as Go's encoding/pem does it ---------------------------------------------------

constexpr std::string_view kPemStart = "\n-----BEGIN ";
// The leading newline makes the marker match only at the start of a line. substr(1) drops it where
// the marker may begin the remaining text.
constexpr std::string_view kPemEnd = "\n-----END ";
constexpr std::string_view kPemEndOfLine = "-----";

// Only blanks and tabs are removed; GetLine strips a CR before the newline.
std::string_view TrimRightSpaceTab(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first line (without "\n" or "\r\n" and trailing blanks or tabs) and what follows it.
std::pair<std::string_view, std::string_view> GetLine(std::string_view data) {
  // For example, "ab \r\nc" gives ("ab", "c"). Text without a newline is all line, and what
  // follows is empty.
  std::size_t i = data.find('\n');
  std::size_t j = 0;
  if (i == std::string_view::npos) {
    i = data.size();
    j = i;
  } else {
    j = i + 1;
    if (i > 0 && data[i - 1] == '\r') --i;
  }
  return {TrimRightSpaceTab(data.substr(0, i)), data.substr(j)};
}

// Uses the standard alphabet: 'A' is 0, 'a' is 26, '0' is 52. The URL-safe '-' and '_' give -1 and
// are refused.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with padding; blanks, tabs, CR and LF are ignored (the PEM body's line structure).
// Trailing bits of the last group are not checked, as Go's non-strict decoder.
std::optional<std::string> DecodePemBase64(std::string_view body) {
  // White space is removed first, so the multiple-of-four check counts only significant
  // characters.
  std::string clean;
  clean.reserve(body.size());
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') clean.push_back(c);
  }
  if (clean.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  for (std::size_t i = 0; i < clean.size(); i += 4) {
    // '=' is allowed only in positions 2 and 3 of the last group. For "QQ==", Q is 16, so n is
    // 0x410000 and pad is 2, giving the single byte 0x41.
    const bool last = i + 4 == clean.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = clean[i + k];
      if (c == '=') {
        if (!last || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      // Padding followed by data, as in "QQ=A", is refused.
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Packs four 6-bit values into 24 bits. Each padding character drops one trailing output byte.
    const unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                       (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

}  // namespace

// Takes the key out of the PkeyPtr; p_ frees it with PkeyFree.
Key::Key(PkeyPtr p) : p_(p.release(), PkeyFree{}) {}

// Drains this thread's whole OpenSSL error queue, oldest first, joined by "; ". This leaves the
// queue empty, so the old entries do not show up in a later failure. An empty queue reads "unknown
// error".
std::string LastErrorText() {
  std::string text;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return text.empty() ? std::string("unknown error") : text;
}

// Builds text such as "aes-gcm: <queue text>" with the default error kind.
Error LastError(std::string_view what) {
  std::string text(what);
  text += ": ";
  text += LastErrorText();
  return Error(std::move(text));
}

Sha256Digest Sha256(std::string_view data) {
  Sha256Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string Sha256Bytes(std::string_view data) {
  Sha256Digest d = Sha256(data);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

std::string Sha256Hex(std::string_view data) {
  Sha256Digest d = Sha256(data);
  return HexLower(d.data(), d.size());
}

// Returns the 32-byte MAC. On failure it returns an empty string and clears the queue, so callers
// must treat "" as failure.
std::string HmacSha256(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t outLen = 0;
  // A null key means "no key" to EVP_MAC; an empty key must still be a key.
  static const unsigned char kNoBytes[1] = {0};
  const unsigned char* k = key.empty() ? kNoBytes : Bytes(key);
  // Empty data gets the same one-byte placeholder. Its length stays 0, so the byte is never
  // hashed.
  const unsigned char* d = data.empty() ? kNoBytes : Bytes(data);
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, key.size(), d, data.size(), out, sizeof out, &outLen) ==
      nullptr) {
    ERR_clear_error();
    return {};
  }
  return std::string(reinterpret_cast<const char*>(out), outLen);
}

// If allocation fails, ctx_ is null: Update then does nothing and Final returns all zeros.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_) EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
}

void Sha256Stream::Update(std::string_view data) {
  if (ctx_) EVP_DigestUpdate(ctx_.get(), data.data(), data.size());
}

Sha256Digest Sha256Stream::Final() {
  Sha256Digest d{};
  unsigned int len = 0;
  if (ctx_) {
    EVP_DigestFinal_ex(ctx_.get(), d.data(), &len);
    // Re-initializing after finishing lets the same stream hash a new message from scratch.
    EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr);
  }
  return d;
}

std::string Sha256Stream::FinalHex() {
  const Sha256Digest d = Final();
  return HexLower(d.data(), d.size());
}

// Reads in 1 MiB chunks up to limit bytes, or to end of file when limit is nullopt. A limit beyond
// the file size hashes the whole file, and a limit of 0 gives the hash of empty input. A read
// interrupted by EINTR is retried.
Result<std::string> Sha256FileHex(std::string_view path, std::optional<std::uint64_t> limit) {
  Result<files::RegularFile> f = files::OpenRegular(path);
  if (!f) return Fail(f.error());
  Sha256Stream sha;
  std::string buf(std::size_t{1} << 20, '\0');
  std::uint64_t left = limit.value_or(std::numeric_limits<std::uint64_t>::max());
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
    const ssize_t n = ::read(f->fd.Get(), buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(SysError("read", path, errno));
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    left -= static_cast<std::uint64_t>(n);
  }
  return sha.FinalHex();
}

// n of 0 returns "" without calling RAND_bytes. Sizes above INT_MAX fail with the queue text.
Result<std::string> RandomBytes(std::size_t n) {
  std::string out(n, '\0');
  if (n == 0) return out;
  if (!FitsInt(n) || RAND_bytes(Bytes(out), static_cast<int>(n)) != 1) {
    return Fail(LastError("crypto/rand: reading random bytes"));
  }
  return out;
}

Result<std::string> AesGcmSeal(std::string_view key32, std::string_view nonce12, std::string_view plain) {
  return AesGcmSeal(key32, nonce12, plain, {});
}

Result<std::string> AesGcmOpen(std::string_view key32, std::string_view nonce12, std::string_view sealed) {
  return AesGcmOpen(key32, nonce12, sealed, {});
}

// The output is the ciphertext followed by the 16-byte tag; the nonce is not included. For
// example, 5 bytes of plaintext give 21 bytes.
Result<std::string> AesGcmSeal(std::string_view key32, std::string_view nonce12, std::string_view plain,
                               std::string_view aad) {
  if (Result<void> ok = CheckGcmParams(key32, nonce12); !ok) return Fail(ok.error());
  if (!FitsInt(plain.size()) || !FitsInt(aad.size())) return Fail(Error("aes-gcm: data too large"));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(LastError("aes-gcm"));
  int len = 0;
  std::string out(plain.size() + kGcmTagSize, '\0');
  // The AAD is fed with a null output buffer before any plaintext, as GCM requires. An empty AAD
  // skips that call.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key32), Bytes(nonce12)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1)) {
    return Fail(LastError("aes-gcm"));
  }
  int total = 0;
  // Empty plaintext skips the update. Final and the tag still run, so the tag covers the AAD
  // alone.
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.get(), Bytes(out), &len, Bytes(plain), static_cast<int>(plain.size())) != 1) {
      return Fail(LastError("aes-gcm"));
    }
    total = len;
  }
  // total is the offset where Final may write. The tag is read only after Final has completed the
  // computation.
  if (EVP_EncryptFinal_ex(ctx.get(), Bytes(out) + total, &len) != 1) return Fail(LastError("aes-gcm"));
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), Bytes(out) + total) != 1) {
    return Fail(LastError("aes-gcm"));
  }
  // Trims the buffer to what was actually written plus the tag.
  out.resize(static_cast<std::size_t>(total) + kGcmTagSize);
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key32, std::string_view nonce12, std::string_view sealed,
                               std::string_view aad) {
  if (Result<void> ok = CheckGcmParams(key32, nonce12); !ok) return Fail(ok.error());
  // Anything shorter than a tag cannot be valid. A 20-byte input splits into 4 bytes of ciphertext
  // and the 16-byte tag.
  if (sealed.size() < kGcmTagSize) return Fail(AuthFailed());
  if (!FitsInt(sealed.size()) || !FitsInt(aad.size())) return Fail(AuthFailed());
  std::string_view cipherText = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(sealed.size() - kGcmTagSize));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(LastError("aes-gcm"));
  int len = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, Bytes(key32), Bytes(nonce12)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) != 1)) {
    // The queue is cleared because the returned error does not carry its text.
    ERR_clear_error();
    return Fail(AuthFailed());
  }
  // What DecryptUpdate writes is not plaintext until the tag has checked in DecryptFinal.
  std::string out(cipherText.size(), '\0');
  int total = 0;
  if (!cipherText.empty()) {
    if (EVP_DecryptUpdate(ctx.get(), Bytes(out), &len, Bytes(cipherText), static_cast<int>(cipherText.size())) != 1) {
      ERR_clear_error();
      return Fail(AuthFailed());
    }
    total = len;
  }
  // The expected tag must be set before DecryptFinal, which checks it. On a mismatch the
  // unverified output is wiped before returning.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), Bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), Bytes(out) + total, &len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return Fail(AuthFailed());
  }
  total += len;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

Result<Key> GenerateRsaKey(int bits) {
  // Non-positive sizes are refused here; any other size is left to OpenSSL to accept or refuse.
  if (bits <= 0) return Fail(Error("crypto/rsa: invalid key size " + std::to_string(bits), ErrKind::Invalid));
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<std::size_t>(bits));
  if (raw == nullptr) return Fail(LastError("crypto/rsa: generating key"));
  return Key(PkeyPtr(raw));
}

Result<std::string> RsaPrivateKeyPkcs1Pem(const Key& key) {
  if (!key) return Fail(Error("x509: no key", ErrKind::Invalid));
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return Fail(LastError("pem"));
  // The traditional writer produces the PKCS#1 "RSA PRIVATE KEY" form rather than PKCS#8, without
  // encryption.
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key.Get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail(LastError("x509: writing PKCS#1 private key"));
  }
  return BioToString(bio.get());
}

Result<Key> ParseRsaPrivateKeyPkcs1Der(std::string_view der) {
  EVP_PKEY* raw = nullptr;
  // Restricts the decoder to DER input, the RSA type-specific structure and a full key pair. On
  // success it stores the key in raw.
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> dctx(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr),
      &OSSL_DECODER_CTX_free);
  if (!dctx) return Fail(LastError("x509: failed to parse private key"));
  const unsigned char* p = Bytes(der);
  std::size_t left = der.size();
  // The decoder advances p and reduces left by what it consumed.
  if (OSSL_DECODER_from_data(dctx.get(), &p, &left) != 1 || raw == nullptr) {
    EVP_PKEY_free(raw);
    ERR_clear_error();
    return Fail(Error("x509: failed to parse private key (not a PKCS#1 RSA private key)", ErrKind::Invalid));
  }
  PkeyPtr key(raw);
  // Bytes left over after one key are refused.
  if (left != 0) return Fail(Error("x509: trailing data after ASN.1 of private key", ErrKind::Invalid));
  // The decoder also unwraps PKCS#8; only bytes that are the key's own PKCS#1 encoding are accepted.
  unsigned char* again = nullptr;
  // The key is re-encoded and compared byte for byte with the input, so any input that re-encoding
  // does not reproduce exactly is refused, including non-canonical DER.
  int len = i2d_PrivateKey(key.get(), &again);
  const bool same = len > 0 && static_cast<std::size_t>(len) == der.size() &&
                    std::string_view(reinterpret_cast<const char*>(again), der.size()) == der;
  OPENSSL_free(again);
  if (!same) {
    ERR_clear_error();
    return Fail(Error("x509: failed to parse private key (not a PKCS#1 RSA private key)", ErrKind::Invalid));
  }
  return Key(std::move(key));
}

// i2d_PUBKEY writes the SubjectPublicKeyInfo DER structure.
Result<std::string> PublicKeyInfoDer(EVP_PKEY* key) {
  if (key == nullptr) return Fail(Error("x509: no key", ErrKind::Invalid));
  return derOf(key, i2d_PUBKEY, "x509: marshalling public key");
}

Result<X509Ptr> ParseCertificateDer(std::string_view der) {
  const unsigned char* p = Bytes(der);
  if (!FitsInt(der.size())) return Fail(Error("x509: certificate too large", ErrKind::Invalid));
  // d2i_X509 advances p past the bytes it consumed, which the next check uses.
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) {
    ERR_clear_error();
    return Fail(Error("x509: malformed certificate", ErrKind::Invalid));
  }
  // Bytes after one certificate are refused.
  if (p != Bytes(der) + der.size()) return Fail(Error("x509: trailing data", ErrKind::Invalid));
  return cert;
}

Result<std::string> CertificateDer(X509* cert) {
  if (cert == nullptr) return Fail(Error("x509: no certificate", ErrKind::Invalid));
  return derOf(cert, i2d_X509, "x509: marshalling certificate");
}

// Returns the first well-formed block, skipping malformed candidates and searching on after them.
// rest is set to the text after the END line, or to the whole input when no block is found, which
// is what stops AllPemBlocks.
std::optional<PemBlock> FirstPemBlock(std::string_view text, std::string_view* rest) {
  const std::string_view data = text;
  auto none = [&]() -> std::optional<PemBlock> {
    if (rest != nullptr) *rest = data;
    return std::nullopt;
  };
  std::string_view r = data;
  for (;;) {
    // A BEGIN at the very start of the text needs no newline before it; anywhere else it must
    // start a line.
    if (r.starts_with(kPemStart.substr(1))) {
      r.remove_prefix(kPemStart.size() - 1);
    } else if (std::size_t at = r.find(kPemStart); at != std::string_view::npos) {
      r.remove_prefix(at + kPemStart.size());
    } else {
      return none();
    }

    auto [typeLine, afterType] = GetLine(r);
    r = afterType;
    // A type line that does not end in "-----" is not a block; the scan resumes after it.
    if (!typeLine.ends_with(kPemEndOfLine)) continue;
    typeLine.remove_suffix(kPemEndOfLine.size());

    bool haveHeaders = false;
    for (;;) {
      if (r.empty()) return none();
      auto [line, next] = GetLine(r);
      // Header lines contain ':' and the first line without one starts the body. Text that ends
      // inside the headers finds no block.
      if (line.find(':') == std::string_view::npos) break;
      haveHeaders = true;  // header values are not kept
      r = next;
    }

    std::size_t endIndex = 0;
    std::size_t endTrailerIndex = 0;
    // Without headers, an END line right after the BEGIN line gives an empty body at endIndex 0.
    // Otherwise END must start a later line.
    if (!haveHeaders && r.starts_with(kPemEnd.substr(1))) {
      endIndex = 0;
      endTrailerIndex = kPemEnd.size() - 1;
    } else {
      endIndex = r.find(kPemEnd);
      if (endIndex == std::string_view::npos) continue;
      endTrailerIndex = endIndex + kPemEnd.size();
    }

    std::string_view endTrailer = r.substr(endTrailerIndex);
    // The END line must repeat the type followed by "-----". For "CERTIFICATE" that is the 16
    // characters "CERTIFICATE-----".
    const std::size_t endTrailerLen = typeLine.size() + kPemEndOfLine.size();
    if (endTrailer.size() < endTrailerLen) continue;
    std::string_view restOfEndLine = endTrailer.substr(endTrailerLen);
    endTrailer = endTrailer.substr(0, endTrailerLen);
    if (!endTrailer.starts_with(typeLine) || !endTrailer.ends_with(kPemEndOfLine)) continue;
    // Only blanks and tabs may follow the END marker on its line.
    if (!GetLine(restOfEndLine).first.empty()) continue;

    // A body that is not valid base64 drops this candidate, and the search goes on from r.
    std::optional<std::string> bytes = DecodePemBase64(r.substr(0, endIndex));
    if (!bytes) continue;

    // endIndex + len(pemEnd) - 1: the END line may follow the BEGIN line directly.
    std::string_view after = GetLine(r.substr(endIndex + kPemEnd.size() - 1)).second;
    if (rest != nullptr) *rest = after;
    return PemBlock{std::string(typeLine), std::move(*bytes)};
  }
}

// Collects blocks until none remains; text between or after them is ignored.
std::vector<PemBlock> AllPemBlocks(std::string_view text) {
  std::vector<PemBlock> blocks;
  std::string_view rest = text;
  while (std::optional<PemBlock> b = FirstPemBlock(rest, &rest)) blocks.push_back(std::move(*b));
  return blocks;
}

std::string EncodePem(std::string_view type, std::string_view bytes) {
  std::string out = "-----BEGIN ";
  out += type;
  out += "-----\n";
  // Four characters per three input bytes, plus one for the NUL that EVP_EncodeBlock writes. For
  // example, 5 bytes need 8 characters plus 1.
  std::string b64(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = 0;
  if (FitsInt(bytes.size())) {
    n = EVP_EncodeBlock(Bytes(b64), Bytes(bytes), static_cast<int>(bytes.size()));
  }
  // Drops the NUL. Input larger than INT_MAX leaves n at 0 and gives an empty body.
  b64.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  // Lines are 64 characters, the last possibly shorter. Empty bytes put the END line directly
  // after the BEGIN line.
  for (std::size_t i = 0; i < b64.size(); i += 64) {
    out += b64.substr(i, 64);
    out += '\n';
  }
  out += "-----END ";
  out += type;
  out += "-----\n";
  return out;
}

// Copies the memory BIO's contents; a null or empty BIO gives "".
std::string BioToString(BIO* bio) {
  if (bio == nullptr) return {};
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  if (len <= 0 || data == nullptr) return {};
  return std::string(data, static_cast<std::size_t>(len));
}

}  // namespace ov::ossl
