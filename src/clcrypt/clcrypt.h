// clcrypt lines: one JSON value sealed under a passphrase as one line of standard base64 text, the
// nonce (12 bytes) followed by the AES-256-GCM output; the key is SHA-256 of the build's fixed key
// label followed by the passphrase. Independent of the machine, so files may hold many such lines.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace ov::clcrypt {

class NoncePool;
class ContextPool;

// The key of one passphrase, derived once, for sealing and opening many lines. Its const members may
// be used from several threads at once: each call borrows a cipher context that holds the key already
// (only the nonce is set per line) from a pool of its own, and nonces come from a pool of random bytes
// that is safe to share (see NoncePool and ContextPool in clcrypt.cpp).
class Sealer {
 public:
  explicit Sealer(std::string_view passphrase);
  Sealer(const Sealer& other);
  Sealer& operator=(const Sealer& other);
  ~Sealer();

  // The clcrypt line of a JSON value.
  Result<std::string> EncryptJSON(const json::Value& value) const;
  // Opens a line (white space around it ignored) and parses its JSON.
  Result<json::Value> DecryptJSON(std::string_view line) const;
  // Opens a line and decodes its JSON into dest with the typed decoding rules.
  template <class T>
  Result<void> DecryptJSON(std::string_view line, T& dest) const {
    Result<json::Value> value = DecryptJSON(line);
    if (!value) return std::unexpected(value.error());
    return json::Decode(*value, dest);
  }
  // The line of one text value, and back; DecryptLine fails when the line does not hold a JSON string.
  Result<std::string> EncryptLine(std::string_view text) const;
  Result<std::string> DecryptLine(std::string_view line) const;

 private:
  struct CipherFree {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
  };

  Result<std::string> SealText(std::string_view plain) const;
  Result<std::string> OpenText(std::string_view line) const;

  std::array<unsigned char, 32> key_{};
  // AES-256-GCM fetched once; null when the fetch failed (the built-in lookup is used then).
  std::shared_ptr<EVP_CIPHER> cipher_;
  std::unique_ptr<NoncePool> nonces_;      // a copy of the Sealer gets pools of its own
  std::unique_ptr<ContextPool> contexts_;  // keyed cipher contexts, one direction each
};

// The same with a key derived for the one call.
Result<std::string> EncryptJSON(std::string_view passphrase, const json::Value& value);
Result<json::Value> DecryptJSON(std::string_view passphrase, std::string_view line);
template <class T>
Result<void> DecryptJSON(std::string_view passphrase, std::string_view line, T& dest) {
  return Sealer(passphrase).DecryptJSON(line, dest);
}
Result<std::string> EncryptLine(std::string_view passphrase, std::string_view text);
Result<std::string> DecryptLine(std::string_view passphrase, std::string_view line);

}  // namespace ov::clcrypt
