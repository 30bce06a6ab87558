/*
 * Tests dynamic loading against the system C library. Bind looks up a symbol and stores it in a
 * typed function pointer. A missing symbol gives a failed Result whose message names the library
 * and the function. A missing library gives a NotFound error whose text names the library and then
 * the loader's reason.
 */
#include "base/dynlib.h"

#include <gtest/gtest.h>

#include <cstring>

namespace ov::dynlib {
namespace {

TEST(DynLib, ResolvesSymbolsOfALoadedLibrary) {
  Result<Library> libc = Library::Open("libc.so.6");
  ASSERT_TRUE(libc) << libc.error().Message();
  decltype(&std::strlen) strlenFn = nullptr;
  ASSERT_TRUE(libc->Bind(strlenFn, "strlen"));
  EXPECT_EQ(strlenFn("vexoser"), 7u);

  Result<void*> missing = libc->Symbol("ov_no_such_function");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "libc.so.6 缺少函数 ov_no_such_function");
}

TEST(DynLib, AMissingLibraryNamesItselfAndTheReason) {
  Result<Library> lib = Library::Open("libov-not-installed.so.1");
  ASSERT_FALSE(lib);
  // Only the prefix is checked; after the second copy of the name comes the dynamic loader's own
  // reason.
  EXPECT_TRUE(lib.error().Message().starts_with("无法加载 libov-not-installed.so.1：libov-not-installed.so.1: "))
      << lib.error().Message();
  EXPECT_EQ(lib.error().Kind(), ErrKind::NotFound);
}

}  // namespace
}  // namespace ov::dynlib
