// The NVIDIA management library (libnvidia-ml.so.1), loaded at run time from fixed absolute paths
// only, never by a bare name or from the working folder: the devices and their temperatures. Every
// non-zero return code becomes an error; nothing is logged. The library is optional: without it the
// load fails once and that answer stays for the life of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ov::nvml {

// The places the library is loaded from, in order.
const std::vector<std::string>& LibraryPaths();

class Library;

struct Device {
  void* Handle = nullptr;  // the library's device handle
  int Index = 0;           // its index in the library's enumeration
  std::string Name;
  const Library* lib = nullptr;

  // The temperature of a sensor (0 is the GPU die) in degrees Celsius.
  Result<std::uint32_t> Temperature(int sensor) const;
};

// One load of the library: the first path that loads, the entry points (the "_v2" ones preferred) and
// the initialisation. Never unloaded while the process runs.
class Library {
 public:
  // Loads from the given absolute paths; the error of a failed load is kept and returned by Err.
  static std::shared_ptr<const Library> Load(const std::vector<std::string>& paths);

  const std::optional<Error>& Err() const { return err_; }
  Result<std::vector<Device>> Devices() const;
  Result<std::uint32_t> Temperature(void* handle, int sensor) const;

  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

 private:
  Library() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<Error> err_;
};

// The process's one load from LibraryPaths(); concurrent first calls wait for the one load. Every
// call returns the error of that attempt ("未找到 nvml.dll（无 NVIDIA 驱动）", ...).
Result<void> Load();
// The devices of the process's library.
Result<std::vector<Device>> Devices();

}  // namespace ov::nvml
