// Housekeeping at each start of the main loop: sealing of plain secret files and removal of the
// legacy folders of the data directory. Both are idempotent; failures are logged and retried at the
// next start, never stopping it.
#pragma once

#include <functional>
#include <string_view>

#include "base/error.h"

namespace ov::housekeeping {

// Seals in place, in this order, whichever of identity.json, identity.json.bak, lock.json and the
// legacy sub-folder's identity.json and lock.json is still plain. Logs "已封存历史明文文件" or the warning
// "明文文件封存失败（保持原样，不影响运行）" (the file left unchanged), with file (the base name).
void MigratePlainSecrets();

// Deletes the data directory's folders zederavo and then zovurer with everything in them, when they
// exist. Logs "已清理历史遗留" or the warning "遗留文件清理失败（下次启动再试）", with path (the
// folder's name).
void CleanLegacyJunk();

// The same with the removal of a whole tree given (files::RemoveAll in the one above).
using RemoveTreeFn = std::function<Result<void>(std::string_view path)>;
void CleanLegacyJunk(const RemoveTreeFn& removeTree);

}  // namespace ov::housekeeping
