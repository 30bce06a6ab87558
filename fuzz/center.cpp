// The center's messages: task.new's task, the policy with every section the agent reads (the normalised
// policy, the task files of the client section, the gateway's view of that section) and the loose
// reading of a task's payload.
#include <cstdint>
#include <optional>

#include "base/clock.h"
#include "base/json.h"
#include "bridges/bridges.h"
#include "fuzz.h"
#include "link/link.h"

namespace json = ov::json;

namespace {

void Task(const json::Value& v) {
  ov::link::Task task;
  if (!json::Decode(v, task)) return;
  for (const auto& member : task.payload) {
    (void)json::loose::Text(task.payload, member.key());
    (void)json::loose::PositiveInt(task.payload, member.key(), 1);
    (void)json::loose::StrList(task.payload, member.key());
  }
}

void Policy(const json::Value& v) {
  ov::link::Policy policy;
  if (!json::Decode(v, policy)) return;
  const ov::link::Policy normal = ov::link::Normalize(policy);
  (void)json::Write(normal.ToJSON());
  (void)ov::link::TaskFilesFromClient(normal.client);
  if (!normal.client) return;
  static ov::FakeClock clock;
  ov::bridges::ClgwBridge gateway(clock);
  gateway.SetCfg(*normal.client);
  for (const json::Value& view :
       {gateway.Rules(), gateway.Tasks(), gateway.Wallpapers(), gateway.Super(), gateway.Metrics()}) {
    (void)json::Write(view);
  }
  if (const auto seatmap = gateway.Seatmap()) (void)json::Write(*seatmap);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ov::Result<json::Value> v = json::Parse(ov::fuzz::Bytes(data, size));
  if (!v) return 0;
  Task(*v);
  Policy(*v);
  // The members of a message as the link reads them: {"type": ..., "task": {...}} or {"policy": {...}}.
  if (const json::Object* msg = v->if_object()) {
    if (const json::Value* task = msg->if_contains("task")) Task(*task);
    if (const json::Value* policy = msg->if_contains("policy")) Policy(*policy);
  }
  return 0;
}
