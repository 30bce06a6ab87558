// JSON: Boost.JSON's DOM for parsing, the project's Go-compatible writer, typed decoding with Go's
// encoding/json rules, and the loose reading of the center's free-form payloads.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/timefmt.h"

namespace ov::json {

using Value = boost::json::value;
using Object = boost::json::object;
using Array = boost::json::array;

// Parses one JSON text (surrounding white space allowed, nothing else after it). Invalid UTF-8 inside
// strings is accepted and replaced by U+FFFD, as Go does. Errors read like Go's: "unexpected end of JSON
// input", "invalid character 'x' looking for beginning of value", ... (kind Invalid). Unlike Go, an
// unpaired UTF-16 surrogate escape ("\ud800") is refused: the parser has no option to accept it.
Result<Value> Parse(std::string_view text);
// Parses the first JSON value of a text (leading white space allowed) and ignores whatever follows it,
// as a stream decoder that reads one value does.
Result<Value> ParseFirst(std::string_view text);

struct WriteOptions {
  bool escapeHTML = true;  // "<", ">", "&" as \u003c \u003e \u0026 (json.Marshal's default)
};
// Compact JSON as json.Marshal writes it: members in the object's order, Go float text, U+2028 and
// U+2029 escaped, invalid UTF-8 written as U+FFFD. Never throws.
std::string Write(const Value& v, WriteOptions opts = {});
std::string Write(const Object& o, WriteOptions opts = {});
std::string Write(const Array& a, WriteOptions opts = {});
// Just a string literal, with the same escaping.
std::string WriteString(std::string_view s, WriteOptions opts = {});

// ---- Typed decoding (Go's rules) ---------------------------------------------------------------
// Unknown keys are ignored; a null member leaves a record's or a scalar's field as it was and empties a
// list, map, optional or raw Value field (Go's nil); a null decoded on its own into a scalar gives the
// zero value; a type mismatch fails with
// "json: cannot unmarshal <json type> into Go struct field <Type>.<key> of type <go type>",
// keys are matched exactly first and then without regard to ASCII case.
//
// A record type R takes part by providing, found by argument-dependent lookup:
//   ov::Result<void> FromJSON(const ov::json::Value& v, R& out);
// written with ObjectDecoder:
//   ObjectDecoder d(v, "Record");
//   d.Field("agent_uid", out.agentUid).Field("cafe_id", out.cafeId);
//   return d.Finish();

// Go type words for the error text.
std::string_view GoTypeName(const std::string*);
std::string_view GoTypeName(const bool*);
std::string_view GoTypeName(const std::int64_t*);
std::string_view GoTypeName(const std::int32_t*);
std::string_view GoTypeName(const std::uint64_t*);
std::string_view GoTypeName(const std::uint32_t*);
std::string_view GoTypeName(const double*);

// Decoders of the plain kinds. `where` is "<Type>.<key>" for the error text (empty at top level).
Result<void> DecodeInto(const Value& v, std::string& out, std::string_view where = {});
Result<void> DecodeInto(const Value& v, bool& out, std::string_view where = {});
Result<void> DecodeInto(const Value& v, std::int64_t& out, std::string_view where = {});
Result<void> DecodeInto(const Value& v, std::int32_t& out, std::string_view where = {});
Result<void> DecodeInto(const Value& v, std::uint64_t& out, std::string_view where = {});
Result<void> DecodeInto(const Value& v, std::uint32_t& out, std::string_view where = {});
Result<void> DecodeInto(const Value& v, double& out, std::string_view where = {});
Result<void> DecodeInto(const Value& v, Value& out, std::string_view where = {});  // raw copy
// A time.Time member: an RFC 3339 text; null leaves the time as it was.
Result<void> DecodeInto(const Value& v, timefmt::Time& out, std::string_view where = {});

template <class T>
Result<void> DecodeInto(const Value& v, std::vector<T>& out, std::string_view where = {});
template <class T>
Result<void> DecodeInto(const Value& v, std::map<std::string, T>& out, std::string_view where = {});
template <class T>
Result<void> DecodeInto(const Value& v, std::optional<T>& out, std::string_view where = {});

// The Go type word of T for the error text: "int64", "[]string", "map[string]float64"; records give ""
// (so a list of records reads "[]").
template <class T>
std::string GoTypeText() {
  if constexpr (requires(const T* p) { GoTypeName(p); }) {
    return std::string(GoTypeName(static_cast<const T*>(nullptr)));
  } else {
    return {};
  }
}

// The error of a type mismatch.
Error TypeMismatch(const Value& v, std::string_view where, std::string_view goType);
// "object", "array", "string", "number", "bool" (Go's words in the unmarshal error; "null" for null).
std::string_view JSONTypeWord(const Value& v);

// Field kinds that a JSON null empties (Go sets slices, maps, pointers and interfaces to nil).
template <class T>
inline constexpr bool kNullClears = false;
template <class T>
inline constexpr bool kNullClears<std::vector<T>> = true;
template <class K, class T>
inline constexpr bool kNullClears<std::map<K, T>> = true;
template <class T>
inline constexpr bool kNullClears<std::optional<T>> = true;
template <>
inline constexpr bool kNullClears<Value> = true;

class ObjectDecoder {
 public:
  // v must be an object or null (null decodes nothing); anything else fails at Finish().
  ObjectDecoder(const Value& v, std::string_view typeName);

  template <class T>
  ObjectDecoder& Field(std::string_view key, T& out) {
    if (const Value* member = Find(key); member != nullptr && !failed()) {
      std::string where = std::string(typeName_) + "." + std::string(key);
      if (member->is_null() && !kNullClears<T>) return *this;  // null leaves the field as it was
      Result<void> r = DecodeMember(*member, out, where);
      if (!r) error_ = r.error();
    }
    return *this;
  }
  Result<void> Finish() const;
  // The member for key: exact match first, then ASCII case-insensitive (the last such member).
  const Value* Find(std::string_view key) const;

 private:
  template <class T>
  static Result<void> DecodeMember(const Value& v, T& out, std::string_view where) {
    if constexpr (requires { DecodeInto(v, out, where); }) {
      return DecodeInto(v, out, where);
    } else {
      return FromJSON(v, out);
    }
  }
  bool failed() const { return error_.has_value(); }

  const Object* obj_ = nullptr;
  std::string_view typeName_;
  std::optional<Error> error_;
};

// Decodes an element of a list, map or optional field; plain kinds keep the field's place for the
// error text.
template <class T>
Result<void> DecodeElement(const Value& v, T& out, std::string_view where) {
  if constexpr (requires { DecodeInto(v, out, where); }) {
    return DecodeInto(v, out, where);
  } else {
    return FromJSON(v, out);
  }
}

// Decodes a whole value into a record or plain kind.
template <class T>
Result<void> Decode(const Value& v, T& out) {
  if constexpr (requires { DecodeInto(v, out, std::string_view{}); }) {
    return DecodeInto(v, out, std::string_view{});
  } else {
    return FromJSON(v, out);
  }
}
// Parses and decodes.
template <class T>
Result<void> Unmarshal(std::string_view text, T& out) {
  Result<Value> v = Parse(text);
  if (!v) return std::unexpected(v.error());
  return Decode(*v, out);
}

template <class T>
Result<void> DecodeInto(const Value& v, std::vector<T>& out, std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_array()) return std::unexpected(TypeMismatch(v, where, "[]" + GoTypeText<T>()));
  out.clear();
  for (const Value& item : v.get_array()) {
    T elem{};
    if (!item.is_null()) {
      Result<void> r = DecodeElement(item, elem, where);
      if (!r) return r;
    }
    out.push_back(std::move(elem));
  }
  return {};
}

template <class T>
Result<void> DecodeInto(const Value& v, std::map<std::string, T>& out, std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_object()) return std::unexpected(TypeMismatch(v, where, "map[string]" + GoTypeText<T>()));
  for (const auto& member : v.get_object()) {
    T elem{};
    if (!member.value().is_null()) {
      Result<void> r = DecodeElement(member.value(), elem, where);
      if (!r) return r;
    }
    out[std::string(member.key())] = std::move(elem);
  }
  return {};
}

template <class T>
Result<void> DecodeInto(const Value& v, std::optional<T>& out, std::string_view where) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T elem{};
  Result<void> r = DecodeElement(v, elem, where);
  if (!r) return r;
  out = std::move(elem);
  return {};
}

// An array of the texts, in order.
Array StringArray(const std::vector<std::string>& texts);

// ---- Loose reading of free-form payloads ---------------------------------------------------------
// The center's task payloads are read key by key; a key of the wrong JSON type reads as its default.
namespace loose {

// The text of a string member, unchanged; "" when absent or not a string.
std::string Str(const Object& o, std::string_view key);
// A number member (integer or float) as a double; nullopt when absent or not a number.
std::optional<double> Num(const Object& o, std::string_view key);
// A bool member; def when absent or not a bool.
bool Bool(const Object& o, std::string_view key, bool def = false);
// The member in Go's default text form (%v of the decoded interface{}): a string unchanged, a number
// as float64 %v ("5", "1e+06"), true/false, "<nil>" when absent or null, arrays "[a b]", objects
// "map[k:v]" with sorted keys.
std::string Text(const Object& o, std::string_view key);
std::string Text(const Value& v);
// The strings of an array member, trimmed, empty ones dropped; other element types are skipped.
std::vector<std::string> StrList(const Object& o, std::string_view key);
// A number member truncated toward zero to a 64-bit integer; 0 when absent, not a number or out of
// range (Go's conversion of such a float is unspecified; here it reads as 0).
std::int64_t Int(const Object& o, std::string_view key);
// A number member above 0 truncated toward zero; def when absent, not a number, 0 or less, or above
// half the 64-bit range.
std::int64_t PositiveInt(const Object& o, std::string_view key, std::int64_t def);
// The member's default text form (Text) with white space trimmed; "<nil>" when absent or null.
std::string TrimmedText(const Object& o, std::string_view key);
// TrimmedText where "<nil>" reads as "".
std::string TrimmedTextOrEmpty(const Object& o, std::string_view key);

}  // namespace loose

// A double truncated toward zero when it lies in [lo, hi]; nullopt otherwise (NaN, infinities and
// out-of-range values never reach an integer conversion).
std::optional<std::int64_t> TruncToInt(double v, std::int64_t lo, std::int64_t hi);

}  // namespace ov::json
