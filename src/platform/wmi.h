// Management queries: Query(namespace, WQL) → rows of named values. Answered from /sys, /proc and the
// interface list where Linux knows the facts; a fixture file $OV_PLATFORM_DIR/wmi/<key>.json (a JSON
// array of objects) overrides the rows of one query, where <key> is the class name of the FROM clause
// (for example Win32_BaseBoard.json). A fixture holding {"error": "..."} makes the query fail.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ov::platform::wmi {

using Row = json::Object;

inline constexpr std::string_view kDefaultNamespace = "root\\cimv2";

Result<std::vector<Row>> Query(std::string_view ns, std::string_view wql);

// The parts of a query that the stand-in understands: "SELECT <props|*> FROM <class> [WHERE ...]".
struct ParsedQuery {
  std::vector<std::string> properties;  // as written; empty for "*"
  std::string className;                // as written
  std::string where;                    // the text after WHERE, trimmed (not evaluated)
};
// Keywords are matched without regard to case. Fails (kind Invalid) on text of another shape.
Result<ParsedQuery> ParseQuery(std::string_view wql);

// Test seam: the folder read in place of /sys/class/dmi/id (empty restores it).
void SetDmiDirForTesting(std::string dir);

}  // namespace ov::platform::wmi
