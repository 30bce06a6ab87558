#include "zip/names.h"

#include <iconv.h>

#include <algorithm>

#include "base/gotext.h"
#include "zip/records.h"

namespace ov::zip::detail {

namespace {

constexpr std::uint32_t kUnicodePathField = 0x7075;

// The zip format's CRC-32 (reflected, polynomial 0xEDB88320), over a name: short, so bit by bit.
std::uint32_t crc32(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (const unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320 & (0 - (crc & 1)));
  }
  return ~crc;
}

bool isText(std::string_view s) { return s.find('\0') == std::string_view::npos && gotext::ToValidUTF8(s) == s; }

// The UTF-8 name of an Info-ZIP Unicode path field made for raw, when the extra field holds one:
// version 1, the CRC-32 of the name it stands for, the name. A field whose CRC is another name's was
// left behind by a tool that renamed the entry, and does not count.
std::optional<std::string> unicodePath(std::string_view raw, std::string_view extra) {
  const std::optional<std::string_view> body = ExtraField(extra, kUnicodePathField);
  if (!body || body->size() < 5 || (*body)[0] != 1) return std::nullopt;
  if (Le32(reinterpret_cast<const unsigned char*>(body->data()) + 1) != crc32(raw)) return std::nullopt;
  const std::string_view name = body->substr(5);
  if (name.empty() || !isText(name)) return std::nullopt;
  return std::string(name);
}

// One character set read into UTF-8 through the C library's converters, which need no locale.
class Decoder {
 public:
  explicit Decoder(const char* charset) : cd_(::iconv_open("UTF-8", charset)) {}
  ~Decoder() {
    if (opened()) ::iconv_close(cd_);
  }
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

  // The text of bytes; nullopt when they hold a sequence the character set does not have.
  std::optional<std::string> operator()(std::string_view bytes) {
    if (!opened()) return std::nullopt;
    std::string in(bytes);
    std::string out(bytes.size() * 4 + 4, '\0');  // a byte gives at most three bytes of UTF-8, four give four
    char* inp = in.data();
    std::size_t inLeft = in.size();
    char* outp = out.data();
    std::size_t outLeft = out.size();
    if (::iconv(cd_, &inp, &inLeft, &outp, &outLeft) == static_cast<std::size_t>(-1) || inLeft != 0) {
      return std::nullopt;
    }
    if (::iconv(cd_, nullptr, nullptr, &outp, &outLeft) == static_cast<std::size_t>(-1)) return std::nullopt;
    out.resize(out.size() - outLeft);
    return out;
  }

 private:
  bool opened() const { return cd_ != reinterpret_cast<iconv_t>(-1); }  // iconv_open's failure
  iconv_t cd_;
};

// Code page 936 as the home platform reads it: its two-byte table and the euro sign at 0x80 (the C
// library's CP936); the user areas, which that converter leaves out and the home platform maps to
// private-use characters, as GB18030 maps them.
std::optional<std::string> fromCodePage936(std::string_view raw) {
  if (std::optional<std::string> text = Decoder("CP936")(raw)) return text;
  return Decoder("GB18030")(raw);
}

}  // namespace

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::optional<std::string> DecodeName(std::string_view raw, std::uint32_t flags, std::string_view extra) {
  if (raw.find('\0') != std::string_view::npos) return std::nullopt;
  if ((flags & kUtf8Flag) != 0) {
    if (!isText(raw)) return std::nullopt;
    return std::string(raw);
  }
  if (std::optional<std::string> unicode = unicodePath(raw, extra)) return unicode;
  if (IsASCII(raw)) return std::string(raw);
  std::optional<std::string> text = fromCodePage936(raw);
  if (!text || !isText(*text)) return std::nullopt;
  return text;
}

}  // namespace ov::zip::detail
