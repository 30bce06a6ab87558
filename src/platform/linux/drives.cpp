/*
 * Maps drive letters to host folders through a JSON table in the platform folder, and converts
 * paths between Windows form and host form. Table reads that file again on each call, keeps the
 * first valid entry of each letter, adds C at "/" when the table has no C, and sorts by letter.
 * IsMapped, HostPath, WindowsPath and VolumeSpace all work from that list. Letters outside the
 * table map below a procfs folder, and WindowsPath undoes that mapping before it consults the
 * table.
 */
#include "platform/drives.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/files.h"
#include "base/gotext.h"
#include "platform/platformdir.h"

namespace ov::platform::drives {
namespace {

constexpr std::string_view kFixed = "fixed";
// The host folder of every letter the table does not map (see drives.h): a name in the root of procfs,
// where no one, root included, can create anything.
constexpr std::string_view kUnmappedRoot = "/proc/ov-unmapped-drive";

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The letter of a table key: "D", "d" or "D:"; 0 for any other shape.
char keyLetter(std::string_view key) {
  // For example "d:" gives 'D', while "DD", "1" or "D:x" give 0, and readTable skips such keys.
  if (key.empty() || key.size() > 2 || !isLetter(key[0])) return 0;
  if (key.size() == 2 && key[1] != ':') return 0;
  return upper(key[0]);
}

// A stand-in size: a whole number of at least 0.
std::optional<std::uint64_t> sizeMember(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr) return std::nullopt;
  // Boost.JSON parses a non-negative integer as int64 when it fits and as uint64 only above that
  // range, so both kinds are accepted. Negatives, floats and strings give nullopt, and VolumeSpace
  // then asks statvfs for that value.
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

std::optional<Drive> entryOf(char letter, const boost::json::value& v) {
  // An entry is either a bare root string or an object with "root" and optional "type" and sizes.
  // The type stays "fixed" when it is absent, not a string, or empty.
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
    d.totalBytes = sizeMember(v.get_object(), "total_bytes");
    d.freeBytes = sizeMember(v.get_object(), "free_bytes");
  } else {
    return std::nullopt;
  }
  // A rejected entry does not claim its letter, so a later key of the same letter, such as "d:"
  // after "D", can still supply it.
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
  // A missing, unreadable or malformed file gives an empty list, which Table turns into the lone
  // default C.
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
  // A table entry for C replaces this default.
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
  // Example: "d:\data\x" with D at "/mnt/d" gives rest "data/x" and then "/mnt/d/data/x". "Q:\a"
  // with no Q gives "/proc/ov-unmapped-drive/Q/a", and a bare "D:" gives the root itself.
  std::string rest(path.substr(2));
  std::replace(rest.begin(), rest.end(), '\\', '/');
  const auto firstNonSlash = rest.find_first_not_of('/');
  rest = firstNonSlash == std::string::npos ? "" : rest.substr(firstNonSlash);
  std::string out = drive != drives.end() ? drive->root : std::string(kUnmappedRoot) + '/' + letter;
  if (!rest.empty()) {
    if (out.back() != '/') out += '/';
    out += rest;
  }
  return out;
}

namespace {

// The Windows-form path of a host path below kUnmappedRoot ("/proc/ov-unmapped-drive/Q/a" gives
// "Q:\a"); nullopt for any other path.
std::optional<std::string> unmappedWindowsPath(std::string_view hostPath) {
  if (!hostPath.starts_with(kUnmappedRoot)) return std::nullopt;
  std::string_view rest = hostPath.substr(kUnmappedRoot.size());
  // Exactly one letter component is required: ".../Q" gives "Q:\", ".../Q/a" gives "Q:\a", and
  // ".../QQ" gives nullopt.
  if (rest.size() < 2 || rest[0] != '/' || !isLetter(rest[1]) || (rest.size() > 2 && rest[2] != '/')) {
    return std::nullopt;
  }
  std::string out{upper(rest[1]), ':', '\\'};
  rest.remove_prefix(std::min<std::size_t>(rest.size(), 3));
  out += rest;
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

}  // namespace

std::string WindowsPath(std::string_view hostPath) {
  if (std::optional<std::string> unmapped = unmappedWindowsPath(hostPath)) return *unmapped;
  if (hostPath.empty() || hostPath.front() != '/') return std::string(hostPath);
  const Drive* best = nullptr;
  std::size_t bestLen = 0;
  const std::vector<Drive> drives = Table();
  for (const Drive& d : drives) {
    std::string_view root = d.root;
    while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
    const bool under =
        root == "/" ? true
                    : hostPath.starts_with(root) && (hostPath.size() == root.size() || hostPath[root.size()] == '/');
    if (under && (best == nullptr || root.size() > bestLen)) {
      best = &d;
      bestLen = root.size();
    }
  }
  if (best == nullptr) return std::string(hostPath);
  std::string rest(hostPath.substr(bestLen == 1 ? 0 : bestLen));
  std::replace(rest.begin(), rest.end(), '/', '\\');
  const auto firstNonSep = rest.find_first_not_of('\\');
  rest = firstNonSep == std::string::npos ? "" : rest.substr(firstNonSep);
  return std::string(1, best->letter) + ":\\" + rest;
}

std::string SystemDrive() {
  const char* v = std::getenv("SystemDrive");
  // A variable that is unset or holds only whitespace gives "C:".
  std::string drive = v != nullptr ? gotext::TrimSpace(v) : std::string();
  return drive.empty() ? std::string("C:") : drive;
}

Result<Space> VolumeSpace(char letter) {
  const char want = upper(letter);
  const std::vector<Drive> drives = Table();
  auto drive = std::find_if(drives.begin(), drives.end(), [&](const Drive& d) { return d.letter == want; });
  if (drive == drives.end()) {
    constexpr int kErrorPathNotFound = 3;
    return Fail(Error("The system cannot find the path specified.", ErrKind::NotFound, kErrorPathNotFound));
  }
  Space space;
  // statvfs runs only when the table lacks a size. Each size the table does give then overrides
  // the measured value on its own.
  if (!drive->totalBytes || !drive->freeBytes) {
    struct statvfs st {};
    if (::statvfs(drive->root.c_str(), &st) != 0) return Fail(SysError("statvfs", drive->root, errno));
    // f_bfree counts the free blocks that are reserved for root as well.
    space.totalBytes = static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    space.freeBytes = static_cast<std::uint64_t>(st.f_bfree) * st.f_frsize;
  }
  if (drive->totalBytes) space.totalBytes = *drive->totalBytes;
  if (drive->freeBytes) space.freeBytes = *drive->freeBytes;
  return space;
}

}  // namespace ov::platform::drives
