// Time values and texts: Go's time.Time with its zone offset (including the zero time, year 1), RFC 3339
// parsing and formatting with nanoseconds, and the local-time stamps of the log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ov::timefmt {

// An instant with the zone offset it was written or taken in. Seconds count from 1970-01-01 UTC and
// may be far negative (Go's zero time is 0001-01-01 00:00:00 UTC).
struct Time {
  std::int64_t unixSeconds = kZeroUnix;
  std::int32_t nanos = 0;          // 0..999,999,999
  std::int32_t offsetSeconds = 0;  // east of UTC

  static constexpr std::int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z

  bool IsZero() const { return unixSeconds == kZeroUnix && nanos == 0; }
  // Nanoseconds since the Unix epoch; saturates for instants outside the int64 range.
  std::int64_t UnixNanos() const;
  std::chrono::system_clock::time_point ToSystem() const;
  friend bool operator==(const Time& a, const Time& b) { return a.unixSeconds == b.unixSeconds && a.nanos == b.nanos; }
};

// A system-clock instant in the machine's local zone (its offset at that instant).
Time FromSystemLocal(std::chrono::system_clock::time_point tp);
// The same instant in UTC.
Time FromSystemUTC(std::chrono::system_clock::time_point tp);
Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0);

// RFC 3339 with optional fractional seconds and a "Z" or ±hh:mm offset, as time.Parse(RFC3339) accepts:
// only upper-case "T" and "Z"; "." or "," before the fraction, digits past the ninth dropped; a
// one-digit hour accepted; offsets beyond 23:59 refused.
// Errors read like Go's: `parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"`.
Result<Time> ParseRFC3339(std::string_view text);
// time.RFC3339Nano: fraction with trailing zeros removed, "Z" for offset 0, else ±hh:mm.
std::string FormatRFC3339Nano(const Time& t);
// time.RFC3339 without fraction.
std::string FormatRFC3339(const Time& t);

// "2006-01-02" in the time's own offset.
std::string FormatDate(const Time& t);
// "2006-01-02 15:04" in the time's own offset.
std::string FormatDateMinute(const Time& t);
// "2006-01-02 15:04:05.000", local time of a system instant (the log's stamp).
std::string LocalStampMillis(std::chrono::system_clock::time_point tp);
// "2006-01-02 15:04:05", local time of a system instant.
std::string LocalStampSeconds(std::chrono::system_clock::time_point tp);
// Whole seconds since the Unix epoch (rounded down), as the messages' "ts" carry them.
std::int64_t UnixSeconds(std::chrono::system_clock::time_point tp);

}  // namespace ov::timefmt
