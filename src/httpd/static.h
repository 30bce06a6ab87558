// The standard answer with a file's content: the content type detected from its first 512 bytes,
// Last-Modified, the conditional requests (If-Match, If-Unmodified-Since, If-None-Match,
// If-Modified-Since, If-Range), byte ranges (one range as 206, several as multipart/byteranges, none
// that overlaps as 416) and HEAD, as a browser or a media player expects of a static file.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpd/httpd.h"

namespace ov::httpd {

// The content type of data by the web's sniffing rules, over at most its first 512 bytes:
// "text/html; charset=utf-8", "image/png", "video/mp4", ..., "text/plain; charset=utf-8" for text
// without binary bytes, else "application/octet-stream".
std::string DetectContentType(std::string_view data);

// The HTTP date form "Mon, 02 Jan 2006 15:04:05 GMT".
std::string HttpDate(std::chrono::system_clock::time_point t);
// Reads that form and the two older ones (RFC 850 and asctime); nullopt when none fits.
std::optional<std::chrono::system_clock::time_point> ParseHttpDate(std::string_view text);

struct ByteRange {
  std::uint64_t start = 0, length = 0;
};
// The ranges of a Range header for a file of this size; empty for an empty header. Errors: "invalid
// range" for a header that does not parse, "invalid range: failed to overlap" when every range
// starts past the end.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, std::uint64_t size);

// Answers the exchange with the open file fd (taken over, closed when the answer ends), which must be
// a regular file. headers (Cache-Control, say) and Last-Modified go with every answer; an empty
// contentType is detected from the content.
void ServeFile(const ExchangePtr& ex, int fd, std::vector<Header> headers = {}, std::string contentType = {});

}  // namespace ov::httpd
