// The lock configuration (lock.json, sealed at rest): written for the center's lock.apply, read by the
// lock screen and the service's watchdogs.
#pragma once

#include <cstdint>
#include <string>

namespace ov::lock {

// The stored record; the zero record is a disabled lock screen.
struct Config {
  bool enabled = false;
  std::int64_t idleMinutes = 0;  // minutes without input after which the screen locks by itself
  std::string lockText;
  std::string unlockPassword;
  std::string companyName;   // left out of the stored JSON when empty
  std::string supportPhone;  // likewise
  std::int64_t updatedAt = 0;  // Unix seconds of the last save
};

}  // namespace ov::lock
