/*
 * Resolves the locations of a fixed set of well-known folders, first from an environment variable
 * named for each folder and then from a default for that folder. The variable lookup ignores ASCII
 * case, so a name such as LOCALAPPDATA matches any spelling found in environ, and an empty value
 * counts as unset. The defaults come from XDG_DATA_HOME, from HOME or the password database, from
 * TMPDIR, or from fixed paths.
 */
#include "platform/knownfolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "base/gotext.h"

extern char** environ;

namespace ov::platform::knownfolders {
namespace {

// A variable that is set but empty is treated the same as one that is not set.
std::optional<std::string> envNotEmpty(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

// The value of the variable whose name equals name without regard to ASCII case; the exact spelling
// wins over the others. nullopt when no such variable is set.
std::optional<std::string> envAnyCase(std::string_view name) {
  std::optional<std::string> folded;
  // environ is scanned directly because getenv matches only the exact spelling, and the loop keeps
  // going after a case-folded hit in case an exact one follows; entries without '=' are skipped,
  // and among several folded spellings the earliest wins.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = entry.substr(0, eq);
    if (key == name) return std::string(entry.substr(eq + 1));
    if (!folded && gotext::EqualFoldASCII(key, name)) folded = std::string(entry.substr(eq + 1));
  }
  return folded;
}

std::string homeFolder() {
  // HOME wins over the password entry; the buffer for getpwuid_r has a fixed size, so an entry too
  // large for it is treated as not found.
  if (std::optional<std::string> home = envNotEmpty("HOME")) return *home;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return {};
}

std::string localAppDataDefault() {
  if (std::optional<std::string> xdg = envNotEmpty("XDG_DATA_HOME")) return *xdg;
  const std::string home = homeFolder();
  // With no home folder at all, local app data goes to /tmp rather than to a relative
  // ".local/share".
  if (home.empty()) return "/tmp";
  // For example, home "/home/u/" gives "/home/u/.local/share", without a doubled slash.
  return home + (home.back() == '/' ? "" : "/") + ".local/share";
}

}  // namespace

std::string_view VariableName(Folder folder) {
  switch (folder) {
    case Folder::kProgramData:
      return "ProgramData";
    case Folder::kLocalAppData:
      return "LOCALAPPDATA";
    case Folder::kTemp:
      return "TEMP";
    case Folder::kProgramFiles:
      return "ProgramFiles";
  }
  return {};
}

std::optional<std::string> FromEnvironment(Folder folder) {
  std::optional<std::string> value = envAnyCase(VariableName(folder));
  // envAnyCase can return a set but empty value, and that is turned into nullopt so that Path uses
  // the default.
  if (!value || value->empty()) return std::nullopt;
  return value;
}

std::string Default(Folder folder) {
  switch (folder) {
    case Folder::kProgramData:
      return "C:\\ProgramData";
    case Folder::kLocalAppData:
      return localAppDataDefault();
    case Folder::kTemp:
      return envNotEmpty("TMPDIR").value_or("/tmp");
    case Folder::kProgramFiles:
      return "/opt";
  }
  return {};
}

std::string Path(Folder folder) {
  if (std::optional<std::string> value = FromEnvironment(folder)) return *value;
  return Default(folder);
}

}  // namespace ov::platform::knownfolders
