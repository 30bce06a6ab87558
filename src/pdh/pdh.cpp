/*
 * Converts between UTF-8 and UTF-16 for counter paths and names, and wraps a table of PDH
 * functions. A Query owns one query handle: Open it, Add counters, Collect, then read each Counter
 * by Value or Array. Array keeps its buffer between calls and only re-sizes it when the library
 * asks for more room. ParseLuid and ParseEngine pull fields out of instance names.
 */
#include "pdh/pdh.h"

#include <fmt/format.h>

#include <cstring>

#include "base/gotext.h"

namespace ov::pdh {
namespace {

using platform::pdh::kMoreData;
using platform::pdh::kOK;
using platform::pdh::Status;

// Each array item is read from the buffer at a multiple of this stride.
constexpr std::size_t kItemBytes = sizeof(platform::pdh::ArrayItem);
// Bounds the scan for a name's terminator.
constexpr std::size_t kMaxNameUnits = 513;

// Formats the status in hex: a status of 255 gives "what 0xFF".
Error statusError(std::string_view what, Status s) { return Error(fmt::format("{} 0x{:X}", what, s)); }

}  // namespace

// Each rune becomes one or two UTF-16 units, so the byte count from reserve is an upper bound.
// U+1F600 gives v = 0xF600, so the high unit is 0xD83D and the low unit is 0xDE00.
Result<std::u16string> ToUTF16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const gotext::DecodedRune r = gotext::DecodeRune(s);
    // Only an undecodable byte fails; a properly encoded U+FFFD decodes with width 3 and passes.
    if (r.rune == 0xFFFD && r.width == 1) {
      return Fail("计数器路径不是有效的 UTF-8：" + gotext::Quote(s));
    }
    if (r.rune >= 0x10000) {
      const char32_t v = r.rune - 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(r.rune));
    }
    s.remove_prefix(r.width);
  }
  return out;
}

// Never fails: a valid pair combines into one rune, and a lone surrogate becomes U+FFFD.
std::string FromUTF16(std::u16string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    gotext::AppendRune(out, c);
  }
  return out;
}

// The current handle is closed first; the source's handle is zeroed, so its own Close does
// nothing.
Query& Query::operator=(Query&& o) noexcept {
  if (this != &o) {
    Close();
    api_ = o.api_;
    h_ = o.h_;
    o.h_ = 0;
  }
  return *this;
}

Result<Query> Query::Open(const Api& api) {
  platform::pdh::Handle h = 0;
  if (const Status s = api.openQuery(&h); s != kOK) return Fail(statusError("PdhOpenQuery 失败", s));
  Query q;
  q.api_ = &api;
  q.h_ = h;
  return q;
}

Result<Counter> Query::Add(std::string_view path) {
  Result<std::u16string> wide = ToUTF16(path);
  if (!wide) return Fail(wide.error());
  platform::pdh::Handle c = 0;
  if (const Status s = api_->addEnglishCounter(h_, *wide, &c); s != kOK) {
    return Fail(Error(fmt::format("PdhAddEnglishCounter({}) 失败 0x{:X}", path, s)));
  }
  return Counter(api_, c);
}

Result<void> Query::Collect() {
  if (const Status s = api_->collectQueryData(h_); s != kOK) return Fail(statusError("PdhCollectQueryData 失败", s));
  return {};
}

// Zeroing the handle makes repeated Close calls do nothing.
void Query::Close() {
  if (api_ == nullptr || h_ == 0) return;
  (void)api_->closeQuery(h_);  // a close that fails leaves nothing the caller could do
  h_ = 0;
}

Result<double> Counter::Value(std::uint32_t format) const {
  platform::pdh::FmtValue v;
  if (const Status s = api_->getFormattedCounterValue(h_, format, &v); s != kOK) {
    return Fail(statusError("PdhGetFormattedCounterValue 失败", s));
  }
  // The call can succeed while the value itself carries a bad status.
  if (v.status != 0) return Fail(statusError("计数器状态无效", v.status));
  if ((format & platform::pdh::kFmtLarge) != 0) return static_cast<double>(v.large);
  return v.num;
}

namespace {

std::vector<Item> parseArray(const unsigned char* buf, std::uint32_t size, std::uint32_t count, std::uint32_t format) {
  std::vector<Item> out;
  // Takes only the items that both fit in size bytes and fall within count.
  const std::size_t n = std::min<std::size_t>(size / kItemBytes, count);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    platform::pdh::ArrayItem item;
    std::memcpy(&item, buf + i * kItemBytes, kItemBytes);
    // Invalid or unnamed items are skipped, so the result may be shorter than count.
    if (item.value.status != 0 || item.name == nullptr) continue;
    std::size_t len = 0;
    while (len < kMaxNameUnits && item.name[len] != 0) ++len;
    Item it;
    it.Name = FromUTF16(std::u16string_view(item.name, len));
    it.Num = (format & platform::pdh::kFmtLarge) != 0 ? static_cast<double>(item.value.large) : item.value.num;
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace

Result<std::vector<Item>> Counter::Array(std::uint32_t format) {
  // The buffer from the previous call is tried first; kMoreData falls through to re-sizing, and
  // any other status fails.
  if (bufBytes_ != 0) {
    std::uint32_t size = static_cast<std::uint32_t>(bufBytes_), count = 0;
    const Status s = api_->getFormattedCounterArray(h_, format, &size, &count, buf_.data());
    if (s == kOK) return parseArray(reinterpret_cast<const unsigned char*>(buf_.data()), size, count, format);
    if (s != kMoreData) return Fail(statusError("PdhGetFormattedCounterArray(复用) 失败", s));
  }
  std::uint32_t size = 0, count = 0;
  Status s = api_->getFormattedCounterArray(h_, format, &size, &count, nullptr);
  if (s != kOK && s != kMoreData) return Fail(statusError("PdhGetFormattedCounterArray 失败", s));
  // A null-buffer call that returns kOK, or reports no bytes or no items, means there are no
  // items.
  if (s == kOK || size == 0 || count == 0) return std::vector<Item>{};
  // Adds a quarter as headroom: 1000 bytes grows to 1250, held in 157 uint64 values (1256 bytes,
  // 8-byte aligned).
  const std::uint32_t grown = size + size / 4;
  std::vector<std::uint64_t> fresh((grown + 7) / 8);
  size = grown;
  s = api_->getFormattedCounterArray(h_, format, &size, &count, fresh.data());
  if (s != kOK) return Fail(statusError("PdhGetFormattedCounterArray(读值) 失败", s));
  // The stored buffer is replaced only after a successful read.
  buf_ = std::move(fresh);
  bufBytes_ = grown;
  return parseArray(reinterpret_cast<const unsigned char*>(buf_.data()), size, count, format);
}

// Returns the two fields after "luid_": "x_luid_A_B_C" gives "A_B". Without a second underscore,
// the rest after the first one is taken whole.
std::string ParseLuid(std::string_view name) {
  const std::size_t at = name.find("luid_");
  if (at == std::string_view::npos) return {};
  std::string_view rest = name.substr(at + 5);
  const std::size_t first = rest.find('_');
  if (first == std::string_view::npos) return {};
  const std::string_view a = rest.substr(0, first);
  std::string_view b = rest.substr(first + 1);
  b = b.substr(0, b.find('_'));
  return std::string(a) + "_" + std::string(b);
}

// Returns everything after "engtype_", so "..._engtype_3D" gives "3D", and an empty string when
// the marker is absent.
std::string ParseEngine(std::string_view name) {
  const std::size_t at = name.find("engtype_");
  if (at == std::string_view::npos) return {};
  return std::string(name.substr(at + 8));
}

}  // namespace ov::pdh
