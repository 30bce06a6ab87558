// A stand-in for the NVIDIA management library, loaded by the nvml tests from its absolute path. Its
// answers come from environment variables read at every call:
//   FAKE_NVML_INIT_RC, FAKE_NVML_COUNT (default 2), FAKE_NVML_COUNT_RC, FAKE_NVML_BAD_HANDLE (an index
//   whose handle fails), FAKE_NVML_NAME_RC, FAKE_NVML_TEMP (default 61), FAKE_NVML_TEMP_RC.
// Built in three forms: with the "_v2" entry points (default), without them (FAKE_NVML_OLD), and
// without any initialisation (FAKE_NVML_NOINIT).
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int env(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? std::atoi(v) : fallback;
}

int devices[64];
const char* lastInit = "";

int getCount(unsigned* n) {
  if (int rc = env("FAKE_NVML_COUNT_RC", 0); rc != 0) return rc;
  *n = static_cast<unsigned>(env("FAKE_NVML_COUNT", 2));
  return 0;
}

int getHandle(unsigned i, void** dev) {
  if (static_cast<int>(i) == env("FAKE_NVML_BAD_HANDLE", -1) || i >= 64) return 2;
  devices[i] = static_cast<int>(i);
  *dev = &devices[i];
  return 0;
}

}  // namespace

extern "C" {

const char* fake_nvml_last_init() { return lastInit; }

#ifndef FAKE_NVML_NOINIT
int nvmlInit() {
  lastInit = "nvmlInit";
  return env("FAKE_NVML_INIT_RC", 0);
}
#ifndef FAKE_NVML_OLD
int nvmlInit_v2() {
  lastInit = "nvmlInit_v2";
  return env("FAKE_NVML_INIT_RC", 0);
}
#endif
#endif

int nvmlDeviceGetCount(unsigned* n) { return getCount(n); }
int nvmlDeviceGetHandleByIndex(unsigned i, void** dev) { return getHandle(i, dev); }
#ifndef FAKE_NVML_OLD
int nvmlDeviceGetCount_v2(unsigned* n) { return getCount(n); }
int nvmlDeviceGetHandleByIndex_v2(unsigned i, void** dev) { return getHandle(i, dev); }
#endif

int nvmlDeviceGetName(void* dev, char* name, unsigned length) {
  if (int rc = env("FAKE_NVML_NAME_RC", 0); rc != 0) return rc;
  std::snprintf(name, length, "Fake GPU %d", *static_cast<int*>(dev));
  return 0;
}

int nvmlDeviceGetTemperature(void* dev, int sensor, unsigned* temp) {
  (void)dev;
  if (sensor != 0) return 2;
  if (int rc = env("FAKE_NVML_TEMP_RC", 0); rc != 0) return rc;
  *temp = static_cast<unsigned>(env("FAKE_NVML_TEMP", 61));
  return 0;
}

}  // extern "C"
