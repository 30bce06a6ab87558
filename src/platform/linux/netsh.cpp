/*
 * Records a netsh command line instead of running one, appending the arguments as a JSON string
 * array to netsh.log in the platform folder. Through netsh.json, a call can act as if netsh were
 * missing, in which case nothing is logged, or as if netsh exited with a nonzero status after the
 * line was logged.
 */
#include "platform/netsh.h"

#include "base/files.h"
#include "base/json.h"
#include "platform/platformdir.h"

namespace ov::platform::netsh {

Result<void> Run(const std::vector<std::string>& args) {
  json::Object settings;
  // A settings file that is missing or malformed leaves settings empty, and that means success
  // with the line logged.
  if (Result<std::string> text = files::ReadFile(files::Join(PlatformDir(), "netsh.json")); text) {
    if (Result<json::Value> v = json::Parse(*text); v && v->is_object()) settings = v->as_object();
  }
  if (const json::Value* missing = settings.if_contains("missing");
      missing != nullptr && missing->is_bool() && missing->as_bool()) {
    return std::unexpected(Error("exec: \"netsh\": executable file not found in %PATH%", ErrKind::NotFound));
  }
  // The folder is created first so that the append can succeed on a fresh setup.
  if (Result<void> dir = files::MkdirAll(PlatformDir(), 0755); !dir) return dir;
  const std::string line = json::Write(json::StringArray(args)) + "\n";
  if (Result<void> w = files::AppendFile(files::Join(PlatformDir(), "netsh.log"), line, 0644); !w) return w;
  // The failing exit is reported only after logging, so the log lists failed runs as well.
  if (const json::Value* exit = settings.if_contains("exit");
      exit != nullptr && exit->is_int64() && exit->as_int64() != 0) {
    return std::unexpected(Error("exit status " + std::to_string(exit->as_int64())));
  }
  return {};
}

}  // namespace ov::platform::netsh
