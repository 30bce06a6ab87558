#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/gotext.h"

namespace ov::json {
namespace {

// Nesting deeper than this fails the parse; it bounds the recursion of the parser, the writer and
// the destruction of the DOM.
constexpr int kMaxDepth = 1000;

constexpr char kLowerHex[] = "0123456789abcdef";

// The character in an error text as encoding/json quotes it: 'x', '\n', '\'' or '"'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  gotext::AppendRune(s, c);
  const std::string q = gotext::Quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A recursive-descent parser with encoding/json's syntax errors. At the end of the input a state that
// needs more characters reports "unexpected end of JSON input", except where Go's scanner reports the
// blank it feeds at the end (inside numbers, literals and escapes).
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<Value> Run() {
    Value v;
    if (!ParseValue(v, 0)) return std::unexpected(*error_);
    SkipSpace();
    if (pos_ < s_.size()) {
      Invalid(Cur(), "after top-level value");
      return std::unexpected(*error_);
    }
    return v;
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  unsigned char Cur() const { return static_cast<unsigned char>(s_[pos_]); }
  // The next character, or the blank Go's scanner feeds at the end of the input.
  unsigned char CurOrBlank() const { return AtEnd() ? ' ' : Cur(); }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }

  bool Fail(std::string message) {
    if (!error_) error_ = Error(std::move(message), ErrKind::Invalid);
    return false;
  }
  bool Invalid(unsigned char c, std::string_view context) {
    return Fail("invalid character " + QuoteChar(c) + " " + std::string(context));
  }
  bool UnexpectedEnd() { return Fail("unexpected end of JSON input"); }

  bool ParseValue(Value& out, int depth) {
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    const unsigned char c = Cur();
    switch (c) {
      case '{': return ParseObject(out, depth + 1);
      case '[': return ParseArray(out, depth + 1);
      case '"': {
        std::string text;
        if (!ParseString(text)) return false;
        out = boost::json::string(text);
        return true;
      }
      case 't': return ParseLiteral("true", out, Value(true));
      case 'f': return ParseLiteral("false", out, Value(false));
      case 'n': return ParseLiteral("null", out, Value(nullptr));
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return Invalid(c, "looking for beginning of value");
    }
  }

  bool ParseLiteral(std::string_view word, Value& out, Value value) {
    ++pos_;  // the first letter was checked by the caller
    for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
      if (AtEnd() || Cur() != static_cast<unsigned char>(word[i])) {
        return Invalid(CurOrBlank(), "in literal " + std::string(word) + " (expecting " +
                                         QuoteChar(static_cast<unsigned char>(word[i])) + ")");
      }
    }
    out = std::move(value);
    return true;
  }

  bool ParseObject(Value& out, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    ++pos_;
    Object obj;
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    if (Cur() == '}') {
      ++pos_;
      out = std::move(obj);
      return true;
    }
    while (true) {
      if (Cur() != '"') return Invalid(Cur(), "looking for beginning of object key string");
      std::string key;
      if (!ParseString(key)) return false;
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      if (Cur() != ':') return Invalid(Cur(), "after object key");
      ++pos_;
      Value member;
      if (!ParseValue(member, depth)) return false;
      obj.insert_or_assign(key, std::move(member));  // a repeated key: the last one wins
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      if (Cur() == '}') {
        ++pos_;
        out = std::move(obj);
        return true;
      }
      if (Cur() != ',') return Invalid(Cur(), "after object key:value pair");
      ++pos_;
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
    }
  }

  bool ParseArray(Value& out, int depth) {
    if (depth > kMaxDepth) return Fail("exceeded max depth");
    ++pos_;
    Array arr;
    SkipSpace();
    if (AtEnd()) return UnexpectedEnd();
    if (Cur() == ']') {
      ++pos_;
      out = std::move(arr);
      return true;
    }
    while (true) {
      Value item;
      if (!ParseValue(item, depth)) return false;
      arr.push_back(std::move(item));
      SkipSpace();
      if (AtEnd()) return UnexpectedEnd();
      if (Cur() == ']') {
        ++pos_;
        out = std::move(arr);
        return true;
      }
      if (Cur() != ',') return Invalid(Cur(), "after array element");
      ++pos_;
    }
  }

  // Four hex digits at pos_ (after "\u"); -1 with the error set when they are not there.
  long ReadHex4() {
    long v = 0;
    for (int i = 0; i < 4; ++i, ++pos_) {
      const int d = AtEnd() ? -1 : HexDigit(s_[pos_]);
      if (d < 0) {
        Invalid(CurOrBlank(), "in \\u hexadecimal character escape");
        return -1;
      }
      v = v * 16 + d;
    }
    return v;
  }

  // A following "\uXXXX" that completes the high surrogate hi, consumed; 0 when there is none.
  char32_t TakeLowSurrogate(long hi) {
    if (hi >= 0xDC00 || s_.size() - pos_ < 6 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') return 0;
    long lo = 0;
    for (std::size_t i = 2; i < 6; ++i) {
      const int d = HexDigit(s_[pos_ + i]);
      if (d < 0) return 0;
      lo = lo * 16 + d;
    }
    if (lo < 0xDC00 || lo >= 0xE000) return 0;
    pos_ += 6;
    return static_cast<char32_t>(0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00));
  }

  bool ParseEscape(std::string& out) {
    if (AtEnd()) return Invalid(' ', "in string escape code");
    const char e = s_[pos_++];
    switch (e) {
      case '"': out.push_back('"'); return true;
      case '\\': out.push_back('\\'); return true;
      case '/': out.push_back('/'); return true;
      case 'b': out.push_back('\b'); return true;
      case 'f': out.push_back('\f'); return true;
      case 'n': out.push_back('\n'); return true;
      case 'r': out.push_back('\r'); return true;
      case 't': out.push_back('\t'); return true;
      case 'u': {
        const long r = ReadHex4();
        if (r < 0) return false;
        if (r >= 0xD800 && r < 0xE000) {
          const char32_t pair = TakeLowSurrogate(r);
          gotext::AppendRune(out, pair != 0 ? pair : 0xFFFD);
        } else {
          gotext::AppendRune(out, static_cast<char32_t>(r));
        }
        return true;
      }
      default:
        --pos_;
        return Invalid(Cur(), "in string escape code");
    }
  }

  // A string literal at pos_ (on the opening quote), unescaped; invalid UTF-8 becomes U+FFFD per byte.
  bool ParseString(std::string& out) {
    ++pos_;
    while (true) {
      const std::size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' && Cur() >= 0x20) ++pos_;
      out += gotext::ToValidUTF8(s_.substr(start, pos_ - start));
      if (AtEnd()) return UnexpectedEnd();
      const unsigned char c = Cur();
      ++pos_;
      if (c == '"') return true;
      if (c < 0x20) {
        --pos_;
        return Invalid(c, "in string literal");
      }
      if (!ParseEscape(out)) return false;
    }
  }

  bool Digits() {
    if (AtEnd() || Cur() < '0' || Cur() > '9') return false;
    while (pos_ < s_.size() && Cur() >= '0' && Cur() <= '9') ++pos_;
    return true;
  }

  bool ParseNumber(Value& out) {
    const std::size_t start = pos_;
    bool integer = true;
    if (Cur() == '-') ++pos_;
    if (!AtEnd() && Cur() == '0') {
      ++pos_;
    } else if (!Digits()) {
      return Invalid(CurOrBlank(), "in numeric literal");
    }
    if (!AtEnd() && Cur() == '.') {
      ++pos_;
      integer = false;
      if (!Digits()) return Invalid(CurOrBlank(), "after decimal point in numeric literal");
    }
    if (!AtEnd() && (Cur() == 'e' || Cur() == 'E')) {
      ++pos_;
      integer = false;
      if (!AtEnd() && (Cur() == '+' || Cur() == '-')) ++pos_;
      if (!Digits()) return Invalid(CurOrBlank(), "in exponent of numeric literal");
    }
    return StoreNumber(s_.substr(start, pos_ - start), integer, out);
  }

  bool StoreNumber(std::string_view text, bool integer, Value& out) {
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integer) {
      std::int64_t i = 0;
      if (auto r = std::from_chars(first, last, i); r.ec == std::errc{} && r.ptr == last) {
        if (i == 0 && text[0] == '-') {
          out = -0.0;  // keeps the sign, as a float64 would
        } else {
          out = i;
        }
        return true;
      }
      std::uint64_t u = 0;
      if (text[0] != '-') {
        if (auto r = std::from_chars(first, last, u); r.ec == std::errc{} && r.ptr == last) {
          out = u;
          return true;
        }
      }
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range) {
      if (Overflows(text)) {
        return Fail("json: cannot unmarshal number " + std::string(text) + " into Go value of type float64");
      }
      d = text[0] == '-' ? -0.0 : 0.0;  // too small: rounds to zero as strconv does
    } else if (r.ec != std::errc{}) {
      return Fail("json: cannot unmarshal number " + std::string(text) + " into Go value of type float64");
    }
    out = d;
    return true;
  }

  // Whether an out-of-range number literal is too large (rather than too small): its decimal magnitude
  // from the position of the first significant digit and the exponent.
  static bool Overflows(std::string_view text) {
    // v = 0.d1d2... × 10^(magnitude + exponent), d1 the first significant digit.
    long magnitude = 0;
    bool seenPoint = false;
    bool seenDigit = false;
    std::size_t i = text[0] == '-' ? 1 : 0;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
      const char c = text[i];
      if (c == '.') {
        seenPoint = true;
        continue;
      }
      if (c != '0') seenDigit = true;
      if (!seenPoint && seenDigit) ++magnitude;           // an integer digit from the first significant one
      if (seenPoint && !seenDigit && c == '0') --magnitude;  // a zero between the point and the first digit
    }
    long exp = 0;
    if (i < text.size()) {
      std::string_view e = text.substr(i + 1);
      if (!e.empty() && e[0] == '+') e.remove_prefix(1);
      auto r = std::from_chars(e.data(), e.data() + e.size(), exp);
      if (r.ec == std::errc::result_out_of_range) return e[0] != '-';
    }
    return magnitude + exp > 0;
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::optional<Error> error_;
};

// ---- Writer ----------------------------------------------------------------------------------------

void WriteStringTo(std::string& out, std::string_view s, const WriteOptions& opts) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && opts.escapeHTML)) {
        out.push_back(static_cast<char>(b));
      } else {
        switch (b) {
          case '"': out += "\\\""; break;
          case '\\': out += "\\\\"; break;
          case '\n': out += "\\n"; break;
          case '\r': out += "\\r"; break;
          case '\t': out += "\\t"; break;
          default:
            out += "\\u00";
            out.push_back(kLowerHex[b >> 4]);
            out.push_back(kLowerHex[b & 0xF]);
        }
      }
      ++i;
      continue;
    }
    const gotext::DecodedRune d = gotext::DecodeRune(s.substr(i));
    if (d.width == 1 && d.rune == 0xFFFD) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out.push_back('"');
}

void WriteTo(std::string& out, const Value& v, const WriteOptions& opts) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    case boost::json::kind::int64: out += std::to_string(v.get_int64()); return;
    case boost::json::kind::uint64: out += std::to_string(v.get_uint64()); return;
    case boost::json::kind::double_: out += gotext::FormatJSONFloat(v.get_double()); return;
    case boost::json::kind::string: WriteStringTo(out, v.get_string(), opts); return;
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : v.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        WriteTo(out, item, opts);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& member : v.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        WriteStringTo(out, member.key(), opts);
        out.push_back(':');
        WriteTo(out, member.value(), opts);
      }
      out.push_back('}');
      return;
    }
  }
}

// ---- Typed decoding ---------------------------------------------------------------------------------

std::string Target(std::string_view where) {
  if (where.empty()) return "Go value";
  return "Go struct field " + std::string(where);
}

Error Mismatch(std::string_view what, std::string_view where, std::string_view goType) {
  return Error("json: cannot unmarshal " + std::string(what) + " into " + Target(where) + " of type " +
                   std::string(goType),
               ErrKind::Invalid);
}

// The number as its text in the error ("number 1.5").
std::string NumberText(const Value& v) {
  if (v.is_int64()) return std::to_string(v.get_int64());
  if (v.is_uint64()) return std::to_string(v.get_uint64());
  return gotext::FormatJSONFloat(v.get_double());
}

// A JSON integer within [lo, hi]; floats never qualify (strconv.ParseInt of their text fails in Go).
template <class Int>
Result<void> DecodeInteger(const Value& v, Int& out, std::string_view where) {
  if (v.is_null()) {
    out = 0;
    return {};
  }
  const std::string_view goType = GoTypeName(static_cast<const Int*>(nullptr));
  if (!v.is_number()) return std::unexpected(TypeMismatch(v, where, goType));
  bool ok = false;
  if (v.is_int64()) {
    const std::int64_t i = v.get_int64();
    if constexpr (std::is_signed_v<Int>) {
      ok = i >= std::numeric_limits<Int>::min() && i <= std::numeric_limits<Int>::max();
    } else {
      ok = i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<Int>::max();
    }
    if (ok) out = static_cast<Int>(i);
  } else if (v.is_uint64()) {
    const std::uint64_t u = v.get_uint64();
    ok = u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max());
    if (ok) out = static_cast<Int>(u);
  }
  if (!ok) return std::unexpected(Mismatch("number " + NumberText(v), where, goType));
  return {};
}

}  // namespace

Result<Value> Parse(std::string_view text) { return Parser(text).Run(); }

std::string Write(const Value& v, WriteOptions opts) {
  std::string out;
  WriteTo(out, v, opts);
  return out;
}

std::string Write(const Object& o, WriteOptions opts) {
  std::string out;
  out.push_back('{');
  bool first = true;
  for (const auto& member : o) {
    if (!first) out.push_back(',');
    first = false;
    WriteStringTo(out, member.key(), opts);
    out.push_back(':');
    WriteTo(out, member.value(), opts);
  }
  out.push_back('}');
  return out;
}

std::string Write(const Array& a, WriteOptions opts) {
  std::string out;
  out.push_back('[');
  bool first = true;
  for (const Value& item : a) {
    if (!first) out.push_back(',');
    first = false;
    WriteTo(out, item, opts);
  }
  out.push_back(']');
  return out;
}

std::string WriteString(std::string_view s, WriteOptions opts) {
  std::string out;
  WriteStringTo(out, s, opts);
  return out;
}

std::string_view GoTypeName(const std::string*) { return "string"; }
std::string_view GoTypeName(const bool*) { return "bool"; }
std::string_view GoTypeName(const std::int64_t*) { return "int64"; }
std::string_view GoTypeName(const std::int32_t*) { return "int32"; }
std::string_view GoTypeName(const std::uint64_t*) { return "uint64"; }
std::string_view GoTypeName(const std::uint32_t*) { return "uint32"; }
std::string_view GoTypeName(const double*) { return "float64"; }

std::string_view JSONTypeWord(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::object: return "object";
    case boost::json::kind::array: return "array";
    case boost::json::kind::string: return "string";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::null: return "null";
    default: return "number";
  }
}

Error TypeMismatch(const Value& v, std::string_view where, std::string_view goType) {
  return Mismatch(JSONTypeWord(v), where, goType);
}

Result<void> DecodeInto(const Value& v, std::string& out, std::string_view where) {
  if (v.is_null()) {
    out.clear();
    return {};
  }
  if (!v.is_string()) return std::unexpected(TypeMismatch(v, where, "string"));
  out.assign(v.get_string().data(), v.get_string().size());
  return {};
}

Result<void> DecodeInto(const Value& v, bool& out, std::string_view where) {
  if (v.is_null()) {
    out = false;
    return {};
  }
  if (!v.is_bool()) return std::unexpected(TypeMismatch(v, where, "bool"));
  out = v.get_bool();
  return {};
}

Result<void> DecodeInto(const Value& v, std::int64_t& out, std::string_view where) {
  return DecodeInteger(v, out, where);
}
Result<void> DecodeInto(const Value& v, std::int32_t& out, std::string_view where) {
  return DecodeInteger(v, out, where);
}
Result<void> DecodeInto(const Value& v, std::uint64_t& out, std::string_view where) {
  return DecodeInteger(v, out, where);
}
Result<void> DecodeInto(const Value& v, std::uint32_t& out, std::string_view where) {
  return DecodeInteger(v, out, where);
}

Result<void> DecodeInto(const Value& v, double& out, std::string_view where) {
  if (v.is_null()) {
    out = 0;
    return {};
  }
  if (!v.is_number()) return std::unexpected(TypeMismatch(v, where, "float64"));
  out = v.to_number<double>();
  return {};
}

Result<void> DecodeInto(const Value& v, Value& out, std::string_view) {
  out = v;
  return {};
}

ObjectDecoder::ObjectDecoder(const Value& v, std::string_view typeName) : typeName_(typeName) {
  if (v.is_object()) {
    obj_ = &v.get_object();
  } else if (!v.is_null()) {
    error_ = TypeMismatch(v, {}, typeName);
  }
}

Result<void> ObjectDecoder::Finish() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

const Value* ObjectDecoder::Find(std::string_view key) const {
  if (obj_ == nullptr) return nullptr;
  if (const Value* exact = obj_->if_contains(key); exact != nullptr) return exact;
  const Value* folded = nullptr;
  for (const auto& member : *obj_) {
    if (gotext::EqualFoldASCII(member.key(), key)) folded = &member.value();
  }
  return folded;
}

namespace loose {

std::string Str(const Object& o, std::string_view key) {
  const Value* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

std::optional<double> Num(const Object& o, std::string_view key) {
  const Value* v = o.if_contains(key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->to_number<double>();
}

bool Bool(const Object& o, std::string_view key, bool def) {
  const Value* v = o.if_contains(key);
  if (v == nullptr || !v->is_bool()) return def;
  return v->get_bool();
}

std::string Text(const Value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "<nil>";
    case boost::json::kind::bool_: return v.get_bool() ? "true" : "false";
    case boost::json::kind::string: return std::string(v.get_string());
    case boost::json::kind::array: {
      std::string out = "[";
      bool first = true;
      for (const Value& item : v.get_array()) {
        if (!first) out.push_back(' ');
        first = false;
        out += Text(item);
      }
      out.push_back(']');
      return out;
    }
    case boost::json::kind::object: {
      std::vector<std::string_view> keys;
      for (const auto& member : v.get_object()) keys.push_back(member.key());
      std::sort(keys.begin(), keys.end());
      std::string out = "map[";
      bool first = true;
      for (std::string_view k : keys) {
        if (!first) out.push_back(' ');
        first = false;
        out += k;
        out.push_back(':');
        out += Text(*v.get_object().if_contains(k));
      }
      out.push_back(']');
      return out;
    }
    default: return gotext::FormatFloat(v.to_number<double>());
  }
}

std::string Text(const Object& o, std::string_view key) {
  const Value* v = o.if_contains(key);
  if (v == nullptr) return "<nil>";
  return Text(*v);
}

std::vector<std::string> StrList(const Object& o, std::string_view key) {
  std::vector<std::string> out;
  const Value* v = o.if_contains(key);
  if (v == nullptr || !v->is_array()) return out;
  for (const Value& item : v->get_array()) {
    if (!item.is_string()) continue;
    std::string s = gotext::TrimSpace(item.get_string());
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace loose

std::optional<std::int64_t> TruncToInt(double v, std::int64_t lo, std::int64_t hi) {
  // 2^63 is exact in a double; every double below it and at least -2^63 converts to int64 safely.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (std::isnan(v) || v >= kTwo63 || v < -kTwo63) return std::nullopt;
  // v <= hi exactly when ceil(v) <= hi, and v >= lo exactly when floor(v) >= lo (lo, hi integers).
  const auto up = static_cast<std::int64_t>(std::ceil(v));
  const auto down = static_cast<std::int64_t>(std::floor(v));
  if (up > hi || down < lo) return std::nullopt;
  return static_cast<std::int64_t>(std::trunc(v));
}

}  // namespace ov::json
