// The platform stand-ins' JSON files, read by our own code: the registry tree (registry.json), the
// terminal sessions (sessions.json) and the drive table (drives.json), each part of the input one
// file. The registry is walked as the callers walk it (sub-keys, then every value as a text), the
// sessions are listed and queried, and the drive table maps paths both ways.
#include <cstdint>
#include <string>

#include "base/json.h"
#include "fuzz.h"
#include "platform/drives.h"
#include "platform/registry.h"
#include "platform/terminal.h"

namespace json = ov::json;
namespace registry = ov::platform::registry;
namespace terminal = ov::platform::terminal;
namespace drives = ov::platform::drives;

namespace {

constexpr int kDepth = 8;

// The key and its sub-keys; the value names come from the file's own members at that place.
void Walk(const registry::Key& key, const json::Object* node, int depth) {
  if (node != nullptr) {
    for (const auto& member : *node) (void)key.String(member.key());
  }
  (void)key.String("");
  if (depth == kDepth) return;
  for (const std::string& name : key.SubKeyNames()) {
    ov::Result<registry::Key> sub = key.Open(name);  // a name with "\\" in it reads as a path
    if (!sub) continue;
    const json::Object* child = nullptr;
    if (node != nullptr) {
      if (const json::Value* v = node->if_contains(name)) child = v->if_object();
    }
    Walk(*sub, child, depth + 1);
  }
}

void Registry(std::string_view text) {
  ov::Result<json::Value> tree = json::Parse(text);
  for (const char* root : {"HKLM", "HKCU", "hklm", "HKEY_LOCAL_MACHINE"}) {
    const json::Object* node = nullptr;
    if (tree && tree->is_object()) {
      if (const json::Value* v = tree->as_object().if_contains(root)) node = v->if_object();
    }
    if (ov::Result<registry::Key> key = registry::OpenKey(root, "")) Walk(*key, node, 0);
  }
  (void)registry::OpenKey("HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall");
  (void)registry::OpenKey("HKLM", "\\\\a\\\\");
}

void Sessions() {
  (void)terminal::ActiveConsoleSession();
  (void)terminal::ConsoleDesktop();
  ov::Result<std::vector<terminal::SessionInfo>> list = terminal::EnumerateSessions();
  if (!list) return;
  for (const terminal::SessionInfo& s : *list) {
    (void)terminal::QueryClientAddress(s.id);
    if (ov::Result<terminal::Token> token = terminal::QueryUserToken(s.id)) {
      (void)terminal::DuplicatePrimaryToken(*token);
    }
  }
}

void Drives() {
  for (const drives::Drive& d : drives::Table()) {
    ov::fuzz::Check(drives::IsMapped(d.letter), "a listed drive is mapped");
    const std::string root = std::string(1, d.letter) + ":\\";
    const std::string host = drives::HostPath(root + "a\\b");
    (void)drives::WindowsPath(host);
    (void)drives::WindowsPath(d.root);
    (void)drives::VolumeSpace(d.letter);
  }
  (void)drives::HostPath("z:x\\..\\y");
  (void)drives::WindowsPath("/");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> parts = ov::fuzz::Split(ov::fuzz::Bytes(data, size), 3);
  const std::string platform = ov::fuzz::Sandbox() + "/platform";
  ov::fuzz::WriteFile(platform + "/registry.json", parts[0]);
  ov::fuzz::WriteFile(platform + "/sessions.json", parts[1]);
  ov::fuzz::WriteFile(platform + "/drives.json", parts[2]);
  Registry(parts[0]);
  Sessions();
  Drives();
  return 0;
}
