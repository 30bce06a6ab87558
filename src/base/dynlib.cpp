/*
 * Wraps dlopen and dlsym: a Library owns one handle, closed on destruction or move-assignment, and
 * loader failures become errors carrying the loader's text.
 */
#include "base/dynlib.h"

#include <dlfcn.h>

namespace ov::dynlib {

Library& Library::operator=(Library&& o) noexcept {
  if (this != &o) {
    // Closes its own handle before taking o's; nulling o's handle keeps o's destructor from
    // closing the same one again.
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = o.handle_;
    name_ = std::move(o.name_);
    o.handle_ = nullptr;
  }
  return *this;
}

Library::~Library() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

Result<Library> Library::Open(std::string_view soname) {
  Library lib;
  lib.name_ = std::string(soname);
  ::dlerror();  // the loader's message is per thread; start from a clean one
  lib.handle_ = ::dlopen(lib.name_.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (lib.handle_ == nullptr) {
    const char* why = ::dlerror();
    return Fail("无法加载 " + lib.name_ + "：" + (why != nullptr ? why : "unknown error"), ErrKind::NotFound);
  }
  return lib;
}

Result<void*> Library::Symbol(const char* name) const {
  // A default-built or moved-from Library has no handle, so this fails instead of calling dlsym.
  if (handle_ == nullptr) return Fail(name_ + " 未加载");
  ::dlerror();
  void* sym = ::dlsym(handle_, name);
  if (sym == nullptr) return Fail(name_ + " 缺少函数 " + name, ErrKind::NotFound);
  return sym;
}

}  // namespace ov::dynlib
