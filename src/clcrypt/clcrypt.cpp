#include "clcrypt/clcrypt.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/rand.h>
#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "base/buildinfo.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/ossl.h"
#include "base/threadcheck.h"

namespace ov::clcrypt {

namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

bool FitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

Error AuthFailed() { return Error("cipher: message authentication failed", ErrKind::Invalid); }

std::unexpected<Error> OpenFailed(const Error& why = AuthFailed()) {
  return FailWrap("clcrypt: 解密失败（口令不符或文件损坏）: ", why);
}

EVP_CIPHER* FetchGcm() {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) ERR_clear_error();
  return cipher;
}

}  // namespace

// Nonces from the random source, drawn in batches: one draw costs about as much as sealing a short
// line. A batch lives in a page that the kernel empties in the child at a fork (MADV_WIPEONFORK), so
// a parent and its child never hand out the same nonce; where that is not available, every nonce is
// drawn on its own. The first nonce of a pool is drawn on its own too, so that a key used for a single
// line maps no page.
class NoncePool {
 public:
  NoncePool() = default;
  NoncePool(const NoncePool&) = delete;
  NoncePool& operator=(const NoncePool&) = delete;
  ~NoncePool() {
    if (batch_ != nullptr) ::munmap(batch_, sizeof(Batch));
  }

  // Writes the next nonce (kNonceSize bytes) to out.
  Result<void> Take(unsigned char* out) {
    std::lock_guard lock(mu_);
    if (batch_ == nullptr && !firstDrawn_) {
      firstDrawn_ = true;
      return Draw(out, kNonceSize);
    }
    if (batch_ == nullptr && !mapTried_) {
      mapTried_ = true;
      batch_ = MapBatch();
    }
    if (batch_ == nullptr) return Draw(out, kNonceSize);
    if (batch_->left == 0) {  // used up, or emptied by a fork
      if (Result<void> ok = Draw(batch_->bytes, sizeof batch_->bytes); !ok) return ok;
      batch_->left = kBatchNonces;
    }
    --batch_->left;
    std::memcpy(out, batch_->bytes + batch_->left * kNonceSize, kNonceSize);
    return {};
  }

 private:
  static constexpr std::uint32_t kBatchNonces = 300;
  struct Batch {
    std::uint32_t left;  // nonces not yet handed out, from the start of bytes
    unsigned char bytes[kBatchNonces * kNonceSize];
  };

  static Result<void> Draw(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return {};
    return Fail(ossl::LastError("crypto/rand: reading random bytes"));
  }

  static Batch* MapBatch() {
#ifdef MADV_WIPEONFORK
    void* page = ::mmap(nullptr, sizeof(Batch), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return nullptr;
    if (::madvise(page, sizeof(Batch), MADV_WIPEONFORK) != 0) {
      ::munmap(page, sizeof(Batch));
      return nullptr;
    }
    return static_cast<Batch*>(page);  // zero-filled: left == 0
#else
    return nullptr;
#endif
  }

  Mutex mu_;
  Batch* batch_ OV_GUARDED_BY(mu_) = nullptr;  // in its own mapping
  bool firstDrawn_ OV_GUARDED_BY(mu_) = false;
  bool mapTried_ OV_GUARDED_BY(mu_) = false;
};

// Cipher contexts that hold the key already, so that a line only sets its nonce: setting the key up
// (the provider's context and the key schedule) costs more than sealing a short line. A context is
// borrowed for one line and given back only when that line went through; one that failed half-way is
// freed, as its state is unknown. At most kKeep contexts per direction wait idle.
class ContextPool {
 public:
  // Borrows a context keyed for encryption (encrypt) or decryption; null when none could be made.
  ossl::CipherCtxPtr Borrow(bool encrypt, const EVP_CIPHER* cipher, const unsigned char* key) {
    {
      std::lock_guard lock(mu_);
      std::vector<ossl::CipherCtxPtr>& idle = idle_[encrypt ? 1 : 0];
      if (!idle.empty()) {
        ossl::CipherCtxPtr ctx = std::move(idle.back());
        idle.pop_back();
        return ctx;
      }
    }
    ossl::CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (ctx && EVP_CipherInit_ex2(ctx.get(), cipher, key, nullptr, encrypt ? 1 : 0, nullptr) != 1) ctx.reset();
    return ctx;
  }

  void GiveBack(bool encrypt, ossl::CipherCtxPtr ctx) {
    std::lock_guard lock(mu_);
    std::vector<ossl::CipherCtxPtr>& idle = idle_[encrypt ? 1 : 0];
    if (idle.size() < kKeep) idle.push_back(std::move(ctx));
  }

 private:
  static constexpr std::size_t kKeep = 16;
  Mutex mu_;
  std::vector<ossl::CipherCtxPtr> idle_[2] OV_GUARDED_BY(mu_);  // [0] decryption, [1] encryption
};

namespace {

// A context borrowed for one line; Done() marks it fit to be given back.
class BorrowedContext {
 public:
  BorrowedContext(ContextPool& pool, bool encrypt, const EVP_CIPHER* cipher, const unsigned char* key)
      : pool_(pool), encrypt_(encrypt), ctx_(pool.Borrow(encrypt, cipher, key)) {}
  BorrowedContext(const BorrowedContext&) = delete;
  BorrowedContext& operator=(const BorrowedContext&) = delete;
  ~BorrowedContext() {
    if (done_ && ctx_) pool_.GiveBack(encrypt_, std::move(ctx_));
  }
  EVP_CIPHER_CTX* Get() const { return ctx_.get(); }
  void Done() { done_ = true; }

 private:
  ContextPool& pool_;
  bool encrypt_;
  ossl::CipherCtxPtr ctx_;
  bool done_ = false;
};

}  // namespace

Sealer::Sealer(std::string_view passphrase)
    : cipher_(FetchGcm(), CipherFree{}),
      nonces_(std::make_unique<NoncePool>()),
      contexts_(std::make_unique<ContextPool>()) {
  std::string material(build::ClcryptKeyLabel());
  material += passphrase;
  const ossl::Sha256Digest digest = ossl::Sha256(material);
  std::memcpy(key_.data(), digest.data(), key_.size());
  OPENSSL_cleanse(material.data(), material.size());
}

Sealer::Sealer(const Sealer& other)
    : key_(other.key_),
      cipher_(other.cipher_),
      nonces_(std::make_unique<NoncePool>()),
      contexts_(std::make_unique<ContextPool>()) {}

Sealer& Sealer::operator=(const Sealer& other) {
  if (this != &other) {
    key_ = other.key_;
    cipher_ = other.cipher_;
    nonces_ = std::make_unique<NoncePool>();
    contexts_ = std::make_unique<ContextPool>();
  }
  return *this;
}

Sealer::~Sealer() { OPENSSL_cleanse(key_.data(), key_.size()); }

// base64(nonce || AES-256-GCM(plain) || tag), the cipher writing straight into one buffer.
Result<std::string> Sealer::SealText(std::string_view plain) const {
  if (!FitsInt(plain.size())) return Fail(Error("aes-gcm: data too large"));
  std::string raw(kNonceSize + plain.size() + kTagSize, '\0');
  if (Result<void> nonce = nonces_->Take(Bytes(raw)); !nonce) return Fail(nonce.error());
  unsigned char* body = Bytes(raw) + kNonceSize;

  const EVP_CIPHER* cipher = cipher_ ? cipher_.get() : EVP_aes_256_gcm();
  BorrowedContext ctx(*contexts_, true, cipher, key_.data());
  if (ctx.Get() == nullptr || EVP_CipherInit_ex2(ctx.Get(), nullptr, nullptr, Bytes(raw), 1, nullptr) != 1) {
    return Fail(ossl::LastError("aes-gcm"));
  }
  int len = 0;
  int total = 0;
  if (!plain.empty()) {
    if (EVP_EncryptUpdate(ctx.Get(), body, &len, Bytes(plain), static_cast<int>(plain.size())) != 1) {
      return Fail(ossl::LastError("aes-gcm"));
    }
    total = len;
  }
  if (EVP_EncryptFinal_ex(ctx.Get(), body + total, &len) != 1) return Fail(ossl::LastError("aes-gcm"));
  total += len;
  if (static_cast<std::size_t>(total) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), body + total) != 1) {
    return Fail(ossl::LastError("aes-gcm"));
  }
  ctx.Done();
  return encoding::Base64Encode(raw);
}

// The plaintext of a line; no plaintext leaves here unless the tag checked.
Result<std::string> Sealer::OpenText(std::string_view line) const {
  Result<std::string> data = encoding::Base64Decode(gotext::TrimSpaceView(line));
  if (!data) return Fail(data.error());
  if (data->size() < kNonceSize) return Fail("clcrypt: 数据过短", ErrKind::Invalid);
  const std::string_view bytes = *data;
  const std::string_view nonce = bytes.substr(0, kNonceSize);
  const std::string_view sealed = bytes.substr(kNonceSize);
  if (sealed.size() < kTagSize || !FitsInt(sealed.size())) return OpenFailed();
  const std::string_view cipherText = sealed.substr(0, sealed.size() - kTagSize);
  unsigned char tag[kTagSize];
  std::memcpy(tag, sealed.data() + cipherText.size(), kTagSize);

  const EVP_CIPHER* cipher = cipher_ ? cipher_.get() : EVP_aes_256_gcm();
  BorrowedContext ctx(*contexts_, false, cipher, key_.data());
  if (ctx.Get() == nullptr) return OpenFailed(ossl::LastError("aes-gcm"));
  if (EVP_CipherInit_ex2(ctx.Get(), nullptr, nullptr, Bytes(nonce), 0, nullptr) != 1) {
    ERR_clear_error();
    return OpenFailed();
  }
  std::string out(cipherText.size(), '\0');
  int len = 0;
  int total = 0;
  if (!cipherText.empty()) {
    if (EVP_DecryptUpdate(ctx.Get(), Bytes(out), &len, Bytes(cipherText), static_cast<int>(cipherText.size())) != 1) {
      ERR_clear_error();
      return OpenFailed();
    }
    total = len;
  }
  // A tag that does not match leaves the context as fit for the next nonce as a match does.
  ctx.Done();
  if (EVP_CIPHER_CTX_ctrl(ctx.Get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.Get(), Bytes(out) + total, &len) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return OpenFailed();
  }
  total += len;
  out.resize(static_cast<std::size_t>(total));
  return out;
}

Result<std::string> Sealer::EncryptJSON(const json::Value& value) const { return SealText(json::Write(value)); }

Result<json::Value> Sealer::DecryptJSON(std::string_view line) const {
  Result<std::string> plain = OpenText(line);
  if (!plain) return Fail(plain.error());
  return json::Parse(*plain);
}

Result<std::string> Sealer::EncryptLine(std::string_view text) const { return SealText(json::WriteString(text)); }

Result<std::string> Sealer::DecryptLine(std::string_view line) const {
  Result<json::Value> value = DecryptJSON(line);
  if (!value) return Fail(value.error());
  if (!value->is_string()) {
    std::string word = value->is_null() ? "null" : std::string(json::JSONTypeWord(*value));
    return Fail("json: cannot unmarshal " + word + " into Go value of type string", ErrKind::Invalid);
  }
  const boost::json::string& s = value->get_string();
  return std::string(s.data(), s.size());
}

Result<std::string> EncryptJSON(std::string_view passphrase, const json::Value& value) {
  return Sealer(passphrase).EncryptJSON(value);
}

Result<json::Value> DecryptJSON(std::string_view passphrase, std::string_view line) {
  return Sealer(passphrase).DecryptJSON(line);
}

Result<std::string> EncryptLine(std::string_view passphrase, std::string_view text) {
  return Sealer(passphrase).EncryptLine(text);
}

Result<std::string> DecryptLine(std::string_view passphrase, std::string_view line) {
  return Sealer(passphrase).DecryptLine(line);
}

}  // namespace ov::clcrypt
