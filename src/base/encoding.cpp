#include "base/encoding.h"

#include <array>
#include <cstdint>
#include <fmt/format.h>

#include "base/gotext.h"

namespace ov::encoding {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::uint8_t kBad = 0xFF;

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "encoding/hex: invalid byte: U+0067 'g'" (fmt's %#U of the byte as a rune: the character follows in
// quotes only when it is printable).
Error InvalidHexByte(unsigned char c) {
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<unsigned>(c));
  if (gotext::IsPrint(c)) {
    text += " '";
    gotext::AppendRune(text, c);
    text += "'";
  }
  return Error(std::move(text), ErrKind::Invalid);
}

std::array<std::uint8_t, 256> DecodeMap(std::string_view alphabet) {
  std::array<std::uint8_t, 256> map{};
  map.fill(kBad);
  for (std::size_t i = 0; i < alphabet.size(); ++i) map[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return map;
}

std::string Encode64(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                            static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(alphabet[(v >> 18) & 0x3F]);
    out.push_back(alphabet[(v >> 12) & 0x3F]);
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
  if (rest == 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
  out.push_back(alphabet[(v >> 18) & 0x3F]);
  out.push_back(alphabet[(v >> 12) & 0x3F]);
  if (rest == 2) {
    out.push_back(alphabet[(v >> 6) & 0x3F]);
    if (pad) out.push_back('=');
  } else if (pad) {
    out += "==";
  }
  return out;
}

Error CorruptInput(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset), ErrKind::Invalid);
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// One quantum of up to four symbols starting at si, as encoding/base64's decodeQuantum reads it:
// line breaks are skipped, padding ends the input. Appends the decoded bytes; returns the next offset.
Result<std::size_t> DecodeQuantum(std::string_view src, std::size_t si, const std::array<std::uint8_t, 256>& map,
                                  bool pad, std::string& out) {
  std::array<std::uint32_t, 4> dbuf{};
  std::size_t dlen = 4;
  std::optional<Error> trailing;
  for (std::size_t j = 0; j < dbuf.size(); ++j) {
    if (si == src.size()) {
      if (j == 0) return si;
      if (j == 1 || pad) return std::unexpected(CorruptInput(si - j));
      dlen = j;
      break;
    }
    const char in = src[si];
    ++si;
    const std::uint8_t value = map[static_cast<unsigned char>(in)];
    if (value != kBad) {
      dbuf[j] = value;
      continue;
    }
    if (IsNewline(in)) {
      --j;  // wraps on j == 0 and comes back to 0 with the loop's increment
      continue;
    }
    if (!pad || in != '=') return std::unexpected(CorruptInput(si - 1));
    // Padding: only after two or three symbols.
    if (j == 0 || j == 1) return std::unexpected(CorruptInput(si - 1));
    if (j == 2) {
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si == src.size()) return std::unexpected(CorruptInput(src.size()));
      if (src[si] != '=') return std::unexpected(CorruptInput(si - 1));
      ++si;
    }
    while (si < src.size() && IsNewline(src[si])) ++si;
    if (si < src.size()) trailing = CorruptInput(si);
    dlen = j;
    break;
  }
  const std::uint32_t val = (dbuf[0] << 18) | (dbuf[1] << 12) | (dbuf[2] << 6) | dbuf[3];
  const char bytes[3] = {static_cast<char>((val >> 16) & 0xFF), static_cast<char>((val >> 8) & 0xFF),
                         static_cast<char>(val & 0xFF)};
  out.append(bytes, dlen - 1);
  if (trailing) return std::unexpected(*trailing);
  return si;
}

Result<std::string> Decode64(std::string_view text, std::string_view alphabet, bool pad) {
  static const std::array<std::uint8_t, 256> kStdMap = DecodeMap(kStdAlphabet);
  static const std::array<std::uint8_t, 256> kURLMap = DecodeMap(kURLAlphabet);
  const auto& map = alphabet == kStdAlphabet ? kStdMap : kURLMap;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::size_t si = 0;
  while (si < text.size()) {
    Result<std::size_t> next = DecodeQuantum(text, si, map, pad, out);
    if (!next) return std::unexpected(next.error());
    si = *next;
  }
  return out;
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 0xF]);
  }
  return out;
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  std::size_t j = 1;
  for (; j < text.size(); j += 2) {
    const auto p = static_cast<unsigned char>(text[j - 1]);
    const auto q = static_cast<unsigned char>(text[j]);
    const int a = HexValue(p);
    const int b = HexValue(q);
    if (a < 0) return std::unexpected(InvalidHexByte(p));
    if (b < 0) return std::unexpected(InvalidHexByte(q));
    out.push_back(static_cast<char>((a << 4) | b));
  }
  if (text.size() % 2 == 1) {
    // An invalid last byte is the earlier problem.
    const auto last = static_cast<unsigned char>(text[j - 1]);
    if (HexValue(last) < 0) return std::unexpected(InvalidHexByte(last));
    return std::unexpected(Error("encoding/hex: odd length hex string", ErrKind::Invalid));
  }
  return out;
}

std::string Base64Encode(std::string_view bytes) { return Encode64(bytes, kStdAlphabet, true); }

Result<std::string> Base64Decode(std::string_view text) { return Decode64(text, kStdAlphabet, true); }

std::string Base64URLEncode(std::string_view bytes) { return Encode64(bytes, kURLAlphabet, false); }

Result<std::string> Base64URLDecode(std::string_view text) { return Decode64(text, kURLAlphabet, false); }

}  // namespace ov::encoding
