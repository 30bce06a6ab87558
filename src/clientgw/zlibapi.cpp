/*
 * Resolves the zlib functions from libz.so.1. load binds each function in order and skips the rest
 * after the first failure. On success it moves the library into a table that is released and never
 * freed.
 */
#include "clientgw/zlibapi.h"

#include <memory>
#include <utility>

namespace ov::clientgw::detail {

namespace {

Result<const ZlibApi*> load() {
  Result<dynlib::Library> lib = dynlib::Library::Open("libz.so.1");
  if (!lib) return Fail(lib.error());
  auto api = std::make_unique<ZlibApi>();
  Result<void> ok;
  auto bind = [&](auto*& fn, const char* name) {
    if (ok) ok = lib->Bind(fn, name);
  };
  bind(api->deflateInit2_, "deflateInit2_");
  bind(api->deflate, "deflate");
  bind(api->deflateEnd, "deflateEnd");
  bind(api->deflateReset, "deflateReset");
  bind(api->deflateParams, "deflateParams");
  bind(api->crc32, "crc32");
  if (!ok) return Fail(ok.error());
  api->library = std::move(*lib);
  return api.release();  // never freed: a pack may stream while the process ends
}

}  // namespace

const Result<const ZlibApi*>& LoadZlib() {
  // The outcome is kept, error included, so a failed load is never retried.
  static const Result<const ZlibApi*> api = load();
  return api;
}

}  // namespace ov::clientgw::detail
