// The Go-style text helpers over any bytes (invalid UTF-8 above all), and the number and duration
// texts over the first bytes read as numbers. Invariants: a text made valid has the same number of
// code points, and a float's %v text reads back as the same float.
#include "base/gotext.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz.h"

namespace gotext = ov::gotext;

namespace {

void Texts(std::string_view s) {
  (void)gotext::Quote(s);
  (void)gotext::TrimSpace(s);
  (void)gotext::TrimSpaceView(s);
  (void)gotext::ToUpper(s);
  (void)gotext::ToLower(s);
  (void)gotext::ToLowerASCII(s);
  (void)gotext::ToUpperASCII(s);
  (void)gotext::EqualFoldASCII(s, gotext::ToUpperASCII(s));
  (void)gotext::CutBytes(s, s.size() / 2);
  (void)gotext::CutRunes(s, s.size() / 3);
  (void)gotext::DisplayWidth(s);
  const std::string valid = gotext::ToValidUTF8(s);
  ov::fuzz::Check(gotext::RuneCount(valid) == gotext::RuneCount(s), "ToValidUTF8 keeps the code point count");
  std::string rebuilt;
  for (std::string_view rest = s; !rest.empty();) {
    const gotext::DecodedRune r = gotext::DecodeRune(rest);
    ov::fuzz::Check(r.width >= 1 && r.width <= rest.size(), "DecodeRune moves forward");
    (void)gotext::IsPrint(r.rune);
    gotext::AppendRune(rebuilt, r.rune);
    rest.remove_prefix(r.width);
  }
  ov::fuzz::Check(rebuilt == valid, "decoding and appending gives the valid text");
}

template <class T>
T Load(const std::uint8_t* data, std::size_t size) {
  T v{};
  std::memcpy(&v, data, size < sizeof v ? size : sizeof v);
  return v;
}

void Numbers(const std::uint8_t* data, std::size_t size) {
  const double d = Load<double>(data, size);
  const std::string text = gotext::FormatFloat(d);
  if (std::isfinite(d)) {
    ov::fuzz::Check(std::strtod(text.c_str(), nullptr) == d, "FormatFloat reads back");
  }
  (void)gotext::FormatJSONFloat(d);
  (void)gotext::FormatFixed(d, static_cast<int>(Load<std::uint8_t>(data, size) % 40));
  (void)gotext::FormatDuration(std::chrono::nanoseconds(Load<std::int64_t>(data, size)));
  (void)gotext::ExitStatusText(Load<int>(data, size));
  std::string out;
  gotext::AppendRune(out, Load<char32_t>(data, size));
  (void)gotext::IsPrint(Load<char32_t>(data, size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Texts(ov::fuzz::Bytes(data, size));
  Numbers(data, size);
  return 0;
}
