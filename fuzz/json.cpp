// The JSON parser, the writer over what it parsed, typed decoding of every kind and the loose reading
// of payload members.
#include "base/json.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "fuzz.h"

namespace {

namespace json = ov::json;

struct Inner {
  std::string name;
  double weight = 0;
};
// Reads both members through one ObjectDecoder chain; the result is what Finish reports after the
// fields, so Everything's "inner" and "inners" reach the nested decoding path.
ov::Result<void> FromJSON(const json::Value& v, Inner& out) {
  json::ObjectDecoder d(v, "Inner");
  d.Field("name", out.name).Field("weight", out.weight);
  return d.Finish();
}

// A record with a member of every kind the typed decoding knows.
struct Everything {
  std::string s;
  bool b = false;
  std::int64_t i64 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::uint32_t u32 = 0;
  double d = 0;
  json::Value raw;
  ov::timefmt::Time t;
  std::vector<std::string> list;
  std::map<std::string, double> map;
  std::optional<std::int64_t> opt;
  Inner inner;
  std::vector<Inner> inners;
};
// Covers every member kind the decoding knows in one pass, so any object input exercises strings,
// integers of each width, floats, raw values, time, lists, maps, optionals and nested records.
ov::Result<void> FromJSON(const json::Value& v, Everything& out) {
  json::ObjectDecoder d(v, "Everything");
  d.Field("s", out.s).Field("b", out.b).Field("i64", out.i64).Field("i32", out.i32).Field("u64", out.u64);
  d.Field("u32", out.u32).Field("d", out.d).Field("raw", out.raw).Field("t", out.t).Field("list", out.list);
  d.Field("map", out.map).Field("opt", out.opt).Field("inner", out.inner).Field("inners", out.inners);
  return d.Finish();
}

// Each loose reader runs on every key the object really has, so every reader meets every value
// kind the input holds; "absent" is missing unless the input itself has that key.
void Loose(const json::Object& o) {
  for (const auto& member : o) {
    const std::string_view key = member.key();
    (void)json::loose::Str(o, key);
    (void)json::loose::Num(o, key);
    (void)json::loose::Bool(o, key);
    (void)json::loose::Text(o, key);
    (void)json::loose::StrList(o, key);
    (void)json::loose::Int(o, key);
    (void)json::loose::PositiveInt(o, key, 7);
    (void)json::loose::TrimmedText(o, key);
    (void)json::loose::TrimmedTextOrEmpty(o, key);
  }
  (void)json::loose::Text(o, "absent");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = ov::fuzz::Bytes(data, size);
  ov::Result<json::Value> v = json::Parse(text);
  // Only parsed input goes on; text that fails to parse ends the run without checks.
  if (!v) return 0;
  const std::string written = json::Write(*v);
  (void)json::Write(*v, {.escapeHTML = false});
  (void)json::loose::Text(*v);
  if (v->is_object()) Loose(v->get_object());

  // What the writer writes parses again, and writing that again is stable.
  ov::Result<json::Value> again = json::Parse(written);
  // Stability is required from the second write on: written may differ from rewritten, but writing
  // rewritten's parse must give rewritten exactly.
  ov::fuzz::Check(again.has_value(), "the written JSON parses");
  const std::string rewritten = json::Write(*again);
  ov::Result<json::Value> third = json::Parse(rewritten);
  ov::fuzz::Check(third.has_value() && json::Write(*third) == rewritten, "writing is stable");

  // The same value is decoded into several target types; results are dropped because most inputs
  // fit none, so only crashes or sanitizer reports count.
  Everything e;
  (void)json::Decode(*v, e);
  std::string s;
  (void)json::Decode(*v, s);
  std::int64_t i = 0;
  (void)json::Decode(*v, i);
  // An array input reaches Everything's decoder once per element through the list decoding.
  std::vector<Everything> list;
  (void)json::Decode(*v, list);
  return 0;
}
