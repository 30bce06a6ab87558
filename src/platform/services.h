// The service control manager's query, in place of OpenSCManager/OpenService/QueryServiceStatus.
//
// The stand-in keeps a file-backed registry of services in $OV_PLATFORM_DIR/services/: a service is
// registered when services/<name>.json exists. Its "state" member holds the current state as one of
// the words stopped, start_pending, stop_pending, running, continue_pending, pause_pending, paused;
// a missing "state" reads as stopped.
//
// A process that the registry starts as a service finds its service name in the environment variable
// OV_SERVICE_NAME (kServiceNameEnv); that marker is how a program learns it runs as a service.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ov::platform::services {

// The service states of the service control manager.
enum class State {
  Stopped,
  StartPending,
  StopPending,
  Running,
  ContinuePending,
  PausePending,
  Paused,
};

// The environment variable that marks a process started as a service; its value is the service name.
inline constexpr std::string_view kServiceNameEnv = "OV_SERVICE_NAME";

// The registry folder: $OV_PLATFORM_DIR/services.
std::string RegistryDir();

// The state of a registered service; nullopt when no service of that name is registered. Fails when
// the name is not a plain file name, or when the registry entry cannot be read or does not parse
// (kind Invalid for a malformed entry).
Result<std::optional<State>> Query(std::string_view name);

// The registry word of a state ("running", ...) and back; nullopt for an unknown word.
std::string_view StateWord(State state);
std::optional<State> ParseStateWord(std::string_view word);

}  // namespace ov::platform::services
