#include "base/json.h"

#include <algorithm>
#include <array>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/error.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/value_stack.hpp>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <limits>
#include <system_error>

#include "base/gotext.h"

namespace ov::json {
namespace {

// Nesting deeper than this fails the parse; it bounds the recursion of the writer and of the
// destruction of the DOM.
constexpr std::size_t kMaxDepth = 1000;

constexpr char kLowerHex[] = "0123456789abcdef";

using boost::json::string_view;
using ErrorCode = boost::system::error_code;

// The character in an error text as encoding/json quotes it: 'x', '\n', '\'' or '"'.
std::string QuoteChar(unsigned char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string s;
  gotext::AppendRune(s, c);
  const std::string q = gotext::Quote(s);
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::string NumberRangeText(std::string_view number) {
  return "json: cannot unmarshal number " + std::string(number) + " into Go value of type float64";
}

// Turns Boost.JSON's parse events into the DOM (through Boost's value_stack), with Go's reading of
// the values: invalid UTF-8 in strings and keys becomes U+FFFD byte by byte, "-0" stays a negative
// zero, floats are re-read with correct rounding (Boost's fast path may be one unit off in the last
// place), and a number beyond float64's range fails the parse. It also remembers where in the
// structure the parser stands, so that a syntax error can be worded as encoding/json words it.
class DomBuilder {
 public:
  static constexpr std::size_t max_object_size = Object::max_size();
  static constexpr std::size_t max_array_size = Array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  // What the parser saw last, for the wording of a syntax error.
  enum class Last { Nothing, Key, Value };

  DomBuilder() { stack_.reset(); }

  Value Release() { return stack_.release(); }
  const std::optional<std::string>& Refusal() const { return refusal_; }
  Last LastEvent() const { return last_; }
  bool InObject() const { return !containers_.empty() && containers_.back() == Container::Object; }
  bool InContainer() const { return !containers_.empty(); }

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode&) { return Open(Container::Object); }
  bool on_object_end(std::size_t n, ErrorCode&) {
    stack_.push_object(n);  // a repeated key keeps its last value
    return Close();
  }
  bool on_array_begin(ErrorCode&) { return Open(Container::Array); }
  bool on_array_end(std::size_t n, ErrorCode&) {
    stack_.push_array(n);
    return Close();
  }
  bool on_key_part(string_view s, std::size_t, ErrorCode&) { return Collect(s); }
  bool on_key(string_view s, std::size_t, ErrorCode&) {
    Collect(s);
    stack_.push_key(gotext::ToValidUTF8(text_));
    text_.clear();
    last_ = Last::Key;
    return true;
  }
  bool on_string_part(string_view s, std::size_t, ErrorCode&) { return Collect(s); }
  bool on_string(string_view s, std::size_t, ErrorCode&) {
    Collect(s);
    stack_.push_string(gotext::ToValidUTF8(text_));
    text_.clear();
    return Scalar();
  }
  bool on_number_part(string_view, ErrorCode&) { return true; }
  bool on_int64(std::int64_t i, string_view s, ErrorCode&) {
    if (i == 0 && s.starts_with('-')) {
      stack_.push_double(-0.0);  // keeps the sign, as a float64 would
    } else {
      stack_.push_int64(i);
    }
    return Scalar();
  }
  bool on_uint64(std::uint64_t u, string_view, ErrorCode&) {
    stack_.push_uint64(u);
    return Scalar();
  }
  bool on_double(double approx, string_view s, ErrorCode& ec) {
    double exact = 0;
    const auto r = std::from_chars(s.data(), s.data() + s.size(), exact);
    if (r.ec == std::errc::result_out_of_range) {
      if (std::isinf(approx) || std::fabs(approx) >= 1) {
        refusal_ = NumberRangeText(s);
        ec = boost::json::error::exponent_overflow;
        return false;
      }
      exact = std::signbit(approx) ? -0.0 : 0.0;  // too small: rounds to zero as strconv does
    } else if (r.ec != std::errc{}) {
      exact = approx;
    }
    stack_.push_double(exact);
    return Scalar();
  }
  bool on_bool(bool b, ErrorCode&) {
    stack_.push_bool(b);
    return Scalar();
  }
  bool on_null(ErrorCode&) {
    stack_.push_null();
    return Scalar();
  }
  bool on_comment_part(string_view, ErrorCode&) { return true; }
  bool on_comment(string_view, ErrorCode&) { return true; }

 private:
  enum class Container { Object, Array };

  bool Open(Container c) {
    containers_.push_back(c);
    last_ = Last::Nothing;
    return true;
  }
  bool Close() {
    containers_.pop_back();
    return Scalar();
  }
  bool Collect(string_view s) {
    text_.append(s.data(), s.size());
    return true;
  }
  bool Scalar() {
    last_ = Last::Value;
    return true;
  }

  boost::json::value_stack stack_;
  std::string text_;  // the parts of the string or key being read
  std::vector<Container> containers_;
  Last last_ = Last::Nothing;
  std::optional<std::string> refusal_;
};

// Whether the six bytes before pos are a \u escape of a high surrogate (\uD800-\uDBFF).
bool FollowsHighSurrogate(std::string_view text, std::size_t pos) {
  if (pos < 6) return false;
  const std::string_view esc = text.substr(pos - 6, 6);
  return esc[0] == '\\' && esc[1] == 'u' && (esc[2] == 'd' || esc[2] == 'D') &&
         std::string_view("89abAB").find(esc[3]) != std::string_view::npos;
}

// The number around pos, for the text of an out-of-range exponent.
std::string_view NumberAt(std::string_view text, std::size_t pos) {
  auto inNumber = [](char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  };
  std::size_t first = std::min(pos, text.size());
  while (first > 0 && inNumber(text[first - 1])) --first;
  std::size_t last = first;
  while (last < text.size() && inNumber(text[last])) ++last;
  return text.substr(first, last - first);
}

// A literal that went wrong at pos (where it starts): the first letter that differs from the word.
std::optional<std::string> LiteralError(std::string_view text, std::size_t pos) {
  std::string_view word;
  switch (text[pos]) {
    case 't':
      word = "true";
      break;
    case 'f':
      word = "false";
      break;
    case 'n':
      word = "null";
      break;
    default:
      return std::nullopt;
  }
  for (std::size_t i = 1; i < word.size(); ++i) {
    if (pos + i >= text.size()) return "unexpected end of JSON input";
    if (text[pos + i] != word[i]) {
      return "invalid character " + QuoteChar(static_cast<unsigned char>(text[pos + i])) + " in literal " +
             std::string(word) + " (expecting " + QuoteChar(static_cast<unsigned char>(word[i])) + ")";
    }
  }
  return std::nullopt;
}

// Where a bad character at pos stands, in encoding/json's words, judged from the byte before it
// (white space skipped) and from what the parser had seen.
std::string SyntaxContext(std::string_view text, std::size_t pos, const DomBuilder& dom) {
  const auto c = static_cast<unsigned char>(text[pos]);
  std::size_t p = pos;
  while (p > 0 && (text[p - 1] == ' ' || text[p - 1] == '\t' || text[p - 1] == '\n' || text[p - 1] == '\r')) --p;
  if (p == 0) return "looking for beginning of value";
  const char prev = text[p - 1];
  switch (prev) {
    case '{':
      return "looking for beginning of object key string";
    case ',':
      return dom.InObject() ? "looking for beginning of object key string" : "looking for beginning of value";
    case ':':
    case '[':
      return "looking for beginning of value";
    default:
      break;
  }
  // Past a structural character, a control character or a bad escape can only be inside a string.
  if (c < 0x20) return "in string literal";
  if (text[pos - 1] == '\\') return "in string escape code";
  if (dom.LastEvent() == DomBuilder::Last::Key) return "after object key";
  if (dom.LastEvent() == DomBuilder::Last::Value && dom.InContainer()) {
    return dom.InObject() ? "after object key:value pair" : "after array element";
  }
  if (prev == '.') return "after decimal point in numeric literal";
  if (prev == 'e' || prev == 'E' || prev == '+' ||
      (prev == '-' && p >= 2 && (text[p - 2] == 'e' || text[p - 2] == 'E'))) {
    return "in exponent of numeric literal";
  }
  if (prev == '-') return "in numeric literal";
  return "in JSON input";
}

// The operator text of a failed parse that stopped at pos.
std::string ParseErrorText(std::string_view text, std::size_t pos, const ErrorCode& ec, const DomBuilder& dom) {
  namespace bj = boost::json;
  if (dom.Refusal()) return *dom.Refusal();
  if (ec == bj::error::too_deep) return "exceeded max depth";
  if (ec == bj::error::incomplete || pos >= text.size()) return "unexpected end of JSON input";
  if (ec == bj::error::exponent_overflow) return NumberRangeText(NumberAt(text, pos));
  // Boost refuses a \u escape of a lone UTF-16 surrogate (Go would read it as U+FFFD) and has no
  // option to accept it, so such a string fails the parse.
  if (ec == bj::error::illegal_leading_surrogate || ec == bj::error::illegal_trailing_surrogate ||
      ec == bj::error::expected_utf16_escape || FollowsHighSurrogate(text, pos)) {
    return "invalid \\u escape: unpaired UTF-16 surrogate in string literal";
  }
  if (auto literal = LiteralError(text, pos)) return *literal;
  const std::string bad = "invalid character " + QuoteChar(static_cast<unsigned char>(text[pos])) + " ";
  if (ec == bj::error::expected_hex_digit) return bad + "in \\u hexadecimal character escape";
  return bad + SyntaxContext(text, pos, dom);
}

Result<Value> ParseText(std::string_view text, bool firstOnly) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;  // repaired to U+FFFD by the builder
  boost::json::basic_parser<DomBuilder> parser(opts);
  ErrorCode ec;
  const std::size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (ec) return std::unexpected(Error(ParseErrorText(text, used, ec, parser.handler()), ErrKind::Invalid));
  if (used < text.size() && !firstOnly) {  // Boost stops after the value and its trailing white space
    return std::unexpected(
        Error("invalid character " + QuoteChar(static_cast<unsigned char>(text[used])) + " after top-level value",
              ErrKind::Invalid));
  }
  return parser.handler().Release();
}

// ---- Writer ----------------------------------------------------------------------------------------

// The ASCII bytes a string literal holds as they are: printable ones except '"' and '\\', and except
// "<", ">" and "&" when HTML characters are escaped.
constexpr std::array<bool, 0x80> PlainAscii(bool escapeHTML) {
  std::array<bool, 0x80> plain{};
  for (std::size_t b = 0x20; b < plain.size(); ++b) plain[b] = b != '"' && b != '\\';
  if (escapeHTML) plain['<'] = plain['>'] = plain['&'] = false;
  return plain;
}

void WriteEscapedAscii(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      break;
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\r':
      out += "\\r";
      break;
    case '\t':
      out += "\\t";
      break;
    default:
      out += "\\u00";
      out.push_back(kLowerHex[b >> 4]);
      out.push_back(kLowerHex[b & 0xF]);
  }
}

// Sixteen bytes at a time (SSE2 or NEON through the compiler's vector extension).
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// Whether any of the sixteen bytes at p may need escaping: a byte from 0x80 up (UTF-8 to look at), a
// control byte, '"', '\\', and "<", ">" or "&" when HTML characters are escaped.
template <bool kEscapeHTML>
bool MayNeedEscaping(const char* p) {
  Bytes16 v;
  std::memcpy(&v, p, sizeof v);
  // Bytes outside 0x20..0x7F wrap to 0x60 and above.
  Bytes16 found = (v - 0x20) >= 0x60;
  found |= (v == '"') | (v == '\\');
  if constexpr (kEscapeHTML) found |= (v == '<') | (v == '>') | (v == '&');
  std::uint64_t halves[2];
  std::memcpy(halves, &found, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The length of the leading whole blocks of sixteen bytes of s that need no escaping.
template <bool kEscapeHTML>
std::size_t PlainBlocks(std::string_view s) {
  std::size_t i = 0;
  while (s.size() - i >= sizeof(Bytes16) && !MayNeedEscaping<kEscapeHTML>(s.data() + i)) i += sizeof(Bytes16);
  return i;
}

// Runs of bytes that need no escaping (plain ASCII and valid UTF-8 other than U+2028 and U+2029) are
// copied in one go; plain ASCII is skipped over sixteen bytes at a time.
void WriteStringTo(std::string& out, std::string_view s, const WriteOptions& opts) {
  static constexpr std::array<bool, 0x80> kPlain = PlainAscii(false);
  static constexpr std::array<bool, 0x80> kPlainHTML = PlainAscii(true);
  const std::array<bool, 0x80>& plain = opts.escapeHTML ? kPlainHTML : kPlain;
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t copied = 0;  // s[copied, i) is plain and not yet written
  std::size_t i = 0;
  while (i < s.size()) {
    i += opts.escapeHTML ? PlainBlocks<true>(s.substr(i)) : PlainBlocks<false>(s.substr(i));
    if (i == s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (plain[b]) {
        ++i;
        continue;
      }
      out.append(s.data() + copied, i - copied);
      WriteEscapedAscii(out, b);
      copied = ++i;
      continue;
    }
    const gotext::DecodedRune d = gotext::DecodeRune(s.substr(i));
    const bool invalid = d.width == 1 && d.rune == 0xFFFD;
    if (!invalid && d.rune != 0x2028 && d.rune != 0x2029) {
      i += d.width;
      continue;
    }
    out.append(s.data() + copied, i - copied);
    out += invalid ? "\\ufffd" : d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    i += d.width;
    copied = i;
  }
  out.append(s.data() + copied, s.size() - copied);
  out.push_back('"');
}

void WriteTo(std::string& out, const Value& v, const WriteOptions& opts) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += std::to_string(v.get_int64());
      return;
    case boost::json::kind::uint64:
      out += std::to_string(v.get_uint64());
      return;
    case boost::json::kind::double_:
      out += gotext::FormatJSONFloat(v.get_double());
      return;
    case boost::json::kind::string:
      WriteStringTo(out, v.get_string(), opts);
      return;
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
  return Error(
      "json: cannot unmarshal " + std::string(what) + " into " + Target(where) + " of type " + std::string(goType),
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

Result<Value> Parse(std::string_view text) {
  try {
    return ParseText(text, false);
  } catch (const std::exception& e) {  // out of memory, or a string or container beyond Boost's limits
    return std::unexpected(Error(std::string("json: ") + e.what(), ErrKind::Invalid));
  }
}

Result<Value> ParseFirst(std::string_view text) {
  try {
    return ParseText(text, true);
  } catch (const std::exception& e) {
    return std::unexpected(Error(std::string("json: ") + e.what(), ErrKind::Invalid));
  }
}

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
    case boost::json::kind::object:
      return "object";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::null:
      return "null";
    default:
      return "number";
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

Result<void> DecodeInto(const Value& v, timefmt::Time& out, std::string_view /*where*/) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail("Time.UnmarshalJSON: input is not a JSON string", ErrKind::Invalid);
  Result<timefmt::Time> t = timefmt::ParseRFC3339(std::string_view(v.get_string()));
  if (!t) return Fail(t.error());
  out = *t;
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
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::string:
      return std::string(v.get_string());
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
    default:
      return gotext::FormatFloat(v.to_number<double>());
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

std::int64_t Int(const Object& o, std::string_view key) {
  const std::optional<double> n = Num(o, key);
  if (!n) return 0;
  return TruncToInt(*n, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()).value_or(0);
}

std::int64_t PositiveInt(const Object& o, std::string_view key, std::int64_t def) {
  const std::optional<double> n = Num(o, key);
  if (!n || !(*n > 0)) return def;
  return TruncToInt(*n, 0, std::numeric_limits<std::int64_t>::max() / 2).value_or(def);
}

std::string TrimmedText(const Object& o, std::string_view key) { return gotext::TrimSpace(Text(o, key)); }

std::string TrimmedTextOrEmpty(const Object& o, std::string_view key) {
  std::string t = TrimmedText(o, key);
  return t == "<nil>" ? std::string() : t;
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

Array StringArray(const std::vector<std::string>& texts) {
  Array out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.emplace_back(t);
  return out;
}

}  // namespace ov::json
