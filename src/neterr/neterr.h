// Turns a failed network operation into one Chinese hint for the operator: refused, time-out, name
// resolution, certificate or other.
#pragma once

#include <string_view>

#include "base/error.h"

namespace ov::neterr {

// The hint for err; target is the base URL that was contacted. The hint is a new error (err is not
// wrapped); the first matching class wins: refused (kind Refused, or system code 10061 / ECONNREFUSED),
// time-out (kind Timeout, or "timeout" / "timed out" in the lower-cased text), name resolution (kind
// NameResolution), certificate ("x509", "tls:" or "certificate" in the text), other (with the detail).
ov::Error Explain(const ov::Error& err, std::string_view target);

}  // namespace ov::neterr
