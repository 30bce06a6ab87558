// Performance counters: the raw calls of the counter library as a table of functions, so that the
// counter module can run on the system's backend or on a scripted one in tests.
//
// Stand-in (System()): a real-time query whose counter "\Processor(_Total)\% Processor Time" is the
// busy share of all processors between the two latest collections (/proc/stat). Every other path,
// the GPU engine counters included, is refused with kNoObject, as on a machine without them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace ov::platform::pdh {

using Status = std::uint32_t;
using Handle = std::uintptr_t;

inline constexpr Status kOK = 0;
inline constexpr Status kMoreData = 0x800007D2;     // the buffer is too small; the size is reported
inline constexpr Status kNoObject = 0xC0000BB8;     // the counter's object does not exist here
inline constexpr Status kInvalidData = 0xC0000BC6;  // the counter has no valid value yet
inline constexpr Status kInvalidHandle = 0xC0000BBC;

inline constexpr std::uint32_t kFmtLarge = 0x400;
inline constexpr std::uint32_t kFmtDouble = 0x200;
inline constexpr std::uint32_t kFmtNoCap100 = 0x8000;

// The formatted value of a counter: its status, padding, and the value (a double, or a 64-bit integer
// with kFmtLarge).
struct FmtValue {
  std::uint32_t status = 0;
  std::uint32_t pad = 0;
  union {
    double num;
    std::int64_t large;
  };
  FmtValue() : num(0) {}
};
static_assert(sizeof(FmtValue) == 16);

// One element of a formatted counter array as the library writes it into the caller's buffer: the
// instance name (UTF-16, zero-terminated, usually inside the same buffer) and its value.
struct ArrayItem {
  const char16_t* name = nullptr;
  FmtValue value;
};
static_assert(sizeof(ArrayItem) == 24);

struct Api {
  std::function<Status(Handle* query)> openQuery;
  std::function<Status(Handle query, const std::u16string& path, Handle* counter)> addEnglishCounter;
  std::function<Status(Handle query)> collectQueryData;
  std::function<Status(Handle counter, std::uint32_t format, FmtValue* value)> getFormattedCounterValue;
  // size in bytes and item count are in/out: with a buffer too small (or none) the call answers
  // kMoreData and the size it needs.
  std::function<Status(Handle counter, std::uint32_t format, std::uint32_t* size, std::uint32_t* count, void* buffer)>
      getFormattedCounterArray;
  std::function<Status(Handle query)> closeQuery;
};

// The system's counters (never destroyed).
const Api& System();

}  // namespace ov::platform::pdh
