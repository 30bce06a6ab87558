#include "platform/elevation.h"

#include <unistd.h>

#include <optional>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "platform/platformdir.h"

namespace ov::platform::elevation {

namespace {

// The setting's answer for key; nullopt when there is none.
std::optional<bool> setting(std::string_view key) {
  Result<std::string> text = files::ReadFile(files::Join(PlatformDir(), "elevation.json"));
  if (!text) return std::nullopt;
  Result<json::Value> v = json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  const json::Value* member = v->as_object().if_contains(key);
  if (member == nullptr || !member->is_bool()) return std::nullopt;
  return member->as_bool();
}

bool isRoot() { return ::geteuid() == 0; }

}  // namespace

bool IsElevated() { return setting("elevated").value_or(isRoot()); }

bool CanManageServices() { return setting("can_manage_services").value_or(isRoot()); }

}  // namespace ov::platform::elevation
