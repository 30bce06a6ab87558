#include "viruri/viruri.h"

#include <string_view>

#include "base/files.h"
#include "base/gotext.h"

extern char** environ;

namespace ov::viruri {
namespace {

constexpr std::string_view kDefaultProgramData = "C:\\ProgramData";

// The value of an environment variable whose name equals name without regard to ASCII case; the
// exact name wins over other spellings.
std::string envFold(std::string_view name) {
  std::string folded;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = entry.substr(0, eq);
    if (key == name) return std::string(entry.substr(eq + 1));
    if (folded.empty() && gotext::EqualFoldASCII(key, name)) folded = std::string(entry.substr(eq + 1));
  }
  return folded;
}

}  // namespace

std::string Dir() {
  std::string programData = envFold("ProgramData");
  if (programData.empty()) programData = kDefaultProgramData;
  return files::Join(programData, "lydesk");
}

}  // namespace ov::viruri
