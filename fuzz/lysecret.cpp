// The reader of secret values ("LYSEC1:", "LYPLAIN:", plain), as text and as files; a value that
// decodes encodes again and decodes to itself.
#include "lysecret/lysecret.h"

#include <cstdint>
#include <string>

#include "fuzz.h"

namespace {

void Secret(std::string_view content) {
  ov::Result<std::string> value = ov::lysecret::DecodeSecret(content);
  const std::string path = ov::fuzz::Sandbox() + "/data/secret.txt";
  ov::fuzz::WriteFile(path, content);
  (void)ov::lysecret::ReadSecretFile(path);
  (void)ov::lysecret::ReadSecretFileStrict(path);
  if (!value || value->empty()) return;
  ov::Result<std::string> encoded = ov::lysecret::EncodeSecretStrict(*value);
  ov::fuzz::Check(encoded.has_value(), "a decoded secret encodes");
  ov::Result<std::string> decoded = ov::lysecret::DecodeSecret(*encoded);
  ov::fuzz::Check(decoded.has_value() && *decoded == *value, "a secret decodes to what was encoded");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ov::fuzz::Sandbox();
  Secret(ov::fuzz::Bytes(data, size));
  return 0;
}
