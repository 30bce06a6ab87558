// The reader of clcrypt lines (base64 of nonce and AES-256-GCM output holding one JSON value) under a
// fixed passphrase; a value that opens seals again and opens to itself.
#include "clcrypt/clcrypt.h"

#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz.h"

namespace {

void Clcrypt(std::string_view line) {
  static const ov::clcrypt::Sealer sealer(ov::fuzz::kPassphrase);
  (void)sealer.DecryptLine(line);
  ov::Result<ov::json::Value> value = sealer.DecryptJSON(line);
  if (!value) return;
  ov::Result<std::string> again = sealer.EncryptJSON(*value);
  ov::fuzz::Check(again.has_value(), "an opened value seals");
  ov::Result<ov::json::Value> reopened = sealer.DecryptJSON(*again);
  ov::fuzz::Check(reopened.has_value() && ov::json::Write(*reopened) == ov::json::Write(*value),
                  "a sealed value opens to itself");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)ov::fuzz::Sandbox();
  Clcrypt(ov::fuzz::Bytes(data, size));
  return 0;
}
