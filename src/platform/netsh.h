// The network shell, for the firewall rules the agent keeps (netsh advfirewall ...): one run with an
// argument vector, waited for; an error when it cannot start or ends with a non-zero exit code.
//
// Stand-in: a recorded no-op. Each run appends its argument vector as one JSON line (a list of texts)
// to $OV_PLATFORM_DIR/netsh.log, so tests and the demo can read the rules that were asked for. The
// setting file $OV_PLATFORM_DIR/netsh.json switches failures on:
//   {"missing": true}  every run fails as a program that cannot be found ("exec: \"netsh\": executable
//                      file not found in %PATH%")
//   {"exit": 1}        every run is recorded and then fails with "exit status 1"
// A run also fails when the record cannot be written.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace ov::platform::netsh {

Result<void> Run(const std::vector<std::string>& args);

}  // namespace ov::platform::netsh
