// The remote-access watcher: processes of remote-access tools named by the center that hold
// connections to public addresses, and remote desktop sessions.
#pragma once

#include <cstdint>
#include <string>

namespace ov::remotewatch {

// One connection of a remote-access tool that the watcher saw.
struct Event {
  std::string tool;
  std::string peerIp;
  std::int64_t localPort = 0;
  std::uint32_t pid = 0;
};

}  // namespace ov::remotewatch
