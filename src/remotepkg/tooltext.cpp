// The output of the system tools in their Windows form: netstat -ano, the instance listing, taskkill.
#include <charconv>

#include "base/gotext.h"
#include "remotepkg/remotepkg.h"

namespace ov::remotepkg {

namespace {

// Splits on space, tab and carriage return and skips runs of them, so column padding and the CR of
// CRLF lines never give empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Calls fn once per piece between newlines. This includes an empty piece after a final newline,
// and one empty piece for empty text; the <= in the loop makes those calls.
template <class Fn>
void eachLine(std::string_view text, Fn&& fn) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    fn(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
}

}  // namespace

// Every line is checked. The pid matches only as exact decimal text, so a field 0123 does not
// match pid 123.
bool NetstatHasEstablished(std::string_view output, std::uint32_t pid) {
  const std::string want = std::to_string(pid);
  bool found = false;
  eachLine(output, [&](std::string_view line) {
    const std::vector<std::string_view> f = fields(line);
    if (f.size() >= 5 && f[3] == "ESTABLISHED" && f[4] == want) found = true;
  });
  return found;
}

Result<std::vector<std::uint32_t>> ParseInstanceList(std::string_view output) {
  constexpr std::string_view kBOM = "\xEF\xBB\xBF";
  if (output.starts_with(kBOM)) output.remove_prefix(kBOM.size());
  const std::string text = gotext::TrimSpace(output);
  std::vector<std::uint32_t> pids;
  // NONE gives an empty list. Empty or all-space text gives one too, since its one entry is empty.
  if (text == "NONE") return pids;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(',', start);
    const std::string entry = gotext::TrimSpace(
        std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!entry.empty()) {
      std::uint32_t pid = 0;
      // from_chars takes no sign and fails above the uint32 range, and the end check rejects
      // trailing characters. So "12, 34,,56" gives 12, 34, 56, while "12a" fails.
      const auto [end, ec] = std::from_chars(entry.data(), entry.data() + entry.size(), pid);
      if (ec != std::errc() || end != entry.data() + entry.size()) {
        return Fail("进程列表里有不是数字的项：" + entry);
      }
      pids.push_back(pid);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return pids;
}

int TaskkillSuccessCount(std::string_view output) {
  int count = 0;
  eachLine(output, [&](std::string_view line) {
    if (line.find("SUCCESS") != std::string_view::npos || line.find("成功") != std::string_view::npos) ++count;
  });
  // A run with no recognised line still counts as one ended process.
  return count < 1 ? 1 : count;
}

bool TaskkillNotFound(std::string_view output) {
  for (std::string_view word : {"not found", "没有找到", "не найден"}) {
    if (output.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace ov::remotepkg
