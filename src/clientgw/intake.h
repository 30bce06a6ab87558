// The records client PCs post, decoded as the gateway reads them: the body's first JSON value, keys
// matched exactly and then without regard to case, unknown keys ignored, a member of the wrong type
// refusing the whole record; free members (payload, tempdrv, viruri, data) kept as they came.
#pragma once

#include <string_view>

#include "base/error.h"
#include "clientgw/clientgw.h"

namespace ov::clientgw {

Result<Snap> DecodeSnap(std::string_view body);
Result<EvtBatch> DecodeEvtBatch(std::string_view body);
Result<Rslt> DecodeRslt(std::string_view body);
Result<CmdRslt> DecodeCmdRslt(std::string_view body);
Result<WallpaperRslt> DecodeWallpaperRslt(std::string_view body);

}  // namespace ov::clientgw
