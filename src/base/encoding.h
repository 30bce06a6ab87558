// Hex and base64 as the formats use them: lower-case hex, standard base64 with "=" padding (RFC 4648).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ov::encoding {

std::string HexEncode(std::string_view bytes);
// Accepts digits in either case. Errors as Go's encoding/hex prints them:
// "encoding/hex: odd length hex string", "encoding/hex: invalid byte: U+0067 'g'".
Result<std::string> HexDecode(std::string_view text);

std::string Base64Encode(std::string_view bytes);
// Strict standard alphabet with padding; errors as Go prints them: "illegal base64 data at input byte 4".
Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet without padding (RFC 4648 §5, base64.RawURLEncoding).
std::string Base64URLEncode(std::string_view bytes);
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace ov::encoding
