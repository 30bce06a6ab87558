// The transport of downloads: one HTTP(S) GET streamed to the caller in chunks.
//
// The real transport (Curl) runs over libcurl, loaded on first use: https sources are verified against
// the system roots plus an optional extra CA file; redirects are followed up to 10 times, each hop with
// its own proxy choice; the proxy comes from the environment (HTTP_PROXY/http_proxy for http,
// HTTPS_PROXY/https_proxy for https, NO_PROXY/no_proxy), never for loopback or "localhost"; its sockets
// are close-on-exec. Error texts name only the source's scheme and host (Base), never its path or
// query: signed query strings must not reach the log or the center.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace ov::download {

// The environment variable naming an extra CA file (PEM) trusted besides the system roots.
inline constexpr std::string_view kExtraCAEnv = "OV_DOWNLOAD_CA_FILE";

// The stall limit where a caller has no rule of its own: no byte for this long ends the try.
inline constexpr std::chrono::milliseconds kDefaultStallLimit = std::chrono::seconds(60);

struct GetOptions {
  // The whole request, body included; zero: no limit.
  std::chrono::milliseconds timeout{0};
  // Name lookup and connection; zero: libcurl's default.
  std::chrono::milliseconds connectTimeout{0};
  // No byte received for this long (from the request on, headers and body alike) ends the transfer
  // with Stalled(stallLimit); zero: no limit.
  std::chrono::milliseconds stallLimit{0};
  // The clock that measures the stall; null: the real clock.
  Clock* clock = nullptr;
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

class Transport {
 public:
  virtual ~Transport() = default;
  // One GET. Returns the head when the transfer ended (whatever the status). Transport failures read
  // `Get "<base>": <reason>`; a context that ends aborts the transfer with its error, wrapped the same
  // way (`Get "<base>": context canceled`, still recognised by Is); a stall gives Stalled(limit)
  // unwrapped. OnHead decides what a status other than 200 means (the body of such a response is still
  // streamed unless it aborts).
  virtual Result<Head> Get(const Context& ctx, std::string_view url, const GetOptions& opts, const OnHead& onHead,
                           const OnChunk& onChunk) = 0;
};

// The libcurl transport, shared by the whole process (never destroyed). When libcurl cannot be loaded,
// every Get fails with `Get "<base>": 无法加载 libcurl.so.4：...`.
Transport& Curl();

// The sentinel that every stall error wraps.
const Error& ErrStalled();
// "下载停滞：60 秒没有收到数据" (kind Timeout, recognised by Is(ErrStalled())).
Error Stalled(std::chrono::milliseconds limit);

// The source of a URL: scheme "://" host (with port), after trimming white space; "" when the URL has
// no scheme or no host.
std::string Base(std::string_view url);

}  // namespace ov::download
