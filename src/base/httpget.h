// HTTP(S) downloads over libcurl: one GET streamed to the caller in chunks.
//
// https sources are verified against the system roots plus an optional extra CA file; redirects are
// followed up to 10 times; the proxy comes from the environment (HTTP_PROXY/http_proxy for http,
// HTTPS_PROXY/https_proxy for https, NO_PROXY/no_proxy), never for loopback or "localhost".
// Error texts name only the source's scheme and host (Base), never its path or query: signed query
// strings must not reach the log or the center.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace ov::httpget {

// The environment variable naming an extra CA file (PEM) trusted besides the system roots.
inline constexpr std::string_view kExtraCAEnv = "OV_DOWNLOAD_CA_FILE";

struct Options {
  // The whole request, body included; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Name lookup and connection; zero: libcurl's default.
  std::chrono::milliseconds connectTimeout{0};
  // Extra trusted CA file; empty: the one named by kExtraCAEnv, if any.
  std::string extraCAFile;
  // Largest chunk handed to OnChunk.
  std::size_t chunkSize = 256 * 1024;
};

// The response head, known before the first chunk.
struct Head {
  long status = 0;
  std::int64_t contentLength = -1;  // -1: the server announced none
};

// Called once with the head before any chunk (also for an empty body). An error aborts the transfer
// and is returned by Get unchanged.
using OnHead = std::function<Result<void>(const Head&)>;
// Called with each chunk of the body, in order. An error aborts the transfer and is returned by Get
// unchanged.
using OnChunk = std::function<Result<void>(std::string_view chunk)>;

// One GET. Returns the head when the transfer ended (whatever the status). Transport failures read
// `Get "<base>": <reason>`; a context that ends aborts the transfer with its error, wrapped the same way
// (`Get "<base>": context canceled`, still recognised by Is). OnHead decides what a status other than
// 200 means (the body of such a response is still streamed unless it aborts).
Result<Head> Get(const Context& ctx, std::string_view url, const Options& opts, const OnHead& onHead,
                 const OnChunk& onChunk);

// The source of a URL: scheme "://" host (with port), after trimming white space; "" when the URL has
// no scheme or no host.
std::string Base(std::string_view url);

}  // namespace ov::httpget
