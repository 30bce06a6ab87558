// The agent's one log file: entries with key/value pairs, redaction of the center's addresses and of
// local paths, rotation at 4 MiB into a single ".1", fallback files when the data directory's log
// cannot be opened, sealing of every line once a passphrase is set, and reading back its own tail.
//
// The state is process-wide and may be used from every thread, also while the process exits.
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/gotext.h"
#include "base/threadcheck.h"

namespace ov::logx {

// Sets the echo flag (each redacted entry is also written to standard output) and opens the log:
// <data dir>/vexoser.log, else the same after a repair of its access rights, else "<log>.new", else
// ov-agent.log in the temporary folder. Returns none when the data directory's log opened; a note
// "原日志文件不可写，已改用 %s" or "数据目录日志不可写，已回落到 %s" when a fallback file is in use;
// a failure "数据目录不可用：%w" or "日志不可写：%w" when no file could be opened (entries are only
// echoed). The same value is kept as the init note. Calling it again re-opens the log.
std::optional<ov::Error> Init(bool echo);
// What the last Init returned.
std::optional<ov::Error> InitNote();
// Closes the log file; later entries are only echoed until the next Init.
void Close();
// The path of the log in use, empty when none.
std::string Out();

// Adds center addresses that redaction hides from every later entry ("https://host:8443" declares
// "host:8443", "host" and the port 8443). Declarations are never removed.
void DeclareSensitive(const std::vector<std::string>& texts);

// "#" and the first 4 bytes of the SHA-256 of the trimmed text in lower-case hex; "" for a blank text.
std::string Tag(std::string_view text);

// Sets the passphrase that seals every later line and re-seals the open log in place. An empty
// passphrase, or the one already set, changes nothing.
void SetSecret(std::string_view passphrase);

// Seals, under the passphrase set, the plain lines of another log file in place; returns how many
// lines were sealed (0 and no rewrite when there were none, or the file is missing or empty).
// Fails with "logx: 还没设置口令，不能加密" before a passphrase is set.
Result<int> SealFile(std::string_view path);

// The last n lines of the log in use, empty lines dropped, sealed lines opened when they open under
// the current passphrase. When the log holds fewer than n lines (it rotated lately), the missing ones
// come from the end of the older generation "<log>.1". The file is read backwards, only as far as the
// lines asked for (and at most 16 MiB of each file); a few tails read at a time, others wait their
// turn. Empty when there is no log or it cannot be read.
std::vector<std::string> Tail(int n);

// A warning about a condition that every pass meets again (a policy section that does not decode comes
// with every report): due when the condition begins or its text changes, not at each pass. Safe to use
// from several threads.
class RepeatedWarning {
 public:
  // The condition holds with this text: whether the warning is due now.
  bool Due(std::string_view text);
  // The condition has ended: the next Due is true whatever its text.
  void Clear();

 private:
  Mutex mu_;
  std::optional<std::string> last_ OV_GUARDED_BY(mu_);
};

namespace detail {

enum class Level { Info, Warn, Error };

// Writes one entry; parts alternate keys and values (a last key without a value is dropped).
void Write(Level level, std::string_view message, std::span<const std::string> parts) noexcept;

// For unit tests and benchmarks only: closes the log and forgets the path, the note, the echo flag,
// the passphrase and the declarations, as in a fresh process.
void ResetForTests();

template <class T>
std::string Text(const T& value);

template <class T>
concept GoTextFormattable = requires(const T& v) {
  gotext::V(v);
};

template <class T>
concept PairLike = requires(const T& v) {
  v.first;
  v.second;
};

// The text form of a pair value: gotext::V where it applies; lists as "[a b]" and maps as
// "map[k:v k2:v2]" (the Go forms), element by element.
template <class T>
std::string Text(const T& value) {
  if constexpr (GoTextFormattable<T>) {
    return gotext::V(value);
  } else if constexpr (std::ranges::input_range<T> && PairLike<std::ranges::range_value_t<T>>) {
    std::string out = "map[";
    bool first = true;
    for (const auto& [k, v] : value) {
      if (!first) out += ' ';
      first = false;
      out += Text(k) + ":" + Text(v);
    }
    return out + "]";
  } else if constexpr (std::ranges::input_range<T>) {
    std::string out = "[";
    bool first = true;
    for (const auto& element : value) {
      if (!first) out += ' ';
      first = false;
      out += Text(element);
    }
    return out + "]";
  } else {
    static_assert(GoTextFormattable<T>, "no text form for this log value");
    return {};
  }
}

template <class... A>
void Entry(Level level, std::string_view message, const A&... pairs) noexcept {
  try {
    const std::array<std::string, sizeof...(A)> parts{Text(pairs)...};
    Write(level, message, parts);
  } catch (...) {
    // Out of memory while formatting: the entry is lost, the caller never sees a failure.
  }
}

}  // namespace detail

// One entry at level INFO, WARN or ERROR: the message, then for each key/value pair " key=value".
// Pairs alternate keys and values of any type with a text form; a repeated key keeps its later value.
// Control characters in the message, keys and values are escaped (see detail::EscapeControls), so an
// entry is always one line. A value longer than 4 KiB is cut to 4 KiB and followed by "…(共 <n> 字节)"
// with its full length (see detail::CapValue). Never fails: an entry that cannot be written whole (a
// full disk) is lost alone, as the part that was written is cut off again.
template <class... A>
void Info(std::string_view message, const A&... pairs) noexcept {
  detail::Entry(detail::Level::Info, message, pairs...);
}
template <class... A>
void Warn(std::string_view message, const A&... pairs) noexcept {
  detail::Entry(detail::Level::Warn, message, pairs...);
}
template <class... A>
void Error(std::string_view message, const A&... pairs) noexcept {
  detail::Entry(detail::Level::Error, message, pairs...);
}

}  // namespace ov::logx
