// The lock configuration (lock.json, sealed at rest): written for the center's lock.apply, read by the
// lock screen and the service's watchdogs.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace ov::lock {

// The stored record; the zero record is a disabled lock screen.
struct Config {
  bool enabled = false;
  std::int64_t idleMinutes = 0;  // minutes without input after which the screen locks by itself
  std::string lockText;
  std::string unlockPassword;
  std::string companyName;     // left out of the stored JSON when empty
  std::string supportPhone;    // likewise
  std::int64_t updatedAt = 0;  // Unix seconds of the last save

  bool operator==(const Config&) const = default;
};

// The data directory joined with lock.json.
std::string Path();

// The record as stored: the keys in field order, company_name and support_phone only when not empty.
std::string Encode(const Config& c);
// The stored JSON back into a record (keys matched without regard to case, unknown keys ignored, a
// wrong type fails).
Result<Config> Decode(std::string_view text);

// Normalises the record (idle minutes 0 or less become 10, updated_at the current Unix time), seals
// it into lock.json and then removes lock.json.bak beside it. The normalised record is stored in
// *normalised also when the write fails.
Result<void> Save(const Config& config, Config* normalised = nullptr, Clock& clock = Clock::Real());

// The stored record; a missing file is the zero record. The first load of a path in a process seals a
// plain (older) file in place; a failure there is ignored.
Result<Config> Load();
// The same for a given file (tests and callers that keep the record elsewhere).
Result<Config> LoadFrom(const std::string& path);

}  // namespace ov::lock
