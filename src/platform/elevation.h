// Elevation and the right to manage services, in place of GetTokenInformation(TokenElevation) and of
// OpenSCManager with SC_MANAGER_CREATE_SERVICE.
//
// Stand-in: a process is elevated, and may manage services, when its effective uid is 0, unless the
// setting file $OV_PLATFORM_DIR/elevation.json says otherwise:
//   {"elevated": false, "can_manage_services": false}
// Either member may be given; a member that is absent, or not a boolean, keeps the uid's answer, and
// so does a setting file that is missing or does not parse.
//
// StartElevated stands in for starting a program with the shell verb "RunAs" (the consent prompt).
// It needs effective uid 0, and it is refused as a declined prompt when the setting file says
//   {"runas": "declined"}
// A program it starts is marked through the environment (OV_PLATFORM_ELEVATED=1); in such a process
// the two answers come from the setting's "elevated_child" object instead (same members, same
// defaults), so a test can let the first instance lack the right while the elevated one has it:
//   {"can_manage_services": false, "elevated_child": {"can_manage_services": true}}
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace ov::platform::elevation {

// Whether the process token is elevated.
bool IsElevated();
// Whether the service control manager can be opened with the right to create services.
bool CanManageServices();

// Starts the program (argv[0] a host path, no PATH search) elevated, detached, with its standard
// streams on /dev/null, and returns once it has started, as the shell verb does. Errors: "操作已被用户取消。" when the
// prompt is declined (or cannot be shown: not uid 0), the start's error otherwise.
Result<void> StartElevated(const std::vector<std::string>& argv);

}  // namespace ov::platform::elevation
