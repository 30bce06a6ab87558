// Reading the registry: keys, their sub-keys and their values (read only).
//
// Linux stand-in: a JSON tree, $OV_PLATFORM_DIR/registry.json, empty when the file is missing. The
// top level holds the roots ("HKLM", "HKCU", ...); inside a key, a member whose value is an object is
// a sub-key and every other member is a value: a text is REG_SZ, a whole number REG_DWORD (REG_QWORD
// past 32 bits), a list of texts REG_MULTI_SZ; other JSON values are values of a type no caller reads
// as text. For example
//   {"HKLM": {"SOFTWARE": {"Microsoft": {"Windows": {"CurrentVersion": {"Uninstall": {
//      "App": {"DisplayName": "Some App", "DisplayVersion": "1.2"}}}}}}}}
// Names of keys and values are matched without regard to ASCII case, as the system does; sub-keys are
// listed in the order of the file. A file that does not parse makes every open fail.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ov::platform::registry {

// An open key: a view of one node of the tree read when it was opened. Copies share the tree.
class Key {
 public:
  // The names of the direct sub-keys, in order.
  std::vector<std::string> SubKeyNames() const;
  // The sub-key of a relative path ("a\b").
  Result<Key> Open(std::string_view path) const;
  // A REG_SZ value. Missing: "The system cannot find the file specified." (code 2, NotFound); of
  // another type: "The data type of the value is not a text." (code 1630, Invalid).
  Result<std::string> String(std::string_view name) const;
  // A REG_DWORD or REG_QWORD value (a whole number from 0 up). Missing: as String; of another type:
  // "The data type of the value is not a number." (code 1630, Invalid).
  Result<std::uint64_t> Number(std::string_view name) const;

 private:
  friend Result<Key> OpenKey(std::string_view root, std::string_view path);
  Key(std::shared_ptr<const json::Value> tree, const json::Object* node) : tree_(std::move(tree)), node_(node) {}

  std::shared_ptr<const json::Value> tree_;
  const json::Object* node_ = nullptr;
};

// Opens root\path ("HKLM", "SOFTWARE\Microsoft\..."). A missing key fails with "The system cannot
// find the file specified." (code 2, NotFound); an unreadable tree with the reason.
Result<Key> OpenKey(std::string_view root, std::string_view path);

}  // namespace ov::platform::registry
