#include "clcrypt/clcrypt.h"

#include "base/buildinfo.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/ossl.h"

namespace ov::clcrypt {

namespace {

constexpr std::size_t kNonceSize = 12;

std::string DeriveKey(std::string_view passphrase) {
  std::string material(build::ClcryptKeyLabel());
  material += passphrase;
  return ossl::Sha256Bytes(material);
}

}  // namespace

Result<std::string> EncryptJSON(std::string_view passphrase, const json::Value& value) {
  const std::string plain = json::Write(value);
  const std::string key = DeriveKey(passphrase);
  Result<std::string> nonce = ossl::RandomBytes(kNonceSize);
  if (!nonce) return Fail(nonce.error());
  Result<std::string> sealed = ossl::AesGcmSeal(key, *nonce, plain);
  if (!sealed) return Fail(sealed.error());
  return encoding::Base64Encode(*nonce + *sealed);
}

Result<json::Value> DecryptJSON(std::string_view passphrase, std::string_view line) {
  Result<std::string> data = encoding::Base64Decode(gotext::TrimSpaceView(line));
  if (!data) return Fail(data.error());
  const std::string key = DeriveKey(passphrase);
  if (data->size() < kNonceSize) return Fail("clcrypt: 数据过短", ErrKind::Invalid);
  std::string_view bytes = *data;
  Result<std::string> plain = ossl::AesGcmOpen(key, bytes.substr(0, kNonceSize), bytes.substr(kNonceSize));
  if (!plain) return FailWrap("clcrypt: 解密失败（口令不符或文件损坏）: ", plain.error());
  return json::Parse(*plain);
}

Result<std::string> EncryptLine(std::string_view passphrase, std::string_view text) {
  return EncryptJSON(passphrase, json::Value(boost::json::string_view(text.data(), text.size())));
}

Result<std::string> DecryptLine(std::string_view passphrase, std::string_view line) {
  Result<json::Value> value = DecryptJSON(passphrase, line);
  if (!value) return Fail(value.error());
  if (!value->is_string()) {
    std::string word = value->is_null() ? "null" : std::string(json::JSONTypeWord(*value));
    return Fail("json: cannot unmarshal " + word + " into Go value of type string", ErrKind::Invalid);
  }
  const boost::json::string& s = value->get_string();
  return std::string(s.data(), s.size());
}

}  // namespace ov::clcrypt
