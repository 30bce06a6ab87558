// The detector: the rules pushed by the center for files, processes, folders and free disk space, and
// the events it raises. The same events are posted by the café's client PCs and reported alike.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace ov::detector {

// One detection event: of the server's detector, or posted by a client PC.
struct Event {
  std::int64_t ruleId = 0;
  std::string rule;
  std::string type;
  std::string detail;
  std::int64_t quietMin = 0;
  json::Value data;  // the event's data object, or null

  // The members as report.detect and report.client_evt carry them, in this order.
  json::Object ToJSON() const;
};

}  // namespace ov::detector
