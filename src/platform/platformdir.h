// The folder of the stand-in state that has no Linux home: $OV_PLATFORM_DIR, default /var/lib/ov-platform.
#pragma once

#include <string>

namespace ov::platform {

std::string PlatformDir();

}  // namespace ov::platform
