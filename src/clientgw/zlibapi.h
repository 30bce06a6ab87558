// The zlib functions the folder packs use, resolved from the system's runtime library when the first
// pack is served (private to the gateway), so that the agent does not load zlib at every start.
#pragma once

#include <zlib.h>

#include "base/dynlib.h"
#include "base/error.h"

namespace ov::clientgw::detail {

struct ZlibApi {
  dynlib::Library library;  // kept loaded with the table
  decltype(&::deflateInit2_) deflateInit2_ = nullptr;
  decltype(&::deflate) deflate = nullptr;
  decltype(&::deflateEnd) deflateEnd = nullptr;
  decltype(&::deflateReset) deflateReset = nullptr;
  decltype(&::deflateParams) deflateParams = nullptr;
  decltype(&::crc32) crc32 = nullptr;
};

// The table, loaded once (thread-safe); the error names the library or function that is missing.
const Result<const ZlibApi*>& LoadZlib();

}  // namespace ov::clientgw::detail
