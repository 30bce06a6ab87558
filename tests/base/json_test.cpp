#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace jsontest {

// A small record with every plain kind, a list, a map, an optional and a nested record.
struct Inner {
  std::string name;
};

ov::Result<void> FromJSON(const ov::json::Value& v, Inner& out) {
  ov::json::ObjectDecoder d(v, "Inner");
  d.Field("name", out.name);
  return d.Finish();
}

struct Record {
  std::string agentUid;
  std::int64_t cafeId = 0;
  bool enabled = false;
  double ratio = 0;
  std::vector<std::string> tags;
  std::optional<std::int32_t> port;
  std::map<std::string, std::int64_t> counts;
  std::uint64_t size = 0;
  Inner inner;
  std::vector<Inner> items;
};

ov::Result<void> FromJSON(const ov::json::Value& v, Record& out) {
  ov::json::ObjectDecoder d(v, "Record");
  d.Field("agent_uid", out.agentUid)
      .Field("cafe_id", out.cafeId)
      .Field("enabled", out.enabled)
      .Field("ratio", out.ratio)
      .Field("tags", out.tags)
      .Field("port", out.port)
      .Field("counts", out.counts)
      .Field("size", out.size)
      .Field("inner", out.inner)
      .Field("items", out.items);
  return d.Finish();
}

}  // namespace jsontest

namespace ov::json {
namespace {

using jsontest::Record;

Value MustParse(std::string_view text) {
  Result<Value> v = Parse(text);
  EXPECT_TRUE(v.has_value()) << text << ": " << v.error().Message();
  return v.value_or(Value());
}

TEST(JsonWrite, ScalarsAsGoWritesThem) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value(nullptr), "null"},
      {Value(true), "true"},
      {Value(std::int64_t{-5}), "-5"},
      {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Value(0.0), "0"},
      {Value(-0.0), "-0"},
      {Value(2.5), "2.5"},
      {Value(100.0), "100"},
      {Value(1e21), "1e+21"},
      {Value(1e20), "100000000000000000000"},
      {Value(1e-7), "1e-7"},
      {Value(std::numeric_limits<double>::quiet_NaN()), "null"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(Write(v), want) << want;
}

TEST(JsonWrite, StringEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain 中文", R"("plain 中文")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\b\f\x01\x1f", R"("\u0008\u000c\u0001\u001f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\"\\/", R"("\"\\/")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\x7f", "\"\x7f\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(WriteString(in), want) << want;
    EXPECT_EQ(Write(Value(boost::json::string(in))), want) << want;
  }
  EXPECT_EQ(WriteString("<a&b>", WriteOptions{.escapeHTML = false}), R"("<a&b>")");
  EXPECT_EQ(WriteString("\xe2\x80\xa8", WriteOptions{.escapeHTML = false}), R"("\u2028")");
}

TEST(JsonWrite, ContainersKeepMemberOrder) {
  Object o;
  o["z"] = 1;
  o["a"] = Array{1, "x", nullptr, 0.5};
  o["m"] = Object{};
  o["e"] = Array{};
  o["k<"] = "v";
  const std::string want = R"({"z":1,"a":[1,"x",null,0.5],"m":{},"e":[],"k\u003c":"v"})";
  EXPECT_EQ(Write(o), want);
  EXPECT_EQ(Write(Value(o)), want);
  EXPECT_EQ(Write(Array{Object{}, Array{}}), "[{},[]]");
  // Parsing and writing again gives the same compact text, members in input order.
  EXPECT_EQ(Write(MustParse(" {\"b\" : 1 ,\n\"a\":[ 2.5 , true ]}\t")), R"({"b":1,"a":[2.5,true]})");
}

TEST(JsonParse, GoSyntaxErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {R"({"a":1)", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {R"("abc)", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"}", "invalid character '}' looking for beginning of value"},
      {"'a'", R"(invalid character '\'' looking for beginning of value)"},
      {"\x01", R"(invalid character '\x01' looking for beginning of value)"},
      {"\xef\xbb\xbf{}", "invalid character 'ï' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {"{a:1}", "invalid character 'a' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", R"(invalid character '"' after object key:value pair)"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"([{"a":1}x])", "invalid character 'x' after array element"},
      {R"({"a":[1]x})", "invalid character 'x' after object key:value pair"},
      {R"([1,{"a":tx}])", "invalid character 'x' in literal true (expecting 'r')"},
      {"[1e-x]", "invalid character 'x' in exponent of numeric literal"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"{}x", "invalid character 'x' after top-level value"},
      {"tru", "unexpected end of JSON input"},
      {"trux", "invalid character 'x' in literal true (expecting 'e')"},
      {"nUll", "invalid character 'U' in literal null (expecting 'u')"},
      {"-", "unexpected end of JSON input"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "unexpected end of JSON input"},
      {"[1.e]", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "unexpected end of JSON input"},
      {"\"a\nb\"", R"(invalid character '\n' in string literal)"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\)", "unexpected end of JSON input"},
      {R"("\u12g4")", R"(invalid character 'g' in \u hexadecimal character escape)"},
      {"1e400", "json: cannot unmarshal number 1e400 into Go value of type float64"},
      {"[-1.5e400]", "json: cannot unmarshal number -1.5e400 into Go value of type float64"},
      {"1e999999999999", "json: cannot unmarshal number 1e999999999999 into Go value of type float64"},
  };
  for (const auto& [in, want] : cases) {
    Result<Value> v = Parse(in);
    ASSERT_FALSE(v.has_value()) << in;
    EXPECT_EQ(v.error().Message(), want) << in;
    EXPECT_EQ(v.error().Kind(), ErrKind::Invalid);
  }
}

TEST(JsonParse, StringsUnescapedAsGoDoes) {
  const std::string r = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"("x\ud83d\ude00y")", "x\xf0\x9f\x98\x80y"},
      {R"("\u00e9\/\b\f\n\r\t\"\\")", "é/\b\f\n\r\t\"\\"},
      {R"("\u0000")", std::string("\0", 1)},
      {"\"a\xff"
       "b\"",
       "a" + r + "b"},  // invalid UTF-8 replaced byte by byte
      {"\"\xe4\xb8\"", r + r},
      {"\"中文\"", "中文"},
  };
  for (const auto& [in, want] : cases) {
    Value v = MustParse(in);
    ASSERT_TRUE(v.is_string()) << in;
    EXPECT_EQ(std::string(v.get_string()), want) << in;
  }
  Value k = MustParse("{\"k\xff\":1}");
  EXPECT_NE(k.get_object().if_contains("k" + r), nullptr);
}

// Go reads an escaped lone UTF-16 surrogate as U+FFFD; Boost.JSON 1.81 refuses it and has no option
// to accept it, so such a text fails to parse.
TEST(JsonParse, LoneSurrogateEscapesFail) {
  for (const std::string in : {R"("\ud800")", R"("\ud800\u0041")", R"("\udc00\u0041")", R"({"k\udbff":1})"}) {
    Result<Value> v = Parse(in);
    ASSERT_FALSE(v.has_value()) << in;
    EXPECT_EQ(v.error().Message(), R"(invalid \u escape: unpaired UTF-16 surrogate in string literal)") << in;
    EXPECT_EQ(v.error().Kind(), ErrKind::Invalid);
  }
}

TEST(JsonParse, NumbersKeepTheirKind) {
  EXPECT_EQ(MustParse("5").as_int64(), 5);
  EXPECT_EQ(MustParse("-9223372036854775808").as_int64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(MustParse("18446744073709551615").as_uint64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_DOUBLE_EQ(MustParse("18446744073709551616").as_double(), 18446744073709551616.0);
  EXPECT_EQ(MustParse("1.5").as_double(), 1.5);
  EXPECT_EQ(MustParse("2E3").as_double(), 2000.0);
  Value negZero = MustParse("-0");
  ASSERT_TRUE(negZero.is_double());
  EXPECT_TRUE(std::signbit(negZero.as_double()));
  EXPECT_EQ(MustParse("1e-400").as_double(), 0.0);  // too small rounds to zero
  EXPECT_EQ(MustParse("0.1e-320").as_double(), 1e-321);
  // Correctly rounded, as strconv reads them (Boost's own fast path is one unit off for these).
  EXPECT_EQ(MustParse("2064.985846e-223").as_double(), 2064.985846e-223);
  EXPECT_EQ(MustParse("[73.50e217]").as_array().at(0).as_double(), 73.50e217);
}

TEST(JsonParse, DuplicateKeysLastWins) {
  Value v = MustParse(R"({"a":1,"b":2,"a":3})");
  EXPECT_EQ(v.get_object().size(), 2u);
  EXPECT_EQ(v.get_object().at("a").as_int64(), 3);
  // Two keys that differ only in invalid bytes become the same key once repaired.
  Value repaired = MustParse("{\"k\xff\":1,\"k\xfe\":2}");
  EXPECT_EQ(repaired.get_object().size(), 1u);
  EXPECT_EQ(repaired.get_object().at("k\xef\xbf\xbd").as_int64(), 2);
}

TEST(JsonParse, DeepNestingFailsCleanly) {
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Parse(nested(1000)).has_value());
  for (std::size_t depth : {1001u, 200000u}) {
    Result<Value> v = Parse(nested(depth));
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(v.error().Message(), "exceeded max depth");
  }
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += R"({"a":)";
  EXPECT_FALSE(Parse(objects).has_value());
}

TEST(JsonDecode, RecordWithGoRules) {
  Record r;
  r.inner.name = "kept";
  Result<void> res = Unmarshal(R"({
    "AGENT_UID": "u-1", "cafe_id": 42, "enabled": true, "ratio": 3, "tags": ["a", "b"],
    "port": 8080, "counts": {"x": 1}, "size": 18446744073709551615, "unknown": {"deep": [1]},
    "items": [{"name": "i1"}, null, {"Name": "i3"}]
  })",
                               r);
  ASSERT_TRUE(res.has_value()) << res.error().Message();
  EXPECT_EQ(r.agentUid, "u-1");
  EXPECT_EQ(r.cafeId, 42);
  EXPECT_TRUE(r.enabled);
  EXPECT_EQ(r.ratio, 3.0);  // an integer reads into a float field
  EXPECT_EQ(r.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.port, 8080);
  EXPECT_EQ(r.counts, (std::map<std::string, std::int64_t>{{"x", 1}}));
  EXPECT_EQ(r.size, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(r.inner.name, "kept");  // absent: untouched
  ASSERT_EQ(r.items.size(), 3u);
  EXPECT_EQ(r.items[0].name, "i1");
  EXPECT_EQ(r.items[1].name, "");
  EXPECT_EQ(r.items[2].name, "i3");
}

TEST(JsonDecode, NullLeavesFieldsAndClearsLists) {
  Record r;
  r.agentUid = "before";
  r.cafeId = 7;
  r.tags = {"x"};
  r.port = 1;
  r.counts = {{"a", 1}};
  r.inner.name = "inner";
  ASSERT_TRUE(Unmarshal(R"({"agent_uid":null,"cafe_id":null,"inner":null,"tags":null,"port":null,"counts":null})", r)
                  .has_value());
  EXPECT_EQ(r.agentUid, "before");
  EXPECT_EQ(r.cafeId, 7);
  EXPECT_EQ(r.inner.name, "inner");
  EXPECT_TRUE(r.tags.empty());
  EXPECT_FALSE(r.port.has_value());
  EXPECT_TRUE(r.counts.empty());
  ASSERT_TRUE(Unmarshal("null", r).has_value());
  EXPECT_EQ(r.agentUid, "before");

  std::vector<std::string> list{"x"};
  ASSERT_TRUE(Unmarshal("null", list).has_value());
  EXPECT_TRUE(list.empty());
  std::optional<std::int32_t> port = 5;
  ASSERT_TRUE(Unmarshal("null", port).has_value());
  EXPECT_FALSE(port.has_value());
  std::int64_t n = 5;
  ASSERT_TRUE(Unmarshal("null", n).has_value());
  EXPECT_EQ(n, 0);
}

TEST(JsonDecode, KeyMatching) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {R"({"Cafe_ID":1,"cafe_id":2,"CAFE_ID":3})", 2},  // the exact key wins
      {R"({"CAFE_ID":1,"Cafe_Id":3})", 3},              // else the last folded match
      {R"({"cafe_id":1,"cafe_id":4})", 4},
      {R"({"cafeid":9})", 0},
  };
  for (const auto& c : cases) {
    Record r;
    ASSERT_TRUE(Unmarshal(c.text, r).has_value()) << c.text;
    EXPECT_EQ(r.cafeId, c.want) << c.text;
  }
}

TEST(JsonDecode, MismatchTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"cafe_id":"12"})", "json: cannot unmarshal string into Go struct field Record.cafe_id of type int64"},
      {R"({"cafe_id":1.5})", "json: cannot unmarshal number 1.5 into Go struct field Record.cafe_id of type int64"},
      {R"({"cafe_id":9223372036854775808})",
       "json: cannot unmarshal number 9223372036854775808 into Go struct field Record.cafe_id of type int64"},
      {R"({"port":3000000000})",
       "json: cannot unmarshal number 3000000000 into Go struct field Record.port of type int32"},
      {R"({"size":-1})", "json: cannot unmarshal number -1 into Go struct field Record.size of type uint64"},
      {R"({"agent_uid":5})", "json: cannot unmarshal number into Go struct field Record.agent_uid of type string"},
      {R"({"enabled":"true"})", "json: cannot unmarshal string into Go struct field Record.enabled of type bool"},
      {R"({"ratio":"x"})", "json: cannot unmarshal string into Go struct field Record.ratio of type float64"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into Go struct field Record.tags of type []string"},
      {R"({"tags":[1]})", "json: cannot unmarshal number into Go struct field Record.tags of type string"},
      {R"({"counts":[]})", "json: cannot unmarshal array into Go struct field Record.counts of type map[string]int64"},
      {R"({"inner":5})", "json: cannot unmarshal number into Go value of type Inner"},
      {R"({"items":[{"name":true}]})", "json: cannot unmarshal bool into Go struct field Inner.name of type string"},
      {"[1]", "json: cannot unmarshal array into Go value of type Record"},
      {R"("x")", "json: cannot unmarshal string into Go value of type Record"},
  };
  for (const auto& [text, want] : cases) {
    Record r;
    Result<void> res = Unmarshal(text, r);
    ASSERT_FALSE(res.has_value()) << text;
    EXPECT_EQ(res.error().Message(), want);
    EXPECT_EQ(res.error().Kind(), ErrKind::Invalid);
  }
}

TEST(JsonDecode, PlainKindsAtTopLevel) {
  std::int64_t i = 0;
  EXPECT_EQ(Unmarshal(R"("x")", i).error().Message(), "json: cannot unmarshal string into Go value of type int64");
  std::uint64_t u = 0;
  EXPECT_EQ(Unmarshal("-1", u).error().Message(), "json: cannot unmarshal number -1 into Go value of type uint64");
  double d = 0;
  ASSERT_TRUE(Unmarshal("18446744073709551615", d).has_value());
  EXPECT_EQ(d, 18446744073709551615.0);
  std::string s;
  ASSERT_TRUE(Unmarshal(R"("a\u4e2d")", s).has_value());
  EXPECT_EQ(s, "a中");
  Value raw;
  ASSERT_TRUE(Unmarshal(R"({"a":[1]})", raw).has_value());
  EXPECT_EQ(Write(raw), R"({"a":[1]})");
  EXPECT_EQ(Unmarshal("{", raw).error().Message(), "unexpected end of JSON input");
}

class JsonLoose : public ::testing::Test {
 protected:
  Object o = MustParse(R"({
    "s": "x y", "i": 5, "big": 1000000, "f": 2.5, "neg": -0.5, "huge": 12345678901234567890,
    "t": true, "n": null, "a": [1, "b", null, [true]], "o": {"b": "x", "a": 1, "c": {"z": []}},
    "e": [], "eo": {}, "num_text": "5", "neg_big": -3.9, "padded": " \u3000m\u00a0 ",
    "list": [" a ", "", 1, "b", "   ", null, "中 文"]
  })")
                 .as_object();
};

TEST_F(JsonLoose, StrNumBool) {
  EXPECT_EQ(loose::Str(o, "s"), "x y");
  EXPECT_EQ(loose::Str(o, "i"), "");
  EXPECT_EQ(loose::Str(o, "missing"), "");
  EXPECT_EQ(loose::Num(o, "i"), 5.0);
  EXPECT_EQ(loose::Num(o, "f"), 2.5);
  EXPECT_EQ(loose::Num(o, "huge"), 12345678901234567890.0);
  EXPECT_EQ(loose::Num(o, "num_text"), std::nullopt);
  EXPECT_EQ(loose::Num(o, "missing"), std::nullopt);
  EXPECT_TRUE(loose::Bool(o, "t"));
  EXPECT_FALSE(loose::Bool(o, "s"));
  EXPECT_TRUE(loose::Bool(o, "s", true));
  EXPECT_TRUE(loose::Bool(o, "missing", true));
}

TEST_F(JsonLoose, TextIsGoPercentV) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"s", "x y"},
      {"i", "5"},
      {"big", "1e+06"},
      {"f", "2.5"},
      {"neg", "-0.5"},
      {"huge", "1.2345678901234567e+19"},
      {"t", "true"},
      {"n", "<nil>"},
      {"missing", "<nil>"},
      {"a", "[1 b <nil> [true]]"},
      {"o", "map[a:1 b:x c:map[z:[]]]"},
      {"e", "[]"},
      {"eo", "map[]"},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(loose::Text(o, key), want) << key;
}

TEST_F(JsonLoose, StrList) {
  EXPECT_EQ(loose::StrList(o, "list"), (std::vector<std::string>{"a", "b", "中 文"}));
  EXPECT_TRUE(loose::StrList(o, "s").empty());
  EXPECT_TRUE(loose::StrList(o, "missing").empty());
}

TEST_F(JsonLoose, IntegersAndTrimmedTexts) {
  struct Case {
    std::string key;
    std::int64_t integer, positive;  // Int, and PositiveInt with the default 7
    std::string trimmed, orEmpty;
  };
  const std::vector<Case> cases = {
      {"i", 5, 5, "5", "5"},
      {"f", 2, 2, "2.5", "2.5"},
      {"neg", 0, 7, "-0.5", "-0.5"},
      {"neg_big", -3, 7, "-3.9", "-3.9"},
      {"huge", 0, 7, "1.2345678901234567e+19", "1.2345678901234567e+19"},  // out of range
      {"num_text", 0, 7, "5", "5"},
      {"s", 0, 7, "x y", "x y"},
      {"padded", 0, 7, "m", "m"},
      {"t", 0, 7, "true", "true"},
      {"n", 0, 7, "<nil>", ""},
      {"missing", 0, 7, "<nil>", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(loose::Int(o, c.key), c.integer) << c.key;
    EXPECT_EQ(loose::PositiveInt(o, c.key, 7), c.positive) << c.key;
    EXPECT_EQ(loose::TrimmedText(o, c.key), c.trimmed) << c.key;
    EXPECT_EQ(loose::TrimmedTextOrEmpty(o, c.key), c.orEmpty) << c.key;
  }
}

TEST(JsonTruncToInt, RangeCheckedBeforeConversion) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double v;
    std::int64_t lo, hi;
    std::optional<std::int64_t> want;
  };
  const std::vector<Case> cases = {
      {2.9, 0, 10, 2},
      {-2.9, -10, 10, -2},
      {10.0, 0, 10, 10},
      {0.0, 0, 10, 0},
      {10.5, 0, 10, std::nullopt},  // above hi even though it truncates to hi
      {-0.5, 0, 10, std::nullopt},  // below lo
      {11.0, 0, 10, std::nullopt},
      {nan, kMin, kMax, std::nullopt},
      {inf, kMin, kMax, std::nullopt},
      {-inf, kMin, kMax, std::nullopt},
      {1e300, kMin, kMax, std::nullopt},
      {-1e300, kMin, kMax, std::nullopt},
      {9223372036854775807.0, kMin, kMax, std::nullopt},  // that literal is 2^63
      {9223372036854774784.0, kMin, kMax, 9223372036854774784},
      {-9223372036854775808.0, kMin, kMax, kMin},
      {-9223372036854775808.0, kMin + 1, kMax, std::nullopt},
      {65535.0, 0, 65535, 65535},
      {65536.0, 0, 65535, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TruncToInt(c.v, c.lo, c.hi), c.want) << c.v << " in " << c.lo << ".." << c.hi;
}

}  // namespace
}  // namespace ov::json

namespace ov::json {
namespace {

TEST(JsonParseFirst, TakesTheFirstValueAndIgnoresTheRest) {
  const std::pair<std::string, std::string> ok[] = {
      {"{\"a\":1}", "{\"a\":1}"},  {" {\"a\":1} trailing", "{\"a\":1}"},
      {"[1,2]{\"b\":2}", "[1,2]"}, {"\"s\"xyz", "\"s\""},
      {"123 456", "123"},          {"{}\n{}", "{}"},
  };
  for (const auto& [text, want] : ok) {
    Result<Value> v = ParseFirst(text);
    ASSERT_TRUE(v) << text;
    EXPECT_EQ(Write(*v), want) << text;
  }
  for (const std::string text : {"", "   ", "{\"a\":", "{\"a\" 1}", "nul", "]"}) {
    EXPECT_FALSE(ParseFirst(text)) << text;
  }
}

}  // namespace
}  // namespace ov::json
