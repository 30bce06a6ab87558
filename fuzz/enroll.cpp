// The enrollment API's answers: the envelope {code, message, data} with the HTTP status, the payloads
// of the pre-check and of the enrollment, and the endpoint the operator types.
#include "enroll/enroll.h"

#include <cstdint>

#include "base/json.h"
#include "fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first two bytes choose the HTTP status (0 to 65535), the rest is the body.
  const int status = size >= 2 ? (data[0] << 8 | data[1]) : 200;
  const std::string_view body = size >= 2 ? ov::fuzz::Bytes(data + 2, size - 2) : std::string_view{};

  ov::Result<std::optional<ov::json::Value>> payload = ov::enroll::ReadEnvelope(status, body);
  if (!payload) {
    int rejected = 0;
    (void)ov::enroll::IsRejected(payload.error(), &rejected);
    (void)payload.error().Message();
  } else if (payload->has_value()) {
    ov::enroll::CodeInfo info;
    (void)ov::json::Decode(**payload, info);
    ov::enroll::Result result;
    (void)ov::json::Decode(**payload, result);
  }
  (void)ov::enroll::NormalizeEndpoint(body);
  return 0;
}
