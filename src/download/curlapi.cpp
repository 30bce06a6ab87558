/*
 * Resolves the libcurl entry points from the shared library at run time into one process-wide
 * table, then runs curl_global_init. LoadCurl keeps the outcome, whether the table or the error,
 * in a function-local static, so every caller gets the same result.
 */
#include "download/curlapi.h"

#include <memory>
#include <string>

namespace ov::download::detail {

namespace {

Result<const CurlApi*> load() {
  Result<dynlib::Library> lib = dynlib::Library::Open(kCurlSoname);
  if (!lib) return Fail(lib.error());
  auto api = std::make_unique<CurlApi>();
  Result<void> ok;
  // The binding stops at the first symbol that cannot be resolved: once ok holds an error, later
  // calls skip, so the error names that first missing symbol.
  auto bind = [&](auto*& fn, const char* name) {
    if (ok) ok = lib->Bind(fn, name);
  };
  bind(api->global_init, "curl_global_init");
  bind(api->easy_strerror, "curl_easy_strerror");
  bind(api->multi_strerror, "curl_multi_strerror");
  bind(api->easy_init, "curl_easy_init");
  bind(api->easy_cleanup, "curl_easy_cleanup");
  bind(api->easy_setopt, "curl_easy_setopt");
  bind(api->easy_getinfo, "curl_easy_getinfo");
  bind(api->multi_init, "curl_multi_init");
  bind(api->multi_cleanup, "curl_multi_cleanup");
  bind(api->multi_add_handle, "curl_multi_add_handle");
  bind(api->multi_remove_handle, "curl_multi_remove_handle");
  bind(api->multi_perform, "curl_multi_perform");
  bind(api->multi_poll, "curl_multi_poll");
  bind(api->multi_wakeup, "curl_multi_wakeup");
  bind(api->multi_info_read, "curl_multi_info_read");
  if (!ok) return Fail(ok.error());
  // Global init runs only after every symbol is bound, so easy_strerror is available to word its
  // failure.
  if (CURLcode code = api->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    return Fail(std::string("libcurl: ") + api->easy_strerror(code));
  }
  api->library = std::move(*lib);
  return api.release();  // never freed: detached tasks may download while the process ends
}

}  // namespace

const Result<const CurlApi*>& LoadCurl() {
  // A function-local static is initialized once, even when first calls race; a failed load is kept
  // too and is never retried.
  static const Result<const CurlApi*> api = load();
  return api;
}

}  // namespace ov::download::detail
