// clcrypt lines: one JSON value sealed under a passphrase as one line of standard base64 text, the
// nonce (12 bytes) followed by the AES-256-GCM output; the key is SHA-256 of the build's fixed key
// label followed by the passphrase. Independent of the machine, so files may hold many such lines.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace ov::clcrypt {

// The clcrypt line of a JSON value.
Result<std::string> EncryptJSON(std::string_view passphrase, const json::Value& value);
// Opens a line (white space around it ignored) and parses its JSON.
Result<json::Value> DecryptJSON(std::string_view passphrase, std::string_view line);
// Opens a line and decodes its JSON into dest with the typed decoding rules.
template <class T>
Result<void> DecryptJSON(std::string_view passphrase, std::string_view line, T& dest) {
  Result<json::Value> value = DecryptJSON(passphrase, line);
  if (!value) return std::unexpected(value.error());
  return json::Decode(*value, dest);
}

// The line of one text value, and back; DecryptLine fails when the line does not hold a JSON string.
Result<std::string> EncryptLine(std::string_view passphrase, std::string_view text);
Result<std::string> DecryptLine(std::string_view passphrase, std::string_view line);

}  // namespace ov::clcrypt
