// The data directory's access control (HardenDir): the two runs of the access-list tool.
#include "platform/acl.h"
#include "winsvc/winsvc.h"

namespace ov::winsvc {

Result<void> HardenDir(std::string_view dir) {
  (void)platform::acl::ResetTree(dir);  // the reset's outcome is ignored; the second run decides
  return platform::acl::RestrictToOwner(dir);
}

}  // namespace ov::winsvc
