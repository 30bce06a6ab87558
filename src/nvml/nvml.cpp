/*
 * Loads the NVIDIA management library at run time, binds its entry points, runs its
 * initialisation, and then lists devices and reads temperatures through those bound entries.
 * Library::Load tries the paths in order and keeps the first that opens. It binds each entry
 * point, preferring the versioned name, calls init, and records any failure in err_. Every library
 * call goes through call, which turns an entry that is unset or failed to bind into an error and
 * otherwise returns the raw code, which callers map to an error when it is non-zero. Each Device
 * keeps a pointer back to its Library, and the process-wide instance is never freed, so those
 * pointers stay valid.
 */
#include "nvml/nvml.h"

#include <fmt/format.h>

#include <optional>

#include "base/dynlib.h"

namespace ov::nvml {
namespace {

// The library's prototypes (return code 0 is success).
using InitFn = int();
using CountFn = int(unsigned* count);
using HandleFn = int(unsigned index, void** device);
using NameFn = int(void* device, char* name, unsigned length);
using TempFn = int(void* device, int sensor, unsigned* temp);

// Byte size of the buffer given to the name call; Devices zeroes its last byte, so a name that
// fills the buffer is still terminated.
constexpr unsigned kNameBuffer = 96;

}  // namespace

// The optionals stay empty when no path opened, so call then reports that the function is not
// loaded rather than a lookup error.
struct Library::Impl {
  dynlib::Library lib;
  // Each entry point: bound, or the lookup error (absent when the library never loaded).
  std::optional<Result<InitFn*>> init;
  std::optional<Result<CountFn*>> count;
  std::optional<Result<HandleFn*>> handle;
  std::optional<Result<NameFn*>> name;
  std::optional<Result<TempFn*>> temp;

  // The preferred name's failure is dropped and only the fallback's error is returned; for
  // example, without nvmlInit_v2 but with nvmlInit, init binds nvmlInit.
  template <class F>
  Result<F*> bind(const char* preferred, const char* fallback) const {
    F* fn = nullptr;
    if (preferred != nullptr) {
      if (Result<void> r = lib.Bind(fn, preferred); r) return fn;
    }
    Result<void> r = lib.Bind(fn, fallback);
    if (!r) return Fail(r.error());
    return fn;
  }
};

namespace {

// The one routine every call goes through: the entry point must have been set up and found.
template <class F, class... A>
Result<int> call(const std::optional<Result<F*>>& entry, A... args) {
  // An empty entry means the library never loaded; a held error means the symbol lookup failed.
  if (!entry) return Fail("nvml 函数未加载");
  if (!*entry) return Fail(entry->error());
  return (**entry)(args...);
}

}  // namespace

// Allocated once and never freed, so the returned reference stays valid even while statics are
// being destroyed.
const std::vector<std::string>& LibraryPaths() {
  static const auto* paths = new std::vector<std::string>{
      "/usr/lib/x86_64-linux-gnu/libnvidia-ml.so.1",
      "/usr/lib/aarch64-linux-gnu/libnvidia-ml.so.1",
      "/usr/lib64/libnvidia-ml.so.1",
      "/usr/lib/libnvidia-ml.so.1",
  };
  return *paths;
}

Library::~Library() = default;

std::shared_ptr<const Library> Library::Load(const std::vector<std::string>& paths) {
  std::shared_ptr<Library> l(new Library);
  l->impl_ = std::make_unique<Impl>();
  bool loaded = false;
  for (const std::string& p : paths) {
    if (p.empty() || p.front() != '/') continue;  // never a bare name, never the working folder
    if (Result<dynlib::Library> lib = dynlib::Library::Open(p)) {
      l->impl_->lib = std::move(*lib);
      loaded = true;
      break;
    }
  }
  // The Library comes back with err_ set and no entry points bound, so Devices returns that error.
  if (!loaded) {
    l->err_ = Error("未找到 nvml.dll（无 NVIDIA 驱动）");
    return l;
  }
  Impl& i = *l->impl_;
  i.init = i.bind<InitFn>("nvmlInit_v2", "nvmlInit");
  i.count = i.bind<CountFn>("nvmlDeviceGetCount_v2", "nvmlDeviceGetCount");
  i.handle = i.bind<HandleFn>("nvmlDeviceGetHandleByIndex_v2", "nvmlDeviceGetHandleByIndex");
  i.name = i.bind<NameFn>(nullptr, "nvmlDeviceGetName");
  i.temp = i.bind<TempFn>(nullptr, "nvmlDeviceGetTemperature");
  // When init fails, the entries stay bound, but err_ makes Devices refuse.
  Result<int> rc = call(i.init);
  if (!rc) {
    l->err_ = Error::Wrap("nvmlInit 不可用（驱动过老）：", rc.error());
  } else if (*rc != 0) {
    l->err_ = Error(fmt::format("nvmlInit 失败 code={}", *rc));
  }
  return l;
}

Result<std::vector<Device>> Library::Devices() const {
  if (err_) return Fail(*err_);
  unsigned n = 0;
  Result<int> rc = call(impl_->count, &n);
  if (!rc) return Fail(rc.error());
  if (*rc != 0) return Fail(Error(fmt::format("nvmlDeviceGetCount 失败 code={}", *rc)));
  std::vector<Device> out;
  // The 1024 cap bounds the loop even if the count call reports more; a count of 3 visits indices
  // 0, 1 and 2.
  for (unsigned idx = 0; idx < n && idx < 1024; ++idx) {
    void* h = nullptr;
    Result<int> hr = call(impl_->handle, idx, &h);
    // A device whose handle cannot be had is skipped, so Index keeps the library's numbering and
    // may have gaps.
    if (!hr || *hr != 0) continue;
    char buf[kNameBuffer] = {};
    std::string name;
    Result<int> nr = call(impl_->name, h, buf, kNameBuffer);
    // When the name call fails, Name stays empty and the device is still listed.
    if (nr && *nr == 0) {
      buf[kNameBuffer - 1] = 0;
      name = buf;
    }
    // The Device points at this Library and is only usable while it lives.
    out.push_back(Device{h, static_cast<int>(idx), std::move(name), this});
  }
  return out;
}

Result<std::uint32_t> Library::Temperature(void* handle, int sensor) const {
  unsigned t = 0;
  Result<int> rc = call(impl_->temp, handle, sensor, &t);
  if (!rc) return Fail(rc.error());
  if (*rc != 0) return Fail(Error(fmt::format("nvmlDeviceGetTemperature code={}", *rc)));
  return t;
}

Result<std::uint32_t> Device::Temperature(int sensor) const {
  // A default-constructed Device has no library to ask.
  if (lib == nullptr) return Fail("nvml 函数未加载");
  return lib->Temperature(Handle, sensor);
}

namespace {

const Library& processLibrary() {
  // Loaded once (a function-local static waits concurrent first callers) and kept for the process.
  static const std::shared_ptr<const Library>* lib = new std::shared_ptr<const Library>(Library::Load(LibraryPaths()));
  return **lib;
}

}  // namespace

Result<void> Load() {
  const Library& l = processLibrary();
  if (l.Err()) return Fail(*l.Err());
  return {};
}

Result<std::vector<Device>> Devices() { return processLibrary().Devices(); }

}  // namespace ov::nvml
