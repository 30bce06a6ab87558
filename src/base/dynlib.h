// Shared libraries loaded at run time (dlopen), for the optional ones the program needs only on some
// paths (downloads, archives): they cost neither start-up time nor memory until first used.
//
// A user keeps one table of function pointers per library, filled once (thread-safe, through a
// function-local static) and never unloaded: detached tasks may still call into it while the process
// ends.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ov::dynlib {

// One loaded library; closed when destroyed unless released.
class Library {
 public:
  Library() = default;
  Library(Library&& o) noexcept : handle_(o.handle_), name_(std::move(o.name_)) { o.handle_ = nullptr; }
  Library& operator=(Library&& o) noexcept;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library();

  // Loads the library by its soname (resolving every symbol now, private to its users). A missing
  // library fails with "无法加载 <soname>：<the loader's reason>".
  static Result<Library> Open(std::string_view soname);

  // The address of a symbol; a missing one fails with "<soname> 缺少函数 <name>".
  Result<void*> Symbol(const char* name) const;

  // Resolves name into fn, typed as the declaration it stands for.
  template <class F>
  Result<void> Bind(F*& fn, const char* name) const {
    Result<void*> sym = Symbol(name);
    if (!sym) return Fail(sym.error());
    fn = reinterpret_cast<F*>(*sym);
    return {};
  }

  const std::string& Name() const { return name_; }

 private:
  void* handle_ = nullptr;
  std::string name_;
};

}  // namespace ov::dynlib
