// The creation time of a file or folder.
//
// Linux stand-in: the birth time of statx (STATX_BTIME). Paths are given in Windows form and mapped
// through the drive table.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace ov::platform::filetime {

struct Info {
  bool isDir = false;
  // The creation time; nullopt where the file system keeps none.
  std::optional<std::chrono::system_clock::time_point> created;
};

// The entry at path (links followed). Fails when there is none.
Result<Info> Stat(std::string_view path);

}  // namespace ov::platform::filetime
