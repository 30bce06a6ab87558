#include "platform/platformdir.h"

#include <cstdlib>

namespace ov::platform {

// Picks the folder for platform state files: OV_PLATFORM_DIR when it is set and non-empty,
// otherwise a fixed path.
std::string PlatformDir() {
  const char* dir = std::getenv("OV_PLATFORM_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  return "/var/lib/ov-platform";
}

}  // namespace ov::platform
