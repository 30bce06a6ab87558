// Elevation and the right to manage services, in place of GetTokenInformation(TokenElevation) and of
// OpenSCManager with SC_MANAGER_CREATE_SERVICE.
//
// Stand-in: a process is elevated, and may manage services, when its effective uid is 0, unless the
// setting file $OV_PLATFORM_DIR/elevation.json says otherwise:
//   {"elevated": false, "can_manage_services": false}
// Either member may be given; a member that is absent, or not a boolean, keeps the uid's answer, and
// so does a setting file that is missing or does not parse.
#pragma once

namespace ov::platform::elevation {

// Whether the process token is elevated.
bool IsElevated();
// Whether the service control manager can be opened with the right to create services.
bool CanManageServices();

}  // namespace ov::platform::elevation
