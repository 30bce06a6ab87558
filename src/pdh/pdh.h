// Performance counters over the counter library's calls (platform/pdh.h): a query, its counters by
// their English paths, single values and the arrays of wildcard counters, and the parts of a GPU
// engine's instance name. Every non-zero status becomes an error that carries it; nothing is logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/pdh.h"

namespace ov::pdh {

using platform::pdh::Api;

// A double (0x200) without the cap at 100 (0x8000): the format the sampler passes everywhere.
inline constexpr std::uint32_t kFormatDouble = platform::pdh::kFmtDouble | platform::pdh::kFmtNoCap100;

struct Item {
  std::string Name;
  double Num = 0;
};

class Counter {
 public:
  Counter() = default;
  Counter(const Api* api, platform::pdh::Handle h) : api_(api), h_(h) {}

  // The formatted value of a single-instance counter.
  Result<double> Value(std::uint32_t format) const;
  // The formatted values of all instances; the buffer is kept and reused while large enough.
  Result<std::vector<Item>> Array(std::uint32_t format);

  std::size_t BufferSize() const { return bufBytes_; }  // bytes

 private:
  const Api* api_ = nullptr;
  platform::pdh::Handle h_ = 0;
  std::vector<std::uint64_t> buf_;  // 8-byte aligned storage for the library's elements
  std::size_t bufBytes_ = 0;
};

class Query {
 public:
  Query() = default;
  Query(Query&& o) noexcept : api_(o.api_), h_(o.h_) { o.h_ = 0; }
  Query& operator=(Query&& o) noexcept;
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;
  ~Query() { Close(); }

  // A real-time query.
  static Result<Query> Open(const Api& api);
  // Adds a counter by its English path.
  Result<Counter> Add(std::string_view path);
  // One sample of all counters of the query.
  Result<void> Collect();
  // Closes the handle (nothing when already closed).
  void Close();

  bool IsOpen() const { return h_ != 0; }

 private:
  const Api* api_ = nullptr;
  platform::pdh::Handle h_ = 0;
};

// The adapter key of a GPU engine instance name: after "luid_", the first two "_"-separated pieces
// joined by "_"; empty when there are fewer than two or no "luid_".
std::string ParseLuid(std::string_view name);
// Everything after the first "engtype_"; empty when there is none.
std::string ParseEngine(std::string_view name);

// UTF-8 to UTF-16; invalid UTF-8 fails.
Result<std::u16string> ToUTF16(std::string_view s);
// UTF-16 (unpaired surrogates become U+FFFD) to UTF-8.
std::string FromUTF16(std::u16string_view s);

}  // namespace ov::pdh
