/*
 * Converts between instants and their RFC 3339 and log texts. A Time holds UTC seconds,
 * nanoseconds and a zone offset. Each formatter turns it into a Civil wall clock by adding the
 * offset and splitting the day count with civilFromDays. The Parser walks the text element by
 * element, rebuilds the seconds with daysFromCivil and subtracts the parsed offset. Parse errors
 * follow the wording of Go's time.Parse, with values quoted by quote, and system-clock instants
 * enter through fromSystem, which takes the local offset from localtime_r when asked.
 */
#include "base/timefmt.h"

#include <fmt/format.h>
#include <time.h>

#include <limits>

namespace ov::timefmt {

namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
// Only the layout named in parse error messages; the Parser does not read it.
constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";

// A broken-down wall clock: civilFromDays fills only the date, and civilOf adds the time of day.
struct Civil {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
  int hour;
  int minute;
  int second;
};

// Division rounding toward negative infinity, where C++'s / truncates toward zero: floorDiv(-1,
// 86400) is -1, so one second before the epoch falls on the previous day, not on day 0.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (valid far beyond years 1..9999).
std::int64_t daysFromCivil(std::int64_t y, int m, int d) {
  // Years are counted from March so that February's leap day is the last day of the shifted year:
  // January and February move to the previous year, and mp maps March to 0 and February to 11.
  // 146097 is the day count of 400 Gregorian years, 400 × 365 + 97 leap days.
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = (m + 9) % 12;
  // The day of the shifted year on the first of the month: for April (mp 1), (153 + 2) / 5 is 31,
  // the length of March.
  const std::int64_t doy = (153 * mp + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Tracing 1970-01-01: y 1969, era 4, yoe 369, mp 10, doy 306, doe 135080, and 4 × 146097 +
  // 135080 is 719468, so this subtraction puts the epoch at day 0.
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil. Tracing day 0: days becomes 719468, era 4, doe 135080, yoe 369,
// doy 306, mp 10, so d is 1, m is 1 and y is 369 + 1600 + 1, giving 1970-01-01.
Civil civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = floorDiv(days, 146097);
  const std::int64_t doe = days - era * 146097;
  // The subtractions remove the era's leap days so that dividing by 365 gives the year of the era;
  // the last term is for the era's final day: doe 146096 gives 399 with it and would give 400
  // without it.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Shifted months 10 and 11 are January and February, which belong to the next calendar year,
  // hence the + 1 below.
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  return Civil{y, m, d, 0, 0, 0};
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// month must be 1..12 to index kDays: Run checks the month before it calls this.
int daysIn(int month, std::int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && isLeap(year)) return 29;
  return kDays[month - 1];
}

// The wall clock of t in its own offset.
Civil civilOf(const Time& t) {
  // The offset is added first, so the fields are local wall-clock values. floorDiv keeps secOfDay
  // in 0..86399 before 1970: unixSeconds -1 with offset 0 gives 1969-12-31 23:59:59.
  const std::int64_t local = t.unixSeconds + t.offsetSeconds;
  const std::int64_t days = floorDiv(local, kSecondsPerDay);
  const std::int64_t secOfDay = local - days * kSecondsPerDay;
  Civil c = civilFromDays(days);
  c.hour = static_cast<int>(secOfDay / 3600);
  c.minute = static_cast<int>(secOfDay / 60 % 60);
  c.second = static_cast<int>(secOfDay % 60);
  return c;
}

// Go writes the year with at least four digits, a minus sign before negative years.
std::string yearText(std::int64_t year) {
  // Year 1 is written 0001 and year -5 is written -0005; years above 9999 keep all their digits.
  if (year < 0) return fmt::format("-{:04d}", -year);
  return fmt::format("{:04d}", year);
}

std::string dateText(const Civil& c) { return fmt::format("{}-{:02d}-{:02d}", yearText(c.year), c.month, c.day); }

std::string offsetText(std::int32_t offsetSeconds) {
  // Offsets are written in whole minutes and leftover seconds are dropped: -19800 seconds is 330
  // minutes, written -05:30.
  if (offsetSeconds == 0) return "Z";
  const char sign = offsetSeconds < 0 ? '-' : '+';
  const std::int32_t minutes = (offsetSeconds < 0 ? -offsetSeconds : offsetSeconds) / 60;
  return fmt::format("{}{:02d}:{:02d}", sign, minutes / 60, minutes % 60);
}

// Go's quoting of values in parse errors: bytes outside printable ASCII as \xNN, '"' and '\' escaped.
std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto b = static_cast<unsigned char>(ch);
    // Each such byte becomes two lower-case hex digits, so a multi-byte UTF-8 character is escaped
    // byte by byte.
    if (b >= 0x80 || b < 0x20) {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
      continue;
    }
    if (ch == '"' || ch == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

// value is the whole input, element the layout element that was expected, and rest the text from
// where that element should have begun.
Error parseError(std::string_view value, std::string_view element, std::string_view rest) {
  return Error(fmt::format("parsing time {} as {}: cannot parse {} as {}", quote(value), quote(kLayoutRFC3339),
                           quote(rest), quote(element)),
               ErrKind::Invalid);
}

Error rangeError(std::string_view value, std::string_view what) {
  return Error(fmt::format("parsing time {}: {} out of range", quote(value), what), ErrKind::Invalid);
}

bool isDigit(std::string_view s, std::size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits; fixed demands two.
bool getNum(std::string_view& s, bool fixed, int& out) {
  // Reads at most two digits; a third digit is left in s for the next element. Nothing is consumed
  // on failure.
  if (!isDigit(s, 0)) return false;
  if (!isDigit(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

// The parser walks the layout's elements in order, like Go's time.Parse with the RFC 3339 layout.
class Parser {
 public:
  // text_ stays the whole input for error messages; rest_ shrinks as each element is consumed.
  explicit Parser(std::string_view text) : text_(text), rest_(text) {}

  Result<Time> Run() {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::int32_t nanos = 0;
    std::int32_t offset = 0;
    // Each step consumes its element from rest_ and stops at the first failure. Month, hour,
    // minute and second are range-checked at once, but the day is checked only against 31 here.
    if (auto r = parseYear(year); !r) return Fail(r.error());
    if (auto r = literal("-"); !r) return Fail(r.error());
    if (auto r = number("01", true, month); !r) return Fail(r.error());
    if (month < 1 || month > 12) return Fail(rangeError(text_, "month"));
    if (auto r = literal("-"); !r) return Fail(r.error());
    if (auto r = number("02", true, day); !r) return Fail(r.error());
    if (day > 31) return Fail(rangeError(text_, "day"));
    if (auto r = literal("T"); !r) return Fail(r.error());
    // Only the hour is not fixed, so a one-digit hour such as T9:04:05 parses.
    if (auto r = number("15", false, hour); !r) return Fail(r.error());
    if (hour >= 24) return Fail(rangeError(text_, "hour"));
    if (auto r = literal(":"); !r) return Fail(r.error());
    if (auto r = number("04", true, minute); !r) return Fail(r.error());
    if (minute >= 60) return Fail(rangeError(text_, "minute"));
    if (auto r = literal(":"); !r) return Fail(r.error());
    if (auto r = number("05", true, second); !r) return Fail(r.error());
    if (second >= 60) return Fail(rangeError(text_, "second"));
    parseFraction(nanos);
    if (auto r = parseOffset(offset); !r) return Fail(r.error());
    if (!rest_.empty()) {
      return Fail(Error(fmt::format("parsing time {}: extra text: {}", quote(text_), quote(rest_)), ErrKind::Invalid));
    }
    // The exact day is checked only after the whole text has parsed, once year and month are
    // known: 2023-02-29 fails here and 2024-02-29 passes. Extra text is therefore reported before
    // a bad day.
    if (day < 1 || day > daysIn(month, year)) return Fail(rangeError(text_, "day"));
    // local is the wall clock in seconds, and subtracting the offset gives UTC:
    // 2000-01-01T05:30:00+05:30 has offset 19800 and lands on midnight UTC.
    const std::int64_t local = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
    return Time{local - offset, nanos, offset};
  }

 private:
  Result<void> literal(std::string_view lit) {
    // substr stops at the end of rest_, so a rest shorter than the literal simply fails the
    // comparison.
    if (rest_.substr(0, lit.size()) != lit) return Fail(parseError(text_, lit, rest_));
    rest_.remove_prefix(lit.size());
    return {};
  }

  Result<void> parseYear(int& year) {
    // Exactly four digits with no sign, so years run from 0000 to 9999.
    if (rest_.size() < 4 || !isDigit(rest_, 0) || !isDigit(rest_, 1) || !isDigit(rest_, 2) || !isDigit(rest_, 3)) {
      return Fail(parseError(text_, "2006", rest_));
    }
    year = (rest_[0] - '0') * 1000 + (rest_[1] - '0') * 100 + (rest_[2] - '0') * 10 + (rest_[3] - '0');
    rest_.remove_prefix(4);
    return {};
  }

  Result<void> number(std::string_view element, bool fixed, int& out) {
    const std::string_view hold = rest_;
    if (!getNum(rest_, fixed, out)) return Fail(parseError(text_, element, hold));
    return {};
  }

  // A fraction after the seconds: "." or "," and digits; digits past the ninth are dropped.
  void parseFraction(std::int32_t& nanos) {
    // Without a separator followed by at least one digit nothing is consumed, and parseOffset then
    // reports the leftover text: a lone "." fails as Z07:00.
    if (rest_.size() < 2 || (rest_[0] != '.' && rest_[0] != ',') || !isDigit(rest_, 1)) return;
    std::size_t n = 1;
    std::int32_t value = 0;
    int digits = 0;
    // Every digit is consumed but only the first nine count, so the fraction is truncated, not
    // rounded. The padding below scales it to nanoseconds: .5 gives 500,000,000.
    for (; isDigit(rest_, n); ++n) {
      if (digits < 9) {
        value = value * 10 + (rest_[n] - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) value *= 10;
    nanos = value;
    rest_.remove_prefix(n);
  }

  // "Z" or ±hh:mm.
  Result<void> parseOffset(std::int32_t& offset) {
    const std::string_view hold = rest_;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
      offset = 0;
      return {};
    }
    // The length check comes before rest_[3] is read, so positions 0 to 5 all exist. A lower-case
    // z fails here.
    if (rest_.size() < 6 || rest_[3] != ':' || (rest_[0] != '+' && rest_[0] != '-')) {
      return Fail(parseError(text_, "Z07:00", hold));
    }
    std::string_view hh = rest_.substr(1, 2);
    std::string_view mm = rest_.substr(4, 2);
    int hours = 0;
    int minutes = 0;
    // With fixed set, getNum needs both characters of each slice to be digits.
    if (!getNum(hh, true, hours) || !getNum(mm, true, minutes)) return Fail(parseError(text_, "Z07:00", hold));
    if (hours > 23 || minutes > 59) return Fail(rangeError(text_, "time zone offset"));
    offset = (hours * 60 + minutes) * 60;
    // The sign is applied last: -05:30 gives -19800.
    if (rest_[0] == '-') offset = -offset;
    rest_.remove_prefix(6);
    return {};
  }

  std::string_view text_;
  std::string_view rest_;
};

// Flooring the nanosecond count to whole seconds keeps the nanoseconds non-negative before 1970:
// -1.5 s gives seconds -2 and 500,000,000 nanoseconds. When localtime_r fails the offset stays 0,
// which is UTC.
Time fromSystem(std::chrono::system_clock::time_point tp, bool local) {
  const auto sinceEpoch = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
  Time t = FromUnix(secs.count(), static_cast<std::int32_t>((sinceEpoch - secs).count()));
  if (local) {
    const auto asTimeT = static_cast<time_t>(t.unixSeconds);
    struct tm parts {};
    if (localtime_r(&asTimeT, &parts) != nullptr) t.offsetSeconds = static_cast<std::int32_t>(parts.tm_gmtoff);
  }
  return t;
}

}  // namespace

std::int64_t Time::UnixNanos() const {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Saturates instead of overflowing: past about 9,223,372,036 seconds either way the product
  // leaves int64, so Go's zero time, at -62,135,596,800, gives the minimum. With nanos in
  // 0..999,999,999 the sum can only overflow upward, so only that side is checked.
  if (unixSeconds > kMax / kNanosPerSecond) return kMax;
  if (unixSeconds < kMin / kNanosPerSecond) return kMin;
  const std::int64_t base = unixSeconds * kNanosPerSecond;
  if (base > kMax - nanos) return kMax;
  return base + nanos;
}

// duration_cast truncates toward zero when the system clock's tick is coarser than a nanosecond.
std::chrono::system_clock::time_point Time::ToSystem() const {
  const std::chrono::nanoseconds ns(UnixNanos());
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(ns));
}

Time FromSystemLocal(std::chrono::system_clock::time_point tp) { return fromSystem(tp, true); }

Time FromSystemUTC(std::chrono::system_clock::time_point tp) { return fromSystem(tp, false); }

Time FromUnix(std::int64_t seconds, std::int32_t nanos) {
  // Nanoseconds outside 0..999,999,999 carry into the seconds, as time.Unix does.
  seconds += nanos / kNanosPerSecond;
  nanos %= static_cast<std::int32_t>(kNanosPerSecond);
  if (nanos < 0) {
    nanos += static_cast<std::int32_t>(kNanosPerSecond);
    --seconds;
  }
  return Time{seconds, nanos, 0};
}

Result<Time> ParseRFC3339(std::string_view text) { return Parser(text).Run(); }

std::string FormatRFC3339Nano(const Time& t) {
  const Civil c = civilOf(t);
  std::string out = fmt::format("{}T{:02d}:{:02d}:{:02d}", dateText(c), c.hour, c.minute, c.second);
  if (t.nanos != 0) {
    // Nine zero-padded digits, then trailing zeros dropped: 5,000,000 becomes 005000000 and is
    // written .005. A zero fraction writes no dot.
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  out += offsetText(t.offsetSeconds);
  return out;
}

std::string FormatRFC3339(const Time& t) {
  const Civil c = civilOf(t);
  return fmt::format("{}T{:02d}:{:02d}:{:02d}{}", dateText(c), c.hour, c.minute, c.second, offsetText(t.offsetSeconds));
}

std::string FormatDate(const Time& t) { return dateText(civilOf(t)); }

std::string FormatDateMinute(const Time& t) {
  const Civil c = civilOf(t);
  return fmt::format("{} {:02d}:{:02d}", dateText(c), c.hour, c.minute);
}

std::string LocalStampMillis(std::chrono::system_clock::time_point tp) {
  const Time t = FromSystemLocal(tp);
  const Civil c = civilOf(t);
  // Milliseconds are truncated: 999,999,999 nanoseconds is written 999.
  return fmt::format("{} {:02d}:{:02d}:{:02d}.{:03d}", dateText(c), c.hour, c.minute, c.second, t.nanos / 1'000'000);
}

std::string LocalStampSeconds(std::chrono::system_clock::time_point tp) {
  const Civil c = civilOf(FromSystemLocal(tp));
  return fmt::format("{} {:02d}:{:02d}:{:02d}", dateText(c), c.hour, c.minute, c.second);
}

std::int64_t UnixSeconds(std::chrono::system_clock::time_point tp) {
  // Floors rather than truncates: half a second before the epoch gives -1.
  return std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count();
}

}  // namespace ov::timefmt
