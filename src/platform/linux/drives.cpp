#include "platform/drives.h"

#include <algorithm>
#include <boost/json.hpp>
#include <optional>

#include "base/files.h"
#include "platform/platformdir.h"

namespace ov::platform::drives {
namespace {

constexpr std::string_view kFixed = "fixed";

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The letter of a table key: "D", "d" or "D:"; 0 for any other shape.
char keyLetter(std::string_view key) {
  if (key.empty() || key.size() > 2 || !isLetter(key[0])) return 0;
  if (key.size() == 2 && key[1] != ':') return 0;
  return upper(key[0]);
}

std::optional<Drive> entryOf(char letter, const boost::json::value& v) {
  Drive d{.letter = letter, .root = {}, .type = std::string(kFixed)};
  if (v.is_string()) {
    d.root = v.get_string();
  } else if (v.is_object()) {
    const auto* root = v.get_object().if_contains("root");
    if (root == nullptr || !root->is_string()) return std::nullopt;
    d.root = root->get_string();
    if (const auto* type = v.get_object().if_contains("type"); type != nullptr && type->is_string()) {
      if (!type->get_string().empty()) d.type = type->get_string();
    }
  } else {
    return std::nullopt;
  }
  if (d.root.empty()) return std::nullopt;
  return d;
}

bool hasLetter(const std::vector<Drive>& drives, char letter) {
  return std::any_of(drives.begin(), drives.end(), [&](const Drive& d) { return d.letter == letter; });
}

// The entries of the table file, the first valid one of each letter.
std::vector<Drive> readTable() {
  std::vector<Drive> drives;
  // The table is a host file of the platform folder: read as it is, never mapped itself.
  Result<std::string> text = files::ReadFile(PlatformDir() + "/drives.json");
  if (!text) return drives;
  boost::system::error_code ec;
  const boost::json::value table = boost::json::parse(*text, ec);
  if (ec || !table.is_object()) return drives;
  for (const auto& member : table.get_object()) {
    const char letter = keyLetter(member.key());
    if (letter == 0 || hasLetter(drives, letter)) continue;
    if (std::optional<Drive> d = entryOf(letter, member.value())) drives.push_back(std::move(*d));
  }
  return drives;
}

}  // namespace

std::vector<Drive> Table() {
  std::vector<Drive> drives = readTable();
  if (!hasLetter(drives, 'C')) drives.push_back({.letter = 'C', .root = "/", .type = std::string(kFixed)});
  std::sort(drives.begin(), drives.end(), [](const Drive& a, const Drive& b) { return a.letter < b.letter; });
  return drives;
}

bool IsMapped(char letter) {
  if (!isLetter(letter)) return false;
  return hasLetter(Table(), upper(letter));
}

char LetterOf(std::string_view path) {
  if (path.size() < 2 || !isLetter(path[0]) || path[1] != ':') return 0;
  return upper(path[0]);
}

std::string HostPath(std::string_view path) {
  const char letter = LetterOf(path);
  if (letter == 0) return std::string(path);
  const std::vector<Drive> drives = Table();
  auto drive = std::find_if(drives.begin(), drives.end(), [&](const Drive& d) { return d.letter == letter; });
  if (drive == drives.end()) return std::string(path);
  std::string rest(path.substr(2));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  const auto firstNonSlash = rest.find_first_not_of('/');
  rest = firstNonSlash == std::string::npos ? "" : rest.substr(firstNonSlash);
  std::string out = drive->root;
  if (!rest.empty()) {
    if (out.back() != '/') out += '/';
    out += rest;
  }
  return out;
}

}  // namespace ov::platform::drives
