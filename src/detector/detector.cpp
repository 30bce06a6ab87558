#include "detector/detector.h"

namespace ov::detector {

json::Object Event::ToJSON() const {
  return json::Object{{"rule_id", ruleId}, {"rule", rule},          {"type", type},
                      {"detail", detail},  {"quiet_min", quietMin}, {"data", data}};
}

}  // namespace ov::detector
