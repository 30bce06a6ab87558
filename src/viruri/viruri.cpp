#include "viruri/viruri.h"

#include "base/files.h"
#include "platform/knownfolders.h"

namespace ov::viruri {

std::string Dir() {
  return files::Join(platform::knownfolders::Path(platform::knownfolders::Folder::kProgramData), "lydesk");
}

}  // namespace ov::viruri
