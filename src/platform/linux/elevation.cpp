/*
 * Answers whether the process runs elevated and whether it may manage services, and starts a
 * program elevated, all steered by an optional elevation.json in the platform folder. settings
 * reads and parses that file again on every call. setting takes a boolean from the top level of
 * the file, or from its "elevated_child" object when the environment mark shows that StartElevated
 * started this process. When there is no usable answer, the effective user id decides, and root
 * counts as elevated. StartElevated sets the mark in the child's environment, which is how the
 * child comes to read the nested scope.
 */
#include "platform/elevation.h"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string_view>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "platform/platformdir.h"

namespace ov::platform::elevation {

namespace {

constexpr const char* kElevatedMark = "OV_PLATFORM_ELEVATED";

// Gives nullopt when the file is missing or unreadable, is not JSON, or is not an object, and
// callers treat every one of these as having no setting.
std::optional<json::Object> settings() {
  Result<std::string> text = files::ReadFile(files::Join(PlatformDir(), "elevation.json"));
  if (!text) return std::nullopt;
  Result<json::Value> v = json::Parse(*text);
  if (!v || !v->is_object()) return std::nullopt;
  return v->as_object();
}

bool startedElevated() {
  const char* mark = std::getenv(kElevatedMark);
  // Only the exact value "1", which StartElevated sets, counts; values such as "0" or "true" do
  // not.
  return mark != nullptr && std::string_view(mark) == "1";
}

// The setting's answer for key (for an elevated child, inside "elevated_child"); nullopt when none.
std::optional<bool> setting(std::string_view key) {
  std::optional<json::Object> s = settings();
  if (!s) return std::nullopt;
  const json::Object* scope = &*s;
  if (startedElevated()) {
    const json::Value* child = s->if_contains("elevated_child");
    // An elevated child without a nested object gets no answer, even if the top level has the key,
    // so its callers fall back to the effective user id.
    if (child == nullptr || !child->is_object()) return std::nullopt;
    scope = &child->as_object();
  }
  const json::Value* member = scope->if_contains(key);
  if (member == nullptr || !member->is_bool()) return std::nullopt;
  return member->as_bool();
}

bool isRoot() { return ::geteuid() == 0; }

}  // namespace

bool IsElevated() { return setting("elevated").value_or(isRoot()); }

bool CanManageServices() { return setting("can_manage_services").value_or(isRoot()); }

Result<void> StartElevated(const std::vector<std::string>& argv) {
  const Error declined("操作已被用户取消。", ErrKind::Cancelled);
  // A caller that is not root is always refused with the cancelled error, as though the user had
  // declined; a "runas": "declined" setting refuses a root caller in the same way.
  if (!isRoot()) return Fail(declined);
  if (std::optional<json::Object> s = settings()) {
    const json::Value* runas = s->if_contains("runas");
    if (runas != nullptr && runas->is_string() && runas->as_string() == "declined") return Fail(declined);
  }
  proc::SpawnOptions o;
  o.argv = argv;
  // The mark makes the child read the "elevated_child" scope of the settings.
  o.setEnv = {{kElevatedMark, "1"}};
  o.newSession = true;
  o.nullStdio = true;  // an elevated program gets a console of its own, never its starter's streams
  Result<pid_t> pid = proc::SpawnDetached(o);
  // The child's pid is dropped, so success means only that the spawn worked.
  if (!pid) return Fail(pid.error());
  return {};
}

}  // namespace ov::platform::elevation
