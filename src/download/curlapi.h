// The libcurl functions the transport uses, resolved from the Debian runtime library on first use
// (private to the download module).
#pragma once

#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>

#include "base/dynlib.h"
#include "base/error.h"

namespace ov::download::detail {

inline constexpr const char* kCurlSoname = "libcurl.so.4";

struct CurlApi {
  dynlib::Library library;  // kept loaded with the table
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
};

// The table, loaded and curl_global_init'ed once (thread-safe); the error says why it cannot be.
const Result<const CurlApi*>& LoadCurl();

}  // namespace ov::download::detail
