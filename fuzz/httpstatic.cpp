// The static-file answer's readers of request headers: the Range header against file sizes, the three
// HTTP date forms (If-Modified-Since and the like) and the content sniffing of a file's first bytes.
// The first part is the Range header, the second a date, the third the content.
#include <cstdint>
#include <string>

#include "fuzz.h"
#include "httpd/static.h"

namespace httpd = ov::httpd;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = ov::fuzz::Split(ov::fuzz::Bytes(data, size), 3);
  for (const std::uint64_t fileSize :
       {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1000}, std::uint64_t{1} << 62}) {
    ov::Result<std::vector<httpd::ByteRange>> ranges = httpd::ParseRange(parts[0], fileSize);
    if (!ranges) continue;
    for (const httpd::ByteRange& r : *ranges) {
      ov::fuzz::Check(r.start <= fileSize && r.length <= fileSize - r.start, "a range lies inside the file");
    }
  }
  if (const auto t = httpd::ParseHttpDate(parts[1])) {
    const std::string text = httpd::HttpDate(*t);
    const auto again = httpd::ParseHttpDate(text);
    ov::fuzz::Check(again.has_value() && *again == std::chrono::time_point_cast<std::chrono::seconds>(*t),
                    "a date read back from its own text is the same second");
  }
  const std::string type = httpd::DetectContentType(parts[2]);
  ov::fuzz::Check(!type.empty(), "every content has a type");
  return 0;
}
