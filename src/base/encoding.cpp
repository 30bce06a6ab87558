#include "base/encoding.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    map[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return map;
}

// Every 12-bit value as its two symbols, so three input bytes take two lookups.
using SymbolPairs = std::array<char, 2 * 4096>;

constexpr SymbolPairs MakeSymbolPairs(std::string_view alphabet) {
  SymbolPairs pairs{};
  for (std::size_t v = 0; v < 4096; ++v) {
    pairs[2 * v] = alphabet[v >> 6];
    pairs[2 * v + 1] = alphabet[v & 0x3F];
  }
  return pairs;
}

constexpr SymbolPairs kStdPairs = MakeSymbolPairs(kStdAlphabet);
constexpr SymbolPairs kURLPairs = MakeSymbolPairs(kURLAlphabet);

#if defined(__x86_64__)
// 24 bytes into 32 symbols per step with AVX2, where the processor has it. The vector form of the
// table steps below: the bytes are spread so that each 32-bit word holds three of them, the four
// 6-bit values are moved into bytes of their own by two multiplications, and each value becomes its
// symbol by adding the offset of its range (A-Z, a-z, 0-9 and the last two symbols of the alphabet,
// whose offsets are given). Every load is of 32 bytes, four before the step's first byte after the
// first step, so no load reaches past the input.
__attribute__((target("avx2"))) __m256i SpreadBits(__m256i input) {
  const __m256i in = _mm256_shuffle_epi8(input, _mm256_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1, 14,
                                                                15, 13, 14, 11, 12, 10, 11, 8, 9, 7, 8, 5, 6, 4, 5));
  const __m256i t0 = _mm256_and_si256(in, _mm256_set1_epi32(0x0FC0FC00));
  const __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
  const __m256i t2 = _mm256_and_si256(in, _mm256_set1_epi32(0x003F03F0));
  const __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(t1, t3);
}

__attribute__((target("avx2"))) __m256i ToSymbols(__m256i values, char last2, char last1) {
  const auto offset = [](char symbol, int value) {
    return static_cast<char>(static_cast<unsigned char>(symbol) - value);
  };
  const char o62 = offset(last2, 62);
  const char o63 = offset(last1, 63);
  const __m256i offsets = _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, o62, o63, 0, 0, 65, 71, -4,
                                           -4, -4, -4, -4, -4, -4, -4, -4, -4, o62, o63, 0, 0);
  __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
}

// Encodes whole steps of 24 bytes from the start of in; returns the number of input bytes done (a
// multiple of 24, 0 below 32 bytes).
__attribute__((target("avx2"))) std::size_t Encode64Avx2(const unsigned char* in, std::size_t size, char* dst,
                                                         std::string_view alphabet) {
  if (size < 32) return 0;
  const std::size_t steps = (size - 4) / 24;
  const char last2 = alphabet[62];
  const char last1 = alphabet[63];
  __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
  first = _mm256_permutevar8x32_epi32(first, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), ToSymbols(SpreadBits(first), last2, last1));
  std::size_t done = 24;
  for (std::size_t step = 1; step < steps; ++step, done += 24) {
    const __m256i src = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + done - 4));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + done / 3 * 4), ToSymbols(SpreadBits(src), last2, last1));
  }
  return done;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

std::string Encode64(std::string_view bytes, std::string_view alphabet, const SymbolPairs& pairs, bool pad) {
  const std::size_t whole = bytes.size() / 3 * 3;
  const std::size_t rest = bytes.size() - whole;
  const std::size_t tail = rest == 0 ? 0 : pad ? 4 : rest + 1;
  std::string out(whole / 3 * 4 + tail, '\0');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* dst = out.data();
  std::size_t i = 0;
#if defined(__x86_64__)
  if (HasAvx2()) {
    i = Encode64Avx2(in, bytes.size(), dst, alphabet);
    dst += i / 3 * 4;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // Six bytes into eight symbols per step, reading eight (the last two belong to the next step).
    auto pair = [&pairs](std::uint64_t v) {
      std::uint16_t p = 0;
      std::memcpy(&p, &pairs[2 * (v & 0xFFF)], 2);
      return static_cast<std::uint64_t>(p);
    };
    for (; i + 8 <= bytes.size() && i + 6 <= whole; i += 6, dst += 8) {
      std::uint64_t v = 0;
      std::memcpy(&v, in + i, sizeof v);
      v = std::byteswap(v);
      const std::uint64_t symbols = pair(v >> 52) | pair(v >> 40) << 16 | pair(v >> 28) << 32 | pair(v >> 16) << 48;
      std::memcpy(dst, &symbols, sizeof symbols);
    }
  }
  for (; i < whole; i += 3, dst += 4) {
    const std::uint32_t v =
        (static_cast<std::uint32_t>(in[i]) << 16) | (static_cast<std::uint32_t>(in[i + 1]) << 8) | in[i + 2];
    std::memcpy(dst, &pairs[2 * (v >> 12)], 2);
    std::memcpy(dst + 2, &pairs[2 * (v & 0xFFF)], 2);
  }
  if (rest == 0) return out;
  std::uint32_t v = static_cast<std::uint32_t>(in[whole]) << 16;
  if (rest == 2) v |= static_cast<std::uint32_t>(in[whole + 1]) << 8;
  dst[0] = alphabet[(v >> 18) & 0x3F];
  dst[1] = alphabet[(v >> 12) & 0x3F];
  if (rest == 2) {
    dst[2] = alphabet[(v >> 6) & 0x3F];
    if (pad) dst[3] = '=';
  } else if (pad) {
    dst[2] = '=';
    dst[3] = '=';
  }
  return out;
}

Error CorruptInput(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset), ErrKind::Invalid);
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// One quantum of up to four symbols starting at si, as encoding/base64's decodeQuantum reads it:
// line breaks are skipped, padding ends the input. Writes the decoded bytes at dst and moves it past
// them; returns the next offset.
Result<std::size_t> DecodeQuantum(std::string_view src, std::size_t si, const std::array<std::uint8_t, 256>& map,
                                  bool pad, char*& dst) {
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
  std::memcpy(dst, bytes, dlen - 1);
  dst += dlen - 1;
  if (trailing) return std::unexpected(*trailing);
  return si;
}

// Quanta of four symbols are decoded directly; a quantum holding anything else (a line break,
// padding, a bad byte, the end of the input) goes through DecodeQuantum, which gives the same bytes
// for a plain quantum.
Result<std::string> Decode64(std::string_view text, std::string_view alphabet, bool pad) {
  static const std::array<std::uint8_t, 256> kStdMap = DecodeMap(kStdAlphabet);
  static const std::array<std::uint8_t, 256> kURLMap = DecodeMap(kURLAlphabet);
  const auto& map = alphabet == kStdAlphabet ? kStdMap : kURLMap;
  std::string out(text.size() / 4 * 3 + 3, '\0');
  char* dst = out.data();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t si = 0;
  while (si < text.size()) {
    if (si + 4 <= text.size()) {
      const std::uint32_t a = map[in[si]];
      const std::uint32_t b = map[in[si + 1]];
      const std::uint32_t c = map[in[si + 2]];
      const std::uint32_t d = map[in[si + 3]];
      if (((a | b | c | d) & 0xC0) == 0) {
        const std::uint32_t val = (a << 18) | (b << 12) | (c << 6) | d;
        dst[0] = static_cast<char>((val >> 16) & 0xFF);
        dst[1] = static_cast<char>((val >> 8) & 0xFF);
        dst[2] = static_cast<char>(val & 0xFF);
        dst += 3;
        si += 4;
        continue;
      }
    }
    Result<std::size_t> next = DecodeQuantum(text, si, map, pad, dst);
    if (!next) return std::unexpected(next.error());
    si = *next;
  }
  out.resize(static_cast<std::size_t>(dst - out.data()));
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

std::string Base64Encode(std::string_view bytes) { return Encode64(bytes, kStdAlphabet, kStdPairs, true); }

Result<std::string> Base64Decode(std::string_view text) { return Decode64(text, kStdAlphabet, true); }

std::string Base64URLEncode(std::string_view bytes) { return Encode64(bytes, kURLAlphabet, kURLPairs, false); }

Result<std::string> Base64URLDecode(std::string_view text) { return Decode64(text, kURLAlphabet, false); }

}  // namespace ov::encoding
