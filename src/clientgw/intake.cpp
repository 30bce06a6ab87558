/*
 * Decodes the JSON bodies that client PCs post into gateway records. Each public decoder gives the
 * shared decode template a lambda that fills its own record type. The template parses only the
 * body's first JSON value, passes an object or null on to the lambda, and returns either the
 * filled record or the first error met. Each lambda reads its declared members through an
 * ObjectDecoder and checks them with Finish before it copies any free members as they came.
 */
#include "clientgw/intake.h"

#include "base/json.h"

namespace ov::clientgw {

namespace {

// A detection event as a client PC posts it.
struct PostedEvent {
  // A wrapper so the events list decodes through this file's FromJSON overload; DecodeEvtBatch
  // moves the inner events out afterwards.
  detector::Event e;
};

Result<void> FromJSON(const json::Value& v, PostedEvent& out) {
  json::ObjectDecoder d(v, "Event");
  d.Field("rule_id", out.e.ruleId).Field("rule", out.e.rule).Field("type", out.e.type);
  d.Field("detail", out.e.detail).Field("quiet_min", out.e.quietMin).Field("data", out.e.data);
  return d.Finish();
}

// A member kept as it came, null included, when the key is present.
std::optional<json::Value> rawMember(const json::ObjectDecoder& d, std::string_view key) {
  const json::Value* v = d.Find(key);
  // Absent gives nullopt, while a present null is kept as a value, so callers can tell the two
  // apart.
  return v == nullptr ? std::nullopt : std::optional<json::Value>(*v);
}

template <class T, class Fill>
Result<T> decode(std::string_view body, Fill fill) {
  Result<json::Value> v = json::ParseFirst(body);
  if (!v) return std::unexpected(v.error());
  // Null passes this check; any other non-object, such as an array or a number, refuses the record
  // before any field is read.
  if (!v->is_object() && !v->is_null()) return std::unexpected(Error("json: cannot unmarshal into a record"));
  T out{};
  Result<void> r = fill(*v, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace

Result<Snap> DecodeSnap(std::string_view body) {
  return decode<Snap>(body, [](const json::Value& v, Snap& s) -> Result<void> {
    json::ObjectDecoder d(v, "Snap");
    d.Field("mac", s.mac).Field("hostname", s.hostname).Field("ip", s.ip).Field("os", s.os);
    d.Field("client_ver", s.clientVer).Field("playing", s.playing).Field("full", s.full).Field("quns", s.quns);
    d.Field("mode", s.mode).Field("mode_reason", s.modeReason);
    // Finish runs first, so a declared member of the wrong type refuses the record before payload,
    // tempdrv or viruri are looked at.
    if (Result<void> r = d.Finish(); !r) return r;
    if (const json::Value* p = d.Find("payload"); p != nullptr) {
      // A present payload that is neither an object nor null refuses the whole record, just as a
      // declared member of the wrong type would.
      if (!p->is_object() && !p->is_null()) {
        return std::unexpected(json::TypeMismatch(*p, "Snap.payload", "map[string]interface {}"));
      }
      s.payload = *p;
    }
    s.tempdrv = rawMember(d, "tempdrv");
    s.viruri = rawMember(d, "viruri");
    return {};
  });
}

Result<EvtBatch> DecodeEvtBatch(std::string_view body) {
  return decode<EvtBatch>(body, [](const json::Value& v, EvtBatch& b) -> Result<void> {
    std::vector<PostedEvent> events;
    json::ObjectDecoder d(v, "EvtBatch");
    d.Field("mac", b.mac).Field("hostname", b.hostname).Field("ip", b.ip).Field("events", events);
    if (Result<void> r = d.Finish(); !r) return r;
    // The events keep the order in which they were posted.
    for (PostedEvent& e : events) b.events.push_back(std::move(e.e));
    return {};
  });
}

Result<Rslt> DecodeRslt(std::string_view body) {
  return decode<Rslt>(body, [](const json::Value& v, Rslt& r) -> Result<void> {
    json::ObjectDecoder d(v, "Rslt");
    d.Field("mac", r.mac).Field("hostname", r.hostname).Field("ip", r.ip).Field("task_id", r.taskId);
    d.Field("rev", r.rev).Field("status", r.status).Field("code", r.code).Field("out", r.out);
    return d.Finish();
  });
}

Result<CmdRslt> DecodeCmdRslt(std::string_view body) {
  return decode<CmdRslt>(body, [](const json::Value& v, CmdRslt& r) -> Result<void> {
    json::ObjectDecoder d(v, "CmdRslt");
    d.Field("mac", r.mac).Field("hostname", r.hostname).Field("ip", r.ip).Field("id", r.id);
    d.Field("action", r.action).Field("state", r.state).Field("reason", r.reason);
    if (Result<void> res = d.Finish(); !res) return res;
    // Read only after Finish succeeds, as in DecodeSnap.
    r.data = rawMember(d, "data");
    return {};
  });
}

Result<WallpaperRslt> DecodeWallpaperRslt(std::string_view body) {
  return decode<WallpaperRslt>(body, [](const json::Value& v, WallpaperRslt& r) -> Result<void> {
    json::ObjectDecoder d(v, "WallpaperRslt");
    d.Field("mac", r.mac).Field("hostname", r.hostname).Field("ip", r.ip).Field("id", r.id).Field("rev", r.rev);
    d.Field("sha", r.sha).Field("state", r.state).Field("reason", r.reason);
    return d.Finish();
  });
}

}  // namespace ov::clientgw
