/*
 * Reads registry-style keys and values from registry.json in the platform folder, a JSON tree in
 * which objects are keys and all other members are values. OpenKey parses the whole file on each
 * call, finds the root by name, and walks the backslash-separated path. The returned Key shares
 * ownership of the parsed tree through tree_, so node_ stays valid as long as any Key from that
 * tree lives. Name lookups at every level ignore ASCII case. A missing file reads as an empty
 * tree, so every key is then not found.
 */
#include "platform/registry.h"

#include "base/files.h"
#include "base/gotext.h"
#include "platform/platformdir.h"

namespace ov::platform::registry {

namespace {

constexpr int kErrorFileNotFound = 2;
constexpr int kErrorUnsupportedType = 1630;
// A hive far beyond any real one still reads; a larger file is refused rather than read whole.
constexpr std::size_t kMaxTreeBytes = 64 << 20;

Error notFound() { return Error("The system cannot find the file specified.", ErrKind::NotFound, kErrorFileNotFound); }

// The member of an object whose name equals name without regard to ASCII case (an exact match first).
const json::Value* findMember(const json::Object& o, std::string_view name) {
  // An exact match is tried first so that, among members that differ only in case, the exact
  // spelling wins; otherwise the first case-folded match in object order is taken.
  if (const json::Value* exact = o.if_contains(name)) return exact;
  for (const auto& m : o) {
    if (gotext::EqualFoldASCII(m.key(), name)) return &m.value();
  }
  return nullptr;
}

// Empty parts are skipped, so leading, trailing or doubled backslashes are ignored, and an empty
// path returns node itself.
Result<const json::Object*> walk(const json::Object* node, std::string_view path) {
  while (!path.empty()) {
    const std::size_t sep = path.find('\\');
    const std::string_view part = path.substr(0, sep);
    path = sep == std::string_view::npos ? std::string_view() : path.substr(sep + 1);
    if (part.empty()) continue;
    const json::Value* next = findMember(*node, part);
    // A value member is not a key, so a path through it is not found, the same as a missing name.
    if (next == nullptr || !next->is_object()) return Fail(notFound());
    node = &next->get_object();
  }
  return node;
}

Result<std::shared_ptr<const json::Value>> readTree() {
  const std::string path = files::Join(PlatformDir(), "registry.json");
  // A missing file yields an empty tree, not an error.
  if (!files::Exists(path)) return std::make_shared<const json::Value>(json::Object());
  Result<std::string> text = files::ReadRegular(path, kMaxTreeBytes);
  if (!text) return Fail(text.error());
  Result<json::Value> tree = json::Parse(*text);
  if (!tree) return FailWrap("registry.json: ", tree.error());
  if (!tree->is_object()) return Fail(Error("registry.json: the tree is not an object", ErrKind::Invalid));
  return std::make_shared<const json::Value>(std::move(*tree));
}

}  // namespace

// Only object members are subkeys, and the names follow the object's order.
std::vector<std::string> Key::SubKeyNames() const {
  std::vector<std::string> names;
  for (const auto& m : *node_) {
    if (m.value().is_object()) names.emplace_back(m.key());
  }
  return names;
}

Result<Key> Key::Open(std::string_view path) const {
  Result<const json::Object*> node = walk(node_, path);
  if (!node) return Fail(node.error());
  // The subkey shares tree_ with this key, which keeps the tree alive.
  return Key(tree_, *node);
}

Result<std::string> Key::String(std::string_view name) const {
  const json::Value* v = findMember(*node_, name);
  // A subkey of that name is not a value and reads as not found, while a value of another type
  // gives the unsupported-type error.
  if (v == nullptr || v->is_object()) return Fail(notFound());
  if (!v->is_string()) {
    return Fail(Error("The data type of the value is not a text.", ErrKind::Invalid, kErrorUnsupportedType));
  }
  return std::string(v->get_string());
}

Result<std::uint64_t> Key::Number(std::string_view name) const {
  const json::Value* v = findMember(*node_, name);
  if (v == nullptr || v->is_object()) return Fail(notFound());
  if (v->is_uint64()) return v->get_uint64();
  // Negative integers and fractional numbers are refused with the type error.
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return Fail(Error("The data type of the value is not a number.", ErrKind::Invalid, kErrorUnsupportedType));
}

Result<Key> OpenKey(std::string_view root, std::string_view path) {
  Result<std::shared_ptr<const json::Value>> tree = readTree();
  if (!tree) return Fail(tree.error());
  const json::Value* top = findMember((*tree)->get_object(), root);
  if (top == nullptr || !top->is_object()) return Fail(notFound());
  Result<const json::Object*> node = walk(&top->get_object(), path);
  if (!node) return Fail(node.error());
  return Key(*tree, *node);
}

}  // namespace ov::platform::registry
