#include "base/files.h"
#include "base/timefmt.h"
#include "lockui/lockui.h"
#include "paths/paths.h"
#include "platform/drives.h"

namespace ov::lockui {

void LogLine(const std::string& text) {
  const std::string dir = platform::drives::HostPath(paths::DataDir());
  if (!files::IsDir(dir)) (void)files::MkdirAll(dir, 0700);  // the append below reports its own failure
  const std::string line = timefmt::LocalStampSeconds(std::chrono::system_clock::now()) + " " + text + "\n";
  (void)files::AppendFile(files::Join(dir, "lock-ui.log"), line, 0600);  // a line that cannot be written is dropped
}

}  // namespace ov::lockui
