// The WMI stand-in's own parts: the WHERE filter and the classes synthesised from /proc and /sys.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ov::platform::wmi {

// One "<Property> = <literal>" term; the literal is TRUE/FALSE, a number or a quoted text.
struct Condition {
  std::string property;
  json::Value value;
};
// The terms of a WHERE text joined by AND (empty text: none). Other shapes fail (kind Invalid).
Result<std::vector<Condition>> ParseWhere(std::string_view where);
// The rows that satisfy every term; a row without the term's property passes it.
std::vector<json::Object> Filter(std::vector<json::Object> rows, const std::vector<Condition>& where);

// The rows this machine gives for a class (see platform/wmi.h); none for a class it does not know.
Result<std::vector<json::Object>> SynthesizedRows(std::string_view className);

// The path of a file of the DMI folder (or its test override).
std::string DmiFile(std::string_view name);

}  // namespace ov::platform::wmi
