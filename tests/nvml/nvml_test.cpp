/*
 * Runs the nvml loader against the scripted library built in three forms: with the "_v2" entry
 * points, without them, and with no init entry at all. Its answers are steered through FAKE_NVML_*
 * variables set by ScopedEnv, which the library reads on every call. So one loaded library can be
 * driven through count, handle, name and temperature failures in turn. Which init entry the loader
 * called is read back through fake_nvml_last_init.
 */
#include "nvml/nvml.h"

#include <gtest/gtest.h>

#include "base/dynlib.h"
#include "testutil/testutil.h"

namespace ov::nvml {
namespace {

using testutil::ScopedEnv;

// Returns "?" when the library can't be opened or lacks the symbol, so a mismatch fails the EXPECT
// on a plain value instead of calling through a null pointer.
std::string lastInit(const char* path) {
  Result<dynlib::Library> lib = dynlib::Library::Open(path);
  if (!lib) return "?";
  const char* (*fn)() = nullptr;
  if (!lib->Bind(fn, "fake_nvml_last_init")) return "?";
  return fn();
}

TEST(Nvml, LoadsTheFirstPathThatLoadsAndPrefersTheNewEntryPoints) {
  // The first path doesn't exist, so the loader must go on to the next one. With no variables set,
  // the library reports 2 devices named "Fake GPU <index>" at 61 degrees.
  auto lib = Library::Load({"/nonexistent/libnvidia-ml.so.1", OV_FAKE_NVML_NEW});
  ASSERT_FALSE(lib->Err().has_value()) << lib->Err()->Message();
  EXPECT_EQ(lastInit(OV_FAKE_NVML_NEW), "nvmlInit_v2");
  Result<std::vector<Device>> devs = lib->Devices();
  ASSERT_TRUE(devs.has_value()) << devs.error().Message();
  ASSERT_EQ(devs->size(), 2u);
  EXPECT_EQ((*devs)[1].Index, 1);
  EXPECT_EQ((*devs)[1].Name, "Fake GPU 1");
  // The library only answers sensor 0; any other sensor gets code 2.
  Result<std::uint32_t> t = (*devs)[0].Temperature(0);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t, 61u);

  // This build has no "_v2" symbols, so the loader must fall back to nvmlInit and the plain count
  // and handle calls.
  auto old = Library::Load({OV_FAKE_NVML_OLD});
  ASSERT_FALSE(old->Err().has_value());
  EXPECT_EQ(lastInit(OV_FAKE_NVML_OLD), "nvmlInit");
  EXPECT_EQ(old->Devices()->size(), 2u);
}

TEST(Nvml, LoadFailuresKeepTheirTexts) {
  // No path here yields a library. The Library still exists, and its Devices and Temperature calls
  // fail with texts of their own.
  auto none = Library::Load({"/nonexistent/libnvidia-ml.so.1", "libnvidia-ml.so.1", "relative/lib.so"});
  ASSERT_TRUE(none->Err().has_value());
  EXPECT_EQ(none->Err()->Message(), "未找到 nvml.dll（无 NVIDIA 驱动）");
  EXPECT_EQ(none->Devices().error().Message(), "未找到 nvml.dll（无 NVIDIA 驱动）");
  EXPECT_EQ(none->Temperature(nullptr, 0).error().Message(), "nvml 函数未加载");

  // This build exports neither init entry. The message keeps a fixed prefix and still names
  // nvmlInit.
  auto noInit = Library::Load({OV_FAKE_NVML_NOINIT});
  ASSERT_TRUE(noInit->Err().has_value());
  EXPECT_TRUE(noInit->Err()->Message().starts_with("nvmlInit 不可用（驱动过老）：")) << noInit->Err()->Message();
  EXPECT_NE(noInit->Err()->Message().find("nvmlInit"), std::string::npos);

  // Both init entries then return 9, and the loader reports that code in its text.
  const ScopedEnv rc("FAKE_NVML_INIT_RC", "9");
  auto failed = Library::Load({OV_FAKE_NVML_NEW});
  ASSERT_TRUE(failed->Err().has_value());
  EXPECT_EQ(failed->Err()->Message(), "nvmlInit 失败 code=9");
}

TEST(Nvml, DeviceListSkipsUnreadableHandlesAndKeepsIndexes) {
  auto lib = Library::Load({OV_FAKE_NVML_NEW});
  ASSERT_FALSE(lib->Err().has_value());
  {
    // Three devices where index 1's handle fails and every name call returns 3. Devices 0 and 2
    // are kept with their real indexes, and a failed name leaves Name empty instead of dropping
    // the device.
    const ScopedEnv count("FAKE_NVML_COUNT", "3"), bad("FAKE_NVML_BAD_HANDLE", "1"), name("FAKE_NVML_NAME_RC", "3");
    Result<std::vector<Device>> devs = lib->Devices();
    ASSERT_TRUE(devs.has_value());
    ASSERT_EQ(devs->size(), 2u);
    EXPECT_EQ((*devs)[0].Index, 0);
    EXPECT_EQ((*devs)[1].Index, 2);
    EXPECT_EQ((*devs)[1].Name, "");
  }
  {
    const ScopedEnv rc("FAKE_NVML_COUNT_RC", "4");
    EXPECT_EQ(lib->Devices().error().Message(), "nvmlDeviceGetCount 失败 code=4");
  }
  const ScopedEnv rc("FAKE_NVML_TEMP_RC", "15");
  EXPECT_EQ((*lib->Devices())[0].Temperature(0).error().Message(), "nvmlDeviceGetTemperature code=15");
}

TEST(Nvml, TheProcessLoadIsOneAttemptFromFixedAbsolutePaths) {
  // Every candidate path must begin with '/'.
  for (const std::string& p : LibraryPaths()) EXPECT_EQ(p.front(), '/') << p;
  // This machine has no NVIDIA driver: the answer stays the same without another load.
  if (Load()) GTEST_SKIP() << "an NVIDIA library is installed here";
  const std::string first = Load().error().Message();
  EXPECT_EQ(first, "未找到 nvml.dll（无 NVIDIA 驱动）");
  EXPECT_EQ(Devices().error().Message(), first);
}

}  // namespace
}  // namespace ov::nvml
